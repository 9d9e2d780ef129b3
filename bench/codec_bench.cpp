// Cost of the Heartbeat message codec. Encoding is measured against a plain
// memcpy of the same number of bytes: a large request should encode within a
// small factor of that.

#include "pb/messages.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace velmora::pb;

// A request as the agent sends it: a UUID worker id, a queue name, capacity,
// and `statuses` task statuses with UUID task ids.
HeartbeatRequest typical_request(std::size_t statuses) {
    HeartbeatRequest request{"0f8c3c2e-6d0b-4c55-9a43-1f6f2f4f8a11", "gpu-queue-eu-west",
                             Capacity{12, 16, 3, 64}, {}};
    request.task_statuses.reserve(statuses);
    for (std::size_t i = 0; i < statuses; ++i) {
        std::string task_id = "7b1e4a52-3c9d-4f0a-8e6b-" + std::to_string(100'000'000'000 + i);
        request.task_statuses.push_back(
            TaskStatus{std::move(task_id), "research", "nightly-training-run", i % 4 == 0 ? 7 : 3,
                       i % 4 == 0 ? "process completed with exit status: 'exit status: 1'" : ""});
    }
    return request;
}

void encode_request(benchmark::State& state) {
    const HeartbeatRequest request = typical_request(static_cast<std::size_t>(state.range(0)));
    const std::size_t length = encoded_length(request);
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes = encode(request);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
    state.counters["message_bytes"] = static_cast<double>(length);
}
BENCHMARK(encode_request)->Arg(0)->Arg(10)->Arg(10'000);

// The floor for encode_request: copying as many bytes, into a buffer that
// also has to be allocated.
void memcpy_baseline(benchmark::State& state) {
    const std::size_t length = encoded_length(typical_request(static_cast<std::size_t>(state.range(0))));
    const std::vector<std::uint8_t> source(length, 0x5A);
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(length);
        bytes.resize(length);
        std::memcpy(bytes.data(), source.data(), length);
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
    state.counters["message_bytes"] = static_cast<double>(length);
}
BENCHMARK(memcpy_baseline)->Arg(0)->Arg(10)->Arg(10'000);

// The same copy with the destination allocated once outside the loop: the
// pure memory bandwidth.
void memcpy_only(benchmark::State& state) {
    const std::size_t length = encoded_length(typical_request(static_cast<std::size_t>(state.range(0))));
    const std::vector<std::uint8_t> source(length, 0x5A);
    std::vector<std::uint8_t> destination(length);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), length);
        benchmark::DoNotOptimize(destination.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * length));
}
BENCHMARK(memcpy_only)->Arg(0)->Arg(10)->Arg(10'000);

// An Assign as the service sends it, with a short command line.
std::vector<std::uint8_t> typical_assign() {
    auto field = [](std::vector<std::uint8_t>& out, std::uint8_t key, const std::string& text) {
        out.push_back(key);
        out.push_back(static_cast<std::uint8_t>(text.size()));  // all below 128
        out.insert(out.end(), text.begin(), text.end());
    };
    std::vector<std::uint8_t> bytes;
    field(bytes, 0x0A, "7b1e4a52-3c9d-4f0a-8e6b-1f2d3c4b5a69");
    field(bytes, 0x12, "research");
    field(bytes, 0x1A, "nightly-training-run");
    for (const char* argument : {"/usr/bin/python3", "-m", "trainer.run", "--epochs=10",
                                 "--data=/mnt/datasets/imagenet", "--checkpoint-dir=/scratch/ckpt"})
        field(bytes, 0x22, argument);
    bytes.insert(bytes.end(), {0x28, 0x01});
    return bytes;
}

void decode_assign(benchmark::State& state) {
    const std::vector<std::uint8_t> bytes = typical_assign();
    if (!decode_heartbeat_response(bytes).message) {
        state.SkipWithError("the sample does not decode");
        return;
    }
    for (auto _ : state) {
        DecodeResult result = decode_heartbeat_response(bytes);
        benchmark::DoNotOptimize(result.message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    state.counters["message_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(decode_assign);

void memcpy_assign_baseline(benchmark::State& state) {
    const std::vector<std::uint8_t> source = typical_assign();
    for (auto _ : state) {
        std::vector<std::uint8_t> bytes(source.size());
        std::memcpy(bytes.data(), source.data(), source.size());
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(memcpy_assign_baseline);

} // namespace
