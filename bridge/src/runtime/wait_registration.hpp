#pragma once
// The RAII registration an event source returns from `arm(waker&)` when its
// waiters live in a `wait_list` inside shared state: it keeps that state
// alive and unlinks its entry when dropped, so an abandoned select leaves
// nothing behind in the source.

#include "runtime/wait_list.hpp"

#include <memory>

namespace velmora::runtime {

class wait_registration {
public:
    wait_registration(std::shared_ptr<void> owner, wait_list& list, waker& w)
        : owner_(std::move(owner)), list_(&list), entry_(std::make_unique<wait_list::entry>()) {
        list_->link(*entry_, w);
    }
    wait_registration(wait_registration&&) noexcept = default;
    wait_registration& operator=(wait_registration&&) = delete;
    ~wait_registration() {
        if (entry_) list_->unlink(*entry_);
    }

private:
    std::shared_ptr<void> owner_;
    wait_list* list_;
    std::unique_ptr<wait_list::entry> entry_;
};

} // namespace velmora::runtime
