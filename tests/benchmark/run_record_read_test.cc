// The run-record file's streaming line reader, the record parser (which must
// give what parse_json + run_record_from_json give) and the line writer
// (which must give what dump_json gives).
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/text.h"
#include "file_fixture.h"

namespace tavllm::benchmark {
namespace {

const std::string kRecord =
    R"({"entry_index": 3, "conv_index": 0, "repeat": 1, "model_type": "m", "dataset": "quiz", "item_id": "q_3", )"
    R"("is_summary": false, "expected_tool_name": null, "has_verifier": false, "actual_has_tool_calls": true, )"
    R"("tool_call_count": 1, "tool_names": ["f"], "name_matched": false, "verifier_passed": null, )"
    R"("verifier_reason": null, "response_text": "The answer is B.\n\u00e9\u2615", "response_tool_calls": )"
    R"([{"id": "c", "type": "function", "function": {"name": "f", "arguments": "{\"a\": 1}"}}], )"
    R"("finish_reason": "stop", "error": null, "latency_ms": 12.5, "prefill_ms": 1, "decode_ms": null, )"
    R"("ttft_ms": null, "tps": null, "total_tokens": 0, "completion_tokens": 0, "token_count": 7, )"
    R"("score_detail": {"ground_truth": "B", "subject": "math", "options": {"A": 1, "B": [2, {"c": -0.0}]}}, )"
    R"("timestamp": "2026-01-02T03:04:05+00:00", "is_correct": null})";

// The record parse_json + run_record_from_json make of `line`, or the error.
std::optional<BenchmarkRunRecord> reference(const std::string& line, std::string& error) {
  try {
    return run_record_from_json(parse_json(line));
  } catch (const Error& e) {
    error = e.what();
    return std::nullopt;
  }
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(RunRecordParser, GivesWhatTheGeneralReaderGives) {
  const std::string records[] = {
      kRecord,
      "{}",
      R"({"dataset": "quiz", "unknown": {"deep": [1, 2.5, "x", null, true, {"k": {}}]}, "repeat": 2})",
      // Repeated members: the last value counts, also in nested maps, whose
      // key keeps its first position.
      R"({"repeat": "x", "repeat": 1, "score_detail": {"a": 1, "b": 2, "a": 3}, "score_detail": {"b": 1, "a": 2, "b": 3}})",
      R"({"is_correct": true, "is_correct": null})",
      R"({"is_correct": false})",
      // Typed fields given other kinds: the record type's errors.
      R"({"repeat": 1.0})",
      R"({"repeat": true})",
      R"({"repeat": 9223372036854775808})",
      R"({"repeat": -9223372036854775808})",
      R"({"entry_index": [1]})",
      R"({"dataset": 5})",
      R"({"dataset": {"a": 1}})",
      R"({"is_summary": 1})",
      R"({"is_correct": "yes"})",
      R"({"timestamp": null})",
      // Numbers at the edges of 64 bits and of a double.
      R"({"latency_ms": 18446744073709551615, "tps": -9223372036854775809, "ttft_ms": 123456789012345678901234567890})",
      R"({"latency_ms": 1e308, "tps": 1e400, "ttft_ms": 1e-400, "error": -0.0})",
      R"({"latency_ms": 1E5, "tps": 0.1e-3, "ttft_ms": -12})",
      // Escapes: pairs, lone surrogates (refused), NUL.
      R"({"response_text": "\ud83d\ude00 \u0000 \/ \b\f\n\r\t"})",
      R"({"response_text": "\udc00"})",
      R"({"response_text": "\ud800x"})",
      R"({"item_id": "a", "x\udc00": 1})",
      // Not one record.
      "[1]", "null", "\"text\"", "12", "{} {}", "{}x", "{\"a\": 1,}", "{\"a\": NaN}", "{'a': 1}", "{\"a\": 01}",
      "\xef\xbb\xbf{}", std::string("{\"a\": \"x\0y\"}", 13), "{\"a\": \"tab\there\"}", "{\"a\"", "{",
      "{\"score_detail\": " + nested(255) + "}", "{\"score_detail\": " + nested(256) + "}",
      "{\"unknown\": " + nested(255) + "}", "{\"unknown\": " + nested(256) + "}",
  };
  RunRecordParser parser;
  for (const std::string& line : records) {
    SCOPED_TRACE(line.substr(0, 200));
    std::string want_error, got_error;
    const auto want = reference(line, want_error);
    const auto got = parser.read_record(line, got_error);
    ASSERT_EQ(got.has_value(), want.has_value()) << got_error << " / " << want_error;
    if (want) {
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(dump_run_record(*got), dump_run_record(*want));
    } else {
      EXPECT_EQ(got_error, want_error);
    }
  }
}

// The parser recurses once per open container and refuses one deeper than
// the JSON depth limit as it opens: a line nested far deeper reads on a
// thread with a small stack (1 MiB, an eighth of a thread's default; the
// sanitizer builds' frames are several times those of a plain build, which
// reads these lines on 64 KiB).
TEST(RunRecordParser, DeepLinesReadOnASmallStack) {
  const std::string objects = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += "{\"k\": ";
    return s + "1" + std::string(100000, '}');
  }();
  const std::string lines[] = {
      "{\"score_detail\": " + nested(100000) + "}", "{\"unknown\": " + nested(100000) + "}",
      "{\"score_detail\": " + objects + "}",        "{\"unknown\": " + objects + "}",
      "{\"score_detail\": " + nested(255) + "}",    nested(100000),
  };
  struct Run {
    const std::string* lines;
    size_t count;
    std::vector<std::optional<BenchmarkRunRecord>> got;
    std::vector<std::string> errors;
  } run{lines, std::size(lines), {}, {}};
  const auto body = [](void* arg) -> void* {
    auto& r = *static_cast<Run*>(arg);
    RunRecordParser parser;
    for (size_t i = 0; i < r.count; ++i) {
      r.errors.emplace_back();
      r.got.push_back(parser.read_record(r.lines[i], r.errors.back()));
    }
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 1024 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &run), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  for (size_t i = 0; i < std::size(lines); ++i) {
    SCOPED_TRACE(lines[i].substr(0, 40));
    std::string want_error;
    const auto want = reference(lines[i], want_error);
    ASSERT_EQ(run.got[i].has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*run.got[i], *want);
    } else {
      EXPECT_EQ(run.errors[i], want_error);
    }
  }
}

TEST(RunRecordParser, KeyMembersAsTheGeneralReaderReadsThem) {
  struct Case {
    std::string line;
    RunRecordParser::KeyStatus status;
  };
  const Case cases[] = {
      {.line = kRecord, .status = RunRecordParser::KeyStatus::kKey},
      {.line = R"({"repeat": 1.0, "dataset": null, "x": [{"y": 1e400}]})", .status = RunRecordParser::KeyStatus::kNotJson},
      {.line = R"({"repeat": 1.0, "dataset": null, "item_id": [1, {"a": 2, "a": 3}], "model_type": 7})", .status = RunRecordParser::KeyStatus::kKey},
      {.line = R"({"dataset": "a", "dataset": "b", "big": 123456789012345678901234567890})", .status = RunRecordParser::KeyStatus::kKey},
      {.line = R"({"item_id": "\udc00"})", .status = RunRecordParser::KeyStatus::kNotJson},
      {.line = "{}", .status = RunRecordParser::KeyStatus::kKey},
      {.line = "[1]", .status = RunRecordParser::KeyStatus::kNotObject},
      {.line = "null", .status = RunRecordParser::KeyStatus::kNotObject},
      {.line = "{\"a\": 1} x", .status = RunRecordParser::KeyStatus::kNotJson},
  };
  RunRecordParser parser;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 120));
    RunRecordKeyMembers got;
    ASSERT_EQ(parser.read_key_members(c.line, got), c.status);
    if (c.status != RunRecordParser::KeyStatus::kKey) continue;
    const Json value = parse_json(c.line);
    for (const auto& [name, member] : {std::pair{"dataset", &got.dataset}, std::pair{"item_id", &got.item_id},
                                       std::pair{"repeat", &got.repeat}, std::pair{"model_type", &got.model_type}}) {
      SCOPED_TRACE(name);
      ASSERT_EQ(member->has_value(), value.contains(name));
      if (value.contains(name)) {
        EXPECT_EQ(**member, value[name]);
        EXPECT_EQ(dump_json(**member), dump_json(value[name]));
      }
    }
  }
}

TEST(RunRecordWriter, WritesWhatTheJsonWriterWrites) {
  std::vector<BenchmarkRunRecord> records;
  records.emplace_back();
  records.push_back(run_record_from_json(parse_json(kRecord)));
  BenchmarkRunRecord odd;
  odd.model_type = "quote \" backslash \\ control \x01\x1f del \x7f";
  odd.dataset = "bad \xff\xfe utf-8 \xe2\x82";
  odd.item_id = std::string("nul \0 inside", 12);
  odd.response_text = "caf\xc3\xa9 \xf0\x9f\x98\x80 <tag> & 'q'";
  odd.latency_ms = std::numeric_limits<double>::quiet_NaN();
  odd.ttft_ms = std::numeric_limits<double>::infinity();
  odd.tps = -std::numeric_limits<double>::infinity();
  odd.prefill_ms = 1e16;
  odd.decode_ms = 1e15;
  odd.total_tokens = std::numeric_limits<uint64_t>::max();
  odd.completion_tokens = std::numeric_limits<int64_t>::min();
  odd.entry_index = std::numeric_limits<int64_t>::min();
  Json deep = Json::object({{"bad key \xc0", Json::array()}, {"", Json::object()}});
  for (int i = 0; i < 40; ++i) deep = Json::array({deep, i, Json::object({{"k", i * 0.5}})});
  odd.score_detail = Json::object({{"deep", deep}, {"x", -0.0}});
  odd.is_correct = false;
  odd.timestamp = "\t";
  records.push_back(odd);
  odd.score_detail = nullptr;
  odd.is_correct = true;
  records.push_back(odd);
  for (const auto& rec : records) {
    std::string line = "prefix";
    append_run_record_line(line, rec);
    EXPECT_EQ(line, "prefix" + dump_json(Json(rec)) + "\n");
  }
}

class RunRecordLineReaderTest : public FileFixture {
 protected:
  // The lines as for_each_run_record_line splits and strips them.
  static std::vector<std::pair<size_t, std::string>> expected(const std::string& content) {
    std::vector<std::pair<size_t, std::string>> out;
    size_t number = 0, pos = 0;
    while (pos < content.size()) {
      size_t end = content.find_first_of("\r\n", pos), next;
      if (end == std::string::npos) {
        end = next = content.size();
      } else {
        next = content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n' ? end + 2 : end + 1;
      }
      ++number;
      const std::string raw = content.substr(pos, end - pos);
      pos = next;
      if (!text::is_valid_utf8(raw)) {
        out.emplace_back(number, "!" + raw);
      } else if (const auto stripped = text::trim(raw); !stripped.empty()) {
        out.emplace_back(number, std::string(stripped));
      }
    }
    return out;
  }

  std::vector<std::pair<size_t, std::string>> read_back(const std::string& content) {
    write(path("f.jsonl"), content);
    RunRecordLineReader reader(path("f.jsonl"));
    std::vector<std::pair<size_t, std::string>> out;
    RunRecordText line;
    while (reader.next(line)) out.emplace_back(line.number, (line.valid_utf8 ? "" : "!") + std::string(line.text));
    return out;
  }
};

TEST_F(RunRecordLineReaderTest, SplitsAndStripsAcrossBlocks) {
  constexpr size_t kBlock = size_t{1} << 20;
  const auto filler = [](size_t n) { return std::string(n, 'a'); };
  const std::string cases[] = {
      "",
      "\n\n  \r\n\t\r",
      "{}",
      " {\"a\": 1} \r\n\xff\xfe\n\u2028x\u2028\r\rlast",
      // A "\r\n" split by the block boundary is one line break; a lone "\r"
      // at the boundary is one too.
      filler(kBlock - 1) + "\r\nnext\n",
      filler(kBlock - 1) + "\rnext\n",
      filler(kBlock - 2) + "\r\r\nnext",
      // Lines longer than a block, and a file that ends in "\r".
      filler(3 * kBlock + 17) + "\n" + filler(kBlock) + "\r",
      "\xc3\n" + filler(kBlock - 3) + "\xc3\xa9\n",
  };
  for (const auto& content : cases) {
    SCOPED_TRACE(content.size());
    EXPECT_EQ(read_back(content), expected(content));
  }
  // Random mixes of line breaks, blanks and bad bytes.
  SeededRandom random(7);
  for (int round = 0; round < 20; ++round) {
    std::string content;
    while (content.size() < kBlock + 5000) {
      static const char* const kPieces[] = {"\n", "\r", "\r\n", " ", "\t", "{\"a\": 1}", "\xff", "\xe2\x80\xa8", "x"};
      content += kPieces[random.below(9)];
      if (random.below(50) == 0) content += filler(random.below(100000));
    }
    EXPECT_EQ(read_back(content), expected(content));
  }
  EXPECT_THROW(RunRecordLineReader(path("missing.jsonl")), NotFoundError);
  EXPECT_THROW(RunRecordLineReader(dir_.string()), IoError);
}

}  // namespace
}  // namespace tavllm::benchmark
