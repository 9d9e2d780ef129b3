/*
 * Carries out each response of the Heartbeat stream on the bridge's shared Coordinator: Ack stamps
 * the task's table entry with the current time, Delete sends a token on the task's kill channel,
 * and Assign builds the task's inputs and starts the task as a detached coroutine. The task table
 * is read and written only under its mutex, and no branch waits, so the caller can handle
 * responses one after another in arrival order. Unknown operations are logged and dropped.
 */
#include "bridge/dispatch.hpp"

#include "bridge/rewrite_command.hpp"
#include "logging.hpp"
#include "runtime/spawn.hpp"
#include "task/clock.hpp"
#include "task/runner.hpp"

#include <mutex>

namespace velmora::bridge {
namespace {

spdlog::logger& bridge_log() { return logging::logger("velmora_bridge::bridge"); }

// An id with no table entry is ignored, so an Ack for a finished or unknown task changes nothing.
void acknowledge(Coordinator& c, const std::string& task_id) {
    std::unique_lock lock(c.task_table->mutex);
    const auto found = c.task_table->entries.find(task_id);
    if (found != c.task_table->entries.end()) found->second.last_ack_time = task::wall_clock_seconds();
}

// The sender is copied under the lock and used after it is released. A full
// kill channel means a kill is already pending, so the surplus token is
// dropped and dispatch never waits.
void kill(Coordinator& c, const std::string& task_id) {
    runtime::sender<runtime::unit> kill_tx;
    {
        std::unique_lock lock(c.task_table->mutex);
        const auto found = c.task_table->entries.find(task_id);
        if (found == c.task_table->entries.end()) return;
        kill_tx = found->second.kill_tx;
    }
    if (kill_tx.try_send(runtime::unit{}) == runtime::send_status::closed) {
        bridge_log().warn("failed to kill task '{}'", "SendError(..)");
    }
}

// Runs a task and logs its error; a successful end logs nothing.
asio::awaitable<void> run_task_logged(task::TaskInputs inputs) {
    if (auto error = co_await task::execute_task(std::move(inputs))) {
        bridge_log().warn("failed to execute task '{}'", error->render());
    }
}

// The id, namespace and workflow fields are moved out of the response, which must not be read for
// them afterwards; cmd is only read, so rewrite_command still sees it intact.
void assign(Coordinator& c, const asio::any_io_executor& executor, pb::HeartbeatResponse& response) {
    task::TaskInputs inputs{
        .task_id = std::move(response.task_id),
        .namespace_ = std::move(response.namespace_),
        .workflow_id = std::move(response.workflow_id),
        .cmd = rewrite_command(response.cmd, c.args.fast_register_dir_override, c.known_distributions),
        .task_table = c.task_table,
        .status_tx = c.status_tx,
        .task_status_report_interval_seconds = c.args.task_status_report_interval_seconds,
        .last_ack_grace_period_seconds = c.args.last_ack_grace_period_seconds,
        .backlog_tx = c.backlog_tx,
        .backlog_rx = c.backlog_rx,
        .executor_tx = c.idle_executor_tx,
        .executor_rx = c.idle_executor_rx,
        .start_tx = c.executor_start_tx,
    };
    // Detached, so dispatch returns at once; any error reaches only the log in run_task_logged.
    runtime::spawn_detached(executor, run_task_logged(std::move(inputs)));
}

} // namespace

void dispatch(Coordinator& c, const asio::any_io_executor& executor, pb::HeartbeatResponse response) {
    auto& log = bridge_log();
    // The should_log check skips rendering the whole response when debug output is off.
    if (log.should_log(spdlog::level::debug)) log.debug("sending heartbeat response = {}", pb::render(response));
    const auto operation = response.known_operation();
    // known_operation yields nothing for an operation number outside Ack, Assign and Delete; such
    // a response is logged with its raw number and does no work.
    if (!operation) {
        bridge_log().warn("unsupported heartbeat request operation '{}'", response.operation);
        return;
    }
    switch (*operation) {
    case pb::Operation::Ack: acknowledge(c, response.task_id); break;
    case pb::Operation::Assign: assign(c, executor, response); break;
    case pb::Operation::Delete: kill(c, response.task_id); break;
    }
}

} // namespace velmora::bridge
