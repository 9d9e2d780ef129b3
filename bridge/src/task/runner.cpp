#include "task/runner.hpp"

#include "executor/pool.hpp"
#include "logging.hpp"
#include "runtime/deadline.hpp"
#include "runtime/select.hpp"
#include "runtime/ticker.hpp"
#include "task/clock.hpp"
#include "task/status.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace velmora::task {

std::string TaskError::render() const {
    return what == kind::message ? pb::quoted(text) : std::string("SendError(..)");
}

namespace {

using executor::Executor;
using runtime::first_of;
using runtime::receive_event;
using runtime::unit;

spdlog::logger& task_log() { return logging::logger("velmora_bridge::task"); }

const char* yes_no(bool value) { return value ? "true" : "false"; }

// How a run on an executor ended.
enum class RunEnd {
    answered,  // the executor answered, or was never written to: give it back
    failed,    // no answer: replace the executor, report the failure
    stopped,   // killed or timed out: replace the executor, report nothing
};

enum class BacklogEnd { got_executor, left };

// How long a run whose connection failed waits for the executor process to
// exit by itself before it is killed.
constexpr std::chrono::milliseconds exit_report_wait{500};

class TaskRunner {
public:
    explicit TaskRunner(TaskInputs inputs)
        : in_(std::move(inputs)),
          identity_{in_.task_id, in_.namespace_, in_.workflow_id},
          report_period_(static_cast<std::chrono::seconds::rep>(in_.task_status_report_interval_seconds)) {}

    asio::awaitable<std::optional<TaskError>> run() {
        if (auto error = obtain_executor()) co_return error;
        task_log().info("starting task execution task_id={} executor={} backlogged={}",
                        pb::quoted(in_.task_id), yes_no(executor_.has_value()), yes_no(backlogged_));
        if (!executor_ && !backlogged_) co_return std::nullopt;  // dropped: never registered, never reported

        register_task();
        cell_ = StatusCell{3, ""};

        if (backlogged_) {
            std::optional<TaskError> error;
            const BacklogEnd end = co_await wait_in_backlog(error);
            if (error) co_return error;
            if (end == BacklogEnd::left) {
                clean_up();
                co_return std::nullopt;
            }
        }

        const RunEnd end = co_await run_on_executor();
        if (auto error = hand_back_executor(end)) co_return error;
        if (end != RunEnd::stopped) co_await last_ack_wait(reporter_, cell_, report_period_);
        clean_up();
        co_return std::nullopt;
    }

private:
    // Stage 1: an executor now, a backlog place, or neither; never waits.
    std::optional<TaskError> obtain_executor() {
        bool closed = false;
        executor_ = executor::take_live_idle(in_.executor_rx, in_.start_tx, closed);
        if (executor_) return std::nullopt;
        if (closed) return TaskError::message("executor_rx is closed");
        if (!in_.backlog_tx) return std::nullopt;
        switch (in_.backlog_tx->try_send(unit{})) {
        case runtime::send_status::sent: backlogged_ = true; break;
        case runtime::send_status::full: break;
        case runtime::send_status::closed: return TaskError::message("backlog_tx is closed: ()");
        }
        return std::nullopt;
    }

    // Stage 2: a new entry replaces any earlier one under the same id, which
    // closes that runner's kill channel.
    void register_task() {
        auto [kill_tx, kill_rx] = runtime::make_channel<unit>(1);
        kill_rx_ = std::move(kill_rx);
        std::unique_lock lock(in_.task_table->mutex);
        in_.task_table->entries.insert_or_assign(in_.task_id, TaskEntry{std::move(kill_tx), wall_clock_seconds()});
    }

    // Stage 3: wait for an executor, reporting meanwhile. Whichever way the
    // runner leaves, it takes one token out of the backlog, so the backlog's
    // length stays the number of runners waiting in it.
    asio::awaitable<BacklogEnd> wait_in_backlog(std::optional<TaskError>& error) {
        runtime::ticker ticks(report_period_);
        executor::live_idle_event idle(in_.executor_rx, in_.start_tx);
        receive_event<unit> kill(kill_rx_);
        for (;;) {
            const std::size_t event = co_await first_of(idle, ticks, kill);
            if (event == 0) {
                if (idle.closed()) {
                    error = TaskError::message("failed to retrieve executor: RecvError");
                    co_return BacklogEnd::left;
                }
                executor_ = std::move(idle.item());
                if (!co_await leave_backlog()) {
                    executor_.reset();
                    error = TaskError::message("backlog_rx is closed");
                    co_return BacklogEnd::left;
                }
                cell_.phase = 5;
                co_return BacklogEnd::got_executor;
            }
            if (event == 1) {
                const TickVerdict verdict = report_tick(reporter_, cell_, ReportVariant::backlog);
                if (verdict == TickVerdict::reported) continue;
            } else {
                kill_rx_.close();
            }
            if (!co_await leave_backlog()) error = TaskError::message("backlog_rx is closed");
            co_return BacklogEnd::left;
        }
    }

    asio::awaitable<bool> leave_backlog() {
        co_return (co_await in_.backlog_rx->receive()).has_value();
    }

    // Stage 4: send the command and wait for the first of the answer, the
    // process exit, a report tick and a kill. The write is part of the wait,
    // so a kill reaches a runner whose executor does not read.
    asio::awaitable<RunEnd> run_on_executor() {
        const auto start = std::chrono::steady_clock::now();
        Executor& executor = *executor_;
        auto refused = executor.connection.start_request(in_.cmd);
        // The request is encoded: a finished task waiting for its Delete
        // need not keep its command line.
        std::vector<std::string>().swap(in_.cmd);
        if (refused) {
            // Nothing was written, so the executor is still good.
            cell_ = StatusCell{7, "executor connection failed: " + refused->text};
            co_return RunEnd::answered;
        }
        runtime::ticker ticks(report_period_);
        receive_event<unit> kill(kill_rx_);
        for (;;) {
            const std::size_t event = co_await first_of(executor.connection, executor.process, ticks, kill);
            switch (event) {
            case 0:
                // A failed write reached nothing: there is no answer to time.
                if (!executor.connection.write_failed()) log_completed(start);
                co_return co_await apply_result(executor.connection.result());
            case 1:
                cell_ = exit_status(executor.process);
                co_return RunEnd::failed;
            case 2:
                switch (report_tick(reporter_, cell_, ReportVariant::run)) {
                case TickVerdict::reported: continue;
                case TickVerdict::timed_out:
                    co_await executor.process.kill_and_wait();
                    co_return RunEnd::stopped;
                case TickVerdict::replaced: break;
                }
                [[fallthrough]];
            default:
                task_log().debug("task was killed task_id={}", pb::quoted(in_.task_id));
                kill_rx_.close();
                co_await executor.process.kill_and_wait();
                co_return RunEnd::stopped;
            }
        }
    }

    void log_completed(std::chrono::steady_clock::time_point start) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        task_log().info("completed task_id {} in {}", in_.task_id, elapsed.count() < 0 ? 0 : elapsed.count());
    }

    asio::awaitable<RunEnd> apply_result(executor::ReceiveResult& result) {
        if (auto* response = std::get_if<executor::ExecutorResponse>(&result)) {
            // Moved, not copied: the connection keeps its result while it
            // sits idle in the pool, and a reason can be megabytes long.
            cell_ = StatusCell{response->phase, std::move(response->reason).value_or("")};
            co_return RunEnd::answered;
        }
        // A dying executor closes its connection a moment before it can be
        // waited for; its exit status tells the service far more than the
        // closed connection does, so give it a moment to show.
        runtime::Process& process = executor_->process;
        runtime::deadline grace(exit_report_wait);
        if (co_await first_of(process, grace) == 0) {
            cell_ = exit_status(process);
            co_return RunEnd::failed;
        }
        cell_ = StatusCell{7, "executor connection failed: " + executor::describe(result)};
        co_await process.kill_and_wait();
        co_return RunEnd::failed;
    }

    static StatusCell exit_status(runtime::Process& process) {
        return StatusCell{7, "process completed with exit status: '" + process.exit_result().describe() + "'"};
    }

    // Stage 5: a healthy executor goes back to the pool; any other is
    // replaced by one start token and dropped.
    std::optional<TaskError> hand_back_executor(RunEnd end) {
        if (end == RunEnd::answered) {
            if (in_.executor_tx.try_send(std::move(*executor_)) != runtime::send_status::sent) {
                executor_.reset();
                return TaskError::send_failure();
            }
            executor_.reset();
            return std::nullopt;
        }
        const bool requested = in_.start_tx.try_send(unit{}) == runtime::send_status::sent;
        executor_.reset();
        if (!requested) return TaskError::send_failure();
        return std::nullopt;
    }

    // Stage 7: remove the entry only while it is still this runner's; a
    // newer runner of the same id keeps its own.
    void clean_up() {
        std::unique_lock lock(in_.task_table->mutex);
        const auto found = in_.task_table->entries.find(in_.task_id);
        if (found != in_.task_table->entries.end() && found->second.kill_tx.feeds(kill_rx_)) {
            in_.task_table->entries.erase(found);
        }
    }

    TaskInputs in_;
    TaskIdentity identity_;
    std::chrono::seconds report_period_;
    std::optional<Executor> executor_;
    bool backlogged_ = false;
    runtime::receiver<unit> kill_rx_;
    StatusCell cell_;
    Reporter reporter_{identity_, in_.task_table, kill_rx_, in_.status_tx, in_.last_ack_grace_period_seconds};
};

} // namespace

asio::awaitable<std::optional<TaskError>> execute_task(TaskInputs inputs) {
    TaskRunner runner(std::move(inputs));
    co_return co_await runner.run();
}

} // namespace velmora::task
