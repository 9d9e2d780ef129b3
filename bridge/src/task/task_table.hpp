#pragma once
// The table of registered tasks: the service's Ack and Delete reach a running
// task through its entry. Shared by the coordinator and every task runner,
// behind a reader-writer lock that is never held across a wait.

#include "runtime/channel.hpp"

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace velmora::task {

struct TaskEntry {
    runtime::sender<runtime::unit> kill_tx;  // capacity 1; one token asks the runner to kill the task
    std::uint64_t last_ack_time = 0;         // wall-clock seconds of registration or of the latest Ack
};

struct TaskTable {
    std::shared_mutex mutex;
    std::unordered_map<std::string, TaskEntry> entries;
};

using task_table_handle = std::shared_ptr<TaskTable>;

} // namespace velmora::task
