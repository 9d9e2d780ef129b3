/*
 * Checks parse_args, which turns an argv vector into either a filled BridgeArgs record or a
 * ParseExit holding an exit status and the text to print. Accepted cases start from a
 * default-built BridgeArgs, apply an edit, and compare all nine fields as one tuple. Refused cases
 * must give status 2 and exactly the text usage_error builds. Help requests must give status 0 and
 * list every option in a fixed order. The program name in messages comes from the last path part
 * of the first argv element, so most cases go through command, which prepends a fixed path.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

using velmora::BridgeArgs;
using velmora::parse_args;
using velmora::ParseExit;

namespace {

// Ties every field by reference, so two records compare field by field in one EXPECT_EQ; a field
// added to BridgeArgs but not listed here would go unchecked.
auto fields(const BridgeArgs& a) {
    return std::tie(a.executor_registration_addr, a.brenlock_url, a.queue_id, a.heartbeat_interval_seconds,
                    a.task_status_report_interval_seconds, a.last_ack_grace_period_seconds, a.parallelism,
                    a.backlog_length, a.fast_register_dir_override);
}

// Prints the same nine fields in the same order as fields, so a failed comparison shows both
// records readably.
std::string describe(const BridgeArgs& a) {
    return "{" + a.executor_registration_addr + ", " + a.brenlock_url + ", " + a.queue_id + ", " +
           std::to_string(a.heartbeat_interval_seconds) + ", " + std::to_string(a.task_status_report_interval_seconds) +
           ", " + std::to_string(a.last_ack_grace_period_seconds) + ", " + std::to_string(a.parallelism) + ", " +
           std::to_string(a.backlog_length) + ", " + a.fast_register_dir_override + "}";
}

// parse_args treats the first element as the program, never as an option, so each case needs one;
// its last path part, velmora-bridge, is the name usage_error expects by default.
std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/local/bin/velmora-bridge");
    return args;
}

// Message "unexpected argument 'x' found" yields "error: unexpected argument 'x' found", a blank
// line, "Usage: velmora-bridge [OPTIONS]", a blank line and the help hint.
std::string usage_error(const std::string& message, const std::string& program = "velmora-bridge") {
    return "error: " + message + "\n\nUsage: " + program + " [OPTIONS]\n\nFor more information, try '--help'.\n";
}

// Each case names only the fields it changes; every other field must keep its default.
struct accepted_case {
    std::vector<std::string> args;
    std::function<void(BridgeArgs&)> expect; // applied to the defaults
};

TEST(ParseArgs, AcceptsEveryFormAndFillsTheRestWithDefaults) {
    // Cases show that '=' after a short flag is dropped ("-q=x" gives "x"), a long value splits at
    // the first '=' only ("a=b"), a lone "-" or a value attached by '=' may start with a dash,
    // zeros and leading zeros are accepted ("007" gives 7), and the interval options accept values
    // up to 9223372036.
    const std::vector<accepted_case> cases = {
        {{}, [](BridgeArgs&) {}},
        {{"--"}, [](BridgeArgs&) {}},
        {{"--executor-registration-addr", "0.0.0.0:1", "--brenlock-url", "http://h:2", "--queue-id", "q",
          "--heartbeat-interval-seconds", "3", "--task-status-report-interval-seconds", "4",
          "--last-ack-grace-period-seconds", "5", "--parallelism", "6", "--backlog-length", "7",
          "--fast-register-dir-override", "/d"},
         [](BridgeArgs& a) {
             // Aggregate assignment relies on BridgeArgs declaring its fields in the same order
             // fields ties them.
             a = {"0.0.0.0:1", "http://h:2", "q", 3, 4, 5, 6, 7, "/d"};
         }},
        {{"--executor-registration-addr=0.0.0.0:1", "--brenlock-url=http://h:2", "--queue-id=q",
          "--heartbeat-interval-seconds=3", "--task-status-report-interval-seconds=4",
          "--last-ack-grace-period-seconds=5", "--parallelism=6", "--backlog-length=7",
          "--fast-register-dir-override=/d"},
         [](BridgeArgs& a) {
             // The '='-joined long forms must yield the same record as the separate-value long
             // forms.
             a = {"0.0.0.0:1", "http://h:2", "q", 3, 4, 5, 6, 7, "/d"};
         }},
        {{"-e", "0.0.0.0:1", "-f", "http://h:2", "-q", "q", "-i", "3", "-t", "4", "-l", "5", "-p", "6", "-b", "7",
          "-r", "/d"},
         [](BridgeArgs& a) {
             // Short flags that take their value from the next argument.
             a = {"0.0.0.0:1", "http://h:2", "q", 3, 4, 5, 6, 7, "/d"};
         }},
        {{"-e0.0.0.0:1", "-fhttp://h:2", "-qq", "-i3", "-t4", "-l5", "-p6", "-b7", "-r/d"},
         [](BridgeArgs& a) {
             // Short flags with the value glued on, so "-qq" sets queue_id to "q".
             a = {"0.0.0.0:1", "http://h:2", "q", 3, 4, 5, 6, 7, "/d"};
         }},
        {{"-q=x"}, [](BridgeArgs& a) { a.queue_id = "x"; }},
        {{"--queue-id=a=b"}, [](BridgeArgs& a) { a.queue_id = "a=b"; }},
        {{"--queue-id", ""}, [](BridgeArgs& a) { a.queue_id = ""; }},
        {{"--queue-id=", "-p", "2"}, [](BridgeArgs& a) { a.queue_id = "", a.parallelism = 2; }},
        {{"-q=", "-p2"}, [](BridgeArgs& a) { a.queue_id = "", a.parallelism = 2; }},
        {{"-q", "-"}, [](BridgeArgs& a) { a.queue_id = "-"; }},
        {{"--queue-id=-x"}, [](BridgeArgs& a) { a.queue_id = "-x"; }},
        {{"-r", "/tmp/d\xC3\xA9j\xC3\xA0"}, [](BridgeArgs& a) { a.fast_register_dir_override = "/tmp/d\xC3\xA9j\xC3\xA0"; }},
        {{"-p", "0", "-b", "0", "-l", "0"},
         [](BridgeArgs& a) { a.parallelism = 0, a.backlog_length = 0, a.last_ack_grace_period_seconds = 0; }},
        {{"-p", "18446744073709551615", "-b", "4294967296"},
         [](BridgeArgs& a) { a.parallelism = 18446744073709551615u, a.backlog_length = 4294967296u; }},
        {{"-l", "18446744073709551615"}, [](BridgeArgs& a) { a.last_ack_grace_period_seconds = 18446744073709551615u; }},
        {{"-p", "007"}, [](BridgeArgs& a) { a.parallelism = 7; }},
        {{"-i", "1", "-t", "9223372036"},
         [](BridgeArgs& a) { a.heartbeat_interval_seconds = 1, a.task_status_report_interval_seconds = 9223372036; }},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += " [" + arg + "]";
        // Brackets keep empty arguments visible in the trace: {"--queue-id", ""} shows as "
        // [--queue-id] []".
        SCOPED_TRACE("args:" + joined);
        auto outcome = parse_args(command(c.args));
        // A refusal fails this case but continue moves on to the rest; without it, std::get below
        // would throw on the ParseExit.
        if (auto* exit = std::get_if<ParseExit>(&outcome)) {
            ADD_FAILURE() << "status " << exit->status << ": " << exit->text;
            continue;
        }
        // A default-built record, so any field the case does not edit must still equal its
        // default.
        BridgeArgs expected;
        c.expect(expected);
        const auto& got = std::get<BridgeArgs>(outcome);
        EXPECT_EQ(fields(got), fields(expected)) << describe(got) << " != " << describe(expected);
    }
}

TEST(ParseArgs, DefaultsAreTheRecordsOwn) {
    // A bare program name with no path and no options.
    auto outcome = parse_args({"velmora-bridge"});
    ASSERT_TRUE(std::holds_alternative<BridgeArgs>(outcome));
    const auto& a = std::get<BridgeArgs>(outcome);
    // Ties the parser's defaults to BridgeArgs{} itself; the literal checks below pin the values,
    // which the help test also expects in its listing.
    EXPECT_EQ(fields(a), fields(BridgeArgs{}));
    EXPECT_EQ(a.executor_registration_addr, "127.0.0.1:15606");
    EXPECT_EQ(a.brenlock_url, "http://127.0.0.1:15605");
    EXPECT_EQ(a.queue_id, "foo");
    EXPECT_EQ(a.heartbeat_interval_seconds, 10u);
    EXPECT_EQ(a.task_status_report_interval_seconds, 10u);
    EXPECT_EQ(a.last_ack_grace_period_seconds, 90u);
    EXPECT_EQ(a.parallelism, 1u);
    EXPECT_EQ(a.backlog_length, 5u);
    EXPECT_EQ(a.fast_register_dir_override, "/root");
}

// Pairs an argument list that parse_args must refuse with its message; usage_error adds the prefix
// and usage lines.
struct refused_case {
    std::vector<std::string> args;
    std::string message; // after "error: "
};

TEST(ParseArgs, UsageErrorsNameTheFirstFaultyArgument) {
    // Options appear in messages as their long form and value name, in single quotes.
    const std::string queue = "'--queue-id <QUEUE_ID>'";
    const std::string parallelism = "'--parallelism <PARALLELISM>'";
    const std::string heartbeat = "'--heartbeat-interval-seconds <HEARTBEAT_INTERVAL_SECONDS>'";
    const std::string report = "'--task-status-report-interval-seconds <TASK_STATUS_REPORT_INTERVAL_SECONDS>'";
    // Groups: unknown or positional arguments, where "--" ends option parsing and no long name is
    // abbreviated; missing values, where a next argument starting with '-' (other than a lone "-")
    // counts as no value; repeats in any form; number faults, where only plain decimal digits
    // parse and "too large" outranks a later bad digit; range faults. Range checks follow the
    // whole scan and run in field order, so "-t 0 -i 0" reports the heartbeat, and "-i 0 stray"
    // reports the stray argument.
    const std::vector<refused_case> cases = {
        {{"--bogus"}, "unexpected argument '--bogus' found"},
        {{"--bogus=1"}, "unexpected argument '--bogus=1' found"},
        {{"-x"}, "unexpected argument '-x' found"},
        {{"-5"}, "unexpected argument '-5' found"},
        {{"serve"}, "unexpected argument 'serve' found"},
        {{"-q", "a", "extra", "more"}, "unexpected argument 'extra' found"},
        {{"--", "-q", "a"}, "unexpected argument '-q' found"},
        {{"--", "--"}, "unexpected argument '--' found"},
        {{"--queue"}, "unexpected argument '--queue' found"},
        {{"\xFFx"}, "unexpected argument '\xEF\xBF\xBDx' found"},

        {{"-q"}, "a value is required for " + queue + " but none was supplied"},
        {{"--queue-id"}, "a value is required for " + queue + " but none was supplied"},
        {{"--queue-id", "--parallelism", "2"}, "a value is required for " + queue + " but none was supplied"},
        {{"-q", "--"}, "a value is required for " + queue + " but none was supplied"},
        {{"-p", "-1"}, "a value is required for " + parallelism + " but none was supplied"},
        {{"-q", "a", "-p"}, "a value is required for " + parallelism + " but none was supplied"},

        {{"-q", "a", "-q", "b"}, "the argument " + queue + " cannot be used multiple times"},
        {{"--queue-id=a", "-qb"}, "the argument " + queue + " cannot be used multiple times"},
        {{"-q", "a", "--queue-id", "a"}, "the argument " + queue + " cannot be used multiple times"},

        {{"-p", "x"}, "invalid value 'x' for " + parallelism + ": invalid digit found in string"},
        {{"--parallelism=-1"}, "invalid value '-1' for " + parallelism + ": invalid digit found in string"},
        {{"-p", "+1"}, "invalid value '+1' for " + parallelism + ": invalid digit found in string"},
        {{"-p", " 1"}, "invalid value ' 1' for " + parallelism + ": invalid digit found in string"},
        {{"-p", "1 "}, "invalid value '1 ' for " + parallelism + ": invalid digit found in string"},
        {{"-p", "1.5"}, "invalid value '1.5' for " + parallelism + ": invalid digit found in string"},
        {{"-p", "0x10"}, "invalid value '0x10' for " + parallelism + ": invalid digit found in string"},
        {{"-p", "18446744073709551616"},
         "invalid value '18446744073709551616' for " + parallelism + ": number too large to fit in target type"},
        {{"-p", "99999999999999999999x"},
         "invalid value '99999999999999999999x' for " + parallelism + ": number too large to fit in target type"},
        {{"-p", ""}, "invalid value '' for " + parallelism + ": cannot parse integer from empty string"},
        {{"--parallelism="}, "invalid value '' for " + parallelism + ": cannot parse integer from empty string"},
        {{"-q", "\xFF"}, "invalid value '\xEF\xBF\xBD' for " + queue + ": invalid UTF-8 was detected"},

        {{"-i", "0"}, "invalid value '0' for " + heartbeat + ": must be at least 1"},
        {{"--heartbeat-interval-seconds=000"}, "invalid value '000' for " + heartbeat + ": must be at least 1"},
        {{"-t", "0"}, "invalid value '0' for " + report + ": must be at least 1"},
        {{"-t", "0", "-i", "0"}, "invalid value '0' for " + heartbeat + ": must be at least 1"},
        {{"-i", "9223372037"}, "invalid value '9223372037' for " + heartbeat + ": must be at most 9223372036"},
        {{"-t", "18446744073709551615"},
         "invalid value '18446744073709551615' for " + report + ": must be at most 9223372036"},

        // Only an error before it stops help.
        {{"--bogus", "--help"}, "unexpected argument '--bogus' found"},
        {{"-p", "x", "--help"}, "invalid value 'x' for " + parallelism + ": invalid digit found in string"},
        {{"-q", "a", "-q", "b", "-h"}, "the argument " + queue + " cannot be used multiple times"},
        {{"--queue-id", "--help"}, "a value is required for " + queue + " but none was supplied"},
        {{"--help=yes"}, "unexpected value 'yes' for '--help' found; no more were expected"},
        // The first error wins over later ones.
        {{"stray", "-p", "x"}, "unexpected argument 'stray' found"},
        {{"-p", "x", "stray"}, "invalid value 'x' for " + parallelism + ": invalid digit found in string"},
        {{"-p", "x", "-q"}, "invalid value 'x' for " + parallelism + ": invalid digit found in string"},
        {{"-i", "0", "stray"}, "unexpected argument 'stray' found"},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& arg : c.args) joined += " [" + arg + "]";
        SCOPED_TRACE("args:" + joined);
        auto outcome = parse_args(command(c.args));
        // ASSERT inside the loop ends the whole test at the first accepted input, since std::get
        // would throw otherwise.
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
        const auto& exit = std::get<ParseExit>(outcome);
        // Usage errors exit with status 2; help exits with 0.
        EXPECT_EQ(exit.status, 2);
        EXPECT_EQ(exit.text, usage_error(c.message));
    }
}

TEST(ParseArgs, HelpListsEveryOptionWithItsDefault) {
    struct row {
        const char* forms;
        const char* help;
    };
    // Rows in the order help must list them, each with the default the record holds.
    const row rows[] = {
        {"-e, --executor-registration-addr <EXECUTOR_REGISTRATION_ADDR>",
         "endpoint for executor registration service [default: 127.0.0.1:15606]"},
        {"-f, --brenlock-url <BRENLOCK_URL>", "endpoint url for brenlock service [default: http://127.0.0.1:15605]"},
        {"-q, --queue-id <QUEUE_ID>", "brenlock queue to listen on for tasks [default: foo]"},
        {"-i, --heartbeat-interval-seconds <HEARTBEAT_INTERVAL_SECONDS>",
         "interval in seconds to send heartbeat to brenlock service [default: 10]"},
        {"-t, --task-status-report-interval-seconds <TASK_STATUS_REPORT_INTERVAL_SECONDS>",
         "interval in seconds to buffer task status for heartbeat [default: 10]"},
        {"-l, --last-ack-grace-period-seconds <LAST_ACK_GRACE_PERIOD_SECONDS>",
         "grace period in seconds to wait for last ack before killing task [default: 90]"},
        {"-p, --parallelism <PARALLELISM>", "number of tasks to run in parallel [default: 1]"},
        {"-b, --backlog-length <BACKLOG_LENGTH>", "number of tasks to buffer before dropping assignments [default: 5]"},
        {"-r, --fast-register-dir-override <FAST_REGISTER_DIR_OVERRIDE>",
         "directory to decompress quern fast registration files [default: /root]"},
    };
    // Help outranks range checks and later input: "-q a --help x" ignores "x", "-hq" stops before
    // "q" needs a value, and "-i 0 -h" skips the heartbeat minimum.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"-h"}, {"-q", "a", "--help", "x"},
                                                {"-hq"}, {"-i", "0", "-h"}}) {
        SCOPED_TRACE(args.front());
        auto outcome = parse_args(command(args));
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
        const auto& exit = std::get<ParseExit>(outcome);
        EXPECT_EQ(exit.status, 0);
        const std::string& text = exit.text;
        // rfind at position 0 checks that the text starts with the heading and the usage line.
        EXPECT_EQ(text.rfind("brenlock worker\n\nUsage: velmora-bridge [OPTIONS]\n", 0), 0u) << text;
        std::size_t previous = 0;
        for (const row& r : rows) {
            // Each option line must be followed directly by its indented help line.
            const std::size_t at = text.find(std::string(r.forms) + "\n          " + r.help + "\n");
            EXPECT_NE(at, std::string::npos) << r.forms << "\n" << text;
            // Offsets must strictly increase, so swapping two options in the help output fails
            // here.
            EXPECT_GT(at, previous) << "options out of order at " << r.forms;
            previous = at;
        }
        // The help flag takes no value, so its line has no value name.
        EXPECT_NE(text.find("-h, --help\n"), std::string::npos) << text;
    }
}

TEST(ParseArgs, UsageLineNamesTheProgramFile) {
    // The name is the last path part after trailing slashes are dropped ("./bin/node-agent/" gives
    // "node-agent"); non-ASCII UTF-8 is kept as is, while an empty path, "/" or bytes that are not
    // valid UTF-8 fall back to "worker".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"/usr/local/bin/velmora-bridge", "x"}, "velmora-bridge"},
        {{"bridge", "x"}, "bridge"},
        {{"./bin/node-agent/", "x"}, "node-agent"},
        {{"/opt/br\xC3\xBC""cke", "x"}, "br\xC3\xBC""cke"},
        {{"", "x"}, "worker"},
        {{"/", "x"}, "worker"},
        {{"/opt/\xFF""bridge", "x"}, "worker"},
    };
    for (const auto& [argv, program] : cases) {
        SCOPED_TRACE(argv.front());
        auto outcome = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
        EXPECT_EQ(std::get<ParseExit>(outcome).text, usage_error("unexpected argument 'x' found", program));
    }
    // A missing argv[0] also gives "worker".
    EXPECT_EQ(velmora::program_name(nullptr), "worker");
    // An argv with no program element is still accepted and yields defaults.
    EXPECT_TRUE(std::holds_alternative<BridgeArgs>(parse_args({})));
}

} // namespace
