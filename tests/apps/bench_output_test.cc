// What the benchmark commands show: the score tables, the progress bar, the
// line relay, and the Ctrl-C watch.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "bench/interrupt.h"
#include "bench/progress.h"
#include "bench/score_table.h"
#include "core/errors.h"

namespace tavllm::app::bench {
namespace {

using benchmark::BenchmarkScoreReport;
using benchmark::DatasetScore;

// The table gives each column the width of its widest cell. Numbers are right-aligned to one
// decimal place.
TEST(ScoreTable, AlignsEveryFigureOfTheReport) {
  BenchmarkScoreReport report;
  // Worked rounding: 9 / 12 gives 75.0%, 1234.56 gives 1234.6, 80.04 gives 80.0 and 33.35 gives
  // 33.4.
  report.scores.push_back(DatasetScore{.dataset = "fncall",
                                       .model_type = "gpt-x",
                                       .total_items = 12,
                                       .correct_items = 9,
                                       .accuracy = 0.75,
                                       .error_count = 1,
                                       .avg_latency_ms = 1234.56,
                                       .avg_ttft_ms = 80.04,
                                       .avg_tps = 33.35,
                                       .breakdown = parse_json(R"({"simple": {"total": 8, "correct": 7,
                                           "accuracy": 0.875}, "parallel_multiple": {"total": 4, "correct": 2,
                                           "accuracy": 0.5}})")});
  // This score sets no first-token time or token rate, so those cells print "-". It has no
  // breakdown, so no section follows for it.
  report.scores.push_back(DatasetScore{.dataset = "quiz",
                                       .model_type = "model.bin",
                                       .total_items = 3,
                                       .correct_items = 1,
                                       .accuracy = 1.0 / 3.0,
                                       .avg_latency_ms = 0.04});
  // With nothing but a total, the accuracy prints as 0.0%. The breakdown section is titled by
  // domain, where fncall's is titled by category.
  report.scores.push_back(DatasetScore{.dataset = "policy_dialogs",
                                       .model_type = "model.bin",
                                       .total_items = 2,
                                       .breakdown = parse_json(R"({"airline": {"total": 1, "correct": 0,
                                           "accuracy": 0.0}})")});
  EXPECT_EQ(format_score_report(report),
            "Dataset         Model      Items  Correct  Accuracy  Errors  Latency ms  TTFT ms  Tokens/s\n"
            "fncall          gpt-x         12        9     75.0%       1      1234.6     80.0      33.4\n"
            "quiz            model.bin      3        1     33.3%       0         0.0        -         -\n"
            "policy_dialogs  model.bin      2        0      0.0%       0         0.0        -         -\n"
            "\n"
            "fncall / gpt-x by category\n"
            "Category           Items  Correct  Accuracy\n"
            "simple                 8        7     87.5%\n"
            "parallel_multiple      4        2     50.0%\n"
            "\n"
            "policy_dialogs / model.bin by domain\n"
            "Domain   Items  Correct  Accuracy\n"
            "airline      1        0      0.0%\n");
  // An empty report prints one line rather than an empty table.
  EXPECT_EQ(format_score_report({}), "No scores.\n");
}

TEST(ScoreTable, WidthsCountCodePoints) {
  // "café" counts as 4 columns, not 5 bytes. The flags right-align only the second column.
  EXPECT_EQ(format_table({"Name", "N"}, {{"café", "1"}, {"x", "10"}}, {false, true}),
            "Name   N\n"
            "café   1\n"
            "x     10\n");
}

TEST(ProgressBar, RendersCountRateAndTimeLeft) {
  struct Case {
    int64_t done, total;
    double rate;
    int64_t errors;
    const char* expected;
  };
  // The bar is 24 characters wide. For 120 of 253, 120 × 24 / 253 = 11.4 gives 11 marks and 47%,
  // and the ETA is 133 / 12.3 ≈ 11 s. A zero rate leaves out the rate and the ETA.
  const Case cases[] = {
      {0, 253, 0.0, 0, "quiz [........................] 0/253    0%  errors 0"},
      {120, 253, 12.3, 2, "quiz [###########.............] 120/253   47%  12.3/s  ETA 0:11  errors 2"},
      {10, 7210, 2.0, 0, "quiz [........................] 10/7210    0%  2.0/s  ETA 1:00:00  errors 0"},
      {253, 253, 40.0, 0, "quiz [########################] 253/253  100%  40.0/s  ETA 0:00  errors 0"},
      {0, 0, 0.0, 0, "quiz [########################] 0/0  100%  errors 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ProgressBar::render("quiz", c.done, c.total, c.rate, c.errors), c.expected);
  }
}

TEST(ProgressBar, DrawsInPlaceAndClearsBeforeOtherLines) {
  std::ostringstream terminal;
  // The bar starts at 1 of 2, so one tick reaches the total.
  ProgressBar bar(terminal, "quiz", 2, 1);
  // Reaching the total draws the bar at once. Each frame starts with a carriage return and
  // erase-line, so it overwrites the line it is on.
  bar.tick(false);  // the last run: drawn at once
  // The rate depends on the clock; the rest does not.
  EXPECT_TRUE(terminal.str().starts_with("\r\033[Kquiz [########################] 2/2  100%  ")) << terminal.str();
  EXPECT_TRUE(terminal.str().ends_with("  errors 0")) << terminal.str();
  terminal.str("");
  bar.finish();
  EXPECT_EQ(terminal.str(), "\r\033[K");
  // Drawing after finish() writes nothing, so the output still holds only the clearing sequence.
  bar.draw();
  EXPECT_EQ(terminal.str(), "\r\033[K") << "a finished bar stays off the screen";
}

TEST(LineRelay, HandsOverWholeLines) {
  std::vector<std::string> lines;
  {
    LineRelay relay([&](const std::string& line) { lines.push_back(line); });
    std::ostream out(&relay);
    // The flush after the first line hands nothing over early. Only a newline completes a line,
    // and a bare newline yields an empty line.
    out << "  [quiz] 20/40" << '\n' << std::flush << "\nDONE [quiz]: 40 runs\n" << "tail";
    EXPECT_EQ(lines, (std::vector<std::string>{"  [quiz] 20/40", "", "DONE [quiz]: 40 runs"}));
  }
  // The unterminated "tail" is handed over only when the relay is destroyed at the end of the
  // block.
  EXPECT_EQ(lines.back(), "tail");
}

TEST(WatchedRunner, StopsBeforeTheNextCallOnceAsked) {
  class Counting : public BenchmarkRunner {
   public:
    std::string model_name() const override { return "m"; }
    RunnerResult run_single(const std::vector<ChatMessage>&, const RunSingleOptions&) override {
      ++calls;
      return {};
    }
    int calls = 0;
  };
  auto inner = std::make_shared<Counting>();
  bool stop = false;
  int finished = 0;
  // The wrapper checks the stop callback before each call to the inner runner and reports each
  // finished result to the second callback.
  WatchedRunner runner(inner, [&] { return stop; }, [&](const RunnerResult&) { ++finished; });
  EXPECT_EQ(runner.model_name(), "m");
  runner.run_single({});
  stop = true;
  // Once stop is set, the next call throws UserInterrupt without reaching the inner runner, so
  // both counts stay at 1.
  EXPECT_THROW(runner.run_single({}), UserInterrupt);
  EXPECT_EQ(inner->calls, 1);
  EXPECT_EQ(finished, 1);
}

// The check runs in a child process of its own: a process-directed SIGINT
// must find no other thread that leaves it unblocked (earlier tests' helper
// threads would, and would die of it).
void watch_one_sigint() {
  // Each check fails with its own exit code from 3 to 8, so a failing child names the step that
  // broke.
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  if (sigismember(&before, SIGINT)) std::_Exit(3);
  std::atomic<int> signals{0};
  {
    // The watch takes over SIGINT while it exists and calls its callback once for each request.
    SigintWatch watch([&] { ++signals; });
    if (watch.requested()) std::_Exit(4);
    // Process-directed, as the terminal sends it.
    if (kill(getpid(), SIGINT) != 0) std::_Exit(5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The signal is handled asynchronously, so the loop polls for up to 30 seconds.
    while (!watch.requested() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!watch.requested()) std::_Exit(6);
  }
  if (signals.load() != 1) std::_Exit(7);
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  // Once the watch is gone, SIGINT must be unblocked again, as it was before the watch started.
  if (sigismember(&after, SIGINT)) std::_Exit(8);
  std::_Exit(0);
}

TEST(SigintWatch, TurnsCtrlCIntoARequestAndRestoresTheMask) {
  // The threadsafe style re-executes the test binary for the child, so the child has none of the
  // helper threads left by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(watch_one_sigint(), ::testing::ExitedWithCode(0), "");
}

// A second Ctrl-C while the first is being honoured ends the process at once.
TEST(SigintWatch, SecondCtrlCStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto twice = [] {
    SigintWatch watch;
    kill(getpid(), SIGINT);
    while (!watch.requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(getpid(), SIGINT);
    // If the second SIGINT did not end the process, the child would sleep here and then exit with
    // 0, which would fail the expectation.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(0);
  };
  // The child must exit with 130 and print this message on its error stream.
  EXPECT_EXIT(twice(), ::testing::ExitedWithCode(130), "interrupted again, stopping now");
}

}  // namespace
}  // namespace tavllm::app::bench
