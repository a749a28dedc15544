// tavllm: serve models over an OpenAI-compatible HTTP API, ask one question
// from the command line through the same path, or drive the benchmarks.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

#include "commands.h"
#include "core/errors.h"

int main(int argc, char** argv) {
  using namespace tavllm::app;
  CLI::App app{"tavllm: an OpenAI-compatible server for NPU and GGUF models"};
  app.require_subcommand(1);
  int exit_code = 0;
  add_serve_command(app, exit_code);
  add_chat_command(app, exit_code);
  try {
    app.parse(argc, argv);
    return exit_code;
  } catch (const CLI::ParseError& e) {
    // --help prints and succeeds; every usage error is exit code 2.
    return app.exit(e) == 0 ? 0 : 2;
  } catch (const tavllm::HttpError& e) {
    std::fprintf(stderr, "tavllm: %s\n", e.detail().c_str());
  } catch (const tavllm::Error& e) {
    std::fprintf(stderr, "tavllm: %s\n", e.describe().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavllm: %s\n", e.what());
  } catch (const tavllm::UserInterrupt&) {
    std::fprintf(stderr, "tavllm: interrupted\n");
  }
  return 1;
}
