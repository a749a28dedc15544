/*
 * A process-wide asynchronous logger. Producers reserve positions in a 65536-slot ring through
 * enqueue, and one writer thread drains them to stderr and an optional file. The shared counters
 * write_idx_ and read_idx_ track reserved and pending positions; a full ring drops its oldest
 * pending entry by advancing read_idx_. Each slot's even/odd seq decides who may touch its entry.
 * The writer wakes on the semaphore or every 100 ms and drains under drain_mutex_ unless held,
 * recording progress in written_idx_ for wait_drained. shutdown, registered with atexit, stops the
 * thread and drains whatever remains.
 */
#include "tav_npu_bind/async_logger.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace tavllm::npu_bind {
namespace {

// kRingSize is a power of two, so position & kMask is position mod 65536; position 65537 uses slot
// 1.
constexpr uint64_t kMask = AsyncLogger::kRingSize - 1;

const char* level_tag(LogLevel level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "TRACE";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    // Tags are padded to five characters so the headers line up.
    case LOG_LEVEL_INFO: return "INFO ";
    case LOG_LEVEL_WARNING: return "WARN ";
    case LOG_LEVEL_ERROR: return "ERROR";
  }
  // Reached only for values outside the listed levels.
  return "?????";
}

const char* level_colour(LogLevel level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "\033[2;37m";
    case LOG_LEVEL_DEBUG: return "\033[36m";
    case LOG_LEVEL_INFO: return "\033[32m";
    case LOG_LEVEL_WARNING: return "\033[33m";
    case LOG_LEVEL_ERROR: return "\033[1;31m";
  }
  return "\033[0m";
}

constexpr const char* kColourReset = "\033[0m";

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  // A set but empty variable is treated as unset.
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

void shutdown_at_exit() { AsyncLogger::instance().shutdown(); }

}  // namespace

LogLevel parse_loglevel_str(const char* text) {
  static constexpr struct {
    const char* name;
    LogLevel level;
  } kNames[] = {{"TRACE", LOG_LEVEL_TRACE}, {"DEBUG", LOG_LEVEL_DEBUG},     {"INFO", LOG_LEVEL_INFO},
                {"WARNING", LOG_LEVEL_WARNING}, {"WARN", LOG_LEVEL_WARNING}, {"ERROR", LOG_LEVEL_ERROR}};
  for (const auto& n : kNames) {
    // Names match in any case, so "warn", "Warn" and "WARNING" all give LOG_LEVEL_WARNING.
    if (strcasecmp(text, n.name) == 0) return n.level;
  }
  // Leading blanks and a sign, then digits up to the first other character;
  // no digits reads as 0 (so a word such as "verbose" is TRACE).
  const auto value = static_cast<int32_t>(std::strtoll(text, nullptr, 10));
  // A number outside TRACE..ERROR, such as 9 or -1, falls back to INFO.
  return (value >= LOG_LEVEL_TRACE && value <= LOG_LEVEL_ERROR) ? static_cast<LogLevel>(value) : LOG_LEVEL_INFO;
}

AsyncLogger& AsyncLogger::instance() {
  // Never destroyed: producers on other threads may log during exit.
  static AsyncLogger* const logger = [] {
    auto* created = new AsyncLogger();
    std::atexit(shutdown_at_exit);
    return created;
  }();
  return *logger;
}

AsyncLogger::AsyncLogger() : ring_buffer_(new LogSlot[kRingSize]) {
  // Colour codes are added only when stderr is a terminal; file output never gets them.
  is_tty_ = isatty(STDERR_FILENO) == 1;
  if (const char* v = env_value("LLMSDK_LOG_LEVEL")) level_.store(parse_loglevel_str(v));
  LogLevel file_level = LOG_LEVEL_INFO;
  // The file level is read even without a file, but it only takes effect when LLMSDK_LOG_FILE is
  // also set.
  if (const char* v = env_value("LLMSDK_LOG_LEVEL_FILE")) file_level = parse_loglevel_str(v);
  if (const char* v = env_value("LLMSDK_LOG_FILE")) {
    file_path_ = v;
    file_min_level_ = file_level;
  }
  if (const char* v = env_value("LLMSDK_LOG_MAX_ARRAY")) {
    const unsigned long long n = std::strtoull(v, nullptr, 10);
    // Zero means no limit (SIZE_MAX). A value that does not parse also reads as 0, so it means no
    // limit too.
    max_array_.store(n == 0 ? SIZE_MAX : static_cast<size_t>(n));
  }
  // The writer starts last, after every field above is set.
  writer_thread_ = std::thread([this] { writer_loop(); });
}

void AsyncLogger::enqueue(LogEntry entry) {
  // The timestamp flag is captured when the entry is queued, so toggling it later does not change
  // entries already pending.
  entry.show_timestamp = enable_timestamp_.load(std::memory_order_relaxed) != 0;
  uint64_t w = 0;
  for (;;) {
    // read_idx_ first: then w >= r holds for the pair.
    uint64_t r = read_idx_.load(std::memory_order_acquire);
    w = write_idx_.load(std::memory_order_acquire);
    // w - r is the pending count, so the ring is full at 65536 pending entries.
    if (w - r > kRingSize - 1) {
      // Full: drop the oldest pending entry (one attempt) and look again.
      read_idx_.compare_exchange_strong(r, r + 1, std::memory_order_acq_rel);
      continue;
    }
    // A successful CAS reserves position w for this producer alone; a failure, spurious or not,
    // just retries.
    if (write_idx_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) break;
  }
  LogSlot& slot = ring_buffer_[w & kMask];
  // Example: position 0 rests at 2 and position 65536, the same slot one lap later, at 131074, so
  // a later lap always compares greater.
  const uint64_t ready = 2 * (w + 1);
  uint64_t cur = slot.seq.load(std::memory_order_acquire);
  for (;;) {
    if (cur & 1) {  // another fill or the writer's move of this slot
      std::this_thread::yield();
      cur = slot.seq.load(std::memory_order_acquire);
      continue;
    }
    if (cur >= ready) return;  // a newer position owns the slot: ours was dropped
    // The odd value ready - 1 claims the slot for filling; the writer and other producers see it
    // and wait.
    if (slot.seq.compare_exchange_weak(cur, ready - 1, std::memory_order_acquire)) break;
  }
  slot.entry = std::move(entry);
  // The release store of the even value publishes the fully moved entry to the writer's acquire
  // load.
  slot.seq.store(ready, std::memory_order_release);
  // Many enqueues before the writer wakes coalesce into one wake-up.
  sem_.release();
}

void AsyncLogger::set_file(const char* path, int level) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  file_path_ = (path == nullptr) ? "" : path;
  // A level outside TRACE..ERROR becomes INFO; a null path gives an empty path, which turns file
  // output off.
  file_min_level_ = (level >= LOG_LEVEL_TRACE && level <= LOG_LEVEL_ERROR) ? static_cast<LogLevel>(level)
                                                                          : LOG_LEVEL_INFO;
}

void AsyncLogger::writer_loop() {
  while (running_.load()) {
    // The timeout makes the writer re-check running_ at least every 100 ms, even when no release
    // comes.
    sem_.try_acquire_for(std::chrono::milliseconds(100));
    // drain_mutex_ is held across the whole drain, so hold_writer can wait for a drain that is
    // already running.
    std::lock_guard<std::mutex> lock(drain_mutex_);
    if (!held_.load()) drain();
  }
  // This final drain ignores held_, so entries queued before shutdown are still written.
  drain();
}

void AsyncLogger::advance_read_to(uint64_t pos) {
  uint64_t r = read_idx_.load(std::memory_order_acquire);
  // read_idx_ only moves forward: if producers have already dropped past pos, it is left as it is.
  while (r < pos && !read_idx_.compare_exchange_weak(r, pos, std::memory_order_acq_rel)) {
  }
}

void AsyncLogger::drain() {
  // end is a snapshot; entries queued during the drain wait for the next round.
  const uint64_t end = write_idx_.load(std::memory_order_acquire);
  uint64_t pos = read_idx_.load(std::memory_order_acquire);
  while (pos < end) {
    const uint64_t r = read_idx_.load(std::memory_order_acquire);
    if (r > pos) {  // producers dropped these positions
      pos = r;
      continue;
    }
    LogSlot& slot = ring_buffer_[pos & kMask];
    const uint64_t ready = 2 * (pos + 1);
    uint64_t cur = slot.seq.load(std::memory_order_acquire);
    if (cur == ready) {
      // Claiming the slot for the move can fail if a producer has just claimed it; the loop then
      // looks again at the same position.
      if (!slot.seq.compare_exchange_strong(cur, ready - 1, std::memory_order_acquire)) continue;
      LogEntry entry = std::move(slot.entry);
      // The slot returns to rest before any output, so a producer waiting on it is not held up by
      // the write to stderr or the file.
      slot.seq.store(ready, std::memory_order_release);
      write_entry(entry);
      ++pos;
      // Advancing read_idx_ right away frees the slot for producers.
      advance_read_to(pos);
    } else if (cur > ready) {
      ++pos;  // the slot already holds a newer position: this one was dropped
    } else {
      // The position is reserved but its producer has not finished filling it, so the writer spins
      // on it.
      std::this_thread::yield();  // reserved, not yet filled
    }
  }
  uint64_t written = written_idx_.load();
  // written_idx_ only grows, and wait_drained compares against it.
  if (pos > written) written_idx_.store(pos);
}

void AsyncLogger::write_entry(const LogEntry& entry) {
  const char* tag = level_tag(entry.level);
  // Signed comparison: levels above ERROR always pass, negative ones never.
  if (static_cast<int32_t>(entry.level) >= static_cast<int32_t>(level_.load())) {
    // snprintf cuts the header at 512 bytes, so a very long file name is truncated rather than
    // overflowing.
    char header[512];
    if (entry.show_timestamp) {
      std::snprintf(header, sizeof header, "%lld [%s] [%s:%d]: ", static_cast<long long>(entry.timestamp_ms), tag,
                    entry.file.c_str(), entry.line);
    } else {
      std::snprintf(header, sizeof header, "[%s] [%s:%d]: ", tag, entry.file.c_str(), entry.line);
    }
    std::string line;
    line.reserve(entry.message.size() + 600);
    if (is_tty_) line += level_colour(entry.level);
    line += header;
    line += entry.message;
    if (is_tty_) line += kColourReset;
    line += '\n';
    // Each line goes out in a single fwrite and is flushed at once.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // File output has its own level filter and is tried even when the stderr level skipped the line.
  write_file(entry);
}

void AsyncLogger::write_file(const LogEntry& entry) {
  std::lock_guard<std::mutex> lock(file_mutex_);
  if (file_path_.empty() || static_cast<int32_t>(entry.level) < static_cast<int32_t>(file_min_level_)) return;
  if (!file_stream_.is_open()) {
    // clear() resets the error state left by an earlier failed open, so the next open attempt can
    // succeed.
    file_stream_.clear();
    file_stream_.open(file_path_, std::ios::out | std::ios::app);
    if (!file_stream_.is_open()) return;  // retried with the next line
  }
  if (entry.show_timestamp) file_stream_ << entry.timestamp_ms << ' ';
  file_stream_ << '[' << level_tag(entry.level) << "] [" << entry.file << ':' << entry.line << "]: " << entry.message
               << '\n';
  file_stream_.flush();
}

void AsyncLogger::shutdown() {
  std::lock_guard<std::mutex> lock(shutdown_mutex_);
  // Later calls return at once, so an explicit shutdown followed by the atexit hook is harmless.
  if (shutdown_done_.load()) return;
  running_.store(false);
  // The release wakes the writer so it sees running_ false without waiting out its 100 ms timeout.
  sem_.release();
  if (writer_thread_.joinable()) writer_thread_.join();
  // This drain after the join catches entries queued between the writer's own last drain and the
  // join.
  drain();
  {
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    if (file_stream_.is_open()) file_stream_.close();
  }
  shutdown_done_.store(true);
}

void AsyncLogger::wait_drained() {
  // Only entries queued before this call are awaited; later ones are not.
  const uint64_t target = write_idx_.load();
  while (written_idx_.load() < target && !shutdown_done_.load() && running_.load()) {
    // Each pass wakes the writer again, in case it is sleeping in its timed wait.
    sem_.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void AsyncLogger::hold_writer(bool held) {
  held_.store(held);
  // Once this returns no drain is running, and none starts while held.
  { std::lock_guard<std::mutex> lock(drain_mutex_); }
  // The wake-up lets a released hold take effect without waiting up to 100 ms.
  sem_.release();
}

}  // namespace tavllm::npu_bind
