#pragma once
// Log output: the line format, the colour rule and the VELMORA_LOG filter.
//
// How to log:
//
//     auto& log = velmora::logging::logger(velmora::logging::task_target);
//     log.info("starting task execution task_id={} executor={}", task_id, executor);
//
// The methods are spdlog's (trace, debug, info, warn, error) with fmt format
// strings checked at compile time. The filter is resolved into each logger's
// level, so an event below it costs one atomic load: its message is never
// formatted. Its arguments are still evaluated, so pass values that have a
// `fmt::formatter` (formatted only when the event is written) rather than
// building strings; when preparing an argument is itself costly, guard it
// with `if (log.should_log(spdlog::level::debug))`.
//
// A logger lives for the whole process and its reference never dangles, so
// it may be kept (for example in a function-local static). Before `install`
// every logger drops everything, which keeps unit tests quiet.

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::logging {

// The program's own targets.
inline constexpr const char* entry_target = "velmora_bridge";
inline constexpr const char* bridge_target = "velmora_bridge::bridge";
inline constexpr const char* task_target = "velmora_bridge::task";

// Installs the process-wide log output from the environment: colour unless
// NO_COLOR is set non-empty, the filter from VELMORA_LOG (each piece that
// does not parse is reported on standard error and skipped), lines written
// to standard output.
void install();

// The same with the inputs given; `sink` replaces standard output (tests
// capture lines this way; its formatter is replaced by the line format).
void install(std::string_view filter_text, bool colour, spdlog::sink_ptr sink = {});

// The logger of one target. Any target may be used; directives match it by
// prefix on "::" boundaries.
spdlog::logger& logger(std::string_view target);

// Which events pass, per target.
//
// Grammar: the value is split at commas and blank pieces are skipped. A piece
// is a level (trace, debug, info, warn, error, off, any case, or a digit 0-5
// meaning off, error, warn, info, debug, trace) which is the default for every
// target; a target prefix alone, or followed by "=", which passes every level;
// or "target=level". The directive with the longest target prefix matching an
// event's target decides; an event matching none uses the default level, and
// is dropped when no default was given. Nothing valid at all means ERROR only.
class filter {
public:
    // `rejected` receives one "ignoring `piece`: reason" line per bad piece.
    static filter parse(std::string_view text, std::vector<std::string>* rejected = nullptr);

    // The least severe level written for `target`; `off` when none is.
    spdlog::level::level_enum threshold(std::string_view target) const;

    bool enabled(std::string_view target, spdlog::level::level_enum level) const {
        return level >= threshold(target);
    }

private:
    std::optional<spdlog::level::level_enum> default_level_;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> directives_;
};

// One event per line: "2026-03-01T09:05:07.000123Z ERROR velmora_bridge: text".
// With colour the timestamp is dim, the level label coloured and the target
// with its ":" dim; the escape codes do not depend on what standard output
// is. Control characters in the message are escaped so that an event always
// stays on one line.
class line_formatter final : public spdlog::formatter {
public:
    explicit line_formatter(bool colour) : colour_(colour) {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    bool colour_;
};

} // namespace velmora::logging
