/*
 * Implements the VELMORA_LOG filter, the line format and a process-wide logger registry.
 * filter::parse turns the text into a default level and per-target directives. threshold resolves
 * one target to a level, which registry::configure stores as that logger's spdlog level, so
 * filtering is spdlog's own level check. install parses the filter, fits the sink with a
 * line_formatter, and reconfigures every existing logger under the registry mutex. logger creates
 * loggers on demand, configured with whatever is installed at that moment. stdout_sink writes
 * formatted lines with write(2) and reports failures on standard error.
 */
#include "logging.hpp"

#include "utf8.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <mutex>

namespace velmora::logging {
namespace {

using spdlog::level::level_enum;

// ---- filter parsing ----

std::string_view trim(std::string_view text) {
    // Only spaces and tabs count as blank.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Only ASCII letters are folded, and every other byte must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::optional<level_enum> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, level_enum> names[] = {
        {"off", level_enum::off},     {"error", level_enum::err}, {"warn", level_enum::warn},
        {"info", level_enum::info},   {"debug", level_enum::debug}, {"trace", level_enum::trace},
    };
    // A single digit indexes the table: '0' is off, '3' is info, '5' is trace. The table order
    // must therefore stay off through trace.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return names[text[0] - '0'].second;
    for (const auto& [name, level] : names) {
        if (equals_ignoring_case(text, name)) return level;
    }
    return std::nullopt;
}

// A target is names joined by "::"; names use letters, digits, '_', '-', '.'.
bool is_target(std::string_view text) {
    // For example, "a::b.c" is accepted. "a::" fails on its empty last name, "::a" fails on its
    // empty first name, and "a:b" fails because ':' is not a name character.
    if (text.empty()) return false;
    while (true) {
        const auto separator = text.find("::");
        const std::string_view name = text.substr(0, separator);
        if (name.empty()) return false;
        for (const char c : name) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                            c == '-' || c == '.';
            if (!ok) return false;
        }
        if (separator == std::string_view::npos) return true;
        text.remove_prefix(separator + 2);
    }
}

// `prefix` matches `target` as a whole or up to a "::" boundary.
bool matches(std::string_view prefix, std::string_view target) {
    // Prefix "velmora_bridge" matches "velmora_bridge" and "velmora_bridge::task", but not
    // "velmora_bridge2", whose next characters are not "::".
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

// ---- line format ----

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Labels are padded to five characters so that messages line up. critical and any other level fall
// to ERROR.
std::string_view level_label(level_enum level) {
    switch (level) {
    case level_enum::trace: return "TRACE";
    case level_enum::debug: return "DEBUG";
    case level_enum::info: return " INFO";
    case level_enum::warn: return " WARN";
    default: return "ERROR";
    }
}

// These are ANSI colour codes: magenta, blue, green, yellow, and red for error and above.
std::string_view level_colour(level_enum level) {
    switch (level) {
    case level_enum::trace: return "\x1b[35m";
    case level_enum::debug: return "\x1b[34m";
    case level_enum::info: return "\x1b[32m";
    case level_enum::warn: return "\x1b[33m";
    default: return "\x1b[31m";
    }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

void append_timestamp(spdlog::memory_buf_t& dest, spdlog::log_clock::time_point time) {
    using namespace std::chrono;
    const auto since_epoch = time.time_since_epoch();
    // floor, unlike duration_cast, keeps micros in 0..999999 before the epoch. For example, -0.5 s
    // gives seconds -1 and micros 500000.
    const auto seconds = floor<std::chrono::seconds>(since_epoch);
    const auto micros = duration_cast<microseconds>(since_epoch - seconds).count();
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    // gmtime_r fails for a time that struct tm cannot hold.
    if (gmtime_r(&whole, &utc) == nullptr) {
        append(dest, "<unknown time>");
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0. The {:06} field pads microseconds, so 123 µs
    // prints as .000123.
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
                   utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, micros);
}

void append_escaped(spdlog::memory_buf_t& dest, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            append(dest, "\\n");
        } else if (c == '\r') {
            append(dest, "\\r");
        } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
            fmt::format_to(std::back_inserter(dest), "\\u{{{:x}}}", byte);
        } else {
            dest.push_back(c);
        }
    }
}

// ---- output ----

void write_stderr(std::string_view text) {
    // A partial write continues with the rest and EINTR retries. Any other error, or a zero write,
    // ends it silently.
    while (!text.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Writes each line with write(2) straight to standard output, so a line is
// out as soon as it is logged whatever standard output is, and a failure is
// seen at once: the line is dropped and the failure reported on stderr.
class stdout_sink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // spdlog's base_sink holds the mutex around this call, so writes from different threads do not
    // interleave within one line.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        std::string_view rest(line.data(), line.size());
        while (!rest.empty()) {
            const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // A zero-byte write sets no errno, so EIO is reported instead.
                const int error = written < 0 ? errno : EIO;
                write_stderr(fmt::format("failed to write a log line to standard output: {} (os error {})\n",
                                         std::strerror(error), error));
                // The unwritten rest of the line is dropped.
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
    }

    // Nothing is buffered, so flushing has nothing to do.
    void flush_() override {}
};

// Every logger ever handed out, so that installing reaches those created
// before it, and a reference stays valid for the whole process.
struct registry {
    // Guards loggers, active_filter and sink together.
    std::mutex mutex;
    // std::less<> lets find take the string_view target without building a string, and entries are
    // never erased.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
    std::optional<filter> active_filter; // empty until installed: everything dropped
    spdlog::sink_ptr sink;

    // The new logger is configured while the lock is held, so an install running at the same time
    // either sees it in the map or has already set what it reads.
    std::shared_ptr<spdlog::logger> find_or_create(std::string_view target) {
        const std::lock_guard lock(mutex);
        auto found = loggers.find(target);
        if (found == loggers.end()) {
            auto created = std::make_shared<spdlog::logger>(std::string(target));
            configure(*created);
            found = loggers.emplace(std::string(target), std::move(created)).first;
        }
        return found->second;
    }

    void configure(spdlog::logger& target_logger) const {
        // Clearing first means a second install replaces the old sink rather than adding to it.
        target_logger.sinks().clear();
        if (!active_filter) {
            target_logger.set_level(level_enum::off);
            return;
        }
        target_logger.sinks().push_back(sink);
        // The level spdlog checks becomes this target's threshold. off drops everything.
        target_logger.set_level(active_filter->threshold(target_logger.name()));
    }
};

registry& the_registry() {
    // Deliberately leaked, so references from logger stay valid through static destruction.
    static registry* instance = new registry(); // never destroyed: loggers outlive static destruction
    return *instance;
}

} // namespace

filter filter::parse(std::string_view text, std::vector<std::string>* rejected) {
    filter result;
    // Bad pieces are only reported when the caller asked for them.
    const auto reject = [&](std::string_view piece, std::string_view reason) {
        if (rejected != nullptr) rejected->push_back(fmt::format("ignoring `{}`: {}", piece, reason));
    };
    while (true) {
        const auto comma = text.find(',');
        // substr(0, npos) takes the rest, so the last piece is handled like the others. For
        // example, "info, ,task=debug" gives "info", an empty piece that is skipped, and
        // "task=debug".
        const std::string_view piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            const auto equals = piece.find('=');
            const std::string_view target = piece.substr(0, equals);
            // Brackets are rejected before any other reading of the piece.
            if (piece.find_first_of("[]{}") != std::string_view::npos) {
                reject(piece, "span filters are not supported: no event is emitted inside a span");
            } else if (equals == std::string_view::npos && parse_level(piece)) {
                result.default_level_ = parse_level(piece);
            } else if (target.empty()) {
                reject(piece, "missing target before '='");
            } else if (!is_target(target)) {
                reject(piece, fmt::format("invalid target '{}': expected names joined by '::'", target));
            } else {
                const std::string_view level_text = equals == std::string_view::npos ? "" : piece.substr(equals + 1);
                // A bare target or "target=" gets trace, which passes every level.
                const auto level = level_text.empty() ? std::optional(level_enum::trace) : parse_level(level_text);
                if (!level) {
                    reject(piece, fmt::format("invalid level '{}': expected trace, debug, info, warn, error, off "
                                              "or a digit 0-5",
                                              level_text));
                } else {
                    // A later directive for the same target replaces an earlier one.
                    auto& directives = result.directives_;
                    // For example, "a=info,a=warn" leaves only a=warn, now last in the list.
                    std::erase_if(directives, [&](const auto& directive) { return directive.first == target; });
                    directives.emplace_back(std::string(target), *level);
                }
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Only when nothing valid was found does the default become error. Input with directives but
    // no default leaves unmatched targets at off.
    if (!result.default_level_ && result.directives_.empty()) result.default_level_ = level_enum::err;
    return result;
}

level_enum filter::threshold(std::string_view target) const {
    // The longest matching prefix wins. With "velmora_bridge=info" and
    // "velmora_bridge::task=debug", the target "velmora_bridge::task" gets debug and
    // "velmora_bridge::bridge" gets info. Ties cannot arise, because two matching prefixes of
    // equal length are the same string, and parse keeps one directive per target.
    const std::pair<std::string, level_enum>* best = nullptr;
    for (const auto& directive : directives_) {
        if (matches(directive.first, target) && (best == nullptr || directive.first.size() > best->first.size())) {
            best = &directive;
        }
    }
    if (best != nullptr) return best->second;
    // With no matching directive and no default, the target is off.
    return default_level_.value_or(level_enum::off);
}

// The timestamp, the level label, and the target with its colon each get their own colour code
// followed by a reset. The message is escaped, and a newline ends the line.
void line_formatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    if (colour_) append(dest, dim);
    append_timestamp(dest, msg.time);
    if (colour_) append(dest, reset);
    dest.push_back(' ');
    if (colour_) append(dest, level_colour(msg.level));
    append(dest, level_label(msg.level));
    if (colour_) append(dest, reset);
    dest.push_back(' ');
    if (colour_) append(dest, dim);
    append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    dest.push_back(':');
    if (colour_) append(dest, reset);
    dest.push_back(' ');
    append_escaped(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
}

// The clone keeps the colour setting.
std::unique_ptr<spdlog::formatter> line_formatter::clone() const { return std::make_unique<line_formatter>(colour_); }

void install() {
    const char* no_colour = std::getenv("NO_COLOR");
    // NO_COLOR set to the empty string counts as unset.
    const bool colour = no_colour == nullptr || *no_colour == '\0';
    const char* value = std::getenv("VELMORA_LOG");
    std::string_view filter_text = value == nullptr ? "" : value;
    // Invalid UTF-8 in the filter is treated as empty text, which parses to an error-only default.
    if (!utf8::is_valid(filter_text)) filter_text = "";
    install(filter_text, colour);
}

void install(std::string_view filter_text, bool colour, spdlog::sink_ptr sink) {
    std::vector<std::string> rejected;
    filter parsed = filter::parse(filter_text, &rejected);
    // Rejected pieces are reported on stderr before the new filter takes effect.
    for (const auto& line : rejected) write_stderr(line + "\n");

    if (!sink) sink = std::make_shared<stdout_sink>();
    sink->set_formatter(std::make_unique<line_formatter>(colour));
    // The sink passes every level, so each logger's own level is the only filter.
    sink->set_level(level_enum::trace);

    registry& reg = the_registry();
    {
        // The filter, the sink and every existing logger change under one lock, so find_or_create
        // never configures a logger from a half-made install.
        const std::lock_guard lock(reg.mutex);
        reg.active_filter = std::move(parsed);
        reg.sink = std::move(sink);
        for (auto& [name, existing] : reg.loggers) reg.configure(*existing);
    }
    // Code that logs through spdlog's own default logger gets the same
    // format and filter, under the entry's target.
    spdlog::set_default_logger(reg.find_or_create(entry_target));
}

// The shared_ptr stays in the registry map, so the returned reference lives as long as the
// process.
spdlog::logger& logger(std::string_view target) { return *the_registry().find_or_create(target); }

} // namespace velmora::logging
