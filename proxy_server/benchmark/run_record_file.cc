#include "benchmark/run_record_file.h"

#include <cstring>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// Bytes asked of the file per read.
constexpr size_t kBlockSize = size_t{1} << 20;

// The end of the line that starts at `pos`, and the start of the next one.
// nullopt when `content` holds no line break after `pos`.
struct LineBreak {
  size_t end;
  size_t next;
};

// The first "\n", "\r\n" or lone "\r" at or after `pos`. A "\r" that is the
// last byte is reported with `cr_at_end` set, since a "\n" may follow it.
std::optional<LineBreak> find_line_break(std::string_view content, size_t pos, bool& cr_at_end) {
  cr_at_end = false;
  const char* base = content.data();
  const size_t size = content.size();
  const void* nl = std::memchr(base + pos, '\n', size - pos);
  const size_t nl_at = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - base) : size;
  const void* cr = std::memchr(base + pos, '\r', nl_at - pos);
  if (cr == nullptr) {
    if (nl == nullptr) return std::nullopt;
    return LineBreak{nl_at, nl_at + 1};
  }
  const size_t cr_at = static_cast<size_t>(static_cast<const char*>(cr) - base);
  if (cr_at + 1 == size) cr_at_end = true;
  return LineBreak{cr_at, cr_at + 1 < size && base[cr_at + 1] == '\n' ? cr_at + 2 : cr_at + 1};
}

std::string not_utf8_message(size_t number) { return "line " + std::to_string(number) + " is not valid UTF-8"; }

}  // namespace

std::string run_record_line(const Json& record) {
  std::string line = dump_json(record);
  line += '\n';
  return line;
}

void write_run_record_line(std::ostream& out, const Json& record) {
  const std::string line = run_record_line(record);
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) throw IoError("Could not write run record line");
}

void for_each_run_record_line(std::string_view content,
                              const std::function<void(RunRecordLine&&)>& visit) {
  size_t number = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    bool cr_at_end = false;
    const auto line_break = find_line_break(content, pos, cr_at_end);
    const size_t end = line_break ? line_break->end : content.size();
    const size_t next = line_break ? line_break->next : content.size();
    ++number;
    const std::string_view raw = content.substr(pos, end - pos);
    pos = next;
    RunRecordLine line;
    line.number = number;
    if (!text::is_valid_utf8(raw)) {
      line.status = RunRecordLine::Status::kNotUtf8;
      line.error = not_utf8_message(number);
      visit(std::move(line));
      continue;
    }
    const std::string_view stripped = text::trim(raw);
    if (stripped.empty()) continue;
    try {
      line.value = parse_json(stripped);
    } catch (const JsonDecodeError& e) {
      line.status = RunRecordLine::Status::kNotJson;
      line.error = e.what();
    }
    visit(std::move(line));
  }
}

RunRecordLineReader::RunRecordLineReader(const std::string& path) : file_(path) {}

void RunRecordLineReader::refill() {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const size_t old = buffer_.size();
  buffer_.resize(old + kBlockSize);
  const size_t n = file_.read(buffer_.data() + old, kBlockSize);
  buffer_.resize(old + n);
  if (n == 0) eof_ = true;
}

bool RunRecordLineReader::next(RunRecordText& line) {
  for (;;) {
    bool cr_at_end = false;
    const std::string_view content(buffer_);
    const size_t from = start_ + scanned_;
    const auto line_break = from < content.size() ? find_line_break(content, from, cr_at_end) : std::nullopt;
    size_t end, next;
    if (line_break && !(cr_at_end && !eof_)) {
      end = line_break->end;
      next = line_break->next;
      scanned_ = 0;
    } else if (!eof_) {
      // The line goes on past what was read, or a "\r\n" may be split:
      // read on, without scanning again what holds no line break.
      scanned_ = (line_break ? line_break->end : content.size()) - start_;
      refill();
      continue;
    } else if (start_ < content.size()) {
      scanned_ = 0;
      end = next = content.size();  // the last line, without a line break
    } else {
      return false;
    }
    ++number_;
    const std::string_view raw = content.substr(start_, end - start_);
    start_ = next;
    if (!text::is_valid_utf8(raw)) {
      line = {.number = number_, .valid_utf8 = false, .text = raw};
      return true;
    }
    const std::string_view stripped = text::trim(raw);
    if (stripped.empty()) continue;
    line = {.number = number_, .valid_utf8 = true, .text = stripped};
    return true;
  }
}

}  // namespace tavllm::benchmark
