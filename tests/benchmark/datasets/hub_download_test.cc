// Downloads against a loopback stand-in of the Hub rows service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/datasets/hub_rows.h"
#include "benchmark/datasets/item_files.h"
#include "benchmark/datasets/quiz.h"
#include "benchmark/datasets/registry.h"
#include "benchmark/datasets/tenfold.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

namespace stdfs = std::filesystem;
using testing::HubCall;

// Serves the fixture rows from the test data directory on FakeHub; loaders built here write into
// dir_ and record retry pauses in pauses_ instead of sleeping.
class HubTest : public ::testing::Test {
 protected:
  HubTest() { hub_.add_directory(TAVLLM_TEST_DATA_DIR "/hub"); }

  // The retry pauses are recorded, never slept.
  HubClientOptions options() {
    HubClientOptions made{.base_url = hub_.base_url()};
    made.retry.pause = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    return made;
  }

  template <typename Loader>
  std::unique_ptr<Loader> loader() {
    // Every loader in one test uses dir_ as its cache directory.
    auto made = std::make_unique<Loader>(dir_.path());
    made->hub = options();
    return made;
  }

  // Counts only rows requests, leaving out calls to other endpoints.
  size_t rows_calls() const {
    size_t count = 0;
    for (const HubCall& call : hub_.calls()) count += call.endpoint == "rows";
    return count;
  }

  testing::FakeHub hub_;
  testing::TempDir dir_{"hub"};
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(HubTest, ClientPagesThroughASplit) {
  const HubRowsClient client(options());
  EXPECT_EQ(client.split_names("cais/mmlu", "abstract_algebra"),
            (std::vector<std::string>{"dev", "test", "validation"}));
  // 250 rows arrive in pages of 100 at offsets 0, 100 and 200, the last page holding 50.
  const Json rows = client.rows("cais/mmlu", "abstract_algebra", "test");
  ASSERT_EQ(rows.size(), 250u);
  EXPECT_EQ(rows[249]["question"], "Test question 249: what is 249 + 249?");
  std::vector<int64_t> offsets;
  for (const HubCall& call : hub_.calls()) {
    if (call.endpoint == "rows") {
      offsets.push_back(call.offset);
      EXPECT_EQ(call.length, 100);
      EXPECT_EQ(call.dataset, "cais/mmlu");  // the slash survives encoding
    }
  }
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 100, 200}));
  // A split with no rows gives an empty list rather than an error.
  hub_.add_split("empty/set", "default", "test", Json::array());
  EXPECT_EQ(client.rows("empty/set", "default", "test"), Json::array());
}

TEST_F(HubTest, AnythingButAWholeExactCopyFailsTheFetch) {
  const struct {
    const char* name;
    testing::FakeHub::Tamper tamper;
  } cases[] = {
      {"a 404", [](const HubCall&, int& status, Json&) { status = 404; }},
      {"a 500 on the second page",
       [](const HubCall& call, int& status, Json&) {
         if (call.offset == 100) status = 500;
       }},
      {"a truncated cell",
       [](const HubCall& call, int&, Json& body) {
         if (call.offset == 100) body["rows"][3]["truncated_cells"] = Json::array({"question"});
       }},
      {"a row_idx gap",
       [](const HubCall& call, int&, Json& body) {
         if (call.offset == 100) body["rows"][5]["row_idx"] = 106;
       }},
      {"a partial answer", [](const HubCall&, int&, Json& body) { body["partial"] = true; }},
      {"a changed total",
       [](const HubCall& call, int&, Json& body) {
         if (call.offset == 200) body["num_rows_total"] = 260;
       }},
      {"a short page",
       [](const HubCall& call, int&, Json& body) {
         if (call.offset == 200) body["rows"] = Json::array();
       }},
      {"rows not a list", [](const HubCall&, int&, Json& body) { body["rows"] = Json::object(); }},
      {"a row that is not a map",
       [](const HubCall&, int&, Json& body) { body["rows"][0]["row"] = Json::array(); }},
      {"not JSON", [](const HubCall&, int&, Json& body) { body = "not an object"; }},
  };
  const HubRowsClient client(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.set_tamper(c.tamper);
    // These all fail the whole fetch with IoError: status errors, a truncated cell, a row_idx gap,
    // a partial flag, a total that changes between pages, a short page and malformed bodies.
    EXPECT_THROW(client.rows("cais/mmlu", "abstract_algebra", "test"), IoError);
  }
}

TEST_F(HubTest, BusyAndFailingAnswersAreRetried) {
  int busy = 0;
  hub_.set_tamper([&busy](const HubCall& call, int& status, Json&) {
    // Only the first request for offset 100 gets 429.
    if (call.offset == 100 && busy < 1) {
      ++busy;
      status = 429;
    }
  });
  const HubRowsClient client(options());
  EXPECT_EQ(client.rows("cais/mmlu", "abstract_algebra", "test").size(), 250u);
  // One pause and four rows requests: three pages plus the single retry.
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(rows_calls(), 4u);

  hub_.set_tamper([](const HubCall&, int& status, Json&) { status = 503; });
  // A 503 on every request uses up the retries.
  EXPECT_THROW(client.rows("cais/mmlu", "anatomy", "test"), IoError);
  EXPECT_EQ(rows_calls(), 4u + 3u);  // the first try and two retries
}

TEST_F(HubTest, AnInterruptEndsTheFetch) {
  std::atomic<int> polls{0};
  HubClientOptions interrupted = options();
  // The fourth poll and every later one report an interrupt.
  interrupted.interrupted = [&polls] { return ++polls > 3; };
  EXPECT_THROW(HubRowsClient(interrupted).rows("cais/mmlu", "abstract_algebra", "test"), UserInterrupt);
}

TEST_F(HubTest, QuizDownloadsTheSubjectsThatExist) {
  auto quiz_owned = loader<QuizDataset>();
  auto& quiz = *quiz_owned;
  log::Capture capture;
  // The fixture holds three of the 57 subjects; the rest fail one by one and are logged, which is
  // not fatal.
  quiz.download();
  const auto records = capture.records("benchmark.datasets.quiz");
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records.front().message, "Downloading QUIZ from cais/mmlu (57 subjects)...");
  EXPECT_EQ(records.back().message, "QUIZ: 253 items from 3 subjects downloaded and saved.");
  size_t subject_warnings = 0;
  for (const auto& record : records) {
    subject_warnings += text::starts_with(record.message, "Failed to load subject '");
  }
  // One warning per missing subject; the second-to-last record lists them all.
  EXPECT_EQ(subject_warnings, 54u);
  const auto summary = records[records.size() - 2].message;
  EXPECT_TRUE(text::starts_with(summary, "Failed to load 54/57 subjects: ['astronomy', 'business_ethics', "))
      << summary;
  EXPECT_TRUE(text::ends_with(summary, "'us_foreign_policy', 'world_religions']")) << summary;
  bool debug_line = false;
  // A per-subject detail line with its test and dev counts.
  for (const auto& record : records) debug_line |= record.message == "  abstract_algebra: 250 test items, 5 dev examples";
  EXPECT_TRUE(debug_line);

  const Json items = read_item_file(quiz.processed_path());
  // abstract_algebra gives 250 items, anatomy 2 and virology 1, with ids restarting per subject.
  ASSERT_EQ(items.size(), 253u);
  EXPECT_EQ(items[0]["item_id"], "quiz_abstract_algebra_0000");
  EXPECT_EQ(items[250]["item_id"], "quiz_anatomy_0000");
  EXPECT_EQ(items[252]["item_id"], "quiz_virology_0000");
  const std::string anatomy = items[250]["messages"][1]["content"];
  EXPECT_NE(anatomy.find("Which bone is the f\u00e9mur?"), std::string::npos);
  // items[251] is the second anatomy item, whose fifth option is f.
  EXPECT_EQ(items[251]["options"]["Opt5"], "f");

  // The few-shot file maps each loaded subject to its dev rows and keeps an empty list for
  // virology. It writes non-ASCII raw, escapes tabs, ends without a newline and matches
  // _dev_cache.
  const std::string dev_file = fs::read_file(quiz.dev_examples_path());
  const Json dev = parse_json(dev_file);
  EXPECT_EQ(dev.size(), 3u);
  EXPECT_EQ(dev["abstract_algebra"].size(), 5u);
  EXPECT_EQ(dev["anatomy"].size(), 3u);
  EXPECT_EQ(dev["virology"], Json::array());
  EXPECT_NE(dev_file.find("\"virology\": []"), std::string::npos);
  EXPECT_NE(dev_file.find("f\u00e9mur"), std::string::npos);
  EXPECT_NE(dev_file.find("Tab\\there?"), std::string::npos);
  EXPECT_EQ(dev_file.back(), '}');
  EXPECT_EQ(quiz._dev_cache, dev);

  // Both files there: one line, no fetch.
  const size_t calls = hub_.calls().size();
  capture.clear();
  auto again_owned = loader<QuizDataset>();
  auto& again = *again_owned;
  // A forced reload with both files present only logs and reads, and leaves _dev_cache empty.
  EXPECT_EQ(again.load(/*force_reload=*/true).size(), 253u);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"QUIZ already downloaded and processed at " + quiz.processed_path().string()});
  EXPECT_EQ(hub_.calls().size(), calls);
  EXPECT_EQ(again._dev_cache, Json::object());

  // Without the few-shot file the next download fetches everything again.
  stdfs::remove(quiz.dev_examples_path());
  // The missing dev file makes download fetch again and rewrite it.
  again.download();
  EXPECT_GT(hub_.calls().size(), calls);
  EXPECT_TRUE(stdfs::exists(quiz.dev_examples_path()));
}

TEST_F(HubTest, QuizSubjectWhoseConversionFailsKeepsItsDevExamples) {
  hub_.set_tamper([](const HubCall& call, int&, Json& body) {
    // A string choices value in one anatomy test row fails that subject's conversion.
    if (call.config == "anatomy" && call.split == "test") body["rows"][1]["row"]["choices"] = "abc";
  });
  auto quiz_owned = loader<QuizDataset>();
  auto& quiz = *quiz_owned;
  quiz.download();
  const Json items = read_item_file(quiz.processed_path());
  // Anatomy's two items are dropped, leaving 250 + 1, yet its three dev rows are still saved.
  EXPECT_EQ(items.size(), 251u);
  const Json dev = parse_json(fs::read_file(quiz.dev_examples_path()));
  EXPECT_EQ(dev["anatomy"].size(), 3u);
}

TEST_F(HubTest, QuizWithEverySubjectFailingRaisesAndWritesNothing) {
  testing::FakeHub empty;
  QuizDataset quiz(dir_.path());
  quiz.hub = options();
  // The empty hub has no subjects, so every one fails.
  quiz.hub.base_url = empty.base_url();
  quiz._dev_cache = {{"kept", Json::array()}};
  log::Capture capture;
  EXPECT_THROW(quiz.download(), IoError);
  EXPECT_FALSE(stdfs::exists(quiz.processed_path()));
  EXPECT_FALSE(stdfs::exists(quiz.dev_examples_path()));
  // On total failure _dev_cache keeps its earlier value.
  EXPECT_EQ(quiz._dev_cache, Json({{"kept", Json::array()}}));
  const auto records = capture.records("benchmark.datasets.quiz");
  // One start line, one warning per subject and one summary.
  ASSERT_EQ(records.size(), 1u + 57u + 1u);
  EXPECT_TRUE(text::starts_with(records.back().message, "Failed to load 57/57 subjects: ['abstract_algebra', "));
  // The next call tries again.
  EXPECT_THROW(quiz.load(), IoError);
}

TEST_F(HubTest, QuizInterruptWritesNothing) {
  auto quiz_owned = loader<QuizDataset>();
  auto& quiz = *quiz_owned;
  std::atomic<int> polls{0};
  // The seventh poll and every later one report an interrupt.
  quiz.hub.interrupted = [&polls] { return ++polls > 6; };
  EXPECT_THROW(quiz.download(), UserInterrupt);
  EXPECT_FALSE(stdfs::exists(quiz.processed_path()));
  EXPECT_FALSE(stdfs::exists(quiz.dev_examples_path()));
}

TEST_F(HubTest, QuizMissingCacheDirFailsAfterTheFetch) {
  auto quiz_owned = loader<QuizDataset>();
  auto& quiz = *quiz_owned;
  quiz.cache_dir = dir_ / "not/made";
  // The fetch runs first; only the write fails, and the missing directory is not created.
  EXPECT_THROW(quiz.download(), NotFoundError);
  EXPECT_GT(rows_calls(), 0u);
  EXPECT_FALSE(stdfs::exists(dir_ / "not"));
}

TEST_F(HubTest, TenfoldDownloadsOnceAndSamples) {
  auto tenfold_owned = loader<TenfoldDataset>();
  auto& tenfold = *tenfold_owned;
  log::Capture capture;
  // load downloads when nothing is stored yet.
  const Json items = tenfold.load();
  ASSERT_EQ(items.size(), 30u);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Downloading Tenfold from TIGER-Lab/MMLU-Pro...",
                                                          "Tenfold: 30 items downloaded and saved."}));
  EXPECT_EQ(items[3]["subject"], "physics");
  EXPECT_EQ(items[3]["difficulty"], "ori_mmlu-3");
  // Ten options, with the answer given as a letter.
  EXPECT_EQ(items[6]["options"].size(), 10u);
  EXPECT_EQ(items[6]["ground_truth"], "G");

  capture.clear();
  const size_t calls = hub_.calls().size();
  // Sampling reads the stored items and makes no hub requests.
  const Json sample = tenfold.sample(6, 1);
  EXPECT_EQ(sample.size(), 6u);
  EXPECT_EQ(hub_.calls().size(), calls);
  EXPECT_EQ(capture.messages().back(), "Tenfold: sampled 6 items, saved indices.");
  // The saved indices win over the new seed.
  EXPECT_EQ(tenfold.sample(6, 2), sample);
  EXPECT_EQ(capture.messages().back(), "Tenfold: using fixed sample of 6 items.");
  EXPECT_EQ(tenfold.sample(30).size(), 30u);
  // Even a sample of all 30 items writes an index file, listing them in order from 0.
  EXPECT_EQ(fs::read_file(tenfold.get_sample_path(30)).substr(0, 10), "[0, 1, 2, ");
}

TEST_F(HubTest, TenfoldFailuresWriteNothing) {
  // 429 on every request: the retries run out and download fails with nothing written.
  hub_.set_tamper([](const HubCall&, int& status, Json&) { status = 429; });
  auto tenfold_owned = loader<TenfoldDataset>();
  auto& tenfold = *tenfold_owned;
  EXPECT_THROW(tenfold.download(), IoError);
  EXPECT_FALSE(stdfs::exists(tenfold.processed_path()));
  hub_.set_tamper(nullptr);
  // With the rows service answering again, a missing cache directory alone makes download fail.
  tenfold.cache_dir = dir_ / "missing";
  EXPECT_THROW(tenfold.download(), NotFoundError);
}

TEST_F(HubTest, RegistryLoadersSampleThroughTheEnvironmentAddress) {
  ::setenv("TAVLLM_HUB_ROWS_URL", hub_.base_url().c_str(), 1);
  auto quiz = get_dataset("quiz");
  quiz->cache_dir = dir_ / "quiz";
  stdfs::create_directories(quiz->cache_dir);
  // Sampling loads first, which downloads through the address from the environment into
  // quiz->cache_dir.
  const Json sample = quiz->sample(60, 42);
  ::unsetenv("TAVLLM_HUB_ROWS_URL");
  ASSERT_EQ(sample.size(), 60u);
  size_t virology = 0;
  for (const Json& item : sample) virology += item["subject"] == "virology";
  EXPECT_EQ(virology, 1u);  // every subject gives its quota, a small one all it has
  // Without the variable, the default is the public datasets server.
  EXPECT_EQ(default_hub_rows_url(), "https://datasets-server.huggingface.co");
}

}  // namespace
}  // namespace tavllm::datasets
