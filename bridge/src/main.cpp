// Entry: options, log output, one single-threaded io_context, the coordinator.

#include "bridge/run_bridge.hpp"
#include "logging.hpp"
#include "options.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

namespace {

// An exception out of the coordinator is a broken invariant: end at once
// with what is known about it.
[[noreturn]] void abort_on(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal: the bridge failed unexpectedly: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "fatal: the bridge failed unexpectedly\n");
    }
    std::abort();
}

} // namespace

int main(int argc, char** argv) {
    // A write to a closed pipe or socket must fail with EPIPE rather than
    // end the process.
    std::signal(SIGPIPE, SIG_IGN);

    velmora::BridgeArgs args = velmora::parse_args_or_exit(argc, argv);
    velmora::logging::install();

    std::optional<asio::io_context> io;
    try {
        io.emplace(1); // every task runs on this one thread
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "fatal: failed to create the runtime: %s\n", e.what());
        return 1;
    }

    std::optional<std::string> error;
    std::exception_ptr failure;
    asio::co_spawn(*io, velmora::bridge::run_bridge(std::move(args)),
                   [&](std::exception_ptr e, std::optional<std::string> result) {
                       failure = e;
                       error = std::move(result);
                       io->stop(); // tasks still pending are dropped, not awaited
                   });
    try {
        io->run();
    } catch (...) {
        // Rethrown out of a detached task: the same kind of broken invariant.
        abort_on(std::current_exception());
    }
    if (failure) abort_on(failure);

    if (error) velmora::logging::logger(velmora::logging::entry_target).error("failed to execute bridge: '{}'", *error);
    return 0;
}
