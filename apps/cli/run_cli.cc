#include "cli/run_cli.h"

#include "core/work_thread.h"

namespace tavllm::app {

CommandError::~CommandError() = default;

int run_cli(CLI::App& app, int argc, const char* const* argv, const int& exit_code, std::ostream& out,
            std::ostream& err) {
  try {
    run_on_work_thread([&] { app.parse(argc, argv); });
    return exit_code;
  } catch (const CLI::ParseError& e) {
    // --help prints and succeeds; every usage error is exit code 2.
    return app.exit(e, out, err) == 0 ? kExitOk : kExitUsage;
  } catch (const CommandError& e) {
    err << "tavllm: " << e.what() << "\n";
  } catch (const HttpError& e) {
    err << "tavllm: " << e.detail() << "\n";
  } catch (const Error& e) {
    err << "tavllm: " << e.describe() << "\n";
  } catch (const std::exception& e) {
    err << "tavllm: " << e.what() << "\n";
  } catch (const UserInterrupt&) {
    err << "tavllm: interrupted\n";
    err.flush();
    return kExitInterrupted;
  }
  err.flush();
  return kExitFailure;
}

}  // namespace tavllm::app
