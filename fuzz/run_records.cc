// Run-record files on any bytes: the line reader never throws, numbers the
// lines it reports in order and only within the file; every value it reads
// is written as one line that reads back equal. An object either becomes a
// BenchmarkRunRecord or is refused with a TypeError; a record written as
// JSON has its 30 fields in file order and reads back equal, and writing it
// again gives the same text. The record parser reads every line as
// parse_json + run_record_from_json do (same record, or the same error), and
// the line writer writes what dump_json writes.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "benchmark/run_record_file.h"
#include "benchmark/schema.h"
#include "core/errors.h"
#include "core/json.h"
#include "core/text.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using benchmark::BenchmarkRunRecord;
using benchmark::RunRecordLine;

namespace {

// Keys in the order a written BenchmarkRunRecord must list them; check_record compares the i-th
// key of the written JSON with entry i.
constexpr const char* kFields[] = {
    "entry_index",   "conv_index",       "repeat",         "model_type",        "dataset",
    "item_id",       "is_summary",       "expected_tool_name", "has_verifier", "actual_has_tool_calls",
    "tool_call_count", "tool_names",     "name_matched",   "verifier_passed",   "verifier_reason",
    "response_text", "response_tool_calls", "finish_reason", "error",           "latency_ms",
    "prefill_ms",    "decode_ms",        "ttft_ms",        "tps",               "total_tokens",
    "completion_tokens", "token_count",  "score_detail",   "timestamp",         "is_correct"};

// Collects every line the reader reports, whatever its status; any exception from the reader fails
// the input.
std::vector<RunRecordLine> read_lines(std::string_view content) {
  std::vector<RunRecordLine> lines;
  try {
    benchmark::for_each_run_record_line(content, [&](RunRecordLine&& line) { lines.push_back(std::move(line)); });
  } catch (...) {
    fuzz::fail("the line reader threw", content);
  }
  return lines;
}

// Counts line ends the way the reader splits lines: each \n, and each \r not followed by \n, so
// \r\n counts once. For "a\r\nb\rc\n" the count is 3. Line numbers may then run up to count + 1,
// to allow a last line with no line end.
size_t line_breaks(std::string_view content) {
  size_t n = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '\n' || (content[i] == '\r' && (i + 1 == content.size() || content[i + 1] != '\n'))) ++n;
  }
  return n;
}

void check_record(const Json& value) {
  BenchmarkRunRecord record;
  try {
    // An object that is not a record must be refused with TypeError and is then skipped; any other
    // exception fails the input.
    record = value.get<BenchmarkRunRecord>();
  } catch (const TypeError&) {
    return;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  const Json written = record;
  // Whatever key order the input had, the written record has all 30 keys in kFields order.
  FUZZ_CHECK(written.size() == std::size(kFields), dump_json(written));
  size_t i = 0;
  for (const auto& [key, field] : written.items()) FUZZ_CHECK(key == kFields[i++], dump_json(written));

  // The written line must read back as exactly one parsed line that gives an equal record, and
  // writing that record again must give the same text.
  const std::string line = benchmark::run_record_line(written);
  const std::vector<RunRecordLine> back = read_lines(line);
  FUZZ_CHECK(back.size() == 1 && back[0].status == RunRecordLine::Status::kParsed, line);
  BenchmarkRunRecord again;
  if (!fuzz::run_guarded([&] { again = back[0].value.get<BenchmarkRunRecord>(); })) {
    fuzz::fail("a written record does not read back", line);
  }
  FUZZ_CHECK(again == record, line);
  FUZZ_CHECK(benchmark::run_record_line(Json(again)) == line, line);
}

// The stripped, valid UTF-8, non-blank lines of `content`.
std::vector<std::string_view> stripped_lines(std::string_view content) {
  // Splits on \n, \r\n or a lone \r, as line_breaks counts them. Lines with invalid UTF-8 are
  // dropped before trimming, and lines that are empty after trimming are dropped too.
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find_first_of("\r\n", pos), next;
    if (end == std::string_view::npos) {
      end = next = content.size();
    } else {
      // A \r directly followed by \n skips both characters; any other line end skips one.
      next = content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? end + 2 : end + 1;
    }
    const std::string_view raw = content.substr(pos, end - pos);
    pos = next;
    if (!text::is_valid_utf8(raw)) continue;
    const std::string_view stripped = text::trim(raw);
    if (!stripped.empty()) out.push_back(stripped);
  }
  return out;
}

// The expected result comes from parse_json plus run_record_from_json, and a failure there is
// matched by its message text. read_record must not throw; it reports a refusal through its error
// argument.
void check_parser(benchmark::RunRecordParser& parser, std::string_view line) {
  std::optional<BenchmarkRunRecord> want;
  std::string want_error, got_error;
  try {
    want = benchmark::run_record_from_json(parse_json(line));
  } catch (const Error& e) {
    want_error = e.what();
  }
  std::optional<BenchmarkRunRecord> got;
  if (!fuzz::run_guarded([&] { got = parser.read_record(line, got_error); })) {
    fuzz::fail("the record parser threw", line);
  }
  FUZZ_CHECK(got.has_value() == want.has_value(), line);
  if (!want) {
    FUZZ_CHECK(got_error == want_error, line);
    return;
  }
  FUZZ_CHECK(*got == *want, line);
  std::string written;
  // Appending to an empty string must give the same text as run_record_line on the same record.
  benchmark::append_run_record_line(written, *got);
  FUZZ_CHECK(written == benchmark::run_record_line(Json(*want)), line);

  // For a line that reads as a record, each of the four key members is set exactly when its key is
  // in the parsed JSON, and it holds the same JSON text.
  benchmark::RunRecordKeyMembers members;
  FUZZ_CHECK(parser.read_key_members(line, members) == benchmark::RunRecordParser::KeyStatus::kKey, line);
  const Json value = parse_json(line);
  for (const auto& [name, member] : {std::pair{"dataset", &members.dataset}, std::pair{"item_id", &members.item_id},
                                     std::pair{"repeat", &members.repeat}, std::pair{"model_type", &members.model_type}}) {
    const auto it = value.find(name);
    FUZZ_CHECK(member->has_value() == (it != value.end()), line);
    if (it != value.end()) FUZZ_CHECK(dump_json(**member) == dump_json(*it), line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = fuzz::as_text(data, size);
  const std::vector<RunRecordLine> lines = read_lines(content);
  FUZZ_CHECK(lines.size() <= line_breaks(content) + 1, content);

  size_t previous = 0;
  std::string rewritten;
  std::vector<const Json*> values;
  for (const RunRecordLine& line : lines) {
    // Line numbers strictly increase and never go past the last possible line.
    FUZZ_CHECK(line.number > previous && line.number <= line_breaks(content) + 1, content);
    previous = line.number;
    // A line that did not parse must carry a non-empty error.
    if (line.status != RunRecordLine::Status::kParsed) {
      FUZZ_CHECK(!line.error.empty(), content);
      continue;
    }
    const std::string written = benchmark::run_record_line(line.value);
    // The written line's only line-end character is its last one, so a value's own text never adds
    // a line break.
    FUZZ_CHECK(written.find_first_of("\r\n") == written.size() - 1, written);
    rewritten += written;
    // These pointers point into lines, which is not changed after this loop, so they stay valid
    // for the comparison below.
    values.push_back(&line.value);
    if (line.value.is_object()) check_record(line.value);
  }

  benchmark::RunRecordParser parser;
  // The same parser serves every line of the input, and each result is checked against the
  // parse_json path.
  for (const std::string_view line : stripped_lines(content)) check_parser(parser, line);

  // The values written as a file read back as the same values, in order.
  const std::vector<RunRecordLine> back = read_lines(rewritten);
  // Each written value is one line, so the values read back in order and are numbered 1 to n.
  FUZZ_CHECK(back.size() == values.size(), rewritten);
  for (size_t i = 0; i < back.size(); ++i) {
    FUZZ_CHECK(back[i].status == RunRecordLine::Status::kParsed && back[i].number == i + 1, rewritten);
    FUZZ_CHECK(json_equal(back[i].value, *values[i]), rewritten);
  }
  return 0;
}
