#pragma once
// The state the coordinator shares with the heartbeat stream, the status
// collector and the task runners.

#include "bridge/rewrite_command.hpp"
#include "executor/executor.hpp"
#include "options.hpp"
#include "pb/messages.hpp"
#include "runtime/channel.hpp"
#include "runtime/waker.hpp"
#include "task/task_table.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bridge {

// How the status collector asks the request stream for an immediate
// heartbeat: `pending` stays set until the stream sees it, and `waker` is
// the stream's wake-up handle while it waits.
struct HeartbeatTrigger {
    std::mutex mutex;
    runtime::waker* waker = nullptr;
    bool pending = false;
};

// Statuses gathered for the next heartbeat request, in arrival order.
struct StatusBuffer {
    std::mutex mutex;
    std::vector<pb::TaskStatus> statuses;
};

struct Coordinator {
    BridgeArgs args;
    std::string worker_id;
    runtime::sender<pb::TaskStatus> status_tx;
    std::shared_ptr<StatusBuffer> status_buffer;
    std::shared_ptr<HeartbeatTrigger> heartbeat_trigger;
    std::optional<runtime::sender<runtime::unit>> backlog_tx;
    std::optional<runtime::receiver<runtime::unit>> backlog_rx;
    runtime::sender<runtime::unit> executor_start_tx;
    runtime::sender<executor::Executor> idle_executor_tx;
    runtime::receiver<executor::Executor> idle_executor_rx;
    // One table for the life of the process: the service's Ack and Delete
    // keep reaching tasks that were started before a reconnection.
    task::task_table_handle task_table = std::make_shared<task::TaskTable>();
    known_distributions_set known_distributions;
};

} // namespace velmora::bridge
