/*
 * Completes one log statement: the destructor stamps the entry with wall-clock milliseconds since
 * the epoch, copies the file name ("" for null), moves the collected text in and hands the entry
 * to the process-wide asynchronous logger's queue.
 */
#include <chrono>

#include "tav_npu_bind/async_logger.h"
#include "tav_npu_bind/logger.h"

using tavllm::npu_bind::AsyncLogger;
using tavllm::npu_bind::LogEntry;

LogStream::LogStream(LogLevel level, const char* file, int line) : level_(level), file_(file), line_(line) {}

LogStream::~LogStream() {
  LogEntry entry;
  entry.timestamp_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  entry.level = level_;
  entry.file = file_ != nullptr ? file_ : "";
  entry.line = line_;
  entry.message = std::move(oss_).str();
  AsyncLogger::instance().enqueue(std::move(entry));
}
