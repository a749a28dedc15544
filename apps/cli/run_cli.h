// Parsing and running a tavllm command line, with the program's exit codes.
#pragma once

#include <CLI/CLI.hpp>

#include <ostream>
#include <stdexcept>
#include <string>

#include "core/errors.h"

namespace tavllm::app {

// Exit codes of the program: success, a failure while running, a usage error
// (bad option, missing argument, a file named on the command line that does
// not exist), and a run stopped by the user (128 + SIGINT, as shells report).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// A failure of a command itself (not of the library it drives), reported to
// the user as its message alone.
class CommandError : public Error {
 public:
  explicit CommandError(const std::string& message) : Error(message) {}
  ~CommandError() override;
  const char* kind() const noexcept override { return "CommandError"; }
};

// Parses argv (argv[0] is the program name) and runs the chosen command's
// callback. Returns `exit_code` as the callback left it; kExitUsage after a
// usage error (CLI11 prints it to `err`) and kExitOk after --help (printed to
// `out`); kExitFailure after a failure, kExitInterrupted after UserInterrupt,
// with one "tavllm: ..." line on `err`. Nothing thrown by a command escapes.
//
// Commands render chat templates and run models, and the calling thread's
// stack is whatever `ulimit -s` says (the main thread's): parsing and the
// callback run on a thread with a stack of kWorkThreadStackBytes
// (core/work_thread.h) while the caller waits. Signals sent to the process
// reach that thread as they would reach the caller (run_on_work_thread); a
// thread that cannot be started is a failure (kExitFailure).
int run_cli(CLI::App& app, int argc, const char* const* argv, const int& exit_code, std::ostream& out,
            std::ostream& err);

}  // namespace tavllm::app
