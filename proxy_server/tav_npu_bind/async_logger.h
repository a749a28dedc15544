// The process-wide writer behind logger.h. Internal to npu_bind; the testing
// hooks at the end are for the binding's own tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tav_npu_bind/binary_semaphore.h"
#include "tav_npu_bind/logger.h"

namespace tavllm::npu_bind {

struct LogEntry {
  int64_t timestamp_ms = 0;  // wall clock when the entry was made
  LogLevel level = LOG_LEVEL_INFO;
  std::string file;          // copied: callers need not keep it alive
  int32_t line = 0;
  std::string message;
  bool show_timestamp = true;
};

// Ring slot hand-over. `seq` is even when the slot is at rest and odd while a
// producer fills it or the writer moves its entry out. At rest it holds
// 2 * (p + 1) for the position p whose entry it last received (0 = never).
// So an entry is read only once it is fully written, never while it is being
// replaced, and a producer waits at most for the one in-flight move of its
// slot; the writer moves the entry out before any output.
struct LogSlot {
  std::atomic<uint64_t> seq{0};
  LogEntry entry;
};

class AsyncLogger {
 public:
  static constexpr uint64_t kRingSize = 65536;  // 2^16 slots
  static_assert((kRingSize & (kRingSize - 1)) == 0);

  // The single instance, created on first use and never destroyed.
  static AsyncLogger& instance();

  // Queues one entry (never blocks on output). Sets show_timestamp.
  void enqueue(LogEntry entry);

  void set_level(LogLevel level) { level_.store(level); }
  LogLevel level() const { return level_.load(); }
  int enable_timestamp(int enable) { return enable_timestamp_.exchange(enable != 0 ? 1 : 0); }
  void set_max_array(size_t n) { max_array_.store(n); }
  size_t max_array() const { return max_array_.load(); }
  void set_file(const char* path, int level);
  void shutdown();

  // Testing: waits until every entry queued before the call has been written
  // (or dropped). Returns at once after shutdown.
  void wait_drained();
  // Testing: while held, the writer writes nothing.
  void hold_writer(bool held);

 private:
  AsyncLogger();
  void writer_loop();
  void drain();
  void write_entry(const LogEntry& entry);
  void write_file(const LogEntry& entry);
  void advance_read_to(uint64_t pos);

  std::unique_ptr<LogSlot[]> ring_buffer_;
  std::atomic<uint64_t> write_idx_{0};
  std::atomic<uint64_t> read_idx_{0};
  binary_semaphore sem_;
  std::atomic<LogLevel> level_{LOG_LEVEL_INFO};
  std::atomic<int> enable_timestamp_{1};
  std::atomic<size_t> max_array_{16};
  std::mutex file_mutex_;  // guards the three file_ members
  std::string file_path_;
  LogLevel file_min_level_ = LOG_LEVEL_INFO;
  std::ofstream file_stream_;
  std::thread writer_thread_;
  std::atomic<bool> running_{true};
  std::atomic<bool> shutdown_done_{false};
  std::mutex shutdown_mutex_;
  bool is_tty_ = false;
  std::atomic<bool> held_{false};
  std::mutex drain_mutex_;  // held by the writer thread for each drain
  // Positions below this are written (or dropped); only the writer moves it.
  std::atomic<uint64_t> written_idx_{0};
};

// Level from a text: names in any case, else a decimal number 0..4, else INFO.
LogLevel parse_loglevel_str(const char* text);

}  // namespace tavllm::npu_bind
