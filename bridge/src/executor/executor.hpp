#pragma once
// The pool item: one registered executor, its connection and its process.

#include "executor/connection.hpp"
#include "runtime/process.hpp"

namespace velmora::executor {

// Moved by value between the spawner, the idle pool and one runner at a
// time. Dropping it closes the connection and leaves the process running
// (it ends by itself when its connection closes); the process is reaped in
// the background once it exits.
struct Executor {
    ExecutorConnection connection;
    runtime::Process process;
};

} // namespace velmora::executor
