// The logger's C exports for the SDK library.
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "tav_npu_bind/async_logger.h"
#include "tav_npu_bind/logger.h"

using tavllm::npu_bind::AsyncLogger;

namespace {

// Library names live here for the life of the process: the exported pointer
// may be read at any time, so an old name is never freed.
std::mutex& names_mutex() {
  // Created on the heap and never deleted, so the mutex and the names outlive static destruction
  // and the exported pointer does not dangle during exit.
  static auto* m = new std::mutex();
  return *m;
}
// A deque does not move its elements when it grows at the back, so each stored name's c_str()
// stays valid while newer names are added.
std::deque<std::string>& names() {
  static auto* d = new std::deque<std::string>();
  return *d;
}

}  // namespace

extern "C" {

const char* logger_library_name = "LLMSDK";

void logger_set_level(int level) {
  // Out-of-range levels such as -1 or 5 are dropped without any report.
  if (level < LOG_LEVEL_TRACE || level > LOG_LEVEL_ERROR) return;
  AsyncLogger::instance().set_level(static_cast<LogLevel>(level));
}

int logger_get_level(void) { return AsyncLogger::instance().level(); }

int logger_enable_timestamp(int enable) { return AsyncLogger::instance().enable_timestamp(enable); }

void logger_set_file(const char* path, int level) { AsyncLogger::instance().set_file(path, level); }

void logger_set_max_array(size_t max_elements) { AsyncLogger::instance().set_max_array(max_elements); }

size_t logger_get_max_array(void) { return AsyncLogger::instance().max_array(); }

void logger_set_library_name(const char* name) {
  AsyncLogger::instance();
  std::lock_guard<std::mutex> lock(names_mutex());
  names().emplace_back(name == nullptr || *name == '\0' ? "logger" : name);
  // Published with a release store after the name is fully built, so a reader using an acquire
  // load sees the whole string.
  __atomic_store_n(&logger_library_name, names().back().c_str(), __ATOMIC_RELEASE);
}

void logger_shutdown(void) { AsyncLogger::instance().shutdown(); }

void logger_log_printf(int level, const char* file, int line, const char* fmt, ...) {
  AsyncLogger& logger = AsyncLogger::instance();
  char buffer[4096];
  va_list args;
  va_start(args, fmt);
  // vsnprintf writes at most 4095 characters plus the NUL and returns the untruncated length, so a
  // longer message is cut; a negative return, a formatting failure, gives an empty message.
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  tavllm::npu_bind::LogEntry entry;
  entry.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  // The level is not range-checked here, unlike in logger_set_level.
  entry.level = static_cast<LogLevel>(level);
  entry.file = file != nullptr ? file : "";
  entry.line = line;
  entry.message = n < 0 ? std::string() : std::string(buffer);
  logger.enqueue(std::move(entry));
}

const char* logger_file_basename(const char* path) {
  if (path == nullptr) return "?";
  return logger_basename(path);
}

}  // extern "C"
