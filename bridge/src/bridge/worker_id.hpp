#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velmora::bridge {

// Formats 16 bytes as a version-4, RFC 4122 variant UUID in lower case.
std::string format_worker_id(std::array<std::uint8_t, 16> bytes);

// A new random worker identity from the operating system's random source;
// ends the process with a diagnostic if that source fails.
std::string make_worker_id();

} // namespace velmora::bridge
