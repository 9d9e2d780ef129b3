/*
 * Unit tests for the acknowledgement deadline check and for how task errors render as text.
 */
#include "task/clock.hpp"
#include "task/runner.hpp"

#include <gtest/gtest.h>

using namespace velmora::task;

namespace {

TEST(AckDeadline, OverdueOnlyWhenStrictlyMoreThanTheGracePeriodElapsed) {
    struct Case {
        std::uint64_t now, last_ack, grace;
        bool overdue;
    };
    // The last two rows use the full 64-bit range: an elapsed time of UINT64_MAX equals a grace of
    // UINT64_MAX, so it is not overdue, but it exceeds a grace one smaller.
    const Case cases[] = {
        {100, 10, 90, false},            // exactly the grace period
        {101, 10, 90, true},             // one second more
        {10, 10, 0, false},              // grace 0, same second
        {11, 10, 0, true},               // grace 0, the second moved on
        {5, 3600, 90, false},            // clock set back: no time elapsed
        {UINT64_MAX, 0, UINT64_MAX, false},
        {UINT64_MAX, 0, UINT64_MAX - 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ack_overdue(c.now, c.last_ack, c.grace), c.overdue)
            << c.now << " " << c.last_ack << " " << c.grace;
    }
}

TEST(TaskErrorRendering, MessagesAreQuotedAndSendFailuresFixed) {
    EXPECT_EQ(TaskError::message("executor_rx is closed").render(), "\"executor_rx is closed\"");
    // Embedded quotes and the newline come back as backslash escapes inside the surrounding
    // quotes.
    EXPECT_EQ(TaskError::message("say \"hi\"\n").render(), "\"say \\\"hi\\\"\\n\"");
    EXPECT_EQ(TaskError::send_failure().render(), "SendError(..)");
}

} // namespace
