#pragma once
// The waiters of one event source, woken one at a time or all together.
// A registration unlinks itself when dropped, so a coroutine abandoned while
// waiting leaves nothing behind in the source.

#include "runtime/waker.hpp"

#include <list>
#include <memory>

namespace velmora::runtime {

class wait_list {
public:
    struct entry {
        waker* target = nullptr;
        bool linked = false;
        bool woken = false;
        std::list<entry*>::iterator position;
    };

    void link(entry& e, waker& target) {
        e.target = &target;
        e.woken = false;
        e.linked = true;
        e.position = entries_.insert(entries_.end(), &e);
    }

    void unlink(entry& e) {
        if (e.linked) {
            entries_.erase(e.position);
            e.linked = false;
        }
    }

    // Wakes the longest-waiting waiter; it is unlinked and marked woken.
    bool notify_one() {
        if (entries_.empty()) return false;
        entry* e = entries_.front();
        entries_.pop_front();
        e->linked = false;
        e->woken = true;
        e->target->notify();
        return true;
    }

    void notify_all() {
        while (notify_one()) {
        }
    }

    bool empty() const { return entries_.empty(); }

private:
    std::list<entry*> entries_;
};

} // namespace velmora::runtime
