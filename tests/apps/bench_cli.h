// Runs `tavllm bench ...` in-process on string streams.
#pragma once

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_command.h"
#include "cli/run_cli.h"

namespace tavllm::testing {

struct CliResult {
  int code = -1;
  std::string out;
  std::string err;
};

// `args` follow the program name ("bench", "run", ...). `interrupted` plays
// the user's Ctrl-C; by default the user never stops the command.
// `progress_bar` draws the bar on the error stream as on a terminal.
inline CliResult run_tavllm(const std::vector<std::string>& args,
                            std::function<bool()> interrupted = [] { return false; }, bool progress_bar = false) {
  CLI::App app{"tavllm"};
  app.require_subcommand(1);
  int exit_code = 0;
  std::ostringstream out;
  std::ostringstream err;
  app::bench::add_bench_command(app, exit_code,
                                {.out = &out, .err = &err, .progress_bar = progress_bar, .interrupted = std::move(interrupted)});
  std::vector<const char*> argv{"tavllm"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  CliResult result;
  result.code = app::run_cli(app, static_cast<int>(argv.size()), argv.data(), exit_code, out, err);
  result.out = out.str();
  result.err = err.str();
  return result;
}

}  // namespace tavllm::testing
