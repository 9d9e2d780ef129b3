// bench_stand_in: an agent that does no work, for measuring the benchmark
// service alone. It speaks the Heartbeat call with the project's own client,
// reports every executor idle, and answers each Assign at once with a final
// status (phase 6), batching whatever is pending into the next request. It
// runs until the service ends the call.
//
//   bench_stand_in --url http://127.0.0.1:PORT --parallelism P

#include "bench_util.hpp"

#include "pb/grpc_client.hpp"
#include "runtime/waker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <csignal>
#include <memory>
#include <variant>

namespace {

using namespace velmora;

class stand_in {
public:
    stand_in(const asio::any_io_executor& executor, std::int32_t parallelism)
        : waker_(executor), parallelism_(parallelism) {}

    asio::awaitable<pb::HeartbeatRequest> next_request() {
        if (sent_first_) {
            while (pending_.empty()) co_await waker_.wait();
        }
        sent_first_ = true;
        pb::HeartbeatRequest request{"00000000-0000-4000-8000-000000000000", "bench",
                                     pb::Capacity{0, parallelism_, 0, parallelism_}, {}};
        request.task_statuses.swap(pending_);
        co_return request;
    }

    void finished(pb::HeartbeatResponse& response) {
        pending_.push_back(pb::TaskStatus{std::move(response.task_id), std::move(response.namespace_),
                                          std::move(response.workflow_id), 6, ""});
        waker_.notify();
    }

private:
    runtime::waker waker_;
    std::int32_t parallelism_;
    bool sent_first_ = false;
    std::vector<pb::TaskStatus> pending_;
};

asio::awaitable<void> run(std::string url, std::int32_t parallelism) {
    auto connected = co_await pb::BrenlockClient::connect(url);
    if (auto* error = std::get_if<pb::ConnectionError>(&connected)) bench::fail("connect: " + error->render());
    auto client = std::move(std::get<0>(connected));
    auto agent = std::make_shared<stand_in>(co_await asio::this_coro::executor, parallelism);
    pb::RequestSource outgoing = [agent]() { return agent->next_request(); };
    if (auto refused = co_await client->heartbeat(std::move(outgoing))) bench::fail("heartbeat: " + refused->render());
    for (;;) {
        pb::NextResult next = co_await client->next();
        auto* response = std::get_if<pb::HeartbeatResponse>(&next);
        if (!response) co_return;
        if (response->operation == static_cast<std::int32_t>(pb::Operation::Assign)) agent->finished(*response);
    }
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const bench::arguments args(argc, argv);
    asio::io_context io(1);
    asio::co_spawn(io, run(args.text("url"), static_cast<std::int32_t>(args.number("parallelism", 64))),
                   [&](std::exception_ptr failure) {
                       if (failure) std::rethrow_exception(failure);
                       io.stop();
                   });
    io.run();
    return 0;
}
