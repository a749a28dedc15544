// tavllm: serve models over an OpenAI-compatible HTTP API, ask one question
// from the command line through the same path, or drive the benchmarks.
#include <CLI/CLI.hpp>

#include <iostream>

#include "cli/run_cli.h"
#include "commands.h"
#include "gguf_engine/mapping_guard.h"

int main(int argc, char** argv) {
  using namespace tavllm::app;
  // GGUF models are served from their mapped files: a file truncated under
  // a model fails that model's request rather than the process.
  tavllm::gguf::install_mapping_guard();
  CLI::App app{"tavllm: an OpenAI-compatible server for NPU and GGUF models"};
  app.require_subcommand(1);
  int exit_code = 0;
  add_serve_command(app, exit_code);
  add_chat_command(app, exit_code);
  add_bench_command(app, exit_code);
  return run_cli(app, argc, argv, exit_code, std::cout, std::cerr);
}
