// Progress of a benchmark run on a terminal: one bar line, redrawn in place,
// with the runs done, the rate and the time left. Console lines of the run
// (the evaluator's progress and summary lines) are passed through a
// LineRelay so that they never land in the middle of the bar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>

namespace tavllm::app::bench {

// Not thread-safe: the run's thread ticks and prints.
class ProgressBar {
 public:
  using Clock = std::chrono::steady_clock;

  // `total` runs, of which `done` were finished by an earlier run (they do
  // not count towards the rate). Draws nothing until the first draw().
  ProgressBar(std::ostream& terminal, std::string label, int64_t total, int64_t done);

  // One run finished. Redraws at most every 100 ms, and at the last run.
  void tick(bool failed);
  // Draws the bar now, over the current line.
  void draw();
  // Clears the bar's line (before other text is printed on the terminal).
  void clear();
  // Clears the line for good; later ticks draw nothing.
  void finish();

  // The bar's text for these figures, without control characters:
  // "quiz [#######.............] 120/253  47%  12.3/s  ETA 0:11  errors 0".
  // `rate` in runs per second (0: unknown, no ETA shown).
  static std::string render(const std::string& label, int64_t done, int64_t total, double rate, int64_t errors);

 private:
  std::ostream& terminal_;
  std::string label_;
  int64_t total_;
  int64_t done_;
  int64_t done_before_;
  int64_t errors_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_{};
  bool drawn_ = false;
  bool finished_ = false;
};

// A stream buffer that hands every complete line (without its "\n") to a
// callback; a partial line is held until its end arrives or the relay is
// destroyed.
class LineRelay : public std::streambuf {
 public:
  explicit LineRelay(std::function<void(const std::string&)> on_line);
  ~LineRelay() override;

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;

 private:
  std::function<void(const std::string&)> on_line_;
  std::string pending_;
};

}  // namespace tavllm::app::bench
