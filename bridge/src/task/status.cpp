/*
 * Decides, on each report tick, whether a runner's task is still its own and whether its
 * acknowledgement is overdue, and sends a status only when both checks pass. report_tick reads the
 * table entry through own_last_ack_time under a shared lock, checks the deadline, and only then
 * sends a status built by make_status from the identity and the current cell. last_ack_wait
 * repeats that tick until a kill token arrives or a tick gives any verdict but reported. On a
 * timeout, report_tick closes the runner's kill receiver itself, so a caller only has to act on
 * the verdict.
 */
#include "task/status.hpp"

#include "logging.hpp"
#include "runtime/select.hpp"
#include "runtime/ticker.hpp"
#include "task/clock.hpp"

#include <mutex>
#include <optional>

namespace velmora::task {
namespace {

constexpr const char* send_error_text = "Err(SendError(..))";

spdlog::logger& task_log() { return logging::logger("velmora_bridge::task"); }

void log_timed_out(ReportVariant variant, const std::string& task_id) {
    const std::string id = pb::quoted(task_id);
    if (variant == ReportVariant::run) {
        task_log().warn("task_id = {} is timed out", id);
    } else {
        task_log().warn("task timed out task_id={}", id);
    }
}

void log_send_failure(ReportVariant variant) {
    if (variant == ReportVariant::run) {
        task_log().warn("ERROR = {}", send_error_text);
    } else {
        task_log().warn("failed to send task status error='{}'", send_error_text);
    }
}

// The entry's acknowledgement time, or nullopt when the entry under this id
// is no longer this runner's.
std::optional<std::uint64_t> own_last_ack_time(Reporter& reporter) {
    // A shared lock is enough because the entry is only read; it is released on return, before any
    // wait.
    std::shared_lock lock(reporter.table->mutex);
    const auto found = reporter.table->entries.find(reporter.identity.task_id);
    // A missing entry and an entry whose kill sender no longer feeds this runner's receiver are
    // treated alike, so a runner stops reporting once a newer runner has registered the same id.
    if (found == reporter.table->entries.end() || !found->second.kill_tx.feeds(reporter.kill_rx)) {
        return std::nullopt;
    }
    return found->second.last_ack_time;
}

} // namespace

pb::TaskStatus make_status(const TaskIdentity& identity, const StatusCell& cell) {
    return pb::TaskStatus{identity.task_id, identity.namespace_, identity.workflow_id, cell.phase,
                          cell.reason};
}

TickVerdict report_tick(Reporter& reporter, const StatusCell& cell, ReportVariant variant) {
    const auto last_ack = own_last_ack_time(reporter);
    if (!last_ack) return TickVerdict::replaced;
    // The deadline is checked before anything is sent, so an overdue task sends no status on its
    // final tick.
    if (ack_overdue(wall_clock_seconds(), *last_ack, reporter.grace_period_seconds)) {
        log_timed_out(variant, reporter.identity.task_id);
        // The run stage answers timed_out by killing the process and returning stopped, which
        // skips the last-ack wait.
        reporter.kill_rx.close();
        return TickVerdict::timed_out;
    }
    // A full or closed status channel does not end the runner: the failure is only logged and the
    // verdict stays reported, so the next tick tries again.
    if (reporter.status_tx.try_send(make_status(reporter.identity, cell)) != runtime::send_status::sent) {
        log_send_failure(variant);
    }
    return TickVerdict::reported;
}

asio::awaitable<void> last_ack_wait(Reporter& reporter, const StatusCell& cell,
                                    std::chrono::seconds report_period) {
    runtime::ticker ticks(report_period);
    runtime::receive_event<runtime::unit> kill(reporter.kill_rx);
    for (;;) {
        const std::size_t event = co_await runtime::first_of(ticks, kill);
        // Index 1 is the kill receive; a token ends the wait at once, with no further report.
        if (event == 1) {
            reporter.kill_rx.close();
            co_return;
        }
        // Both timed_out and replaced end the wait; only reported keeps the loop going.
        if (report_tick(reporter, cell, ReportVariant::last_ack) != TickVerdict::reported) co_return;
    }
}

} // namespace velmora::task
