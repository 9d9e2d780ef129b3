#pragma once
// Wall-clock seconds for acknowledgement times, and the overdue rule.

#include <chrono>
#include <cstdint>

namespace velmora::task {

// Whole seconds since the Unix epoch; 0 for a clock set before it.
inline std::uint64_t wall_clock_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A task is overdue when more than `grace` seconds passed since its last
// acknowledgement. A clock set back before `last_ack` counts as no time
// elapsed; no arithmetic here can overflow.
constexpr bool ack_overdue(std::uint64_t now, std::uint64_t last_ack, std::uint64_t grace) {
    return now > last_ack && now - last_ack > grace;
}

} // namespace velmora::task
