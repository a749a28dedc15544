// fake_hub_server: the loopback stand-in of the Hub's dataset rows service as
// a program, serving a fixture folder so that the benchmark datasets can be
// sampled offline (`TAVLLM_HUB_ROWS_URL=<printed address> tavllm bench ...`).
#include <signal.h>

#include <cstdio>
#include <filesystem>

#include "support/fake_hub.h"

int main(int argc, char** argv) {
  if (argc != 2 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: fake_hub_server FIXTURE_DIR  (for example tests/data/hub)\n");
    return 2;
  }
  // Blocked before the server's threads start, so only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  tavllm::testing::FakeHub hub;
  hub.add_directory(argv[1]);
  std::printf("export TAVLLM_HUB_ROWS_URL=%s\n", hub.base_url().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}
