#include "benchmark/sampler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "support/fake_dataset.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tavllm::benchmark {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeDatasetSpec;
using testing::IndexPolicy;
using testing::make_fake_items;

class SampleManagerTest : public ::testing::Test {
 protected:
  SampleManagerTest() {
    registry_.add("quiz", {.dataset_name = "quiz", .items = make_fake_items("quiz", 40, {"a", "b"})});
    registry_.add("tenfold", {.dataset_name = "tenfold", .items = make_fake_items("tf", 12)});
    registry_.add("ten-fold", {.dataset_name = "tenfold", .items = make_fake_items("tf", 12)});
    registry_.add("policy_dialogs", {.dataset_name = "policy_dialogs",
                                     .items = make_fake_items("tau2", 6),
                                     .policy = IndexPolicy::kWhenShort});
    registry_.add("fncall", {.dataset_name = "fncall",
                             .items = make_fake_items("fncall", 30),
                             .policy = IndexPolicy::kWhenShort});
  }

  SampleManager manager() { return SampleManager(root_.path(), registry_.factory()); }

  testing::TempDir root_{"sampler"};
  testing::FakeRegistry registry_;
};

TEST_F(SampleManagerTest, DefaultRootIsDatasetUnderTheWorkingDirectory) {
  testing::ScopedWorkingDirectory cwd(root_.path());
  SampleManager default_root(stdfs::path("dataset"), registry_.factory());
  EXPECT_EQ(SampleManager().cache_dir, "dataset");
  const Json items = default_root.create_sample("quiz", 5);
  EXPECT_EQ(items.size(), 5u);
  EXPECT_TRUE(stdfs::is_directory(root_ / "dataset/quiz"));
  EXPECT_TRUE(stdfs::exists(root_ / "dataset/quiz/sample_5.json"));
}

TEST_F(SampleManagerTest, LoaderGetsItsOwnDirectoryAndTheArguments) {
  const Json items = manager().create_sample("ten-fold", 3, 7);
  EXPECT_EQ(items.size(), 3u);
  ASSERT_EQ(registry_.samples.size(), 1u);
  EXPECT_EQ(registry_.requested, std::vector<std::string>{"ten-fold"});
  EXPECT_EQ(registry_.samples[0].cache_dir, root_ / "tenfold");  // the loader's name, not the alias
  EXPECT_EQ(registry_.samples[0].n, 3);
  EXPECT_EQ(registry_.samples[0].seed, 7);
  EXPECT_TRUE(stdfs::exists(root_ / "tenfold/sample_3.json"));
}

TEST_F(SampleManagerTest, AStoredSampleIsReusedWhateverTheSeed) {
  const Json first = manager().create_sample("quiz", 10, 1);
  const Json second = manager().create_sample("quiz", 10, 2);
  EXPECT_EQ(first, second);
  // Without the stored file another seed draws other items.
  stdfs::remove(root_ / "quiz/sample_10.json");
  EXPECT_NE(manager().create_sample("quiz", 10, 2), first);
}

TEST_F(SampleManagerTest, AllSamplesInOrderWithAWarningPerFailedKey) {
  log::Capture capture;
  const Json all = manager().create_all_samples(4, 42);
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"quiz", "tenfold", "policy_dialogs", "fncall"}));
  EXPECT_EQ(all["fncall"].size(), 4u);
  const auto records = capture.records("benchmark.sampler");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Failed to sample mmstar: Unknown dataset: mmstar");
  EXPECT_EQ(records[1].message, "Failed to sample ocrbench: Unknown dataset: ocrbench");
  EXPECT_EQ(records[0].level, spdlog::level::warn);
}

TEST_F(SampleManagerTest, ALoaderErrorIsSkippedButAnInterruptEndsTheRun) {
  testing::FakeRegistry registry;
  registry.add("quiz", {.dataset_name = "quiz", .on_sample = [] { throw IoError("download failed"); }});
  registry.add("tenfold", {.dataset_name = "tenfold", .on_sample = [] { throw UserInterrupt(); }});
  registry.add("fncall", {.dataset_name = "fncall", .items = make_fake_items("f", 3)});
  log::Capture capture;
  SampleManager sampler(root_.path(), registry.factory());
  EXPECT_THROW(sampler.create_all_samples(), UserInterrupt);
  EXPECT_EQ(registry.requested, (std::vector<std::string>{"quiz", "tenfold"}));
  ASSERT_EQ(capture.records("benchmark.sampler").size(), 1u);
  EXPECT_EQ(capture.records("benchmark.sampler")[0].message, "Failed to sample quiz: download failed");
  // create_sample itself catches nothing.
  EXPECT_THROW(sampler.create_sample("quiz"), IoError);
}

TEST_F(SampleManagerTest, SampleIndicesFollowTheSampleSize) {
  const std::string missing = (root_ / "quiz/sample_10.json").string();
  try {
    manager().load_sample_indices("quiz", 10);
    FAIL() << "no error";
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "No sample found at " + missing + ". Run 'sample' first.");
  }
  EXPECT_FALSE(stdfs::exists(root_ / "quiz"));

  manager().create_sample("quiz", 10);
  const Json indices = manager().load_sample_indices("quiz", 10);
  EXPECT_EQ(dump_json(indices), fs::read_file(missing));
  EXPECT_EQ(indices.size(), 10u);
  EXPECT_THROW(manager().load_sample_indices("quiz", 11), NotFoundError);

  // A loader that hands out every item stores nothing.
  EXPECT_EQ(manager().create_sample("policy_dialogs", 500).size(), 6u);
  EXPECT_THROW(manager().load_sample_indices("policy_dialogs", 500), NotFoundError);
  EXPECT_THROW(manager().load_sample_indices("mmstar", 10), ValueError);
}

TEST_F(SampleManagerTest, IndexFileContents) {
  stdfs::create_directories(root_ / "quiz");
  const auto path = root_ / "quiz/sample_3.json";
  const struct {
    const char* content;
    const char* outcome;  // "ok", "json", "type", "utf8"
  } cases[] = {
      {"[2, 0, 1]", "ok"},  {"null", "ok"},     {"[]", "ok"},     {"[1, 2", "json"}, {"", "json"},
      {"{\"a\": 1}", "type"}, {"3", "type"}, {"\"x\"", "type"}, {"[\"\xff\"]", "utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::write_file_atomic(path, c.content);
    const std::string outcome = c.outcome;
    if (outcome == "ok") {
      EXPECT_EQ(manager().load_sample_indices("quiz", 3), parse_json(c.content));
    } else if (outcome == "json") {
      EXPECT_THROW(manager().load_sample_indices("quiz", 3), JsonDecodeError);
    } else if (outcome == "type") {
      EXPECT_THROW(manager().load_sample_indices("quiz", 3), TypeError);
    } else {
      EXPECT_THROW(manager().load_sample_indices("quiz", 3), DecodingError);
    }
  }
}

TEST_F(SampleManagerTest, ADirectoryThatCannotBeMadeIsAnIoError) {
  fs::write_file_atomic(root_ / "quiz", "a file where the directory should be");
  EXPECT_THROW(manager().create_sample("quiz", 3), IoError);
}

TEST(SampleManagerWithTheRegistry, RealLoadersThroughTheRowsService) {
  testing::FakeHub hub;
  hub.add_directory(TAVLLM_TEST_DATA_DIR "/hub");
  testing::TempDir root("sampler_registry");
  ::setenv("TAVLLM_HUB_ROWS_URL", hub.base_url().c_str(), 1);
  log::Capture capture;
  const SampleManager manager(root / "dataset");
  const Json all = manager.create_all_samples(12, 42);
  ::unsetenv("TAVLLM_HUB_ROWS_URL");
  std::vector<std::string> keys;
  for (const auto& [key, value] : all.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"quiz", "tenfold"}));
  EXPECT_EQ(all["quiz"].size(), 12u);
  EXPECT_EQ(manager.load_sample_indices("tenfold", 12).size(), 12u);
  std::vector<std::string> warnings;
  for (const auto& record : capture.records("benchmark.sampler")) warnings.push_back(record.message.substr(0, 34));
  EXPECT_EQ(warnings, (std::vector<std::string>{"Failed to sample policy_dialogs: P", "Failed to sample fncall: FNCALL do",
                                                "Failed to sample mmstar: Unknown d", "Failed to sample ocrbench: Unknown"}));
  EXPECT_FALSE(stdfs::exists(root / "dataset/fncall/processed.json"));
}

}  // namespace
}  // namespace tavllm::benchmark
