// Named loggers on spdlog.
//
// Each subsystem logs through one named logger ("promptcraft", "llm.orvo",
// ...). Loggers are created on first use, write to standard error, and also
// feed a process-wide capture point that tests attach to. Levels are per
// logger (default info, or the level set with set_default_level). Build
// costly debug text only under `logger.should_log(spdlog::level::debug)`.
// Secrets (API keys, Authorization headers, URL user-info and queries) are
// never logged; see redact_url.
//
// Thread safety: all functions are safe to call from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace tavllm::log {

// The logger with this name, created on first use. The reference stays valid
// for the life of the process.
spdlog::logger& get(const std::string& name);

// Sets the level of one logger (created if needed).
void set_level(const std::string& name, spdlog::level::level_enum level);

// Level given to loggers created from now on.
void set_default_level(spdlog::level::level_enum level);

// A URL as it may appear in logs and errors: user-info and query dropped
// ("https://user:pw@h/p?key=1" -> "https://h/p").
std::string redact_url(std::string_view url);

// One captured log record.
struct Record {
  std::string logger;
  spdlog::level::level_enum level;
  std::string message;
};

// While alive, collects every record of every named logger (at the levels the
// loggers let through; the constructor can lower them). For tests.
class Capture {
 public:
  // Lowers every logger (existing and new) to `level` while alive.
  explicit Capture(spdlog::level::level_enum level = spdlog::level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Records of one logger only.
  std::vector<Record> records(std::string_view logger) const;
  // Messages only, in order.
  std::vector<std::string> messages() const;
  // Messages of one logger at `at_least` or above, in order.
  std::vector<std::string> messages(std::string_view logger,
                                    spdlog::level::level_enum at_least = spdlog::level::trace) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavllm::log
