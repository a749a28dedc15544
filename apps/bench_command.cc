// `tavllm bench`: the benchmark command line on the program's own console.
#include <unistd.h>

#include <iostream>

#include "bench/bench_command.h"
#include "commands.h"

namespace tavllm::app {

void add_bench_command(CLI::App& app, int& exit_code) {
  bench::add_bench_command(app, exit_code,
                           bench::BenchConsole{.out = &std::cout,
                                               .err = &std::cerr,
                                               .progress_bar = isatty(STDERR_FILENO) == 1});
}

}  // namespace tavllm::app
