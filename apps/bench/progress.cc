/*
 * Draws a single-line progress bar on a terminal and relays line-based output around it.
 * ProgressBar keeps counts and timestamps. tick counts a run and throttles redraws, and draw
 * rewrites the line using a carriage return and an erase-line escape. clear and finish wipe the
 * line. LineRelay buffers characters up to each newline, then hands the line to a callback that
 * can clear, print and redraw.
 */
#include "bench/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tavllm::app::bench {
namespace {

constexpr int kBarWidth = 24;
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

std::string clock_text(double seconds) {
  // The time is rounded to whole seconds, and hours appear from one hour on: 3725 s gives
  // "1:02:05", while 125 s gives "2:05".
  const auto total = static_cast<long long>(std::llround(seconds));
  char buf[32];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}

}  // namespace

ProgressBar::ProgressBar(std::ostream& terminal, std::string label, int64_t total, int64_t done)
    : terminal_(terminal),
      label_(std::move(label)),
      total_(std::max<int64_t>(total, 0)),
      done_(std::clamp<int64_t>(done, 0, total_)),
      done_before_(done_),
      start_(Clock::now()) {}

std::string ProgressBar::render(const std::string& label, int64_t done, int64_t total, double rate,
                                int64_t errors) {
  // An empty total counts as complete. For done 120 and total 253, the fraction is about 0.474,
  // which fills 11 of 24 cells and shows 47%.
  const double fraction = total > 0 ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 1.0;
  const int filled = static_cast<int>(fraction * kBarWidth);
  std::string text = label + " [" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
  char buf[96];
  std::snprintf(buf, sizeof buf, "%lld/%lld  %3d%%", static_cast<long long>(done), static_cast<long long>(total),
                static_cast<int>(fraction * 100));
  text += buf;
  if (rate > 0) {
    std::snprintf(buf, sizeof buf, "  %.1f/s  ETA %s", rate,
                  clock_text(static_cast<double>(std::max<int64_t>(total - done, 0)) / rate).c_str());
    text += buf;
  }
  text += "  errors " + std::to_string(errors);
  return text;
}

void ProgressBar::tick(bool failed) {
  ++done_;
  if (failed) ++errors_;
  const auto now = Clock::now();
  // last_draw_ starts at the clock's epoch, so the first tick draws. The last run draws regardless
  // of the 100 ms throttle.
  if (done_ >= total_ || now - last_draw_ >= kRedrawEvery) draw();
}

void ProgressBar::draw() {
  if (finished_) return;
  const auto now = Clock::now();
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int64_t this_run = done_ - done_before_;
  // Only runs finished in this process count, so resumed records do not inflate the rate or
  // shorten the ETA.
  const double rate = elapsed > 0 && this_run > 0 ? static_cast<double>(this_run) / elapsed : 0.0;
  terminal_ << "\r\033[K" << render(label_, done_, total_, rate, errors_) << std::flush;
  drawn_ = true;
}

void ProgressBar::clear() {
  if (!drawn_) return;
  terminal_ << "\r\033[K" << std::flush;
  drawn_ = false;
}

void ProgressBar::finish() {
  clear();
  finished_ = true;
}

LineRelay::LineRelay(std::function<void(const std::string&)> on_line) : on_line_(std::move(on_line)) {}

LineRelay::~LineRelay() {
  if (!pending_.empty()) on_line_(pending_);
}

LineRelay::int_type LineRelay::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  if (c == '\n') {
    on_line_(pending_);
    pending_.clear();
  } else {
    pending_.push_back(c);
  }
  return ch;
}

std::streamsize LineRelay::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) overflow(traits_type::to_int_type(s[i]));
  return n;
}

}  // namespace tavllm::app::bench
