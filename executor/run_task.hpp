#pragma once
// Running one task: the command as a child in its own process group, tied to
// this executor's life.

#include "executor/messages.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velmora::executor_program {

// The response for `cmd`: phase 6 without reason on exit status 0; phase 7
// with the wait-status text on any other end, "empty command" for an empty
// list, or the start error. nullopt when the connection `connection_fd`
// closed while the task ran: the task has then been killed, nobody is left
// to answer.
std::optional<executor::ExecutorResponse> run_task(const std::vector<std::string>& cmd, int connection_fd);

} // namespace velmora::executor_program
