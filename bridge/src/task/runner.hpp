#pragma once
// The task runner: carries one assigned task from assignment to its end on
// an executor from the pool, reporting its status on the way.

#include "executor/executor.hpp"
#include "pb/messages.hpp"
#include "runtime/channel.hpp"
#include "task/task_table.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::task {

// Everything a runner is given when the coordinator starts it; the runner
// owns all of it from then on.
struct TaskInputs {
    std::string task_id;
    std::string namespace_;
    std::string workflow_id;
    std::vector<std::string> cmd;
    task_table_handle task_table;
    runtime::sender<pb::TaskStatus> status_tx;
    std::uint64_t task_status_report_interval_seconds = 10;
    std::uint64_t last_ack_grace_period_seconds = 90;
    std::optional<runtime::sender<runtime::unit>> backlog_tx;
    std::optional<runtime::receiver<runtime::unit>> backlog_rx;
    runtime::sender<executor::Executor> executor_tx;
    runtime::receiver<executor::Executor> executor_rx;
    runtime::sender<runtime::unit> start_tx;
};

// Why a runner ended early: a plain message, or a send on a closed channel.
struct TaskError {
    enum class kind { message, send };
    kind what;
    std::string text;

    static TaskError message(std::string text) { return {kind::message, std::move(text)}; }
    static TaskError send_failure() { return {kind::send, {}}; }

    // The diagnostic form used in log lines: a message in quoted form, a
    // failed send as SendError(..).
    std::string render() const;
};

asio::awaitable<std::optional<TaskError>> execute_task(TaskInputs inputs);

} // namespace velmora::task
