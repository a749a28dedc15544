#include "core/log.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace tavllm::log {

namespace {

// What one Capture holds; the sink and the level table see it by pointer.
struct CaptureState {
  mutable std::mutex mutex;  // guards records
  std::vector<Record> records;
  spdlog::level::level_enum level = spdlog::level::trace;
};

// Forwards every record to the Capture objects alive at the time.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void attach(CaptureState* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    captures_.push_back(capture);
  }
  void detach(CaptureState* capture) {
    std::lock_guard<std::mutex> lock(mutex_);
    captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
  }

 protected:
  // Called with mutex_ held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (captures_.empty()) return;
    Record record{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                  std::string(msg.payload.data(), msg.payload.size())};
    for (CaptureState* capture : captures_) {
      std::lock_guard<std::mutex> lock(capture->mutex);
      capture->records.push_back(record);
    }
  }
  void flush_() override {}

 private:
  std::vector<CaptureState*> captures_;
};

// One per logger, in front of the shared standard-error sink: lets through
// only what the logger's own level allows, so a Capture that lowers levels
// for a test does not flood standard error.
class LevelGate final : public spdlog::sinks::sink {
 public:
  LevelGate(std::shared_ptr<spdlog::sinks::sink> target, spdlog::level::level_enum level)
      : target_(std::move(target)), gate_(level) {}
  void set_gate(spdlog::level::level_enum level) { gate_.store(level, std::memory_order_relaxed); }

  void log(const spdlog::details::log_msg& msg) override {
    if (msg.level >= gate_.load(std::memory_order_relaxed)) target_->log(msg);
  }
  void flush() override { target_->flush(); }
  // The shared sink keeps the one pattern it was given.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<spdlog::sinks::sink> target_;
  std::atomic<spdlog::level::level_enum> gate_;
};

struct Entry {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<LevelGate> gate;
  spdlog::level::level_enum configured;  // the level asked for, captures aside
};

// The process-wide table of named loggers. Lock order: State::mutex, then
// the capture sink's mutex.
struct State {
  std::mutex mutex;
  std::map<std::string, Entry, std::less<>> loggers;
  spdlog::level::level_enum default_level = spdlog::level::info;
  std::vector<CaptureState*> captures;  // alive, oldest first
  std::shared_ptr<spdlog::sinks::sink> stderr_sink;
  std::shared_ptr<CaptureSink> capture_sink;

  State()
      : stderr_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>()),
        capture_sink(std::make_shared<CaptureSink>()) {
    stderr_sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
  }

  // The level a logger runs at: its own, lowered to what captures ask for.
  // Requires mutex.
  spdlog::level::level_enum effective(spdlog::level::level_enum configured) const {
    auto level = configured;
    for (const CaptureState* capture : captures) level = std::min(level, capture->level);
    return level;
  }

  // Requires mutex.
  void apply_levels() {
    for (auto& [name, entry] : loggers) entry.logger->set_level(effective(entry.configured));
  }

  // Requires mutex.
  Entry& entry(const std::string& name) {
    auto it = loggers.find(name);
    if (it != loggers.end()) return it->second;
    auto gate = std::make_shared<LevelGate>(stderr_sink, default_level);
    auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{gate, capture_sink});
    logger->set_level(effective(default_level));
    return loggers.emplace(name, Entry{std::move(logger), std::move(gate), default_level})
        .first->second;
  }
};

// Never destroyed: loggers may be used from other libraries' static
// destructors, after this library's would have run.
State& state() {
  static State* s = new State();
  return *s;
}

}  // namespace

struct Capture::Impl : CaptureState {};

spdlog::logger& get(const std::string& name) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return *s.entry(name).logger;
}

void set_level(const std::string& name, spdlog::level::level_enum level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  Entry& e = s.entry(name);
  e.configured = level;
  e.gate->set_gate(level);
  e.logger->set_level(s.effective(level));
}

void set_default_level(spdlog::level::level_enum level) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.default_level = level;
}

std::string redact_url(std::string_view url) {
  // Query and fragment go first, so an '@' inside them is not taken for
  // user-info.
  url = url.substr(0, url.find_first_of("?#"));
  // Without "scheme://" the text may still be "user:pw@host/..." or
  // "//user:pw@host/..." (such URLs are refused, but their messages show them).
  const size_t scheme_end = url.find("://");
  const size_t authority =
      scheme_end != std::string_view::npos ? scheme_end + 3 : url.starts_with("//") ? 2 : 0;
  size_t path = url.find('/', authority);
  if (path == std::string_view::npos) path = url.size();
  size_t at = url.rfind('@', path - 1);
  if (path == authority || at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

Capture::Capture(spdlog::level::level_enum level) : impl_(std::make_unique<Impl>()) {
  impl_->level = level;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.captures.push_back(impl_.get());
  s.capture_sink->attach(impl_.get());
  s.apply_levels();
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.capture_sink->detach(impl_.get());
  s.captures.erase(std::remove(s.captures.begin(), s.captures.end(), impl_.get()),
                   s.captures.end());
  s.apply_levels();
}

std::vector<Record> Capture::records() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->records;
}

std::vector<Record> Capture::records(std::string_view logger) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<Record> out;
  for (const Record& r : impl_->records) {
    if (r.logger == logger) out.push_back(r);
  }
  return out;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  out.reserve(impl_->records.size());
  for (const Record& r : impl_->records) out.push_back(r.message);
  return out;
}

std::vector<std::string> Capture::messages(std::string_view logger, spdlog::level::level_enum at_least) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  for (const Record& r : impl_->records) {
    if (r.logger == logger && r.level >= at_least) out.push_back(r.message);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->records.clear();
}

}  // namespace tavllm::log
