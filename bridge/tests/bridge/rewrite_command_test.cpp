/*
 * Tests rewrite_command, which rewrites a pyquern-fast-execute command given a destination
 * directory and a set of distributions already seen. Every --dest-dir value is replaced by the
 * directory; once a distribution is known and a pyquern-execute is present, the command shrinks to
 * the part from the last pyquern-execute on. The set is updated in place, so successive calls
 * share state, as the sequence test shows.
 */
#include "bridge/rewrite_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using velmora::bridge::known_distributions_set;
using velmora::bridge::rewrite_command;
using command = std::vector<std::string>;

namespace {

// known_before is the set passed in; known_after is what the call must leave in it.
struct RewriteCase {
    const char* name;
    command cmd;
    known_distributions_set known_before;
    command expected;
    known_distributions_set known_after;
};

class RewriteCommandTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(RewriteCommandTest, RewritesAsExpected) {
    const RewriteCase& c = GetParam();
    // A copy, since rewrite_command modifies the set and GetParam returns a const case.
    known_distributions_set known = c.known_before;
    EXPECT_EQ(rewrite_command(c.cmd, "/root", known), c.expected);
    EXPECT_EQ(known, c.known_after);
}

// A fast-execute command with one distribution whose tail after "--" is the short form.
const command fast = {"pyquern-fast-execute", "--additional-distribution", "dist-1.tar.gz", "--dest-dir", ".",
                      "--", "pyquern-execute", "--inputs", "in.pb"};

// Also covered: the last --additional-distribution and last pyquern-execute count; a distribution
// is recorded only when pyquern-execute appears; a trailing option with no value leaves the
// command unchanged. Each case name becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, RewriteCommandTest,
    ::testing::Values(
        RewriteCase{"other_program_unchanged_even_with_dest_dir", {"ls", "--dest-dir", "x"}, {},
                    {"ls", "--dest-dir", "x"}, {}},
        RewriteCase{"first_sight_runs_in_full_and_records", fast, {},
                    {"pyquern-fast-execute", "--additional-distribution", "dist-1.tar.gz", "--dest-dir", "/root",
                     "--", "pyquern-execute", "--inputs", "in.pb"},
                    {"dist-1.tar.gz"}},
        RewriteCase{"known_distribution_skips_to_execute", fast, {"dist-1.tar.gz"},
                    {"pyquern-execute", "--inputs", "in.pb"}, {"dist-1.tar.gz"}},
        RewriteCase{"another_distribution_runs_in_full", fast, {"dist-2.tar.gz"},
                    {"pyquern-fast-execute", "--additional-distribution", "dist-1.tar.gz", "--dest-dir", "/root",
                     "--", "pyquern-execute", "--inputs", "in.pb"},
                    {"dist-1.tar.gz", "dist-2.tar.gz"}},
        RewriteCase{"dest_dir_after_execute_is_replaced_too",
                    {"pyquern-fast-execute", "pyquern-execute", "--dest-dir", "x", "--dest-dir", "y"}, {},
                    {"pyquern-fast-execute", "pyquern-execute", "--dest-dir", "/root", "--dest-dir", "/root"}, {}},
        RewriteCase{"distribution_without_execute_is_not_recorded",
                    {"pyquern-fast-execute", "--additional-distribution", "d"}, {},
                    {"pyquern-fast-execute", "--additional-distribution", "d"}, {}},
        RewriteCase{"last_occurrence_of_each_option_counts",
                    {"pyquern-fast-execute", "--additional-distribution", "a", "pyquern-execute", "1",
                     "--additional-distribution", "b", "pyquern-execute", "2"},
                    {"b"}, {"pyquern-execute", "2"}, {"b"}},
        RewriteCase{"empty_command_unchanged", {}, {}, {}, {}},
        RewriteCase{"trailing_dest_dir_unchanged", {"pyquern-fast-execute", "--dest-dir"}, {},
                    {"pyquern-fast-execute", "--dest-dir"}, {}},
        RewriteCase{"trailing_distribution_with_execute_unchanged",
                    {"pyquern-fast-execute", "pyquern-execute", "--additional-distribution"}, {"x"},
                    {"pyquern-fast-execute", "pyquern-execute", "--additional-distribution"}, {"x"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first call records dist-1.tar.gz and runs in full; the second finds it known and returns
// only the execute part.
TEST(RewriteCommandSequence, SecondAssignmentOfADistributionGetsTheShortForm) {
    known_distributions_set known;
    const auto first = rewrite_command(fast, "/root", known);
    const auto second = rewrite_command(fast, "/root", known);
    EXPECT_EQ(first.front(), "pyquern-fast-execute");
    EXPECT_EQ(second, (command{"pyquern-execute", "--inputs", "in.pb"}));
}

} // namespace
