/*
 * Points the native logger's file output at a temporary file for each process and reads back the
 * lines written after a remembered offset. path() sets the file up once, and its exit handler
 * detaches the logger and deletes the file. A NativeLogTail waits for the async logger to drain
 * before recording the file size, and lines() drains again before reading from that offset and
 * splitting each line into tag, file and message.
 */
#include "support/fake_sdk/native_log.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tav_npu_bind/async_logger.h"
#include "tav_npu_bind/logger.h"

namespace tavllm::testing {
namespace {

// A file that cannot be opened reads as empty.
std::string read_from(const std::string& path, size_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Errors such as a file not yet created count as size zero, so the tail starts at the beginning.
size_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

}  // namespace

const std::string& NativeLogTail::path() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* const p = [] {
    // The process id in the name keeps concurrent test processes from sharing a file; removing it
    // first drops a stale file of the same name.
    std::string file = (std::filesystem::temp_directory_path() /
                        ("tavllm_native_log_" + std::to_string(getpid()) + ".log"))
                           .string();
    std::filesystem::remove(file);
    logger_set_file(file.c_str(), LOG_LEVEL_TRACE);
    // At exit: no further file output (the logger's shutdown may still
    // drain entries), then the file goes.
    std::atexit([] {
      logger_set_file(nullptr, LOG_LEVEL_TRACE);
      std::filesystem::remove(NativeLogTail::path());
    });
    return new std::string(std::move(file));
  }();
  return *p;
}

NativeLogTail::NativeLogTail() {
  const std::string& p = path();
  // Draining first means entries queued before the tail count as earlier output and are excluded.
  npu_bind::AsyncLogger::instance().wait_drained();
  start_ = file_size_or_zero(p);
}

std::vector<NativeLogLine> NativeLogTail::lines() const {
  npu_bind::AsyncLogger::instance().wait_drained();
  std::vector<NativeLogLine> out;
  std::istringstream in(read_from(path(), start_));
  std::string line;
  while (std::getline(in, line)) {
    // "<ms> [TAG] [file:line]: message" or "[TAG] [file:line]: message"
    const size_t open = line.find('[');
    const size_t file_open = line.find(" [", open);
    const size_t colon_sep = line.find("]: ", file_open);
    if (open == std::string::npos || file_open == std::string::npos || colon_sep == std::string::npos) continue;
    NativeLogLine parsed;
    // Takes exactly five characters after the first '[', the width of the padded level names.
    parsed.tag = line.substr(open + 1, 5);
    const std::string where = line.substr(file_open + 2, colon_sep - file_open - 2);
    // Cuts after the last ':', dropping the line number: a "[a.cc:12]" field yields "a.cc".
    parsed.file = where.substr(0, where.rfind(':'));
    parsed.message = line.substr(colon_sep + 3);
    out.push_back(std::move(parsed));
  }
  return out;
}

std::vector<std::string> NativeLogTail::messages() const {
  std::vector<std::string> out;
  for (auto& l : lines()) out.push_back(l.message);
  return out;
}

}  // namespace tavllm::testing
