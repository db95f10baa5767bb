#pragma once
// What the three modes share: the exit code of a start-up failure, the
// failure report on standard error, the write to standard output and the
// multi-threaded runtime that every mode with asynchronous work runs on.

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/exit_code.h"
#include "core/result.h"

namespace quillon::app {

using core::kStartupFailureExitCode;

// Writes "<message>: <description>" and a line feed to standard error.
void report_failure(std::string_view message, std::string_view description);

// Writes the whole text to standard output and flushes it. The error is the
// system's description of a failed write.
Status write_stdout(std::string_view text);

// Runs the task made by `make_task` on a fresh multi-threaded runtime (one
// worker per logical processor, at least one, the calling thread being one
// of them) until the task ends; then stops and releases the runtime and
// returns the task's value. The error says why the runtime could not be
// built. A task that throws gets its report and kStartupFailureExitCode;
// tasks that must not end so catch their own failures.
Result<int> run_on_runtime(const std::function<boost::asio::awaitable<int>()>& make_task);

}  // namespace quillon::app
