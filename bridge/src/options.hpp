#pragma once
// The agent's configuration: nine options, each with a default, parsed from
// the command line before anything else happens.

#include <cstdint>
#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace velmora {

struct BridgeArgs {
    std::string executor_registration_addr = "127.0.0.1:15606";
    std::string brenlock_url = "http://127.0.0.1:15605";
    std::string queue_id = "foo";
    std::uint64_t heartbeat_interval_seconds = 10;
    std::uint64_t task_status_report_interval_seconds = 10;
    std::uint64_t last_ack_grace_period_seconds = 90;
    std::size_t parallelism = 1;
    std::size_t backlog_length = 5;
    std::string fast_register_dir_override = "/root";
};

// The outcome of parsing when the process must end instead of running:
// `text` goes to standard output for help (status 0) and to standard error
// for a usage error (status 2).
struct ParseExit {
    int status;
    std::string text;
};

// Parses the process arguments (argv[0] is the program path). Arguments are
// taken left to right and the first one that asks for help or is in error
// decides the outcome. Has no side effect: the caller writes the text.
std::variant<BridgeArgs, ParseExit> parse_args(const std::vector<std::string>& argv);

// The name shown in the usage line: the file name of `argv0`, or "worker"
// when there is none or it is not valid UTF-8.
std::string program_name(const std::string* argv0);

// Parses, or writes help / the usage error and ends the process.
BridgeArgs parse_args_or_exit(int argc, char** argv);

} // namespace velmora
