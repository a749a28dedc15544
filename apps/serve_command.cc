// `tavllm serve`: model directories served over the OpenAI-compatible API.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/run_cli.h"
#include "commands.h"
#include "core/work_thread.h"
#include "server/chat_service.h"
#include "server/cloud_relay.h"
#include "server/http_server.h"
#include "server/model_host.h"

namespace tavllm::app {
namespace {

struct ServeArgs {
  std::vector<std::string> models;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string cloud;
};

// Request threads each get an allocator arena of their own by default (up to
// eight per core), and each arena keeps the high-water mark of the large
// requests it served; a few arenas shared by all bound that (together with
// the trimming after large requests in the server). MALLOC_ARENA_MAX, when
// set, decides instead.
constexpr int kArenas = 4;

// Every connection holds a descriptor, also while its request waits for its
// model (up to ModelQueue::kMaxWaiting per model): the soft limit, often
// 1,024, is raised to the hard one.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int serve(const ServeArgs& args) {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kArenas);
  raise_descriptor_limit();
  // Signals are taken by one waiting thread, so no handler runs inside the
  // request threads or the libraries; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ModelHost host({args.models.begin(), args.models.end()}, default_runtime_factory());
  std::shared_ptr<CloudRelay> cloud;
  if (!args.cloud.empty()) cloud = make_cloud_relay(args.cloud);
  ChatService service(host, cloud);
  HttpServer server(service, ServerOptions{.host = args.host, .port = args.port});
  const int port = server.bind();

  // Stopping waits for the requests in progress, and one can last (a long
  // generation, an answer to a client that does not read it): a second
  // signal ends the process at once.
  std::atomic<bool> served_out{false};  // set before the waiter is released
  // A thread of the default stack would have what `ulimit -s` says, which
  // under ThreadSanitizer is less its 0.75 MiB thread state: at a limit of
  // 640 KiB, the fprintf below overflowed it.
  WorkThread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    if (served_out) return;
    std::fprintf(stderr, "tavllm: %s received, shutting down (send it again to quit at once)\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
    while (!server.running() && !served_out) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
    sigwait(&signals, &signal);
    if (served_out) return;
    std::fprintf(stderr, "tavllm: %s received again, quitting without waiting for open requests\n",
                 signal == SIGINT ? "SIGINT" : "SIGTERM");
    std::fflush(stderr);
    std::_Exit(kExitInterrupted);
  });
  const std::string base = "http://" + args.host + ":" + std::to_string(port);
  std::printf("tavllm: serving");
  for (const HostedModel& model : host.models()) std::printf(" '%s' (%s)", model.name.c_str(), model.config->backend.c_str());
  std::printf(" on %s\n", base.c_str());
  std::printf("try:  curl -s %s/v1/chat/completions -H 'Content-Type: application/json' "
              "-d '{\"messages\": [{\"role\": \"user\", \"content\": \"Hello\"}]}'\n",
              base.c_str());
  std::fflush(stdout);
  const bool served = server.serve();
  // serve() also returns when the socket fails: release the waiter.
  served_out = true;
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return served ? 0 : 1;
}

}  // namespace

void add_serve_command(CLI::App& app, int& exit_code) {
  auto args = std::make_shared<ServeArgs>();
  CLI::App* cmd = app.add_subcommand("serve", "Serve model directories over HTTP");
  cmd->add_option("--model", args->models, "Model directory (repeat for several)")->required();
  cmd->add_option("--host", args->host, "Address to listen on")->capture_default_str();
  cmd->add_option("--port", args->port, "Port to listen on")->capture_default_str()->check(CLI::Range(0, 65535));
  cmd->add_option("--cloud", args->cloud, "YAML file describing the cloud API for routed requests")
      ->check(CLI::ExistingFile);
  cmd->callback([args, &exit_code] { exit_code = serve(*args); });
}

}  // namespace tavllm::app
