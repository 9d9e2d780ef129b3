#pragma once
// Rewriting of fast-registration command lines: the fast-execute program
// unpacks a distribution before running the task; once a distribution has
// been seen, later commands that name it skip straight to the execute step.

#include <set>
#include <string>
#include <vector>

namespace velmora::bridge {

using known_distributions_set = std::set<std::string>;

std::vector<std::string> rewrite_command(const std::vector<std::string>& cmd,
                                         const std::string& fast_register_dir,
                                         known_distributions_set& known_distributions);

} // namespace velmora::bridge
