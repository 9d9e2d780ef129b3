// The spawner and the idle pool against tests/e2e/fake_executor.py, put
// first on PATH as `velmora-executor` and configured per test.

#include "executor/pool.hpp"
#include "executor/spawner.hpp"

#include "async_fixture.hpp"
#include "logging.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <asio/detached.hpp>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

using namespace velmora;
using namespace velmora::executor;
using namespace std::chrono_literals;
using asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

// One line of the fake executor's JSON log; `fields` keeps the text after the id, starting with
// its comma.
struct record {
    std::string event;
    pid_t pid;
    std::string id;
    std::string fields; // the rest of the JSON object, as written
};

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool reaped(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The state letter follows the last ')' and a space in /proc/<pid>/stat; rfind is used because the
// command name in parentheses may itself contain ')'. A missing file reads as empty and counts as
// not a zombie.
bool is_zombie(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Short pauses let retries happen within a test's time limit; the registration timeout stays long
// so slow starts on a busy machine are not killed.
spawner_settings fast_settings() {
    spawner_settings settings;
    settings.first_retry_pause = 50ms;
    settings.max_retry_pause = 200ms;
    settings.accept_error_pause = 50ms;
    settings.registration_timeout = 20s;
    return settings;
}

class SpawnerTest : public AsyncFixture {
protected:
    // PATH is narrowed to the temp directory plus system directories, so `velmora-executor`
    // resolves only to the copy install_fake puts there. The environment tells each fake where to
    // log and where to read its config. Error-level logging is captured into log_ so tests can
    // match messages or require none. The listener already exists here, because members are built
    // before this body runs.
    SpawnerTest() {
        std::string pattern = (fs::temp_directory_path() / "velmora-spawner-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        old_path_ = std::getenv("PATH");
        ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_EXECUTOR_LOG", (dir_ / "log.jsonl").c_str(), 1);
        ::setenv("FAKE_EXECUTOR_CONFIG", (dir_ / "config.json").c_str(), 1);
        logging::install("velmora_bridge::bridge=error", false, std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        address_ = "localhost:" + std::to_string(listener_.local_endpoint().port());
    }

    // Order matters: idle executors are dropped first, then the token sender, then io_ runs until
    // the spawner coroutine has finished and every pid the fakes logged is reaped. On timeout,
    // leftover processes that are not already zombies are killed so none outlive the run; a
    // failure thrown by the spawner is rethrown last.
    void TearDown() override {
        // Dropping the idle executors closes their connections, which ends
        // the fakes; closing the token channel ends the spawner.
        for (std::optional<Executor> idle; idle_rx_.try_receive(idle) == runtime::receive_status::item; idle.reset()) {
        }
        // Replacing the sender with an empty one drops the test's end of the token channel.
        start_tx_ = {};
        const bool clean = run_until([&] {
            if (spawner_running_) return false;
            for (const auto& r : records())
                if (!reaped(r.pid)) return false;
            return true;
        });
        EXPECT_TRUE(clean) << "the spawner or an executor process outlived the test";
        if (!clean) {
            for (const auto& r : records())
                if (!reaped(r.pid) && !is_zombie(r.pid)) ::kill(r.pid, SIGKILL);
        }
        if (spawner_failure_) std::rethrow_exception(spawner_failure_);
    }

    // Runs after TearDown; restores the environment for later tests and deletes the fake, its log
    // and its config.
    ~SpawnerTest() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("FAKE_EXECUTOR_LOG");
        ::unsetenv("FAKE_EXECUTOR_CONFIG");
        fs::remove_all(dir_);
    }

    // Located relative to this source file and copied under the name the spawner runs; the copy
    // needs execute permission.
    void install_fake() {
        const fs::path source = fs::path(__FILE__).parent_path() / "../../../tests/e2e/fake_executor.py";
        fs::copy_file(source, dir_ / "velmora-executor", fs::copy_options::overwrite_existing);
        fs::permissions(dir_ / "velmora-executor", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }

    // The ofstream temporary is destroyed at the end of its statement, closing the file before the
    // rename.
    void configure(const std::string& json) {
        // Written whole and renamed, so a fake never reads half a file.
        std::ofstream(dir_ / "config.tmp") << json;
        fs::rename(dir_ / "config.tmp", dir_ / "config.json");
    }

    // listener_ and start_rx_ are moved into the spawner, so this can be called once per test. The
    // completion handler clears spawner_running_ and keeps any exception for TearDown.
    void start_spawner(spawner_settings settings = fast_settings()) {
        spawner_running_ = true;
        asio::co_spawn(io_,
                       executor_spawner(std::move(listener_), address_, std::move(start_rx_), idle_tx_, settings),
                       [this](std::exception_ptr failure) {
                           spawner_failure_ = failure;
                           spawner_running_ = false;
                       });
    }

    // Each unit sent is a token asking for one more executor.
    void request_executors(int count) {
        for (int i = 0; i < count; ++i) start_tx_.try_send({});
    }

    // Counts executors sitting in the idle channel and not yet taken.
    bool wait_idle(std::size_t count) {
        return run_until([&] { return idle_rx_.size() >= count; });
    }

    // Rereads the whole log on every call. The regex needs the keys in the order event, pid, id,
    // with the rest in group 4; lines of any other shape are skipped.
    std::vector<record> records() const {
        static const std::regex line(R"re(\{"event": "(\w+)", "pid": (\d+), "id": "([^"]*)"(.*)\})re");
        std::vector<record> out;
        std::istringstream in(read_file(dir_ / "log.jsonl"));
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (std::regex_match(text, m, line)) out.push_back({m[1], std::stoi(m[2]), m[3], m[4]});
        }
        return out;
    }

    std::vector<record> records(const std::string& event) const {
        std::vector<record> out;
        for (auto& r : records())
            if (r.event == event) out.push_back(r);
        return out;
    }

    // The argv the spawner is expected to pass: the full path found on PATH, the registration
    // address and the executor number.
    std::string start_fields(int id) const {
        return R"(, "argv": [")" + (dir_ / "velmora-executor").string() +
               R"(", "--executor-registration-addr", ")" + address_ + R"(", "--id", ")" + std::to_string(id) + R"("])";
    }

    // Runs one exchange on `executor` and returns the pid of the process
    // that received it, so a test can tell whose connection it holds.
    pid_t answering_pid(Executor& executor) {
        // A counter makes each probe command unique, so the matching request record names exactly
        // one process.
        const std::string probe = "probe-" + std::to_string(++probes_);
        run([&]() -> asio::awaitable<void> {
            const std::vector<std::string> cmd{probe};
            const auto sent = co_await executor.connection.send_request(cmd);
            EXPECT_EQ(sent, std::nullopt);
            const auto answer = co_await executor.connection.receive_response();
            EXPECT_TRUE(std::holds_alternative<ExecutorResponse>(answer));
        }());
        // The pid comes from the fake's own log, not from the handle; -1 means no fake logged the
        // probe.
        for (const auto& r : records("request"))
            if (r.fields == R"(, "cmd": [")" + probe + R"("])") return r.pid;
        return -1;
    }

    // Takes one live idle executor without waiting; the closed flag is ignored here.
    std::optional<Executor> take_live() {
        bool closed = false;
        return take_live_idle(idle_rx_, start_tx_, closed);
    }

    std::string log_text() const { return log_.str(); }

    fs::path dir_;
    std::string old_path_;
    std::ostringstream log_;
    // Bound to a loopback port chosen by the OS; the constructor builds address_ from its port
    // with the host name localhost.
    tcp::acceptor listener_{io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::string address_;
    runtime::sender<runtime::unit> start_tx_;
    runtime::receiver<runtime::unit> start_rx_;
    runtime::sender<Executor> idle_tx_;
    runtime::receiver<Executor> idle_rx_;
    // Set before the spawner starts and cleared by its completion handler.
    bool spawner_running_ = false;
    std::exception_ptr spawner_failure_;
    int probes_ = 0;

private:
    // Declared after the channel members, so it runs once they exist and replaces them with the
    // two ends of fresh channels.
    struct channels_init {
        channels_init(SpawnerTest& t) {
            std::tie(t.start_tx_, t.start_rx_) = runtime::make_channel<runtime::unit>();
            std::tie(t.idle_tx_, t.idle_rx_) = runtime::make_channel<Executor>();
        }
    } channels_init_{*this};
};

// connect_delay 0.2 holds back each fake's connection, giving a spawner that did not wait a window
// to start the next one early.
TEST_F(SpawnerTest, StartsOneAtATimeWithExactCommandLinesAndPairsEachWithItsOwnConnection) {
    install_fake();
    configure(R"({"connect_delay": 0.2})");
    start_spawner();
    request_executors(3);
    ASSERT_TRUE(wait_idle(3));

    // A fake records "connecting" before it connects, so a start recorded
    // after it shows the spawner waited for that connection.
    std::vector<std::string> sequence;
    for (const auto& r : records())
        if (r.event == "start" || r.event == "connecting") sequence.push_back(r.event + " " + r.id);
    EXPECT_EQ(sequence, (std::vector<std::string>{"start 0", "connecting 0", "start 1", "connecting 1", "start 2",
                                                  "connecting 2"}))
        << "each start waits for the previous executor's connection";
    const auto starts = records("start");
    // Numbers count up from 0 in start order.
    for (int id = 0; id < 3; ++id) EXPECT_EQ(starts[id].fields, start_fields(id));

    for (int id = 0; id < 3; ++id) {
        auto executor = take_live();
        ASSERT_TRUE(executor);
        EXPECT_EQ(executor->process.pid(), starts[id].pid) << "handed over in start order";
        // The probe has to reach the process the handle names, showing each connection was paired
        // with its own process.
        EXPECT_EQ(answering_pid(*executor), executor->process.pid()) << "executor " << id;
    }
    // Nothing was logged at error level.
    EXPECT_EQ(log_text(), "");
}

// Each taken executor is killed, so the next token starts a new process with the next number.
TEST_F(SpawnerTest, ReplacementsGetTheNextNumber) {
    install_fake();
    start_spawner();
    for (int round = 0; round < 3; ++round) {
        request_executors(1);
        ASSERT_TRUE(wait_idle(1));
        auto executor = take_live();
        ASSERT_TRUE(executor);
        run(executor->process.kill_and_wait());
    }
    std::vector<std::string> ids;
    for (const auto& r : records("start")) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(SpawnerTest, ProcessExitingBeforeConnectingIsRetriedUnderTheSameNumber) {
    install_fake();
    // Each fake exits with status 3 before connecting, so the spawner keeps retrying.
    configure(R"({"mode": "die_before_connect", "exit_status": 3})");
    start_spawner();
    request_executors(1);
    // Three starts show at least two retries; a plain config then lets the next start connect.
    ASSERT_TRUE(run_until([&] { return records("start").size() >= 3; }));
    configure("{}");
    ASSERT_TRUE(wait_idle(1));

    EXPECT_NE(log_text().find("executor exited before registering: 'exit status: 3'"), std::string::npos) << log_text();
    // Retries reuse number 0.
    for (const auto& r : records("start")) EXPECT_EQ(r.id, "0");
    auto executor = take_live();
    ASSERT_TRUE(executor);
    EXPECT_EQ(answering_pid(*executor), executor->process.pid());
}

TEST_F(SpawnerTest, ConnectionLeftWaitingOnTheListenerIsNeverPaired) {
    install_fake();
    // A connection from nobody we started, already waiting when the token
    // comes: it must not be taken for the executor's.
    tcp::socket stray(io_);
    // The stray connection is already queued on the listener before the spawner starts.
    stray.connect(listener_.local_endpoint());
    start_spawner();
    request_executors(1);
    ASSERT_TRUE(wait_idle(1));
    auto executor = take_live();
    ASSERT_TRUE(executor);
    EXPECT_EQ(answering_pid(*executor), executor->process.pid());
    char byte;
    std::error_code error;
    // End of file shows the spawner closed the stray connection instead of keeping it.
    stray.read_some(asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, asio::error::eof) << "the stray connection was closed";
}

TEST_F(SpawnerTest, ExecutorDyingRightAfterConnectingNeverGivesOutAnotherProcessesConnection) {
    install_fake();
    // The fake connects and then exits at once.
    configure(R"({"mode": "connect_then_die"})");
    start_spawner();
    request_executors(1);
    ASSERT_TRUE(run_until([&] { return !records("connected").empty(); }));
    configure("{}");
    const pid_t died = records("start").front().pid;
    // Waits until the first process has died, whether or not it was already reaped.
    ASSERT_TRUE(run_until([&] { return is_zombie(died) || reaped(died); }));
    // A second token makes two live executors the expected total.
    request_executors(1);

    // Whether the dead one was paired (and is then skipped and replaced) or
    // its exit was seen first (and it is retried), two live executors come
    // out, each answering on its own connection.
    std::vector<Executor> live;
    ASSERT_TRUE(run_until([&] {
        // take_live is polled while io_ runs, collecting executors as they arrive.
        if (auto executor = take_live()) live.push_back(std::move(*executor));
        return live.size() == 2;
    }));
    for (auto& executor : live) {
        EXPECT_NE(executor.process.pid(), died);
        EXPECT_EQ(answering_pid(executor), executor.process.pid());
    }
}

// No fake is installed yet, so each start fails with ENOENT; two logged failures show a retry took
// place.
TEST_F(SpawnerTest, MissingProgramIsLoggedAndRetriedUntilItAppears) {
    start_spawner();
    request_executors(1);
    const std::string line = "failed to start executor 'No such file or directory (os error 2)'";
    ASSERT_TRUE(run_until([&] {
        const auto text = log_text();
        const auto first = text.find(line);
        return first != std::string::npos && text.find(line, first + 1) != std::string::npos;
    })) << log_text();
    install_fake();
    ASSERT_TRUE(wait_idle(1));
    const auto starts = records("start");
    // The fake logs its own start, so failed attempts leave no record and the first successful one
    // is number 0.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].fields, start_fields(0));
}

TEST_F(SpawnerTest, ProcessThatDoesNotConnectInTimeIsKilledAndRetried) {
    install_fake();
    // A 60 s connect delay is far beyond the 2 s registration timeout set below.
    configure(R"({"connect_delay": 60})");
    auto settings = fast_settings();
    // Long enough for the fake to start and record itself even on a busy
    // machine.
    settings.registration_timeout = 2s;
    start_spawner(settings);
    request_executors(1);
    ASSERT_TRUE(run_until([&] {
        return log_text().find("executor did not register within 2 s: killed") != std::string::npos;
    }));
    const auto starts = records("start");
    ASSERT_FALSE(starts.empty());
    // The killed process was also reaped.
    EXPECT_TRUE(reaped(starts.front().pid));
    configure("{}");
    ASSERT_TRUE(wait_idle(1));
    auto executor = take_live();
    ASSERT_TRUE(executor);
    EXPECT_EQ(answering_pid(*executor), executor->process.pid());
}

TEST_F(SpawnerTest, ExecutorKilledWhileIdleIsReplacedAndNeverHandedToATask) {
    install_fake();
    start_spawner();
    request_executors(2);
    ASSERT_TRUE(wait_idle(2));
    const auto starts = records("start");

    // The sweep keeps the live one and asks for a replacement of the dead.
    ::kill(starts[0].pid, SIGKILL);
    // Dead: a zombie, or already reaped where a wait on it was pending.
    ASSERT_TRUE(run_until([&] { return is_zombie(starts[0].pid) || reaped(starts[0].pid); }));
    // Drops the dead executor and sends a token for its replacement, which brings the pool back to
    // two with number 2.
    sweep_idle(idle_rx_, idle_tx_, start_tx_);
    EXPECT_EQ(idle_rx_.size(), 1u);
    EXPECT_TRUE(reaped(starts[0].pid)) << "the sweep reaps what it discards";
    ASSERT_TRUE(wait_idle(2));
    EXPECT_EQ(records("start").back().id, "2");

    // Taking skips a dead executor the same way, here through the select
    // event a waiting runner uses.
    ::kill(starts[1].pid, SIGKILL);
    // Dead: a zombie, or already reaped where a wait on it was pending.
    ASSERT_TRUE(run_until([&] { return is_zombie(starts[1].pid) || reaped(starts[1].pid); }));
    std::optional<Executor> taken;
    run([&]() -> asio::awaitable<void> {
        // The event skips the dead executor, completes with the live one and asks for a
        // replacement of the skipped one.
        live_idle_event idle(idle_rx_, start_tx_);
        const std::size_t chosen = co_await runtime::first_of(idle);
        EXPECT_EQ(chosen, 0u);
        taken = std::move(idle.item());
    }());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->process.pid(), records("start").back().pid);
    EXPECT_EQ(answering_pid(*taken), taken->process.pid());
    // The replacement for the skipped executor gets number 3.
    ASSERT_TRUE(wait_idle(1)) << "the skipped executor was replaced";
    EXPECT_EQ(records("start").back().id, "3");
}

// closed stays false while a sender exists and turns true once the last sender is gone and the
// pool is empty. The event counts closure as a completed take, told apart through closed(), and
// neither path sends a start token.
TEST(IdlePool, ClosedEmptyPoolIsReportedAsClosed) {
    auto [idle_tx, idle_rx] = runtime::make_channel<Executor>();
    auto [start_tx, start_rx] = runtime::make_channel<runtime::unit>();
    // Starts true to show the call writes false for an open pool.
    bool closed = true;
    EXPECT_FALSE(take_live_idle(idle_rx, start_tx, closed));
    EXPECT_FALSE(closed);
    idle_tx = {};
    EXPECT_FALSE(take_live_idle(idle_rx, start_tx, closed));
    EXPECT_TRUE(closed);
    live_idle_event event(idle_rx, start_tx);
    EXPECT_TRUE(event.try_take());
    EXPECT_TRUE(event.closed());
    EXPECT_EQ(start_rx.size(), 0u);
}

} // namespace
