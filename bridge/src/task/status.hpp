#pragma once
// How a task runner tells the service where its task stands: the status
// cell, the report tick with its acknowledgement deadline, and the wait for
// the last acknowledgement after the executor has answered.

#include "pb/messages.hpp"
#include "runtime/channel.hpp"
#include "task/task_table.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::task {

struct StatusCell {
    std::int32_t phase = 0;
    std::string reason;
};

struct TaskIdentity {
    std::string task_id;
    std::string namespace_;
    std::string workflow_id;
};

// The three places a report tick runs; they differ only in their log texts.
enum class ReportVariant { backlog, run, last_ack };

enum class TickVerdict {
    reported,   // not overdue; the status was sent (or its send failure logged)
    timed_out,  // overdue: logged, kill channel closed, nothing sent
    replaced,   // the entry is gone or belongs to a newer runner of the same id
};

// What a report tick reads and writes; all references outlive the runner's
// use of it.
struct Reporter {
    const TaskIdentity& identity;
    const task_table_handle& table;
    runtime::receiver<runtime::unit>& kill_rx;
    runtime::sender<pb::TaskStatus>& status_tx;
    std::uint64_t grace_period_seconds;
};

pb::TaskStatus make_status(const TaskIdentity& identity, const StatusCell& cell);

TickVerdict report_tick(Reporter& reporter, const StatusCell& cell, ReportVariant variant);

// Reports the final status at once and every period until a kill, the
// entry's replacement or the acknowledgement deadline.
asio::awaitable<void> last_ack_wait(Reporter& reporter, const StatusCell& cell,
                                    std::chrono::seconds report_period);

} // namespace velmora::task
