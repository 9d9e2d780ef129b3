#include "options.hpp"

#include "utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace velmora {
namespace {

// Why a field rejects its text; empty when the text was taken.
using assign_result = std::optional<std::string>;
using assign_fn = assign_result (*)(BridgeArgs&, const std::string&);

// Decimal digits only: no sign, no blanks, nothing the reader could misread.
// Reasons are reported in the order the text is read, so an overflow before a
// stray character is reported as the overflow.
template <class T>
assign_result parse_unsigned(std::string_view text, T& out) {
    static_assert(std::is_unsigned_v<T>);
    if (text.empty()) return "cannot parse integer from empty string";
    constexpr T max = std::numeric_limits<T>::max();
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return "invalid digit found in string";
        const auto digit = static_cast<T>(c - '0');
        if (value > (max - digit) / 10) return "number too large to fit in target type";
        value = static_cast<T>(value * 10 + digit);
    }
    out = value;
    return std::nullopt;
}

template <auto member>
assign_result assign(BridgeArgs& args, const std::string& text) {
    using field = std::remove_reference_t<decltype(args.*member)>;
    if constexpr (std::is_same_v<field, std::string>) {
        // Strings travel to the service in protobuf string fields, which
        // must be UTF-8.
        if (!utf8::is_valid(text)) return "invalid UTF-8 was detected";
        args.*member = text;
        return std::nullopt;
    } else {
        return parse_unsigned(text, args.*member);
    }
}

struct option_definition {
    char short_name;
    std::string_view long_name;
    std::string_view placeholder;
    std::string_view default_text;
    std::string_view help;
    assign_fn assign;
};

// In the declaration order of BridgeArgs, which is also the order of help.
constexpr std::array<option_definition, 9> option_table{{
    {'e', "executor-registration-addr", "EXECUTOR_REGISTRATION_ADDR", "127.0.0.1:15606",
     "endpoint for executor registration service", &assign<&BridgeArgs::executor_registration_addr>},
    {'f', "brenlock-url", "BRENLOCK_URL", "http://127.0.0.1:15605", "endpoint url for brenlock service",
     &assign<&BridgeArgs::brenlock_url>},
    {'q', "queue-id", "QUEUE_ID", "foo", "brenlock queue to listen on for tasks", &assign<&BridgeArgs::queue_id>},
    {'i', "heartbeat-interval-seconds", "HEARTBEAT_INTERVAL_SECONDS", "10",
     "interval in seconds to send heartbeat to brenlock service", &assign<&BridgeArgs::heartbeat_interval_seconds>},
    {'t', "task-status-report-interval-seconds", "TASK_STATUS_REPORT_INTERVAL_SECONDS", "10",
     "interval in seconds to buffer task status for heartbeat",
     &assign<&BridgeArgs::task_status_report_interval_seconds>},
    {'l', "last-ack-grace-period-seconds", "LAST_ACK_GRACE_PERIOD_SECONDS", "90",
     "grace period in seconds to wait for last ack before killing task",
     &assign<&BridgeArgs::last_ack_grace_period_seconds>},
    {'p', "parallelism", "PARALLELISM", "1", "number of tasks to run in parallel", &assign<&BridgeArgs::parallelism>},
    {'b', "backlog-length", "BACKLOG_LENGTH", "5", "number of tasks to buffer before dropping assignments",
     &assign<&BridgeArgs::backlog_length>},
    {'r', "fast-register-dir-override", "FAST_REGISTER_DIR_OVERRIDE", "/root",
     "directory to decompress quern fast registration files", &assign<&BridgeArgs::fast_register_dir_override>},
}};

constexpr std::size_t heartbeat_interval_index = 3;
constexpr std::size_t report_interval_index = 4;

// Periods become nanosecond counts in a signed 64-bit clock; beyond this
// many seconds they would overflow it.
constexpr std::uint64_t max_period_seconds = 9'223'372'036;

// How an option is named in every message: long form and placeholder.
std::string display_name(const option_definition& option) {
    return fmt::format("--{} <{}>", option.long_name, option.placeholder);
}

// Help layout: each option on its own line, its description indented below,
// so long option names never squeeze the text.
class help_formatter final : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        return app->get_description() + "\n\n" + make_usage(app, std::move(name)) + make_groups(app, mode);
    }

    std::string make_usage(const CLI::App*, std::string name) const override {
        return "Usage: " + name + " [OPTIONS]\n";
    }

    std::string make_option(const CLI::Option* opt, bool) const override {
        std::string line = "  -" + opt->get_snames().front() + ", --" + opt->get_lnames().front();
        if (!opt->get_type_name().empty()) line += " " + opt->get_type_name();
        return line + "\n          " + opt->get_description() + "\n";
    }
};

// Thrown from inside CLI11's callbacks to end the parse with this outcome;
// it never leaves this file.
struct parse_end {
    ParseExit exit;
};

class command_line {
public:
    explicit command_line(std::string program) : program_(std::move(program)) {
        app_.formatter(formatter_);
        app_.set_help_flag();
        // Stray arguments are collected rather than thrown at the end, so
        // they can be reported in order among the other errors.
        app_.allow_extras(true);
        for (std::size_t i = 0; i < option_table.size(); ++i) add_option(i);
        help_ = app_.add_flag_callback("-h,--help", [this] {
            reject_earlier_stray_argument();
            throw parse_end{{0, help_text()}};
        })
            ->description("Print help")
            ->disable_flag_override()
            ->trigger_on_parse();
    }

    std::variant<BridgeArgs, ParseExit> parse(std::vector<std::string> args) {
        normalise(args);
        std::vector<std::string> pending(args.rbegin(), args.rend());
        try {
            app_.parse(pending);
            reject_earlier_stray_argument();
        } catch (const parse_end& end) {
            return end.exit;
        } catch (const CLI::ParseError& e) {
            if (auto stray = first_stray_argument()) return usage_error(unexpected_argument(*stray));
            // CLI11 throws while it reads the argument it has just taken off
            // `pending`: a value option with nothing after it, or the help
            // flag given a value.
            if (pending.size() >= args.size()) return usage_error(e.what());
            return usage_error(cli_failure_text(args[args.size() - pending.size() - 1], e.what()));
        }
        fill_defaults();
        if (auto period_error = check_period(heartbeat_interval_index)) return usage_error(*period_error);
        if (auto period_error = check_period(report_interval_index)) return usage_error(*period_error);
        return args_;
    }

private:
    void add_option(std::size_t index) {
        const option_definition& option = option_table[index];
        const std::string names = fmt::format("-{},--{}", option.short_name, option.long_name);
        app_.add_option_function<std::string>(names, [this, index](const std::string& value) { take(index, value); })
            ->type_name(fmt::format("<{}>", option.placeholder))
            ->description(fmt::format("{} [default: {}]", option.help, option.default_text))
            ->trigger_on_parse();
    }

    // Runs as each option is read, so the first error in argument order is
    // the one reported.
    void take(std::size_t index, const std::string& value) {
        reject_earlier_stray_argument();
        const option_definition& option = option_table[index];
        if (given_[index]) {
            throw parse_end{usage_error(
                fmt::format("the argument '{}' cannot be used multiple times", display_name(option)))};
        }
        given_[index] = true;
        if (auto reason = option.assign(args_, value)) {
            throw parse_end{usage_error(invalid_value(option, value, *reason))};
        }
        raw_values_[index] = value;
    }

    void fill_defaults() {
        for (std::size_t i = 0; i < option_table.size(); ++i) {
            if (given_[i]) continue;
            const option_definition& option = option_table[i];
            raw_values_[i] = std::string(option.default_text);
            if (option.assign(args_, raw_values_[i])) std::abort(); // the table's own defaults always parse
        }
    }

    std::optional<std::string> check_period(std::size_t index) const {
        std::uint64_t seconds = 0;
        parse_unsigned(raw_values_[index], seconds);
        if (seconds == 0) return invalid_value(option_table[index], raw_values_[index], "must be at least 1");
        if (seconds > max_period_seconds) {
            return invalid_value(option_table[index], raw_values_[index],
                                 fmt::format("must be at most {}", max_period_seconds));
        }
        return std::nullopt;
    }

    // Brings the arguments to what CLI11 reads the intended way:
    // - A detached value may not look like an option, so that a forgotten
    //   value is reported as such rather than swallowing the next option
    //   (a value that starts with '-' can be attached: "--queue-id=-x").
    // - "--name=" has an empty value; CLI11 would take the next argument
    //   instead, so it becomes "--name" "".
    // - "-n=value" means "value", as "--name=value" does.
    // Values of options are left alone, as is everything after "--".
    void normalise(std::vector<std::string>& args) const {
        for (std::size_t i = 0; i < args.size(); ++i) {
            std::string& arg = args[i];
            if (arg == "--") return;
            const bool is_long = arg.size() > 2 && arg.compare(0, 2, "--") == 0;
            const bool is_short = !is_long && arg.size() > 1 && arg[0] == '-';
            if (!is_long && !is_short) continue;
            const std::size_t name_end = is_long ? std::min(arg.find('='), arg.size()) : 2;
            const CLI::Option* opt = app_.get_option_no_throw(arg.substr(0, name_end));
            if (opt == nullptr) continue;
            if (opt == help_) return; // nothing after it is read
            if (name_end == arg.size()) {
                if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
                    ++i; // the next argument is this option's value
                    continue;
                }
                // The option has no value. Nothing after it is read: CLI11
                // then reports the missing value when it reaches the end.
                args.resize(i + 1);
                return;
            }
            // The value is attached: "--name=value", "-nvalue" or "-n=value".
            const std::size_t value_start = arg[name_end] == '=' ? name_end + 1 : name_end;
            if (value_start == arg.size()) {
                arg.resize(name_end);
                args.insert(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
                ++i;
            } else if (is_short) {
                arg.erase(name_end, value_start - name_end);
            }
        }
    }

    static bool looks_like_option(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

    std::optional<std::string> first_stray_argument() const {
        // The first "--" among the leftovers is the end-of-options marker
        // itself, which is allowed; anything after it is a stray argument.
        bool marker_seen = false;
        for (const std::string& arg : app_.remaining(false)) {
            if (arg == "--" && !marker_seen) {
                marker_seen = true;
                continue;
            }
            return arg;
        }
        return std::nullopt;
    }

    void reject_earlier_stray_argument() const {
        if (auto stray = first_stray_argument()) throw parse_end{usage_error(unexpected_argument(*stray))};
    }

    std::string cli_failure_text(const std::string& current, const std::string& fallback) const {
        const auto equals = current.find('=');
        const bool is_long = current.compare(0, 2, "--") == 0;
        const CLI::Option* opt = app_.get_option_no_throw(is_long ? current.substr(0, equals) : current.substr(0, 2));
        if (opt == nullptr) return fallback;
        if (opt == help_) {
            const std::string value = is_long && equals != std::string::npos ? current.substr(equals + 1) : "";
            return fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                               utf8::to_lossy(value));
        }
        for (const option_definition& option : option_table) {
            if (opt->check_lname(std::string(option.long_name))) {
                return fmt::format("a value is required for '{}' but none was supplied", display_name(option));
            }
        }
        return fallback;
    }

    static std::string unexpected_argument(const std::string& arg) {
        return fmt::format("unexpected argument '{}' found", utf8::to_lossy(arg));
    }

    static std::string invalid_value(const option_definition& option, const std::string& value, std::string_view reason) {
        return fmt::format("invalid value '{}' for '{}': {}", utf8::to_lossy(value), display_name(option), reason);
    }

    std::string usage_line() const { return formatter_->make_usage(&app_, program_); }

    std::string help_text() const { return formatter_->make_help(&app_, program_, CLI::AppFormatMode::Normal); }

    ParseExit usage_error(const std::string& message) const {
        return {2, fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, usage_line())};
    }

    std::string program_;
    std::shared_ptr<help_formatter> formatter_ = std::make_shared<help_formatter>();
    CLI::App app_{"brenlock worker", "worker"};
    CLI::Option* help_ = nullptr;
    BridgeArgs args_;
    std::array<bool, option_table.size()> given_{};
    std::array<std::string, option_table.size()> raw_values_;
};

} // namespace

std::string program_name(const std::string* argv0) {
    if (argv0 == nullptr) return "worker";
    std::string_view path = *argv0;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (file.empty() || file == "." || file == ".." || !utf8::is_valid(file)) return "worker";
    return std::string(file);
}

std::variant<BridgeArgs, ParseExit> parse_args(const std::vector<std::string>& argv) {
    command_line parser(program_name(argv.empty() ? nullptr : &argv.front()));
    std::vector<std::string> args;
    if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());
    return parser.parse(std::move(args));
}

BridgeArgs parse_args_or_exit(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + (argc > 0 ? argc : 0));
    auto outcome = parse_args(arguments);
    if (auto* args = std::get_if<BridgeArgs>(&outcome)) return std::move(*args);
    const auto& exit = std::get<ParseExit>(outcome);
    std::FILE* stream = exit.status == 0 ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

} // namespace velmora
