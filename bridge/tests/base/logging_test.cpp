/*
 * Tests the logging setup in three parts: parsing of filter directives, the text of one formatted
 * line, and what install() does to real loggers and file descriptors. The filter cases are a table
 * of directive texts, each with the expected pass or fail per target and level and the rejection
 * messages it must produce. format() builds a spdlog log_msg by hand and runs line_formatter on
 * it, so timestamps and targets are fixed. The output tests redirect stdout and stderr into pipes
 * with fd_capture, and each ends by installing "off" so that loggers made here stay silent in
 * later tests.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace velmora::logging;
using spdlog::level::level_enum;

namespace {

// ---- filter ----

struct event {
    const char* target;
    level_enum level;
    // The result expected from filter::enabled for this target at this level.
    bool passes;
};

// One directive string, the checks to run against its parsed filter, and the rejection messages
// expected in order; an empty list means every piece must parse.
struct filter_case {
    const char* text;
    std::vector<event> events;
    std::vector<std::string> rejected = {};
};

// One-letter aliases keep the rows of the case table short.
constexpr auto T = level_enum::trace;
constexpr auto D = level_enum::debug;
constexpr auto I = level_enum::info;
constexpr auto W = level_enum::warn;
constexpr auto E = level_enum::err;

// The first three targets lie under the velmora_bridge prefix; library lies outside it, so only a
// global level can let it through.
const char* const entry = "velmora_bridge";
const char* const bridge = "velmora_bridge::bridge";
const char* const task = "velmora_bridge::task";
const char* const library = "h2::frame";

// The empty directive sets the default: error passes and warn does not, for every target.
TEST(LogFilter, DecidesPerTargetAndLevel) {
    const std::vector<filter_case> cases = {
        {"", {{entry, E, true}, {entry, W, false}, {library, E, true}, {library, W, false}}},
        {" , ,", {{task, E, true}, {task, W, false}}},
        {"debug", {{entry, D, true}, {entry, T, false}, {library, D, true}, {library, T, false}}},
        {"TRACE", {{task, T, true}, {library, T, true}}},
        {"Warn", {{bridge, W, true}, {bridge, I, false}}},
        {"warn,velmora_bridge=debug",
         {{entry, D, true}, {bridge, D, true}, {task, D, true}, {task, T, false}, {library, W, true},
          {library, I, false}}},
        // A directive for one target hides every target without one.
        {"velmora_bridge::task=debug",
         {{task, D, true}, {task, T, false}, {entry, E, false}, {bridge, E, false}, {library, E, false}}},
        // The longest matching prefix decides, whatever the order.
        {"velmora_bridge::bridge=off,velmora_bridge=trace",
         {{entry, T, true}, {task, T, true}, {bridge, E, false}}},
        {"velmora_bridge=error,velmora_bridge::task=trace", {{task, T, true}, {entry, W, false}, {bridge, W, false}}},
        // A prefix matches only on "::" boundaries.
        {"velmora=trace", {{entry, E, false}, {task, E, false}}},
        {"velmora_bridge::ta=trace", {{task, E, false}}},
        {"velmora_bridge::task::io=trace", {{task, E, false}, {"velmora_bridge::task::io::read", T, true}}},
        // A target alone, or with an empty level, passes everything.
        {"velmora_bridge", {{entry, T, true}, {task, T, true}, {library, E, false}}},
        {"velmora_bridge=", {{bridge, T, true}, {library, E, false}}},
        // Digits stand for off, error, warn, info, debug, trace.
        {"0", {{entry, E, false}}},
        {"1", {{entry, E, true}, {entry, W, false}}},
        {"2", {{entry, W, true}, {entry, I, false}}},
        {"3", {{entry, I, true}, {entry, D, false}}},
        {"4", {{entry, D, true}, {entry, T, false}}},
        {"5", {{entry, T, true}}},
        {"velmora_bridge=3", {{entry, I, true}, {entry, D, false}}},
        {"off", {{entry, E, false}, {library, E, false}}},
        {"trace,velmora_bridge::task=OFF", {{task, E, false}, {entry, T, true}}},
        // A later directive replaces an earlier one for the same target.
        {"info,error", {{entry, E, true}, {entry, W, false}}},
        {"velmora_bridge=trace,velmora_bridge=warn", {{entry, W, true}, {entry, I, false}}},
        // Bad pieces are skipped and reported; the rest applies.
        {"velmora_bridge=info,velmora_bridge::task=loud",
         {{task, I, true}, {task, D, false}, {library, E, false}},
         {"ignoring `velmora_bridge::task=loud`: invalid level 'loud': expected trace, debug, info, warn, error, off "
          "or a digit 0-5"}},
        // Nothing valid: ERROR only.
        {"=debug,a b=info,velmora_bridge=6",
         {{entry, E, true}, {entry, W, false}, {library, E, true}},
         {"ignoring `=debug`: missing target before '='",
          "ignoring `a b=info`: invalid target 'a b': expected names joined by '::'",
          "ignoring `velmora_bridge=6`: invalid level '6': expected trace, debug, info, warn, error, off or a digit "
          "0-5"}},
        {"velmora_bridge[conn]=debug,debug",
         {{entry, D, true}},
         {"ignoring `velmora_bridge[conn]=debug`: span filters are not supported: no event is emitted inside a span"}},
        {"velmora_bridge:task=debug",
         {{task, E, true}},
         {"ignoring `velmora_bridge:task=debug`: invalid target 'velmora_bridge:task': expected names joined by '::'"}},
    };
    // Each case is parsed into a fresh filter, so no directive carries over to the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("filter: \"") + c.text + "\"");
        std::vector<std::string> rejected;
        // parse appends one message for each skipped piece to the vector passed by pointer and
        // applies the remaining pieces.
        const filter f = filter::parse(c.text, &rejected);
        EXPECT_EQ(rejected, c.rejected);
        for (const event& e : c.events) {
            EXPECT_EQ(f.enabled(e.target, e.level), e.passes)
                << e.target << " at " << spdlog::level::to_string_view(e.level).data();
        }
    }
}

// ---- line format ----

spdlog::log_clock::time_point at(std::int64_t microseconds_since_epoch) {
    // Converts microseconds since the epoch to the log clock, so test times are exact to the
    // microsecond.
    return spdlog::log_clock::time_point(
        std::chrono::duration_cast<spdlog::log_clock::duration>(std::chrono::microseconds(microseconds_since_epoch)));
}

// The target is given to log_msg as the logger name, which the formatter prints before the colon.
std::string format(bool colour, level_enum level, std::string_view target, std::string_view message,
                   spdlog::log_clock::time_point time) {
    spdlog::details::log_msg msg(time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
                                 level, spdlog::string_view_t(message.data(), message.size()));
    spdlog::memory_buf_t out;
    line_formatter(colour).format(msg, out);
    return std::string(out.data(), out.size());
}

// 2026-03-01T09:05:07.000123Z
constexpr std::int64_t example_time = 1772355907'000123;

// example_time is 1772355907 seconds plus 123 microseconds, which must print as .000123 with six
// digits.
TEST(LogLine, PlainFormat) {
    EXPECT_EQ(format(false, E, "velmora_bridge", "failed to execute bridge: 'broken pipe'", at(example_time)),
              "2026-03-01T09:05:07.000123Z ERROR velmora_bridge: failed to execute bridge: 'broken pipe'\n");
    // Labels are right-aligned to five characters, so INFO and WARN carry a leading space.
    const std::pair<level_enum, const char*> labels[] = {{T, "TRACE"}, {D, "DEBUG"}, {I, " INFO"}, {W, " WARN"},
                                                         {E, "ERROR"}};
    for (const auto& [level, label] : labels) {
        EXPECT_EQ(format(false, level, "velmora_bridge::task", "m", at(0)),
                  std::string("1970-01-01T00:00:00.000000Z ") + label + " velmora_bridge::task: m\n");
    }
    // Sub-microsecond parts are cut, never rounded into the next second.
    EXPECT_EQ(format(false, I, "t", "m", at(86'399'999'999)), "1970-01-01T23:59:59.999999Z  INFO t: m\n");
}

TEST(LogLine, ColourMarksEachPart) {
    // In colour, the timestamp and target use the faint style (SGR 2), the level gets its own
    // colour, and each part is followed by a reset (SGR 0).
    EXPECT_EQ(format(true, E, "velmora_bridge", "failed", at(example_time)),
              "\x1b[2m2026-03-01T09:05:07.000123Z\x1b[0m \x1b[31mERROR\x1b[0m \x1b[2mvelmora_bridge:\x1b[0m failed\n");
    const std::pair<level_enum, const char*> colours[] = {{T, "\x1b[35mTRACE"}, {D, "\x1b[34mDEBUG"},
                                                          {I, "\x1b[32m INFO"}, {W, "\x1b[33m WARN"},
                                                          {E, "\x1b[31mERROR"}};
    for (const auto& [level, coloured] : colours) {
        // The search for the space, coloured label, reset and space checks each level's colour and
        // padding without repeating the whole line.
        EXPECT_NE(format(true, level, "t", "m", at(0)).find(std::string(" ") + coloured + "\x1b[0m "),
                  std::string::npos);
    }
}

TEST(LogLine, MessageStaysOnOneLine) {
    // Newline, carriage return, ESC and DEL are escaped so a message cannot break or restyle the
    // line; the tab is printed as it is.
    EXPECT_EQ(format(false, W, "t", "a\nb\r\x1b[31mc\td\x7f", at(0)),
              "1970-01-01T00:00:00.000000Z  WARN t: a\\nb\\r\\u{1b}[31mc\td\\u{7f}\n");
}

// ---- installed output ----

// Counts how often it is formatted, to show that a filtered event is not.
struct costly {
    // Points at a counter in the test, so it can see whether an argument was formatted.
    int* formatted;
};

} // namespace

// Each formatting of a costly argument bumps its counter and prints the word costly.
template <>
struct fmt::formatter<costly> : fmt::formatter<std::string_view> {
    auto format(const costly& c, fmt::format_context& ctx) const {
        ++*c.formatted;
        return fmt::formatter<std::string_view>::format("costly", ctx);
    }
};

namespace {

// Capture groups: 1 is the padded level label, 2 the target, 3 the message.
const std::regex plain_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) ([^ ]+): (.*)\n)");

TEST(LogOutput, InstalledFilterAppliesToLoggersMadeBeforeAndAfter) {
    // This logger exists before install, so the test shows that installing a filter also reaches
    // loggers made earlier.
    auto& early = logger("velmora_bridge::task");
    std::ostringstream captured;
    // The single-threaded ostream sink keeps every line in memory for the checks below.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(captured);
    install("velmora_bridge=info,velmora_bridge::task=debug", false, sink);
    auto& late = logger("velmora_bridge::bridge");
    auto& library_logger = logger("h2");

    int formatted = 0;
    // velmora_bridge=info hides debug for the bridge target, and h2 matches no directive and there
    // is no global level, so even its error is hidden.
    late.debug("hidden {}", costly{&formatted});
    library_logger.error("hidden {}", costly{&formatted});
    // A counter of zero shows that filtered events never format their arguments.
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(captured.str(), "");

    // velmora_bridge::task=debug is the longest matching prefix, so this debug line passes and is
    // formatted exactly once.
    early.debug("task {} {}", 7, costly{&formatted});
    EXPECT_EQ(formatted, 1);
    std::smatch match;
    const std::string line = captured.str();
    ASSERT_TRUE(std::regex_match(line, match, plain_line)) << line;
    EXPECT_EQ(match[1], "DEBUG");
    EXPECT_EQ(match[2], "velmora_bridge::task");
    EXPECT_EQ(match[3], "task 7 costly");

    // Asking for the same name again returns the same logger object.
    EXPECT_EQ(&logger("velmora_bridge::task"), &early);
    install("off", false, sink);
}

// Points a file descriptor at a pipe for the life of the object and gives
// back what was written to it.
class fd_capture {
public:
    // saved_ keeps a duplicate of the original descriptor so it can be put back later.
    explicit fd_capture(int fd) : fd_(fd), saved_(::dup(fd)) {
        int ends[2];
        // The test cannot go on without the pipe, so a failed pipe2 aborts.
        if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
        // The write end is duplicated onto fd_ and then closed, leaving fd_ as its only writer.
        read_end_ = ends[0];
        ::dup2(ends[1], fd_);
        ::close(ends[1]);
    }
    // Makes writes to the descriptor fail with EPIPE.
    void close_reader() {
        ::close(read_end_);
        // -1 marks the read end as gone, so finish and the destructor skip it.
        read_end_ = -1;
    }
    // Putting the saved descriptor back closes the pipe's only write end, so the read loop below
    // ends at end-of-file instead of blocking.
    std::string finish() {
        ::dup2(saved_, fd_);
        std::string text;
        if (read_end_ >= 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Restores the descriptor again; when finish has already run, this puts back the same
    // descriptor a second time.
    ~fd_capture() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        if (read_end_ >= 0) ::close(read_end_);
    }

private:
    int fd_;
    int saved_;
    int read_end_ = -1;
};

TEST(LogOutput, EnvironmentChoosesColourAndFilterAndRejectsPiecesOnStderr) {
    struct env_case {
        const char* no_colour; // nullptr: unset
        bool coloured;
    };
    // Unset and empty NO_COLOR both give colour; only a non-empty value turns it off.
    for (const env_case c : {env_case{nullptr, true}, {"", true}, {"1", false}}) {
        SCOPED_TRACE(c.no_colour == nullptr ? "NO_COLOR unset" : std::string("NO_COLOR=") + c.no_colour);
        if (c.no_colour == nullptr) {
            ::unsetenv("NO_COLOR");
        } else {
            ::setenv("NO_COLOR", c.no_colour, 1);
        }
        ::setenv("VELMORA_LOG", "velmora_bridge=warn,bogus=loud", 1);
        std::string out;
        std::string err;
        {
            fd_capture stdout_capture(STDOUT_FILENO);
            fd_capture stderr_capture(STDERR_FILENO);
            // With no arguments, install reads VELMORA_LOG and NO_COLOR; velmora_bridge=warn drops
            // the info line below, and bogus=loud is rejected on stderr.
            install();
            logger("velmora_bridge").info("dropped");
            logger("velmora_bridge").warn("kept");
            // Both captures are finished inside the scope, before their destructors restore the
            // descriptors.
            out = stdout_capture.finish();
            err = stderr_capture.finish();
        }
        EXPECT_EQ(err, "ignoring `bogus=loud`: invalid level 'loud': expected trace, debug, info, warn, error, off or "
                       "a digit 0-5\n");
        if (c.coloured) {
            EXPECT_NE(out.find("\x1b[33m WARN\x1b[0m \x1b[2mvelmora_bridge:\x1b[0m kept\n"), std::string::npos) << out;
        } else {
            EXPECT_TRUE(std::regex_match(out, plain_line)) << out;
            EXPECT_NE(out.find(" WARN velmora_bridge: kept\n"), std::string::npos) << out;
        }
    }
    ::unsetenv("NO_COLOR");
    ::unsetenv("VELMORA_LOG");
    // Resets to off with a stdout sink, so this test's environment-driven setup reaches no later
    // test.
    install("off", false, std::make_shared<spdlog::sinks::ostream_sink_st>(std::cout));
}

TEST(LogOutput, FailedWriteDropsTheLineAndSaysSoOnStderr) {
    // With SIGPIPE ignored, writing to a pipe with no reader fails with EPIPE instead of ending
    // the test process.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    std::string err;
    {
        fd_capture stdout_capture(STDOUT_FILENO);
        fd_capture stderr_capture(STDERR_FILENO);
        install("error", false);
        // With the reader closed, every later write to stdout fails.
        stdout_capture.close_reader();
        logger("velmora_bridge").error("first");
        logger("velmora_bridge").error("second");
        stdout_capture.finish();
        err = stderr_capture.finish();
    }
    // The previous handler is restored only after both captures have put the descriptors back.
    std::signal(SIGPIPE, previous);
    install("off", false, std::make_shared<spdlog::sinks::ostream_sink_st>(std::cout));
    // Each failed line is dropped and reported on its own, so two error lines give the diagnostic
    // twice.
    const std::string diagnostic = "failed to write a log line to standard output: Broken pipe (os error 32)\n";
    EXPECT_EQ(err, diagnostic + diagnostic);
}

} // namespace
