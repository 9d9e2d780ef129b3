/*
 * Tests runtime::Process against real child processes: spawning through PATH, turning wait
 * statuses into text, reaping, killing, and completing as an event of runtime::first_of. Children
 * are observed through /proc, where a pid stays listed until the child is reaped. Waiting runs on
 * the fixture's io_context, so exits are seen and children reaped only while the test runs io_.
 */
#include "runtime/process.hpp"

#include "async_fixture.hpp"
#include "runtime/channel.hpp"
#include "runtime/os_error.hpp"
#include "runtime/select.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace velmora::runtime;
using namespace std::chrono_literals;

namespace {

// Runs `script` under sh -c.
std::vector<std::string> sh(const std::string& script) { return {"sh", "-c", script}; }

// Gone from the process table: reaped, not a zombie.
bool reaped(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class ProcessTest : public AsyncFixture {
protected:
    // Turns a spawn failure into an exception, which fails the calling test with the OS error
    // text.
    Process spawn(const std::vector<std::string>& argv) {
        auto spawned = Process::spawn(io_.get_executor(), argv);
        if (auto* error = std::get_if<std::error_code>(&spawned))
            throw std::runtime_error("spawn failed: " + os_error_text(*error));
        return std::move(std::get<Process>(spawned));
    }

    // Runs wait_exit to completion on io_ and returns its description.
    std::string exit_text(Process& process) {
        std::string text;
        run([&]() -> asio::awaitable<void> {
            const ExitResult result = co_await process.wait_exit();
            text = result.describe();
        }());
        return text;
    }
};

// Raw statuses follow the Linux layout: a zero low byte means an exit with the code in the high
// byte; otherwise the low 7 bits give the signal and 0x80 marks a core dump; low byte 0x7f means
// stopped, with the signal in the high byte (0x13 = 19); 0xffff means continued. Signal 40 has no
// name, and 0x01ff fits none of these forms.
TEST(WaitStatusText, RendersEveryKindOfStatus) {
    const struct {
        int raw;
        const char* text;
    } cases[] = {
        {0x0000, "exit status: 0"},
        {0x0100, "exit status: 1"},
        {0xff00, "exit status: 255"},
        {0x0009, "signal: 9 (SIGKILL)"},
        {0x008b, "signal: 11 (SIGSEGV) (core dumped)"},
        {0x000f, "signal: 15 (SIGTERM)"},
        {0x0028, "signal: 40"},
        {0x137f, "stopped (not terminated) by signal: 19 (SIGSTOP)"},
        {0xffff, "continued (WIFCONTINUED)"},
        {0x01ff, "unrecognised wait status: 511 0x1ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(WaitStatus{c.raw}.describe(), c.text) << c.raw;
    // A failed wait is described by its error text alone.
    EXPECT_EQ((ExitResult{WaitError{"No child processes (os error 10)"}}.describe()), "No child processes (os error 10)");
}

// kill targets $$, the shell itself, so it dies by the signal rather than exiting.
TEST_F(ProcessTest, ExitStatusesOfRealChildren) {
    const struct {
        std::vector<std::string> argv;
        const char* text;
    } cases[] = {
        {{"true"}, "exit status: 0"},
        {sh("exit 3"), "exit status: 3"},
        {sh("kill -9 $$"), "signal: 9 (SIGKILL)"},
        {sh("kill -TERM $$"), "signal: 15 (SIGTERM)"},
    };
    for (const auto& c : cases) {
        Process process = spawn(c.argv);
        EXPECT_EQ(exit_text(process), c.text) << c.argv.back();
        EXPECT_TRUE(reaped(process.pid()));
        ASSERT_TRUE(process.poll_exit().has_value());
        // The result is still available after the wait and the poll have both seen it.
        EXPECT_EQ(process.exit_result().describe(), c.text) << "the result is kept";
    }
}

// A program not found on PATH is reported by spawn itself as ENOENT, not as a child that exits.
TEST_F(ProcessTest, MissingProgramIsAStartError) {
    auto spawned = Process::spawn(io_.get_executor(), {"velmora-no-such-program"});
    ASSERT_TRUE(std::holds_alternative<std::error_code>(spawned));
    EXPECT_EQ(std::get<std::error_code>(spawned).value(), ENOENT);
    EXPECT_EQ(os_error_text(std::get<std::error_code>(spawned)), "No such file or directory (os error 2)");
}

TEST_F(ProcessTest, ProgramIsFoundThroughPathAndGetsItsArgumentsVerbatim) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-process-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    // The program is reachable only under this new name in a new directory, so spawning it
    // succeeds only through a PATH search.
    std::filesystem::create_symlink("/bin/sleep", dir / "velmora-test-sleeper");
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    auto spawned = Process::spawn(io_.get_executor(), {"velmora-test-sleeper", "30"});
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(std::holds_alternative<Process>(spawned));
    // /proc/<pid>/cmdline must hold argv[0] exactly as given, not the resolved path: 20 bytes of
    // name, NUL, "30", NUL makes 24.
    Process& process = std::get<Process>(spawned);

    // The child may still be between fork and exec at first.
    ASSERT_TRUE(run_until([&] { return read_file("/proc/" + std::to_string(process.pid()) + "/cmdline") ==
                                       std::string("velmora-test-sleeper\0" "30\0", 24); }));
    EXPECT_FALSE(process.poll_exit().has_value());
    // Sends SIGKILL to the sleeper and reaps it.
    run(process.kill_and_wait());
    EXPECT_EQ(process.exit_result().describe(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(reaped(process.pid()));
    // A second kill finds the child reaped and signals nothing.
    run(process.kill_and_wait());
}

TEST_F(ProcessTest, ChildGetsOnlyStdioTheEnvironmentAndDefaultSignals) {
    // The script checks in the child that the pipe's write end is not open, the variable set here
    // is inherited, SigBlk shows no blocked signal, and SIGPIPE's bit is clear in SigIgn; SIGPIPE
    // is signal 13, so its mask bit is 1 << 12 = 0x1000.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0); // deliberately not close-on-exec
    ::setenv("VELMORA_PROCESS_TEST", "inherited", 1);
    // The parent blocks SIGUSR1 and ignores SIGPIPE only around the spawn and restores both right
    // after, so only the child's start sees them.
    sigset_t blocked, previous_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, &previous_mask);
    auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);

    const std::string script =
        "test ! -e /proc/$$/fd/" + std::to_string(leaked[1]) +
        " && test \"$VELMORA_PROCESS_TEST\" = inherited"
        " && test \"$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)\" = 0000000000000000"
        " && test $(( 0x$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status) & 0x1000 )) -eq 0";
    Process process = spawn(sh(script));

    ::signal(SIGPIPE, previous_pipe);
    ::sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    ::unsetenv("VELMORA_PROCESS_TEST");
    ::close(leaked[0]);
    ::close(leaked[1]);
    // The script exits 0 only if every check held.
    EXPECT_EQ(exit_text(process), "exit status: 0");
}

TEST_F(ProcessTest, ExitIsASelectEventThatConsumesNothingElse) {
    // The sender stays alive for the whole test, so `never` can only wait and first_of must pick
    // the process at index 1.
    auto [tx, rx] = make_channel<int>();
    Process process = spawn(sh("sleep 0.1"));
    run([&]() -> asio::awaitable<void> {
        receive_event<int> never(rx);
        const std::size_t chosen = co_await first_of(never, process);
        EXPECT_EQ(chosen, 1u);
    }());
    // The exit taken by the select is still reported afterwards.
    EXPECT_EQ(process.exit_result().describe(), "exit status: 0");
}

// still_running sleeps 0.3 s before touching the marker, past the end of its scope, so the marker
// shows the dropped handle did not kill it; both pids still have to leave /proc while io_ runs.
TEST_F(ProcessTest, DroppedHandleLeavesNoZombieAndDoesNotKill) {
    pid_t running, exited;
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-dropped-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    const auto marker = dir / "ran-to-its-end";
    {
        Process still_running = spawn(sh("sleep 0.3; touch " + marker.string()));
        Process already_exited = spawn({"true"});
        running = still_running.pid();
        exited = already_exited.pid();
        ::usleep(100'000); // `true` has exited, and nobody polled it
    }
    EXPECT_TRUE(run_until([&] { return reaped(running) && reaped(exited); }));
    EXPECT_TRUE(std::filesystem::exists(marker)) << "the dropped child ran to its end";
    std::filesystem::remove_all(dir);
}

// The handle of `true` is overwritten by the moved sleeper's handle; the final owner still waits
// for the sleeper's exit.
TEST_F(ProcessTest, MovedHandleKeepsWaiting) {
    Process first = spawn(sh("sleep 0.1"));
    Process second = std::move(first);
    Process third = spawn({"true"});
    third = std::move(second);
    EXPECT_EQ(exit_text(third), "exit status: 0");
}

} // namespace
