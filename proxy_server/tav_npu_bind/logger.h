// The native asynchronous logger of npu_bind, and its exported interface for
// the SDK library that runs in the same process.
//
// A log statement builds one entry and hands it over; one writer thread per
// process formats the entries and writes them to standard error (and to a
// log file when one is configured). Producers never block on output: they
// format their own message, reserve a ring slot with atomic counters and move
// the message in. When 65536 entries are pending, the oldest is dropped.
//
// Every statement is queued whatever its level; the thresholds apply when the
// writer writes the line. Standard-error lines read
//   "<ms since epoch> [<TAG>] [<file>:<line>]: <message>"
// (without the time when timestamps are off), coloured on a terminal.
//
// Configuration, read once when the logger is first used:
//   LLMSDK_LOG_LEVEL       standard-error threshold (TRACE, DEBUG, INFO,
//                          WARN/WARNING, ERROR in any case, or 0..4)
//   LLMSDK_LOG_FILE        log file, appended to
//   LLMSDK_LOG_LEVEL_FILE  file threshold (default INFO; needs LLMSDK_LOG_FILE)
//   LLMSDK_LOG_MAX_ARRAY   stored array-preview limit (0 or none = no limit)
//
// The logger is created on first use (thread-safe), never destroyed, and shut
// down at process exit (pending entries are written first). Entries queued
// after shutdown are accepted and never written.
//
// These names are an ABI towards the SDK library: the C functions keep C
// linkage, LogStream and LogLevel live in the global namespace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>

enum LogLevel : int32_t {
  LOG_LEVEL_TRACE = 0,
  LOG_LEVEL_DEBUG = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_WARNING = 3,
  LOG_LEVEL_ERROR = 4,
};

// The part of `path` after its last '/' or '\' (all of it without one).
constexpr const char* logger_basename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

// One log statement: collects a message and queues it when destroyed.
// Thread-compatible (one statement belongs to one thread).
class LogStream {
 public:
  // `file` is shown in the line; it is copied when the entry is queued.
  LogStream(LogLevel level, const char* file, int line);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  // Appends the value as a standard text stream formats it.
  template <typename T>
  LogStream& operator<<(const T& value) {
    oss_ << value;
    return *this;
  }
  // Manipulators (std::endl, ...) are accepted and add nothing.
  LogStream& operator<<(std::ostream& (*)(std::ostream&)) { return *this; }

 private:
  LogLevel level_;
  const char* file_;
  int line_;
  std::ostringstream oss_;
};

// A statement at `level` naming this source file and line.
#define TAV_NPU_LOG(level) ::LogStream((level), ::logger_basename(__FILE__), __LINE__)

extern "C" {

// The current library name, "LLMSDK" until logger_set_library_name. Old
// names are never freed, so a pointer read once stays valid.
extern const char* logger_library_name;

// Standard-error threshold; values outside 0..4 are ignored.
void logger_set_level(int level);
int logger_get_level(void);
// Stores enable != 0; returns the previous flag. Affects entries queued later.
int logger_enable_timestamp(int enable);
// Null or empty path: no further file output. Otherwise the path is copied;
// the file threshold becomes `level` when it is 0..4, else INFO. The file is
// opened (appending) at its first line and kept open until shutdown; a path
// set while a file is open is not used.
void logger_set_file(const char* path, int level);
void logger_set_max_array(size_t max_elements);
size_t logger_get_max_array(void);
// Null or empty name becomes "logger"; the name is copied.
void logger_set_library_name(const char* name);
// Stops the writer, writes what is pending and closes the file. Idempotent.
void logger_shutdown(void);
// Formats into 4096 bytes (at most 4095 characters kept) and queues an entry
// of any level. `file` is copied.
void logger_log_printf(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Pointer into `path` after its last separator ("" when it ends in one); "?"
// for null. Does not create the logger.
const char* logger_file_basename(const char* path);

}  // extern "C"
