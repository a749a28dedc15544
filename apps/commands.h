// The subcommands of the tavllm program. Each adds itself to `app`; when it
// is chosen, its callback runs it and stores the process exit code in
// `exit_code` (which must outlive parsing). Failures propagate as
// exceptions to main, which reports them.
#pragma once

#include <CLI/CLI.hpp>

namespace tavllm::app {

void add_serve_command(CLI::App& app, int& exit_code);
void add_chat_command(CLI::App& app, int& exit_code);
// `tavllm bench sample|run|score`, on standard output and error; Ctrl-C
// stops a run cleanly.
void add_bench_command(CLI::App& app, int& exit_code);

}  // namespace tavllm::app
