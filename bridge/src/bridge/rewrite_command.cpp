/*
 * Adjusts a fast-execute command line before it reaches an executor: the value after --dest-dir
 * becomes fast_register_dir, and a distribution already in the caller's set makes the command
 * start at its pyquern-execute element. Recording each new distribution here is what lets only the
 * first command naming it run in full.
 */
#include "bridge/rewrite_command.hpp"

#include <optional>

namespace velmora::bridge {
namespace {

constexpr const char* fast_execute = "pyquern-fast-execute";
constexpr const char* execute = "pyquern-execute";
constexpr const char* dest_dir_option = "--dest-dir";
constexpr const char* distribution_option = "--additional-distribution";

// Commands whose options have no value to read or replace run unchanged, so
// the executor runs them and the service hears the real outcome.
bool has_dangling_option(const std::vector<std::string>& cmd) {
    // An empty command counts as dangling, which keeps rewrite_command from calling front() on it.
    if (cmd.empty()) return true;
    const std::string& last = cmd.back();
    if (last == dest_dir_option) return true;
    if (last == distribution_option) {
        for (const auto& element : cmd) {
            if (element == execute) return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> rewrite_command(const std::vector<std::string>& cmd,
                                         const std::string& fast_register_dir,
                                         known_distributions_set& known_distributions) {
    std::vector<std::string> rewritten = cmd;
    if (has_dangling_option(cmd) || cmd.front() != fast_execute) return rewritten;

    std::optional<std::size_t> distribution_index;
    std::optional<std::size_t> execute_index;
    // With repeated options, the last --additional-distribution and the last pyquern-execute are
    // the ones used.
    for (std::size_t i = 0; i < rewritten.size(); ++i) {
        if (rewritten[i] == dest_dir_option) {
            if (i + 1 < rewritten.size()) rewritten[i + 1] = fast_register_dir;
        } else if (rewritten[i] == distribution_option) {
            distribution_index = i + 1;
        } else if (rewritten[i] == execute) {
            execute_index = i;
        }
    }
    if (!distribution_index || !execute_index || *distribution_index >= rewritten.size()) return rewritten;

    const std::string& distribution = rewritten[*distribution_index];
    if (known_distributions.contains(distribution)) {
        // Example: {pyquern-fast-execute, --additional-distribution, d, pyquern-execute, t} gives
        // {pyquern-execute, t} once d is known; the first time, d is recorded and the full copy is
        // returned.
        return {rewritten.begin() + static_cast<std::ptrdiff_t>(*execute_index), rewritten.end()};
    }
    known_distributions.insert(distribution);
    return rewritten;
}

} // namespace velmora::bridge
