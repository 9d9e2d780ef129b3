#pragma once
// Log output: line format, colour rule and the VELMORA_LOG filter.

#include <spdlog/logger.h>

#include <memory>

namespace velmora::logging {

// Installs the process-wide log output from NO_COLOR and VELMORA_LOG.
void install();

// The logger of one target: "velmora_bridge", "velmora_bridge::bridge" or
// "velmora_bridge::task". Events below the filter's level are dropped.
spdlog::logger& logger(const char* target);

} // namespace velmora::logging
