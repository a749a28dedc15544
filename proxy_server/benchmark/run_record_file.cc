#include "benchmark/run_record_file.h"

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::benchmark {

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
    size_t end = content.find_first_of("\r\n", pos);
    size_t next;
    if (end == std::string_view::npos) {
      end = content.size();
      next = end;
    } else if (content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n') {
      next = end + 2;
    } else {
      next = end + 1;
    }
    ++number;
    const std::string_view raw = content.substr(pos, end - pos);
    pos = next;
    RunRecordLine line;
    line.number = number;
    if (!text::is_valid_utf8(raw)) {
      line.status = RunRecordLine::Status::kNotUtf8;
      line.error = "line " + std::to_string(number) + " is not valid UTF-8";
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

}  // namespace tavllm::benchmark
