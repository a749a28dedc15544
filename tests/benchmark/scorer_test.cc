// Scoring driver, scored file and score report.
#include "benchmark/scorer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/regex.h"
#include "file_fixture.h"
#include "support/temp_dir.h"

namespace tavllm::benchmark {
namespace {


// Builds one run-record line by plain string joining with no escaping, so reply and detail must
// already be valid JSON text; detail is spliced in raw as the score_detail value, and extra, when
// given, is pasted right after it and must begin with a comma.
std::string line_of(const char* dataset, const char* item_id, const char* reply, const char* detail,
                    const char* extra = "") {
  std::string s = std::string("{\"dataset\": \"") + dataset + "\", \"item_id\": \"" + item_id +
                  "\", \"model_type\": \"m\", \"response_text\": \"" + reply +
                  "\", \"latency_ms\": 10.0, \"score_detail\": " + detail + extra + "}";
  return s;
}

// Keeps only warn-level messages from the "benchmark.scorer" logger, in capture order, so info
// lines such as the final "written to" message never enter the comparisons below.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records("benchmark.scorer")) {
    if (r.level == spdlog::level::warn) out.push_back(r.message);
  }
  return out;
}

// Re-dumps each parsed line of a scored file, so tests compare normalized JSON values rather than
// raw bytes or line endings.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> out;
  for_each_run_record_line(content, [&](RunRecordLine&& l) { out.push_back(dump_json(l.value)); });
  return out;
}

class ScorerDriverTest : public FileFixture {};

// Three inputs with no usable record: empty, whitespace only, and lines that parse as JSON but are
// not objects; none writes a file or makes the nested "out/dir" folder.
TEST_F(ScorerDriverTest, NoRecordsGivesTheEmptyReportAndWritesNothing) {
  // UTC timestamp with an optional six-digit fraction and a fixed +00:00 offset.
  static const re::StaticRegex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  for (const std::string& content : {std::string(""), std::string("  \n\t\r\n\r"), std::string("null\n[1]\n")}) {
    SCOPED_TRACE(content);
    write(path("in.jsonl"), content);
    log::Capture capture;
    const auto report = BenchmarkScorer().score_jsonl(path("in.jsonl"), path("out/dir/scored.jsonl"));
    EXPECT_TRUE(report.scores.empty());
    EXPECT_TRUE(kIso->fullmatch(report.timestamp).has_value()) << report.timestamp;
    EXPECT_FALSE(exists(path("out")));
    // Non-object lines warn before the no-records warning, so only the last warning is checked.
    const auto w = warnings(capture);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), "No records found in " + path("in.jsonl"));
  }
}

// Seven lines fail, one warning each: the BOM-prefixed line, null, 5, "text", two objects on one
// line, invalid UTF-8 and a non-string dataset; the whitespace-padded CRLF line and the bare-CR
// last line still parse.
TEST_F(ScorerDriverTest, BadLinesAreSkippedWithAWarningAndTheRestScored) {
  const std::string good1 = line_of("quiz", "q1", "Answer: B", R"({"ground_truth": "B"})");
  const std::string good2 = line_of("  Quiz ", "q2", "A", R"({"ground_truth": "B"})");
  const std::string content = "\xEF\xBB\xBF" + good1 + "\n" +  // a BOM line is lost
                              " \t" + good1 + " \r\n" + "null\n" + "5\n" + "\"text\"\n" + good1 + good1 + "\n" +
                              "{\"bad\": \"\xC3\x28\"}\n" + "{\"dataset\": 5}\n" + good2 + "\r";
  write(path("in.jsonl"), content);
  log::Capture capture;
  // With no output path, the scored file goes next to the input as in_scored.jsonl.
  const auto report = BenchmarkScorer().score_jsonl(path("in.jsonl"));
  const auto w = warnings(capture);
  ASSERT_EQ(w.size(), 7u);
  for (const auto& m : w) EXPECT_EQ(m.rfind("Failed to parse record: ", 0), 0u) << m;

  const auto scored = lines_of(read(path("in_scored.jsonl")));
  ASSERT_EQ(scored.size(), 2u);
  const Json first = parse_json(scored[0]);
  const Json second = parse_json(scored[1]);
  // "Answer: B" yields B, which matches the ground truth.
  EXPECT_EQ(first["is_correct"], true);
  EXPECT_EQ(second["dataset"], "  Quiz ");  // the record keeps its key as written
  // Dispatch uses the trimmed lower-cased key "quiz", so the bare reply "A" is extracted and
  // judged against B.
  EXPECT_EQ(second["is_correct"], false);
  EXPECT_EQ(second["score_detail"]["extracted_answer"], "A");
  // Each line is a whole record in file form.
  EXPECT_EQ(read(path("in_scored.jsonl")),
            run_record_line(parse_json(scored[0])) + run_record_line(parse_json(scored[1])));
  ASSERT_EQ(report.scores.size(), 2u);  // "  Quiz " and "quiz" are two groups
}

// OCR_Bench, MMSTAR, FNCALL and " Policy-Dialogs " reach a scorer after trimming and lower-casing,
// while "ocr bench" with a space does not; an unknown key warns and forces is_correct to null
// whatever the input held, leaving score_detail as it was.
TEST_F(ScorerDriverTest, DispatchByLowerCasedTrimmedKey) {
  const std::string content =
      line_of("OCR_Bench", "o1", "Paris", R"({"ground_truth": "paris"})") + "\n" +
      line_of("MMSTAR", "m1", "**C**", R"({"ground_truth": "C"})") + "\n" +
      line_of(" Something Else ", "x1", "", R"({"k": 1})", R"(, "is_correct": true)") + "\n" +
      line_of("ocr bench", "x2", "", R"({"ground_truth": "a"})", R"(, "is_correct": false)") + "\n" +
      line_of("FNCALL", "f1", "", R"({"category": "irrelevance"})", R"(, "actual_has_tool_calls": false)") + "\n" +
      line_of(" Policy-Dialogs ", "p1", "", R"({})", R"(, "expected_tool_name": "")") + "\n";
  write(path("in.jsonl"), content);
  log::Capture capture;
  BenchmarkScorer().score_jsonl(path("in.jsonl"), path("out.jsonl"));
  const auto scored = lines_of(read(path("out.jsonl")));
  ASSERT_EQ(scored.size(), 6u);
  EXPECT_EQ(parse_json(scored[0])["is_correct"], true);
  EXPECT_EQ(parse_json(scored[0])["score_detail"]["is_hmer"], false);
  EXPECT_EQ(parse_json(scored[1])["is_correct"], true);
  EXPECT_EQ(parse_json(scored[2])["is_correct"], nullptr);
  EXPECT_EQ(parse_json(scored[2])["score_detail"], parse_json(R"({"k": 1})"));
  EXPECT_EQ(parse_json(scored[3])["is_correct"], nullptr);
  EXPECT_EQ(parse_json(scored[4])["is_correct"], true);
  EXPECT_EQ(parse_json(scored[5])["is_correct"], true);
  // The dialog scorer replaces the empty input detail with its own actual_calls_detail list.
  EXPECT_EQ(parse_json(scored[5])["score_detail"], parse_json(R"({"actual_calls_detail": []})"));
  EXPECT_EQ(warnings(capture),
            (std::vector<std::string>{"Unknown dataset 'something else' for item x1, skipping scoring",
                                      "Unknown dataset 'ocr bench' for item x2, skipping scoring"}));
  const auto info = capture.records("benchmark.scorer");
  // The count covers every written record, including the two left unscored.
  EXPECT_EQ(info.back().message, "Scored JSONL written to " + path("out.jsonl") + " (6 records)");
}

// Only a final ".jsonl" is dropped before adding "_scored.jsonl"; an inner dot, no extension or a
// leading-dot name keep the whole name.
TEST_F(ScorerDriverTest, DefaultOutputNames) {
  struct Case {
    const char* input;
    const char* output;
  };
  const Case cases[] = {
      {.input = "runs/a.b.jsonl", .output = "runs/a.b_scored.jsonl"},
      {.input = "runs/a", .output = "runs/a_scored.jsonl"},
      {.input = "a.jsonl", .output = "a_scored.jsonl"},
      {.input = "runs/.hidden", .output = "runs/.hidden_scored.jsonl"},
  };
  // The inputs are relative, so they resolve inside the fixture folder for the test's duration.
  tavllm::testing::ScopedWorkingDirectory cwd(dir_);
  std::filesystem::create_directories("runs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    write(c.input, line_of("quiz", "q", "A", R"({"ground_truth": "A"})") + "\n");
    BenchmarkScorer().score_jsonl(c.input);
    EXPECT_TRUE(exists(c.output));
  }
}

// Output may be the input itself, and scoring an already scored file reproduces it byte for byte.
TEST_F(ScorerDriverTest, InPlaceScoringAndRescoringAScoredFile) {
  const std::string content = line_of("quiz", "q1", "Answer: B", R"({"ground_truth": "B"})") + "\n" +
                              line_of("quiz", "q2", "C", R"({"ground_truth": "B"})") + "\n";
  write(path("runs.jsonl"), content);
  BenchmarkScorer().score_jsonl(path("runs.jsonl"), path("runs.jsonl"));
  const std::string once = read(path("runs.jsonl"));
  EXPECT_EQ(lines_of(once).size(), 2u);
  EXPECT_NE(once.find("\"extracted_answer\": \"B\""), std::string::npos);
  BenchmarkScorer().score_jsonl(path("runs.jsonl"), path("again.jsonl"));
  EXPECT_EQ(read(path("again.jsonl")), once);
}

// A missing input is NotFoundError; a regular file where a folder is needed is IoError and is left
// untouched.
TEST_F(ScorerDriverTest, ErrorsReachTheCaller) {
  EXPECT_THROW(BenchmarkScorer().score_jsonl(path("missing.jsonl")), NotFoundError);

  write(path("in.jsonl"), line_of("quiz", "q", "A", R"({"ground_truth": "A"})") + "\n");
  write(path("file"), "x");
  // The scored file's folder cannot be made: nothing is written.
  EXPECT_THROW(BenchmarkScorer().score_jsonl(path("in.jsonl"), path("file/out.jsonl")), IoError);
  EXPECT_EQ(read(path("file")), "x");

  // A null latency fails the report after the scored file is written.
  write(path("null.jsonl"),
        R"({"dataset": "quiz", "item_id": "q7", "latency_ms": null, "score_detail": {"ground_truth": "A"}})"
        "\n");
  try {
    BenchmarkScorer().score_jsonl(path("null.jsonl"), path("null_out.jsonl"));
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("latency_ms"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("q7"), std::string::npos) << e.what();
  }
  // The scored file was already complete when the report failed.
  EXPECT_EQ(lines_of(read(path("null_out.jsonl"))).size(), 1u);

  // A scored file that cannot replace its target leaves no temporary file.
  std::filesystem::create_directories(path("taken/out.jsonl/inner"));
  EXPECT_THROW(BenchmarkScorer().score_jsonl(path("in.jsonl"), path("taken/out.jsonl")), IoError);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("taken")), std::filesystem::directory_iterator()), 1);
}

// The line-at-a-time driver gives what its steps give over the whole file:
// the scored file of _write_scored, the report of _build_report, and the
// warnings of the reading before those of unknown keys.
TEST_F(ScorerDriverTest, StreamingDriverMatchesItsSteps) {
  // 6000 lines over 1500 ids, so each id recurs four times; six line kinds rotate with i % 6, and
  // every fifth line ends in CRLF.
  std::string content;
  const std::string reply(300, 'x');
  for (int i = 0; i < 6000; ++i) {
    const std::string id = "i" + std::to_string(i % 1500);
    switch (i % 6) {
      // Quiz records with a 300-character reply padding each line, spread over seven subjects.
      case 0:
        content += line_of("quiz", id.c_str(), (reply + " The answer is C.").c_str(),
                           (R"({"ground_truth": "C", "subject": "s)" + std::to_string(i % 7) + "\"}").c_str());
        break;
      case 1:
        content += line_of("fncall", id.c_str(), "", R"({"category": "simple", "expected_tool_calls": [{"name": "f", "arguments": {"a": [1, ""]}}]})",
                           R"(, "actual_has_tool_calls": true, "response_tool_calls": [{"function": {"name": "f", "arguments": "{\"a\": 1}"}}])");
        break;
      case 2:
        content += line_of("policy_dialogs", id.c_str(), "", R"({"domain": "air", "reward_basis": ["ACTION"], "all_expected_actions": []})",
                           R"(, "expected_tool_name": "")");
        break;
      case 3:
        content += line_of("Other", id.c_str(), "", "{}", R"(, "model_type": "n")");
        break;
      case 4:
        // Both broken text and a non-object array fail parsing, giving 1000 parse warnings in all.
        content += i % 12 == 4 ? "{torn" : "[1]";
        break;
      default:
        content += line_of("ocrbench", id.c_str(), "Paris", R"({"ground_truth": ["paris"], "subject": "HMER"})",
                           R"(, "latency_ms": 5, "tps": 2.5, "ttft_ms": null, "error": "E")");
    }
    content += i % 5 == 0 ? "\r\n" : "\n";
  }
  write(path("in.jsonl"), content);
  // One scorer drives both paths: the streaming call, then its steps run one by one over the whole
  // file.
  const BenchmarkScorer scorer;
  log::Capture capture;
  const auto report = scorer.score_jsonl(path("in.jsonl"), path("out.jsonl"));
  const auto streamed = warnings(capture);

  log::Capture steps;
  auto records = scorer._load_records(path("in.jsonl"));
  for (auto& r : records) scorer._score_one(r);
  scorer._write_scored(records, path("steps.jsonl"));
  const auto expected = scorer._build_report(records);
  EXPECT_EQ(streamed, warnings(steps));
  // 1000 parse warnings plus 1000 unknown-key warnings for the "Other" lines; index 999 is the
  // last of the first kind and 1000 the first of the second, so all reading warnings come before
  // any scoring warning.
  ASSERT_EQ(streamed.size(), 2000u);
  EXPECT_EQ(streamed[999].rfind("Failed to parse record: ", 0), 0u);
  EXPECT_EQ(streamed[1000].rfind("Unknown dataset 'other'", 0), 0u);
  EXPECT_EQ(read(path("out.jsonl")), read(path("steps.jsonl")));
  // More than 2 MiB of output.
  EXPECT_GT(read(path("out.jsonl")).size(), size_t{2} << 20);  // several pieces
  ASSERT_EQ(report.scores.size(), expected.scores.size());
  EXPECT_EQ(Json(report)["scores"], Json(expected)["scores"]);
  // Only the input, the two scored files and nothing temporary remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 3);
}

// Speed values beyond 64 bits, read from the file by either reader, are
// numbers: 2^70 counts as its double, a negative one is left out like any
// value not above 0; per record and per task alike.
TEST_F(ScorerDriverTest, SpeedValuesBeyond64BitsAreNumbers) {
  // 1180591620717411303424 is 2^70; the quiz record is counted per record and the policy_dialogs
  // one, with an ACTION basis, per task.
  const char* speeds = R"("latency_ms": 1180591620717411303424, "ttft_ms": -1180591620717411303424, "tps": 1180591620717411303424)";
  write(path("in.jsonl"), std::string(R"({"dataset": "quiz", "model_type": "m", "item_id": "q", "score_detail": {}, )") + speeds + "}\n" +
                              R"({"dataset": "policy_dialogs", "model_type": "m", "item_id": "t", "score_detail": {"reward_basis": ["ACTION"]}, )" + speeds + "}\n");
  const auto report = BenchmarkScorer().score_jsonl(path("in.jsonl"), path("out.jsonl"));
  ASSERT_EQ(report.scores.size(), 2u);
  for (const auto& s : report.scores) {
    SCOPED_TRACE(s.dataset);
    EXPECT_EQ(s.avg_latency_ms, 0x1p70);
    // The only ttft value is negative, so no mean is given.
    EXPECT_EQ(s.avg_ttft_ms, std::nullopt);
    EXPECT_EQ(s.avg_tps, std::optional<double>(0x1p70));
  }
  const std::string scored = read(path("out.jsonl"));  // the digits stay in the scored file
  EXPECT_NE(scored.find(R"("latency_ms": 1180591620717411303424)"), std::string::npos) << scored;
  EXPECT_NE(scored.find(R"("ttft_ms": -1180591620717411303424)"), std::string::npos) << scored;
}

// --- Report ---------------------------------------------------------------

BenchmarkRunRecord rec(const char* dataset, const char* model, const char* item_id, std::optional<bool> correct,
                       const char* detail = "{}", Json error = nullptr, Json latency = 0.0) {
  // Builds a record directly, skipping the file reader; detail is parsed as JSON, and error and
  // latency stay as raw Json so tests can pass null, strings or integers.
  BenchmarkRunRecord r;
  r.dataset = dataset;
  r.model_type = model;
  r.item_id = item_id;
  r.is_correct = correct;
  r.score_detail = parse_json(detail);
  r.error = std::move(error);
  r.latency_ms = std::move(latency);
  return r;
}

// Groups are (dataset, model) pairs in byte order, so "Quiz" sorts before "fncall" and "quiz". The
// breakdown key falls through an empty or non-string subject to domain and then category, ending
// in "unknown". An empty-string error is not counted but "boom" is. A null verdict counts as
// incorrect. fncall's mean latency is (120+80)/2 = 100 because the 0.0 is dropped, and a group
// with no positive latency reports 0.0 rather than null.
TEST(ScoreReport, GroupsInByteOrderAndCountsPerRecord) {
  const std::vector<BenchmarkRunRecord> records = {
      rec("tenfold", "B", "t1", true, R"({"subject": "law"})"),
      rec("Quiz", "A", "q1", false, R"({"subject": "", "domain": "retail", "category": "simple"})"),
      rec("fncall", "A", "f1", true, R"({"category": "parallel"})", "", 120.0),
      rec("tenfold", "A", "t1", true, "null", "boom", 80.0),
      rec("quiz", "A", "q1", std::nullopt, R"({"subject": 0, "domain": false, "category": []})"),
      rec("fncall", "A", "f2", false, R"({"category": "parallel"})", nullptr, 0.0),
      rec("fncall", "A", "f3", true, R"({"category": "simple"})", nullptr, 80.0),
  };
  const auto report = BenchmarkScorer()._build_report(records);
  const Json j = report;
  const std::string expected = R"([)"
      R"({"dataset": "Quiz", "model_type": "A", "total_items": 1, "correct_items": 0, "accuracy": 0.0, "error_count": 0, "avg_latency_ms": 0.0, "avg_ttft_ms": null, "avg_tps": null, "breakdown": {"retail": {"total": 1, "correct": 0, "accuracy": 0.0}}}, )"
      R"({"dataset": "fncall", "model_type": "A", "total_items": 3, "correct_items": 2, "accuracy": 0.6666666666666666, "error_count": 0, "avg_latency_ms": 100.0, "avg_ttft_ms": null, "avg_tps": null, "breakdown": {"parallel": {"total": 2, "correct": 1, "accuracy": 0.5}, "simple": {"total": 1, "correct": 1, "accuracy": 1.0}}}, )"
      R"({"dataset": "quiz", "model_type": "A", "total_items": 1, "correct_items": 0, "accuracy": 0.0, "error_count": 0, "avg_latency_ms": 0.0, "avg_ttft_ms": null, "avg_tps": null, "breakdown": {"unknown": {"total": 1, "correct": 0, "accuracy": 0.0}}}, )"
      R"({"dataset": "tenfold", "model_type": "A", "total_items": 1, "correct_items": 1, "accuracy": 1.0, "error_count": 1, "avg_latency_ms": 80.0, "avg_ttft_ms": null, "avg_tps": null, "breakdown": {"unknown": {"total": 1, "correct": 1, "accuracy": 1.0}}}, )"
      R"({"dataset": "tenfold", "model_type": "B", "total_items": 1, "correct_items": 1, "accuracy": 1.0, "error_count": 0, "avg_latency_ms": 0.0, "avg_ttft_ms": null, "avg_tps": null, "breakdown": {"law": {"total": 1, "correct": 1, "accuracy": 1.0}}})"
      R"(])";
  EXPECT_EQ(dump_json(j["scores"]), expected);
}

// An empty list still stamps the current time.
TEST(ScoreReport, AnEmptyListGivesNoScoresAndTheCurrentTime) {
  static const re::StaticRegex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  const auto report = BenchmarkScorer()._build_report({});
  EXPECT_TRUE(report.scores.empty());
  EXPECT_TRUE(kIso->fullmatch(report.timestamp).has_value()) << report.timestamp;
}

// Latency (120+80)/2 = 100; ttft drops 0 and -3, leaving 30; tps skips the null and averages 10
// and 20.5 to 15.25; integer values are accepted.
TEST(ScoreReport, SpeedMeansTakeOnlyPositiveValues) {
  auto a = rec("quiz", "m", "1", true, "{}", nullptr, 0.0);
  auto b = rec("quiz", "m", "2", true, "{}", nullptr, 120.0);
  auto c = rec("quiz", "m", "3", true, "{}", nullptr, 80);
  a.ttft_ms = 0.0;
  b.ttft_ms = -3;
  c.ttft_ms = 30;
  a.tps = 10.0;
  b.tps = nullptr;
  c.tps = 20.5;
  const auto s = BenchmarkScorer()._build_report({a, b, c}).scores.at(0);
  EXPECT_EQ(s.avg_latency_ms, 100.0);
  EXPECT_EQ(s.avg_ttft_ms, std::optional<double>(30.0));
  EXPECT_EQ(s.avg_tps, std::optional<double>(15.25));
}

// Dialog records count per task, grouped by item_id: four tasks (t_na, t_ok, t_err, t_null), of
// which only t_ok is correct: t_err has an error and t_null a null verdict. t_na has no ACTION
// basis, so it counts toward total_items but is neither correct nor in the breakdown, giving 1/4
// overall and 1/3 in airline. Latency stays per record: 10, 20 and 30 are the positive values,
// mean 20.
TEST(ScoreReport, DialogTasks) {
  const char* action = R"({"domain": "airline", "reward_basis": ["ACTION"]})";
  const char* no_action = R"({"domain": "airline", "reward_basis": ["DB"]})";
  const std::vector<BenchmarkRunRecord> records = {
      rec(" POLICY-DIALOGS", "m", "t_na", true, no_action, nullptr, 10.0),
      rec(" POLICY-DIALOGS", "m", "t_ok", true, action, nullptr, 20.0),
      rec(" POLICY-DIALOGS", "m", "t_err", true, action, "Loop detected", 30.0),
      rec(" POLICY-DIALOGS", "m", "t_ok", true, R"({"domain": "", "reward_basis": []})"),
      rec(" POLICY-DIALOGS", "m", "t_err", true, action),
      // A task in "retail" then "airline" ends in the last non-empty domain;
      // a null verdict makes the task incorrect; a second repeat joins it.
      rec(" POLICY-DIALOGS", "m", "t_null", true, R"({"domain": "retail", "reward_basis": ["ACTION"]})"),
      rec(" POLICY-DIALOGS", "m", "t_null", std::nullopt, R"({"domain": "airline"})"),
      rec(" POLICY-DIALOGS", "m", "t_null", true, "null"),
  };
  const auto s = BenchmarkScorer()._build_report(records).scores.at(0);
  EXPECT_EQ(s.total_items, 4);
  EXPECT_EQ(s.correct_items, 1);
  EXPECT_EQ(s.error_count, 1);
  EXPECT_EQ(s.accuracy, 0.25);
  EXPECT_EQ(s.avg_latency_ms, 20.0);
  EXPECT_EQ(dump_json(s.breakdown),
            R"({"airline": {"total": 3, "correct": 1, "accuracy": 0.3333333333333333}})");

  // The airline three-task case; and "policy dialogs" with a space counts per record.
  const std::vector<BenchmarkRunRecord> three = {
      rec("policy_dialogs", "m", "a", true, no_action),
      rec("policy_dialogs", "m", "b", true, action),
      rec("policy_dialogs", "m", "b", true, action),
      rec("policy_dialogs", "m", "c", true, action, "Loop detected"),
      rec("policy dialogs", "m", "c", true, action),
      rec("policy dialogs", "m", "c", true, action),
  };
  const auto r = BenchmarkScorer()._build_report(three);
  ASSERT_EQ(r.scores.size(), 2u);
  EXPECT_EQ(r.scores[0].dataset, "policy dialogs");
  EXPECT_EQ(r.scores[0].total_items, 2);
  const auto& d = r.scores[1];
  EXPECT_EQ(d.total_items, 3);
  EXPECT_EQ(d.correct_items, 1);
  EXPECT_EQ(d.error_count, 1);
  EXPECT_EQ(d.accuracy, 1.0 / 3.0);
  EXPECT_EQ(dump_json(d.breakdown), R"({"airline": {"total": 2, "correct": 1, "accuracy": 0.5}})");

  // No task with action basis: an empty breakdown.
  const auto none = BenchmarkScorer()._build_report({rec("policydialogs", "m", "a", true, no_action, nullptr, 5.0)});
  EXPECT_EQ(none.scores.at(0).total_items, 1);
  EXPECT_EQ(none.scores.at(0).accuracy, 0.0);
  EXPECT_TRUE(none.scores.at(0).breakdown.empty());
  EXPECT_EQ(none.scores.at(0).avg_latency_ms, 5.0);
}

// Each wrong kind throws TypeError whose message names both the field and the item id.
TEST(ScoreReport, WrongKindsFailNamingFieldAndItem) {
  struct Case {
    BenchmarkRunRecord record;
    const char* field;
  };
  auto null_latency = rec("quiz", "m", "i1", true);
  null_latency.latency_ms = nullptr;
  auto text_tps = rec("quiz", "m", "i2", true);
  text_tps.tps = "fast";
  const Case cases[] = {
      {.record = null_latency, .field = "latency_ms"},
      {.record = text_tps, .field = "tps"},
      {.record = rec("quiz", "m", "i3", true, "[1]"), .field = "score_detail"},
      {.record = rec("policy_dialogs", "m", "i4", true, R"({"reward_basis": null})"), .field = "reward_basis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    try {
      BenchmarkScorer()._build_report({c.record});
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.field), std::string::npos) << what;
      EXPECT_NE(what.find(c.record.item_id.get<std::string>()), std::string::npos) << what;
    }
  }

  // Several faults: the first group in byte order that fails decides, and
  // within it the first record in its counting order (dialog records by
  // task, in order of each task's first record).
  auto bad = [](const char* dataset, const char* item, const char* detail) {
    auto r = rec(dataset, "m", item, true, detail);
    r.latency_ms = nullptr;
    return r;
  };
  // Group byte order is fncall, mmstar, policy_dialogs, quiz. Within policy_dialogs, t2's first
  // record precedes t1's, so t2's records are checked first.
  const std::vector<BenchmarkRunRecord> records = {
      rec("quiz", "m", "fine", true),          bad("quiz", "q_late", "{}"),
      bad("mmstar", "z_first_in_file", "{}"),  bad("policy_dialogs", "t2", R"({"reward_basis": []})"),
      bad("policy_dialogs", "t1", R"({"reward_basis": []})"), bad("policy_dialogs", "t2", R"({"reward_basis": 1})"),
      bad("fncall", "f1", "[1]"),
  };
  const auto fault_of = [](const std::vector<BenchmarkRunRecord>& list) -> std::string {
    try {
      BenchmarkScorer()._build_report(list);
    } catch (const TypeError& e) {
      return e.what();
    }
    return "no error";
  };
  // f1 also has a null latency, but its score_detail fault is the one reported.
  EXPECT_EQ(fault_of(records), "Record 'f1': score_detail must be a dict or None, got list");
  EXPECT_EQ(fault_of({records.begin(), records.begin() + 6}), "Record 'z_first_in_file': latency_ms must be a number, got NoneType");
  // Without fncall and mmstar, task t2 is checked first and its first record fails on latency
  // before its reward_basis of 1 is reached.
  EXPECT_EQ(fault_of({records[0], records[1], records[3], records[4], records[5]}),
            "Record 't2': latency_ms must be a number, got NoneType");
  // Dropping t2's earlier record moves t1's first record ahead, so t1 fails first.
  EXPECT_EQ(fault_of({records[0], records[1], records[4], records[5]}),
            "Record 't1': latency_ms must be a number, got NoneType");
  // Within quiz the valid "fine" record passes and q_late is the first fault.
  EXPECT_EQ(fault_of({records.begin(), records.begin() + 2}), "Record 'q_late': latency_ms must be a number, got NoneType");
}

}  // namespace
}  // namespace tavllm::benchmark
