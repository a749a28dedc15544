// `tavllm bench` end to end: the quiz loader against the loopback rows
// service (fixtures in tests/data/hub), the mock NPU model in examples/, and
// the real scorer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "benchmark/datasets/registry.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "support/fake_chat_server.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tavllm::testing {
namespace {

using ::testing::HasSubstr;

// Model directories in examples/, found relative to the test data directory: one NPU mock and one
// model for another backend.
const std::string kMockModel = std::string(TAVLLM_TEST_DATA_DIR) + "/../../examples/mock-npu";
const std::string kGgufModel = std::string(TAVLLM_TEST_DATA_DIR) + "/../../examples/gguf-model";

// Parses a JSON-lines file into one Json for each non-empty line, so a trailing newline adds no
// record.
std::vector<Json> read_records(const std::filesystem::path& path) {
  std::vector<Json> records;
  const std::string content = fs::read_file(path);
  for (const std::string_view line : text::split_lines(content)) {
    if (!line.empty()) records.push_back(parse_json(line));
  }
  return records;
}

// A table's lines split into cells at runs of spaces.
std::vector<std::vector<std::string>> table_cells(const std::string& table) {
  // Each line, blank ones included, becomes one row, so rows[0] is the header and rows[1] is the
  // first data line.
  std::vector<std::vector<std::string>> rows;
  for (const std::string_view line : text::split_lines(table)) {
    std::vector<std::string> cells;
    for (const std::string_view cell : text::split_whitespace(line)) cells.emplace_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// Every test gets a fresh loopback hub that serves the fixture rows, and a temporary directory for
// caches and run records.
class BenchCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_.add_directory(std::string(TAVLLM_TEST_DATA_DIR) + "/hub");
    // The loaders read the rows service's address from this variable, so downloads reach the fake
    // hub. TearDown removes it again.
    setenv("TAVLLM_HUB_ROWS_URL", hub_.base_url().c_str(), 1);
  }
  void TearDown() override { unsetenv("TAVLLM_HUB_ROWS_URL"); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  FakeHub hub_;
  TempDir dir_{"bench_cli"};
};

// The fixtures hold 253 quiz items: abstract_algebra 250 (63 with answer
// A), anatomy 2 (1 with A), virology 1 (none with A). A sample of 300 takes
// them all. The mock model's answer "Hello,  world! This is a mock LLM
// response." reads as the letter A, so exactly the A items are correct.
TEST_F(BenchCommand, SampleRunInterruptedResumedAndScored) {
  // The cache and the run records both live inside the test's temporary directory.
  const std::string cache = path("dataset");
  const std::string records = path("runs/quiz.jsonl");

  // A size of 300 exceeds the 253 fixture items, so the stored sample holds every item.
  const CliResult sampled = run_tavllm({"bench", "sample", "--dataset", "quiz", "--size", "300", "--cache", cache});
  ASSERT_EQ(sampled.code, 0) << sampled.err;
  EXPECT_EQ(sampled.out, "quiz: 253 items, indices in " + cache + "/quiz/sample_300.json\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(cache + "/quiz/sample_300.json"));
  // This download count is checked later, to show that the run and its resume read the stored
  // sample and do not fetch again.
  const size_t hub_calls = hub_.calls().size();

  const std::vector<std::string> run = {"bench", "run", "--dataset", "quiz", "--size", "300", "--cache", cache,
                                        "--model", kMockModel, "--out", records};
  // Ctrl-C after the 100th model call.
  int polls = 0;
  // The callback is polled once per model call: it returns false for polls 1 to 100 and true from
  // the 101st, so exactly 100 runs are recorded.
  const CliResult stopped = run_tavllm(run, [&] { return ++polls > 100; });
  // 130 is the command's exit code for an interruption.
  EXPECT_EQ(stopped.code, 130) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("interrupted; 100 of 253 runs are recorded in " + records +
                                     ". Run the same command with --resume to continue."));
  ASSERT_EQ(read_records(records).size(), 100u);

  // Without --resume the recorded run is left alone.
  const CliResult refused = run_tavllm(run);
  // Rerunning without --resume fails with 1 and leaves the 100 records untouched.
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err, HasSubstr(records + " already holds run records: add --resume"));
  EXPECT_EQ(read_records(records).size(), 100u);

  std::vector<std::string> resume = run;
  resume.push_back("--resume");
  const CliResult resumed = run_tavllm(resume);
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_THAT(resumed.out, HasSubstr("Running mock-npu on 253 quiz items; run records in " + records));
  // The resumed run makes only the 253 − 100 = 153 remaining calls.
  EXPECT_THAT(resumed.out, HasSubstr("DONE [quiz]: 153 runs, 0 errors"));
  EXPECT_EQ(hub_.calls().size(), hub_calls) << "the run must reuse the stored sample";

  // Every item exactly once, in item order, nothing repeated.
  const std::vector<Json> lines = read_records(records);
  // The 100 earlier and 153 new records together give one record per item.
  ASSERT_EQ(lines.size(), 253u);
  std::set<std::string> ids;
  for (size_t i = 0; i < lines.size(); ++i) {
    // entry_index must equal the line's position, which shows the resume appended in item order
    // with no gap or repeat.
    EXPECT_EQ(lines[i]["entry_index"], static_cast<int64_t>(i));
    EXPECT_EQ(lines[i]["error"], nullptr);
    ids.insert(lines[i]["item_id"].get<std::string>());
  }
  // 253 distinct ids show that no item was run twice. The three probes are the last item of each
  // subject.
  EXPECT_EQ(ids.size(), 253u);
  EXPECT_TRUE(ids.count("quiz_abstract_algebra_0249") && ids.count("quiz_anatomy_0001") &&
              ids.count("quiz_virology_0000"));

  // Scoring writes <name>_scored.jsonl beside the input records and prints the summary table, then
  // the breakdown.
  const CliResult scored = run_tavllm({"bench", "score", records});
  ASSERT_EQ(scored.code, 0) << scored.err;
  const std::string scored_path = path("runs/quiz_scored.jsonl");
  EXPECT_EQ(read_records(scored_path).size(), 253u);
  // The header splits into 11 cells because "Latency ms" and "TTFT ms" are two words each. A data
  // row has 9 cells.
  const auto cells = table_cells(scored.out);
  ASSERT_GE(cells.size(), 9u) << scored.out;
  EXPECT_EQ(cells[0], (std::vector<std::string>{"Dataset", "Model", "Items", "Correct", "Accuracy", "Errors",
                                                "Latency", "ms", "TTFT", "ms", "Tokens/s"}));
  ASSERT_EQ(cells[1].size(), 9u);
  // Correct is 63 + 1 + 0 = 64, and 64 / 253 = 25.3%. Cell 6, the latency, depends on the clock
  // and is skipped.
  EXPECT_EQ(std::vector<std::string>(cells[1].begin(), cells[1].begin() + 6),
            (std::vector<std::string>{"quiz", "model.bin", "253", "64", "25.3%", "0"}));
  // The mock reports no first-token time or token rate, so both cells show "-".
  EXPECT_EQ(std::vector<std::string>(cells[1].begin() + 7, cells[1].end()), (std::vector<std::string>{"-", "-"}));
  // The breakdown follows the first blank line. abstract_algebra gives 63 / 250 = 25.2% and
  // anatomy gives 1 / 2 = 50.0%.
  const std::string breakdown = scored.out.substr(scored.out.find("\n\n") + 2);
  EXPECT_EQ(breakdown,
            "quiz / model.bin by subject\n"
            "Subject           Items  Correct  Accuracy\n"
            "abstract_algebra    250       63     25.2%\n"
            "anatomy               2        1     50.0%\n"
            "virology              1        0      0.0%\n"
            "\n"
            "Scored records: " + scored_path + "\n");
}

// With --limit 30 and a stop after 10 polls, the first run records 10 items and the resume runs
// the other 20.
TEST_F(BenchCommand, OnATerminalTheBarCountsTheRunsAndTheLinesStayWhole) {
  const std::string cache = path("dataset");
  ASSERT_EQ(run_tavllm({"bench", "sample", "--dataset", "quiz", "--size", "300", "--cache", cache}).code, 0);
  const std::vector<std::string> run = {"bench", "run", "--dataset", "quiz", "--size", "300", "--cache", cache,
                                        "--model", kMockModel, "--limit", "30", "--out", path("bar.jsonl")};
  int polls = 0;
  ASSERT_EQ(run_tavllm(run, [&] { return ++polls > 10; }).code, 130);
  std::vector<std::string> resume = run;
  resume.push_back("--resume");
  // progress_bar true draws the bar on the error stream, as it would be drawn on a terminal.
  const CliResult done = run_tavllm(resume, [] { return false; }, /*progress_bar=*/true);
  ASSERT_EQ(done.code, 0) << done.err;
  // The bar starts from the 10 recorded runs and ends on 30 of 30.
  EXPECT_THAT(done.err, HasSubstr("quiz [########################] 30/30  100%"));
  // No frame shows 0 of 30, which shows the bar starts from the 10 runs already recorded.
  EXPECT_EQ(done.err.find("/30    0%"), std::string::npos);
  // The last frame is a carriage return plus erase-line, so the bar is gone when the run ends.
  EXPECT_TRUE(done.err.ends_with("\r\033[K")) << "the bar is cleared at the end";
  // The run's own lines reach the output whole.
  EXPECT_THAT(done.out, HasSubstr("\n  [quiz] 20/30 ("));
  EXPECT_THAT(done.out, HasSubstr("\n\nDONE [quiz]: 20 runs, 0 errors"));
}

// The fixtures serve quiz and tenfold only: the other loaders fail, which
// the command names and reports with exit code 1 after sampling the rest.
TEST_F(BenchCommand, SamplingAllNamesWhatFailed) {
  const std::string cache = path("dataset");
  // Leaving out --dataset samples every dataset. A single failed loader makes the exit code 1, but
  // the other datasets are still sampled.
  const CliResult result = run_tavllm({"bench", "sample", "--size", "5", "--cache", cache});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out,
            "quiz: 5 items, indices in " + cache + "/quiz/sample_5.json\n"
            "tenfold: 5 items, indices in " + cache + "/tenfold/sample_5.json\n"
            "policy_dialogs: failed (see the warning above)\n"
            "fncall: failed (see the warning above)\n"
            "mmstar: skipped, no loader for this dataset\n"
            "ocrbench: skipped, no loader for this dataset\n");
  // Only the loaders that failed are named here. Datasets without a loader are reported as skipped
  // and are not counted as failures.
  EXPECT_EQ(result.err, "tavllm: Could not sample: policy_dialogs, fncall\n");
}

// The interrupt callback returns true from its first poll, so sampling stops during the download.
TEST_F(BenchCommand, CtrlCDuringADownloadStopsSamplingAndWritesNothing) {
  const std::string cache = path("dataset");
  const CliResult stopped =
      run_tavllm({"bench", "sample", "--dataset", "quiz", "--cache", cache}, [] { return true; });
  EXPECT_EQ(stopped.code, 130) << stopped.err;
  EXPECT_EQ(stopped.err, "tavllm: interrupted\n");
  // Neither the processed rows nor the sample file for the default size exist, so an interrupted
  // sample leaves no partial cache.
  EXPECT_FALSE(std::filesystem::exists(cache + "/quiz/processed.json"));
  EXPECT_FALSE(std::filesystem::exists(cache + "/quiz/sample_500.json"));
}

TEST_F(BenchCommand, CloudRunGoesThroughTheCloudDescriptionAndStopsMidRequest) {
  const std::string cache = path("dataset");
  ASSERT_EQ(run_tavllm({"bench", "sample", "--dataset", "quiz", "--size", "300", "--cache", cache}).code, 0);
  // The fake cloud answers every request with the same boxed B reply.
  FakeChatServer cloud({{.body = dump_json(FakeChatServer::completion({{"role", "assistant"}, {"content", "\\boxed{B}"}}))}});
  const std::string yaml = path("cloud.yaml");
  fs::write_file_atomic(yaml, "model: test-cloud\nbase_url: " + cloud.base_url() + "\napi_key: sk-secret\n");
  const std::vector<std::string> run = {"bench", "run", "--dataset", "quiz", "--size", "300", "--cache", cache,
                                        "--cloud", yaml, "--limit", "4", "--out", path("cloud.jsonl")};
  // --limit 4 runs only the first four items, one chat request each.
  const CliResult done = run_tavllm(run);
  ASSERT_EQ(done.code, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr("DONE [quiz]: 4 runs, 0 errors"));
  const std::vector<Json> lines = read_records(path("cloud.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  for (const Json& line : lines) {
    EXPECT_EQ(line["model_type"], "test-cloud");
    EXPECT_EQ(line["response_text"], "\\boxed{B}");
  }
  EXPECT_EQ(cloud.requests().size(), 4u);
  // The API key from the YAML must appear in neither output stream.
  EXPECT_EQ(done.out.find("sk-secret"), std::string::npos);
  EXPECT_EQ(done.err.find("sk-secret"), std::string::npos);

  // A stalled service: Ctrl-C while the request waits ends it, nothing is recorded.
  FakeChatServer stalled({{.body = "{}", .delivery = FakeChatServer::Delivery::kStall}});
  // The rewritten description has no api_key line and points at a server that holds its reply
  // back.
  fs::write_file_atomic(yaml, "model: test-cloud\nbase_url: " + stalled.base_url() + "\n");
  std::vector<std::string> again = run;
  again.back() = path("stalled.jsonl");
  int polls = 0;
  // Poll 1 lets the first request start. Poll 2, made while the request is still waiting, returns
  // true, so no run is recorded.
  const CliResult stopped = run_tavllm(again, [&] { return ++polls > 1; });
  EXPECT_EQ(stopped.code, 130) << stopped.err;
  EXPECT_THAT(stopped.err, HasSubstr("interrupted; 0 of 4 runs are recorded"));
  stalled.release();
}

// Exit code 2 marks a command line the parser or an option check rejects. Exit code 1 marks a
// failure found once the command runs.
TEST_F(BenchCommand, CommandLineErrorsHaveTheirExitCodes) {
  // The YAML is malformed on purpose: an unclosed flow sequence.
  fs::write_file_atomic(path("bad.yaml"), "model: [unclosed\nbase_url: http://127.0.0.1:1\n");
  fs::write_file_atomic(path("empty.jsonl"), "");
  std::filesystem::create_directories(path("no_model"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;  // expected in the error output
  };
  // Each case gives a substring that must appear in the error output, not the whole text.
  const std::vector<Case> cases = {
      {.name = "unknown dataset (run)",
       .args = {"bench", "run", "--dataset", "nope", "--model", kMockModel},
       .code = 2,
       .message = "Unknown dataset: nope (choose one of: " + text::join(datasets::dataset_keys(), ", ") + ")"},
      {.name = "unknown dataset (sample)",
       .args = {"bench", "sample", "--dataset", "mmstar"},
       .code = 2,
       .message = "Unknown dataset: mmstar (choose one of: " + text::join(datasets::dataset_keys(), ", ") + ", all)"},
      {.name = "missing run-record file",
       .args = {"bench", "score", path("missing.jsonl")},
       .code = 2,
       .message = "missing.jsonl"},
      {.name = "missing cloud file",
       .args = {"bench", "run", "--dataset", "quiz", "--cloud", path("missing.yaml")},
       .code = 2,
       .message = "missing.yaml"},
      {.name = "missing model directory",
       .args = {"bench", "run", "--dataset", "quiz", "--model", path("nowhere")},
       .code = 2,
       .message = "nowhere"},
      {.name = "malformed YAML",
       .args = {"bench", "run", "--dataset", "quiz", "--cloud", path("bad.yaml")},
       .code = 1,
       .message = "tavllm: ValueError: "},
      {.name = "model directory without model.json",
       .args = {"bench", "run", "--dataset", "quiz", "--model", path("no_model")},
       .code = 1,
       .message = "Missing model.json"},
      {.name = "model for another backend",
       .args = {"bench", "run", "--dataset", "quiz", "--model", kGgufModel},
       .code = 1,
       .message = "The local benchmark runner runs NPU models (backend 'orvo')"},
      {.name = "no model",
       .args = {"bench", "run", "--dataset", "quiz"},
       .code = 2,
       .message = "Exactly 1 option from [--model,--cloud] is required"},
      {.name = "two models",
       .args = {"bench", "run", "--dataset", "quiz", "--model", kMockModel, "--cloud", path("bad.yaml")},
       .code = 2,
       .message = "--model,--cloud"},
      {.name = "bad option",
       .args = {"bench", "run", "--dataset", "quiz", "--model", kMockModel, "--bogus"},
       .code = 2,
       .message = "not expected: --bogus"},
      {.name = "missing option", .args = {"bench", "run", "--bogus"}, .code = 2, .message = "--dataset is required"},
      {.name = "negative size",
       .args = {"bench", "sample", "--size", "-1"},
       .code = 2,
       .message = "--size"},
      {.name = "no subcommand", .args = {"bench"}, .code = 2, .message = "A subcommand is required"},
      {.name = "unknown subcommand", .args = {"bench", "frobnicate"}, .code = 2, .message = "A subcommand is required"},
      {.name = "nothing to score",
       .args = {"bench", "score", path("empty.jsonl")},
       .code = 1,
       .message = "empty.jsonl holds no run records; nothing was scored"},
  };
  // SCOPED_TRACE labels any failure with the case's name, because all the cases share one test
  // body.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result = run_tavllm(c.args);
    EXPECT_EQ(result.code, c.code) << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    // A rejected command prints nothing on standard output.
    EXPECT_EQ(result.out, "");
  }
  // Every case fails before any dataset is downloaded, so the fake hub sees no request at all.
  EXPECT_TRUE(hub_.calls().empty()) << "no failing command may start a download";
}

// Each subcommand's --help exits with 0 and prints its usage line on standard output.
TEST_F(BenchCommand, EachCommandHasHelp) {
  for (const std::string command : {"sample", "run", "score"}) {
    SCOPED_TRACE(command);
    const CliResult result = run_tavllm({"bench", command, "--help"});
    EXPECT_EQ(result.code, 0);
    EXPECT_THAT(result.out, HasSubstr("Usage:"));
    EXPECT_THAT(result.out, HasSubstr("bench " + command));
  }
}

}  // namespace
}  // namespace tavllm::testing
