// The evaluation loop, resume, progress lines and the run-record file mends,
// driven through a test evaluator whose runs are scripted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "benchmark/evaluator.h"
#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/log.h"
#include "file_fixture.h"
#include "support/fake_runner.h"

namespace tavllm::benchmark {
namespace {

using std::chrono::system_clock;
using tavllm::testing::FakeRunner;

// A clock the test moves by hand.
struct ManualClock {
  // A fixed start, so every test sees the same times; only advance moves it.
  system_clock::time_point now{std::chrono::seconds(1767225600)};
  // Converts fractional seconds to the clock's own tick with duration_cast, which truncates
  // anything finer than one tick.
  void advance(double seconds) {
    now += std::chrono::duration_cast<system_clock::duration>(std::chrono::duration<double>(seconds));
  }
};

// Runs each item with one runner call per turn (one for non-dialog items)
// and moves the clock on by `step` seconds per call of _run_one_item.
class ScriptedEvaluator : public BenchmarkEvaluator {
 public:
  // The clock is held by pointer and not owned, so it must outlive the evaluator.
  ScriptedEvaluator(EvaluatorSettings settings, ManualClock* clock, double step)
      : BenchmarkEvaluator(std::move(settings)), clock_(clock), step_(step) {}

  // Called once per item, repeat and runner, as the progress numbers below show. A dialog item
  // yields one record per turn, carrying the turn index, and a plain item yields a single record.
  std::vector<BenchmarkRunRecord> _run_one_item(const std::string& dataset_name, const Json& converted,
                                                int64_t entry_idx, int64_t repeat, const std::string& model_type,
                                                BenchmarkRunner& runner, bool is_summary) override {
    clock_->advance(step_);
    // Any item with a turns key counts as a dialog. Its records are filed under policy_dialogs,
    // whatever key spelling evaluate was given.
    const bool dialog = converted.contains("turns");
    const size_t calls = dialog ? converted["turns"].size() : 1;
    std::vector<BenchmarkRunRecord> out;
    for (size_t t = 0; t < calls; ++t) {
      // Each record carries the runner's result as JSON, so a scripted error result reaches the
      // error count.
      const Json result = runner.run_single({}).to_json();
      out.push_back(_make_record(dialog ? "policy_dialogs" : dataset_name, converted["item_id"], entry_idx,
                                 static_cast<int64_t>(t), repeat, model_type, nullptr, false, result,
                                 is_summary, Json::object()));
    }
    return out;
  }

 private:
  ManualClock* clock_;
  double step_;
};

// Plain items: the id is the prefix plus the index, with one user message and ground truth A.
Json quiz_items(int n, const std::string& prefix = "quiz_") {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    items.push_back(Json::object({{"item_id", prefix + std::to_string(i)},
                                  {"messages", Json::array({Json::object({{"role", "user"}, {"content", "Q"}})})},
                                  {"ground_truth", "A"}}));
  }
  return items;
}

// Dialog items with the given number of turns each, every turn carrying its index.
Json dialog_items(int n, int turns) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    Json t = Json::array();
    for (int k = 0; k < turns; ++k) t.push_back(Json::object({{"turn_index", k}, {"messages", Json::array()}}));
    items.push_back(Json::object({{"item_id", "tau2_" + std::to_string(i)}, {"domain", "airline"}, {"turns", t}}));
  }
  return items;
}

using Key = std::tuple<std::string, std::string, int64_t, std::string>;  // dataset, item, repeat, model

// Each test gets its own files through FileFixture. The runners, clock and console are shared by
// every evaluator that a test builds.
class EvaluatorLoopTest : public FileFixture {
 protected:
  // The runner names become model_type in each record, and resume keys are built from them.
  std::shared_ptr<FakeRunner> cloud = std::make_shared<FakeRunner>("cloud-model");
  std::shared_ptr<FakeRunner> local = std::make_shared<FakeRunner>("local.gguf");
  ManualClock clock;
  std::ostringstream console;

  // Copies the current runner pointers, so a test that replaces cloud or local must do so before
  // calling this. The clock lambda reads the fixture's clock, so every advance is seen by the
  // evaluator.
  EvaluatorSettings settings(bool with_cloud, bool with_local, int64_t n_repeat = 1) {
    EvaluatorSettings s;
    s.cloud_runner = with_cloud ? cloud : nullptr;
    s.local_runner = with_local ? local : nullptr;
    s.n_repeat = n_repeat;
    s.out = &console;
    s.clock = [this] { return clock.now; };
    return s;
  }

  // Collects the keys of well-formed records in file order. Lines that failed to parse,
  // non-objects, records without repeat and records whose dataset is not text are skipped.
  std::vector<Key> keys_in(const std::string& file) const {
    std::vector<Key> keys;
    for_each_run_record_line(read(file), [&](RunRecordLine&& l) {
      const Json& v = l.value;
      if (l.status != RunRecordLine::Status::kParsed || !v.is_object() || !v.contains("repeat") ||
          !v["dataset"].is_string()) {
        return;
      }
      keys.emplace_back(v.value("dataset", ""), v.value("item_id", ""), v["repeat"].get<int64_t>(),
                        v.value("model_type", ""));
    });
    return keys;
  }

  // Splits the console output at newlines. A blank printed line shows up as an empty string, and
  // the final newline adds no entry.
  std::vector<std::string> console_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(console.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// The first cloud call returns an error result, so every progress line reports errors=1.
TEST_F(EvaluatorLoopTest, ProgressAndSummaryLinesFromAFakeClock) {
  RunnerResult failed;
  failed.finish_reason = "error";
  failed.error = "ValueError: boom";
  cloud->push(failed);
  // Two runners, 500 items: a target of 1000; 1.25 s per runner call, so 40
  // runs take 50 s.
  ScriptedEvaluator evaluator(settings(true, true), &clock, 1.25);
  EXPECT_EQ(evaluator.evaluate("quiz", quiz_items(500), path("out/run.jsonl")), 1000);
  const auto lines = console_lines();
  // One line every 20 runs over a target of 1000 gives 50 lines, followed by a blank line and the
  // summary.
  ASSERT_EQ(lines.size(), 50u + 2u);
  // At 20 runs, 25 s have passed: 20 / 25 = 0.8/s, and 980 runs left at 0.8/s give an ETA of 1225
  // s. Each later line adds 20 runs and 25 s.
  EXPECT_EQ(lines[0], "  [quiz] 20/1000 (0.8/s) ETA 1225s errors=1");
  EXPECT_EQ(lines[1], "  [quiz] 40/1000 (0.8/s) ETA 1200s errors=1");
  EXPECT_EQ(lines[2], "  [quiz] 60/1000 (0.8/s) ETA 1175s errors=1");
  EXPECT_EQ(lines[50], "");
  // 1000 calls of 1.25 s each give 1250.0 s.
  EXPECT_EQ(lines[51], "DONE [quiz]: 1000 runs, 1 errors, 1250.0s total");
  EXPECT_EQ(console.str().back(), '\n');
  // Cloud before local within an item and repeat.
  const auto keys = keys_in(path("out/run.jsonl"));
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_EQ(std::get<3>(keys[0]), "cloud-model");
  EXPECT_EQ(std::get<3>(keys[1]), "local.gguf");
}

// Each item adds three runs, so the count goes 3, 6, and so on, landing on a multiple of 20 only
// at 60. A line is printed only when the count equals a multiple, not when it passes one.
TEST_F(EvaluatorLoopTest, DialogRunsStepOverMultiplesUntilSixty) {
  ScriptedEvaluator evaluator(settings(false, true), &clock, 0.0);
  EXPECT_EQ(evaluator.evaluate("policy-dialogs", dialog_items(20, 3), path("run.jsonl")), 60);
  const auto lines = console_lines();
  ASSERT_EQ(lines.size(), 3u);
  // The clock never moved: rate 0.0 and no remaining time.
  EXPECT_EQ(lines[0], "  [policy-dialogs] 60/60 (0.0/s) ETA 0s errors=0");
  EXPECT_EQ(lines[2], "DONE [policy-dialogs]: 60 runs, 0 errors, 0.0s total");
  // Even with the key spelled policy-dialogs, records are written under policy_dialogs.
  for (const auto& k : keys_in(path("run.jsonl"))) EXPECT_EQ(std::get<0>(k), "policy_dialogs");
}

TEST_F(EvaluatorLoopTest, EdgeCases) {
  log::Capture capture;
  {
    SCOPED_TRACE("no runner: the file is created empty, items still converted");
    write(path("a.jsonl"), "");
    // With no runner nothing is run, but the existing file is still kept empty and an unknown key
    // still raises.
    ScriptedEvaluator evaluator(settings(false, false, 2), &clock, 1.0);
    EXPECT_EQ(evaluator.evaluate("quiz", quiz_items(3), path("a.jsonl")), 0);
    EXPECT_EQ(read(path("a.jsonl")), "");
    EXPECT_EQ(console_lines().back(), "DONE [quiz]: 0 runs, 0 errors, 0.0s total");
    EXPECT_THROW(evaluator.evaluate("nope", quiz_items(1), path("a.jsonl")), ValueError);
    // The expected count is per runner and repeat: 3 for three plain items, even with no runners
    // and two repeats.
    EXPECT_EQ(evaluator._count_expected_runs("quiz", quiz_items(3)), 3);
  }
  {
    SCOPED_TRACE("n_repeat 0 and empty items");
    // With n_repeat 0 nothing runs and no runner is called. Items given as null or as an object
    // instead of an array raise TypeError.
    ScriptedEvaluator evaluator(settings(true, true, 0), &clock, 1.0);
    EXPECT_EQ(evaluator.evaluate("quiz", quiz_items(3), path("b.jsonl")), 0);
    EXPECT_EQ(evaluator.evaluate("quiz", Json::array(), path("b.jsonl")), 0);
    EXPECT_TRUE(cloud->calls().empty());
    EXPECT_THROW(evaluator.evaluate("quiz", Json(), path("b.jsonl")), TypeError);
    EXPECT_THROW(evaluator.evaluate("quiz", Json::object(), path("b.jsonl")), TypeError);
  }
  {
    SCOPED_TRACE("unknown key fails at the first item after the file is emptied");
    write(path("c.jsonl"), "not json\n");
    ScriptedEvaluator evaluator(settings(true, false), &clock, 1.0);
    console.str("");
    // The unknown key fails only when the first item is run. By then the file, which held one
    // non-JSON line, has been replaced by an empty one, and nothing has been printed to the
    // console.
    EXPECT_THROW(evaluator.evaluate("ocr_bench", quiz_items(2), path("c.jsonl")), ValueError);
    EXPECT_EQ(read(path("c.jsonl")), "");
    EXPECT_EQ(console.str(), "");
  }
  {
    SCOPED_TRACE("progress_interval 0");
    EvaluatorSettings s = settings(true, false);
    // A zero interval fails with ArithmeticError on the first record, after that record has
    // already been written.
    s.progress_interval = 0;
    ScriptedEvaluator evaluator(s, &clock, 1.0);
    EXPECT_THROW(evaluator.evaluate("quiz", quiz_items(2), path("d.jsonl")), ArithmeticError);
    EXPECT_EQ(keys_in(path("d.jsonl")).size(), 1u);
  }
}

// Interval 2: the first item adds 2 runs and prints a line. The empty-turns item adds none, but
// the count is still 2, so the line prints again. The last item brings the count to 3, which is
// not a multiple. The target of 4 counts the empty item as one run.
TEST_F(EvaluatorLoopTest, AnItemWithoutRecordsRepeatsTheLineOnAMultiple) {
  EvaluatorSettings s = settings(false, true);
  s.progress_interval = 2;
  ScriptedEvaluator evaluator(s, &clock, 0.0);
  Json items = dialog_items(1, 2);
  items.push_back(Json::object({{"item_id", "empty"}, {"turns", Json::array()}}));
  items.push_back(dialog_items(1, 1)[0]);
  // Three runs happen although four were expected, because the empty-turns item yields no record.
  EXPECT_EQ(evaluator.evaluate("policy_dialogs", items, path("run.jsonl")), 3);
  const auto lines = console_lines();
  ASSERT_EQ(lines.size(), 4u);  // 2, 2 again, nothing at 3, then the summary
  EXPECT_EQ(lines[0], "  [policy_dialogs] 2/4 (0.0/s) ETA 0s errors=0");
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[3], "DONE [policy_dialogs]: 3 runs, 0 errors, 0.0s total");
}

// Dialog items count one run per turn, and items with empty, null or missing turns count as one: 3
// + 3 + 1 + 1 + 1 = 9. Blanks and case in the key do not matter here. Under quiz, every item
// counts as one run.
TEST_F(EvaluatorLoopTest, CountsExpectedRuns) {
  ScriptedEvaluator evaluator(settings(true, false), &clock, 1.0);
  Json items = dialog_items(2, 3);
  items.push_back(Json::object({{"item_id", "x"}, {"turns", Json::array()}}));
  items.push_back(Json::object({{"item_id", "y"}, {"turns", nullptr}}));
  items.push_back(Json::object({{"item_id", "z"}}));
  EXPECT_EQ(evaluator._count_expected_runs(" Policy-Dialogs ", items), 9);
  EXPECT_EQ(evaluator._count_expected_runs("quiz", items), 5);
  // The dialog path reads each item, so an item that is not an object raises TypeError.
  EXPECT_THROW(evaluator._count_expected_runs("policydialogs", Json::array({1})), TypeError);
}

TEST_F(EvaluatorLoopTest, ResumeSkipsRecordedItemsAndRepeats) {
  // A record of quiz_1, repeat 0 (written as 0.0) without a model_type, as
  // older files hold them, which stands for both runners; one of quiz_2 from
  // the cloud runner only, which leaves the local run of it to do.
  write(path("run.jsonl"),
        R"({"dataset": "quiz", "item_id": "quiz_1", "repeat": 0.0})" "\n"
        R"({"dataset": "quiz", "item_id": "quiz_2", "repeat": 1, "model_type": "cloud-model"})" "\n");
  // Three items, two repeats and two runners make 12 runs. Leaving out both runs of quiz_1 repeat
  // 0 and the cloud run of quiz_2 repeat 1 leaves 9.
  ScriptedEvaluator evaluator(settings(true, true, 2), &clock, 1.0);
  EXPECT_EQ(evaluator.evaluate("quiz", quiz_items(3), path("run.jsonl")), 2 * (6 - 2) + 1);
  const auto keys = keys_in(path("run.jsonl"));
  ASSERT_EQ(keys.size(), 2u + 9u);
  std::multiset<std::tuple<std::string, int64_t, std::string>> runs;
  // The first two keys are the records already in the file; the new records are appended after
  // them.
  for (size_t i = 2; i < keys.size(); ++i) runs.emplace(std::get<1>(keys[i]), std::get<2>(keys[i]), std::get<3>(keys[i]));
  const std::string c = "cloud-model", l = "local.gguf";
  EXPECT_EQ(runs, (std::multiset<std::tuple<std::string, int64_t, std::string>>{
                      {"quiz_0", 0, c}, {"quiz_0", 0, l}, {"quiz_0", 1, c}, {"quiz_0", 1, l}, {"quiz_1", 1, c},
                      {"quiz_1", 1, l}, {"quiz_2", 0, c}, {"quiz_2", 0, l}, {"quiz_2", 1, l}}));

  // Items sharing an id all run in one call, and one record marks all done.
  Json twins = quiz_items(1, "twin_");
  twins.push_back(twins[0]);
  // Two items with one id, two repeats and two runners give 8 runs in the first call. The second
  // call finds the id recorded and runs nothing.
  EXPECT_EQ(evaluator.evaluate("quiz", twins, path("twins.jsonl")), 8);
  EXPECT_EQ(evaluator.evaluate("quiz", twins, path("twins.jsonl")), 0);

  // Dialog keys: every spelling resumes from "policy_dialogs" records; "quiz"
  // records do not count for "Quiz".
  ScriptedEvaluator single(settings(false, true), &clock, 1.0);
  // 2 items of 2 turns give 4 runs. The next call adds only the third item's 2 turns.
  EXPECT_EQ(single.evaluate("policy_dialogs", dialog_items(2, 2), path("d.jsonl")), 4);
  EXPECT_EQ(single.evaluate("policydialogs", dialog_items(3, 2), path("d.jsonl")), 2);
  EXPECT_EQ(single.evaluate("policy-dialogs", dialog_items(3, 2), path("d.jsonl")), 0);
}

// 300 of the 500 items are already recorded without a model_type, so with one runner only 200 runs
// remain.
TEST_F(EvaluatorLoopTest, ProgressAfterResumeCountsNewRunsAgainstTheWholeTarget) {
  std::string content;
  for (int i = 0; i < 300; ++i) {
    content += R"({"dataset": "quiz", "item_id": "quiz_)" + std::to_string(i) + R"(", "repeat": 0})" "\n";
  }
  write(path("run.jsonl"), content);
  ScriptedEvaluator evaluator(settings(true, false), &clock, 2.0);
  EXPECT_EQ(evaluator.evaluate("quiz", quiz_items(500), path("run.jsonl")), 200);
  // The line counts only new runs: 20 calls of 2 s give 20 / 40 = 0.5/s. 500 - 20 = 480 runs left
  // at that rate give an ETA of 960 s.
  EXPECT_EQ(console_lines().front(), "  [quiz] 20/500 (0.5/s) ETA 960s errors=0");
}

// A runner that throws at call k ends the call; a second evaluate completes
// the file: nothing written is lost and no key appears twice.
TEST_F(EvaluatorLoopTest, KilledAndRestarted) {
  // interrupt picks interrupt_at, otherwise error_at. k counts only the failing runner's own
  // calls, and either kind of failure must stop the first evaluate.
  struct Case {
    const char* name;
    bool cloud_fails;  // else the local runner fails
    size_t k;
    bool interrupt;
  };
  const Case cases[] = {
      {.name = "first call", .cloud_fails = true, .k = 0, .interrupt = true},
      {.name = "between an item's cloud and local run", .cloud_fails = false, .k = 1, .interrupt = false},
      {.name = "last call", .cloud_fails = false, .k = 5, .interrupt = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh runners for each case, made before settings() copies the pointers.
    cloud = std::make_shared<FakeRunner>("cloud-model");
    local = std::make_shared<FakeRunner>("local.gguf");
    FakeRunner& failing = c.cloud_fails ? *cloud : *local;
    if (c.interrupt) {
      failing.interrupt_at(c.k);
    } else {
      failing.error_at(c.k);
    }
    const std::string file = path(std::string("kill_") + std::to_string(c.k) + ".jsonl");
    ScriptedEvaluator first(settings(true, true, 2), &clock, 1.0);
    bool stopped = false;
    try {
      // Both exceptions count as a stop. The second evaluate then runs with the same runners.
      first.evaluate("quiz", quiz_items(3), file);
    } catch (const ValueError&) {
      stopped = true;
    } catch (const UserInterrupt&) {
      stopped = true;
    }
    ASSERT_TRUE(stopped);
    const auto before = keys_in(file);
    ScriptedEvaluator second(settings(true, true, 2), &clock, 1.0);
    second.evaluate("quiz", quiz_items(3), file);
    const auto after = keys_in(file);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));  // nothing lost
    std::set<Key> unique(after.begin(), after.end());
    EXPECT_EQ(unique.size(), after.size());  // no key twice
    std::set<std::tuple<std::string, int64_t>> done;
    for (const auto& k : after) done.emplace(std::get<1>(k), std::get<2>(k));
    EXPECT_EQ(done.size(), 6u);  // every item and repeat
    EXPECT_EQ(after.size(), 12u);  // with both runners
  }
}

// Ten items, two repeats, two runners: 40 calls, cloud and local in turn.
// Whichever call is interrupted, one resume completes the file with every
// (item, repeat, runner) exactly once and keeps what was written.
TEST_F(EvaluatorLoopTest, TwoRunnersResumeAfterAnInterruptAtEveryCall) {
  const Json items = quiz_items(10);
  for (size_t call = 0; call < 40; ++call) {
    SCOPED_TRACE("interrupted call " + std::to_string(call));
    cloud = std::make_shared<FakeRunner>("cloud-model");
    local = std::make_shared<FakeRunner>("local.gguf");
    (call % 2 == 0 ? *cloud : *local).interrupt_at(call / 2);
    const std::string file = path("every_" + std::to_string(call) + ".jsonl");
    ScriptedEvaluator first(settings(true, true, 2), &clock, 1.0);
    EXPECT_THROW(first.evaluate("quiz", items, file), UserInterrupt);
    const auto before = keys_in(file);
    // The interrupted call writes nothing, so exactly that many records precede it.
    ASSERT_EQ(before.size(), call);

    cloud = std::make_shared<FakeRunner>("cloud-model");
    local = std::make_shared<FakeRunner>("local.gguf");
    ScriptedEvaluator second(settings(true, true, 2), &clock, 1.0);
    // The resume performs only the missing 40 - call runs, and calls the fresh runners exactly
    // that many times.
    EXPECT_EQ(second.evaluate("quiz", items, file), static_cast<int64_t>(40 - call));
    EXPECT_EQ(cloud->calls().size() + local->calls().size(), 40 - call);
    const auto after = keys_in(file);
    ASSERT_EQ(after.size(), 40u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(std::set<Key>(after.begin(), after.end()).size(), 40u);
  }
}

// Runners with one model name share their keys: the cloud record of an item
// and repeat then stands for the local run as well.
TEST_F(EvaluatorLoopTest, RunnersOfOneNameShareTheirResumeKeys) {
  // Both runners now share one name, so the recorded cloud run of quiz_0 repeat 0 also marks its
  // local run as done: 4 runs less 2 leaves 2.
  local->name = "cloud-model";
  write(path("same.jsonl"), R"({"dataset": "quiz", "item_id": "quiz_0", "repeat": 0, "model_type": "cloud-model"})" "\n");
  ScriptedEvaluator evaluator(settings(true, true), &clock, 1.0);
  EXPECT_EQ(evaluator.evaluate("quiz", quiz_items(2), path("same.jsonl")), 2);
}

// A file with content but no readable record is moved aside under the first free .unreadable name,
// and a new file is started. A file holding a readable record is appended to, and lines that fail
// are passed over.
TEST_F(EvaluatorLoopTest, UnreadableFilesAreKeptAsideNeverTruncated) {
  ScriptedEvaluator evaluator(settings(true, false), &clock, 1.0);
  struct Case {
    const char* name;
    std::string content;
    bool kept_aside;
    size_t keys_after;  // records in the file after one evaluation of 2 items
  };
  const std::string good = R"({"dataset": "quiz", "item_id": "quiz_0", "repeat": 0})";
  const Case cases[] = {
      {.name = "bad bytes first", .content = "\xff\xfe" + good + "\n", .kept_aside = true, .keys_after = 2},
      {.name = "only non-JSON lines", .content = "garbage\n{torn", .kept_aside = true, .keys_after = 2},
      {.name = "only blank lines", .content = "\n  \n", .kept_aside = false, .keys_after = 2},
      {.name = "torn last line", .content = good + "\n{\"dataset\": \"qu", .kept_aside = false, .keys_after = 2},
      {.name = "bad line between good ones", .content = good + "\n\xc3(\n[1]\n" + good + "\n", .kept_aside = false, .keys_after = 3},
      {.name = "array key part", .content = good + "\n" + R"({"dataset": ["quiz"], "item_id": "quiz_1"})" + "\n", .kept_aside = false, .keys_after = 2},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("m" + std::to_string(n++) + ".jsonl");
    write(file, c.content);
    // An earlier file already holds the plain .unreadable name, so a new aside file must go to
    // .unreadable.1 and the old one must stay untouched.
    write(file + ".unreadable", "an earlier file kept aside");
    log::Capture capture;
    evaluator.evaluate("quiz", quiz_items(2), file);
    EXPECT_EQ(read(file + ".unreadable"), "an earlier file kept aside");
    EXPECT_EQ(exists(file + ".unreadable.1"), c.kept_aside);
    if (c.kept_aside) {
      EXPECT_EQ(read(file + ".unreadable.1"), c.content);
    }
    // Two items give two keys in most cases: either two fresh records, or the old quiz_0 record
    // plus a new quiz_1 run. The bad-line case keeps two old quiz_0 records next to the new one.
    EXPECT_EQ(keys_in(file).size(), c.keys_after);
    if (!c.kept_aside && c.content.find('{') != std::string::npos) {
      EXPECT_EQ(read(file).substr(0, c.content.size()), c.content);  // appended after what was there
    }
    std::vector<std::string> warned;
    for (const auto& r : capture.records("benchmark.evaluator")) warned.push_back(r.message);
    // Only invalid bytes and a record whose key part is an array produce the resume warning; plain
    // non-JSON or torn text does not.
    const bool resume_warning = std::string(c.name) == "bad line between good ones" ||
                                std::string(c.name) == "array key part" || std::string(c.name) == "bad bytes first";
    bool saw = false;
    // rfind starting at position 0 tests whether the message begins with the prefix.
    for (const auto& m : warned) saw = saw || m.rfind("Could not read existing JSONL for resume: ", 0) == 0;
    EXPECT_EQ(saw, resume_warning);
  }
  // The torn line ends before the new records start.
  const std::string torn = read(path("m3.jsonl"));
  // A newline is written after the torn text, so the first new record starts on its own line.
  EXPECT_NE(torn.find("{\"dataset\": \"qu\n{"), std::string::npos);
}

TEST_F(EvaluatorLoopTest, AFullDeviceFailsTheWriteWithIoError) {
  // On Linux every write to /dev/full fails for lack of space, and that failure must come out as
  // IoError. The test is skipped where the device does not exist, and the large result texts make
  // each record big.
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ScriptedEvaluator evaluator(settings(true, false), &clock, 1.0);
  local->fallback.text = std::string(100000, 'x');
  cloud->fallback.text = std::string(100000, 'x');
  EXPECT_THROW(evaluator.evaluate("quiz", quiz_items(1), "/dev/full"), IoError);
}

}  // namespace
}  // namespace tavllm::benchmark

namespace tavllm::benchmark {
namespace {

// add returns false for an array dataset, an object item_id or an array model_type. A null, text
// or integer item_id is accepted.
TEST(ResumeKeysTest, KeysCompareByValue) {
  ResumeKeys keys;
  ASSERT_TRUE(keys.add("quiz", "q1", 1));
  ASSERT_TRUE(keys.add("quiz", nullptr, 0));
  ASSERT_TRUE(keys.add("quiz", 9007199254740993LL, 0));
  EXPECT_FALSE(keys.add(Json::array({"quiz"}), "q1", 0));
  EXPECT_FALSE(keys.add("quiz", Json::object(), 0));
  EXPECT_FALSE(keys.add("quiz", "q2", 0, Json::array({"m"})));
  // Keyed by runner: q2 repeat 0 is done for "m" only, and a model_type of
  // null or a number names no text runner.
  ASSERT_TRUE(keys.add("quiz", "q2", 0, Json("m")));
  ASSERT_TRUE(keys.add("quiz", "q3", 0, Json(nullptr)));
  ASSERT_TRUE(keys.add("quiz", "q4", 0, Json(1)));
  EXPECT_TRUE(keys.contains("quiz", "q2", 0, "m"));
  // Runner names match exactly, with no trimming and no case folding. An empty name matches
  // nothing recorded for q2.
  EXPECT_FALSE(keys.contains("quiz", "q2", 0, "m "));
  EXPECT_FALSE(keys.contains("quiz", "q2", 0, "M"));
  EXPECT_FALSE(keys.contains("quiz", "q2", 0, ""));
  EXPECT_FALSE(keys.contains("quiz", "q3", 0, "None"));
  EXPECT_FALSE(keys.contains("quiz", "q3", 0, ""));
  EXPECT_FALSE(keys.contains("quiz", "q4", 0, "1"));
  EXPECT_FALSE(keys.contains("quiz", "q2", 0, "-"));
  struct Case {
    Json dataset, item_id, repeat;
    bool found;
  };
  // A repeat matches by numeric value, so 1.0 and true find repeat 1, but "1" and 1.5 do not.
  // Dataset and item_id match exactly: a null item_id matches only null, and the floating id does
  // not match the integer one.
  const Case cases[] = {
      {.dataset = "quiz", .item_id = "q1", .repeat = 1, .found = true},
      {.dataset = "quiz", .item_id = "q1", .repeat = 1.0, .found = true},
      {.dataset = "quiz", .item_id = "q1", .repeat = true, .found = true},
      {.dataset = "quiz", .item_id = "q1", .repeat = "1", .found = false},
      {.dataset = "quiz", .item_id = "q1", .repeat = 1.5, .found = false},
      {.dataset = "Quiz", .item_id = "q1", .repeat = 1, .found = false},
      {.dataset = "quiz ", .item_id = "q1", .repeat = 1, .found = false},
      {.dataset = "quiz", .item_id = nullptr, .repeat = 0, .found = true},
      {.dataset = "quiz", .item_id = "", .repeat = 0, .found = false},
      {.dataset = "quiz", .item_id = "None", .repeat = 0, .found = false},
      {.dataset = "quiz", .item_id = 9007199254740993LL, .repeat = false, .found = true},
      {.dataset = "quiz", .item_id = 9007199254740992.0, .repeat = 0, .found = false},
      {.dataset = "quiz", .item_id = Json::array(), .repeat = 0, .found = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dump_json(Json::array({c.dataset, c.item_id, c.repeat})));
    // Keys added without a runner hold for every runner.
    for (const char* runner : {"", "m", "cloud-model"}) EXPECT_EQ(keys.contains(c.dataset, c.item_id, c.repeat, runner), c.found);
  }
}

}  // namespace
}  // namespace tavllm::benchmark
