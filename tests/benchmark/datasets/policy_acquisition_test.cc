/*
 * Tests how PolicyDialogsDataset acquires and samples items. The acquisition fixture builds a
 * local clone of per-domain task files and a loader aimed at a fake hub with no-op retry pauses.
 * The tests show that each domain is tried on the hub first, that the clone is read only when
 * every domain fails there, and that processed.json is written only after a successful run, which
 * may hold zero items. The sampling fixture writes processed.json directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/datasets/item_files.h"
#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

namespace stdfs = std::filesystem;
constexpr const char* kRepo = "tau-bench/TAU2-Bench";

// A hub row with one user message, with null tools and null task.
Json row(const std::string& user) {
  return {{"messages", {{{"role", "user"}, {"content", user}}}}, {"tools", nullptr}, {"task", nullptr}};
}

class PolicyAcquisitionTest : public ::testing::Test {
 protected:
  PolicyAcquisitionTest() { stdfs::create_directories(cache_dir()); }

  stdfs::path cache_dir() const { return root_ / "dataset/policy_dialogs"; }
  stdfs::path clone() const { return root_ / "dataset_repos/policy-dialogs"; }

  void write(const std::string& relative, const std::string& content) {
    stdfs::create_directories((clone() / relative).parent_path());
    fs::write_file_atomic(clone() / relative, content);
  }

  // Airline holds two tasks and retail and telecom one each, four items in all; telecom can be
  // left out.
  void write_clone(bool telecom = true) {
    write("data/tau2/domains/airline/tasks.json", R"([{"id": "a1"}, {"id": "a2"}])");
    write("data/tau2/domains/retail/tasks.json", R"([{"id": "r1"}])");
    if (telecom) write("data/tau2/domains/telecom/tasks.json", R"([{"id": "t1"}])");
  }

  // Each call gives a fresh loader over the same cache directory, aimed at the fake hub. Retry
  // pauses are no-ops, so failing domains return at once.
  std::unique_ptr<PolicyDialogsDataset> loader() {
    auto made = std::make_unique<PolicyDialogsDataset>(cache_dir());
    made->hub.base_url = hub_.base_url();
    made->hub.retry.pause = [](std::chrono::milliseconds) {};
    return made;
  }

  std::vector<std::string> item_ids() {
    std::vector<std::string> ids;
    for (const Json& item : read_item_file(cache_dir() / "processed.json")) ids.push_back(item["item_id"]);
    return ids;
  }

  testing::TempDir root_{"policy_acquisition"};
  testing::FakeHub hub_;
};

TEST_F(PolicyAcquisitionTest, EveryDomainFailingReadsTheClone) {
  write_clone();
  log::Capture capture;
  auto policy = loader();
  EXPECT_EQ(policy->load().size(), 4u);
  const std::string prefix = "Policy-Dialogs/";
  auto messages = capture.messages();
  // Start, three hub failures, three clone counts and the total; the first failure is logged at
  // debug level.
  ASSERT_EQ(messages.size(), 8u);
  EXPECT_EQ(messages[0], "Downloading Policy-Dialogs from tau-bench/TAU2-Bench...");
  EXPECT_TRUE(text::starts_with(messages[1], "Policy-Dialogs/airline from HF failed: ")) << messages[1];
  EXPECT_TRUE(text::ends_with(messages[1], ". Will try local clone."));
  EXPECT_TRUE(text::starts_with(messages[2], "Policy-Dialogs/retail from HF failed: "));
  EXPECT_TRUE(text::starts_with(messages[3], "Policy-Dialogs/telecom from HF failed: "));
  EXPECT_EQ(messages[4], "Policy-Dialogs/airline from local clone: 2 tasks.");
  EXPECT_EQ(messages[5], "Policy-Dialogs/retail from local clone: 1 tasks.");
  EXPECT_EQ(messages[6], "Policy-Dialogs/telecom from local clone: 1 tasks.");
  EXPECT_EQ(messages[7], "Policy-Dialogs: 4 total items downloaded.");
  EXPECT_EQ(capture.records()[1].level, spdlog::level::debug);
  // Clone items are named tau2_<domain>_<task id>, in airline, retail, telecom order.
  EXPECT_EQ(item_ids(), (std::vector<std::string>{"tau2_airline_a1", "tau2_airline_a2", "tau2_retail_r1",
                                                  "tau2_telecom_t1"}));

  capture.clear();
  // With processed.json in place, this load logs only that line and returns the four stored items.
  EXPECT_EQ(loader()->load(true).size(), 4u);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Policy-Dialogs already downloaded and processed at " +
                                                         (cache_dir() / "processed.json").string()});
}

TEST_F(PolicyAcquisitionTest, HubDomainsWinOverTheClone) {
  write_clone();
  hub_.add_split(kRepo, "airline", "test", {row("a"), Json::object(), row("b")});
  hub_.add_split(kRepo, "telecom", "test", Json::array());
  log::Capture capture;
  loader()->download();
  // The empty-object row yields no item but keeps its position, so the ids skip 00001. Retail
  // failed on the hub, yet its clone task is not read because other domains succeeded there. The
  // empty telecom split counts as a success.
  EXPECT_EQ(item_ids(), (std::vector<std::string>{"tau2_airline_00000", "tau2_airline_00002"}));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[1], "Policy-Dialogs/airline: 2 tasks loaded.");
  EXPECT_TRUE(text::starts_with(messages[2], "Policy-Dialogs/retail from HF failed: "));
  EXPECT_EQ(messages[3], "Policy-Dialogs/telecom: 0 tasks loaded.");
  EXPECT_EQ(messages[4], "Policy-Dialogs: 2 total items downloaded.");
}

TEST_F(PolicyAcquisitionTest, ZeroRowsIsAFetchAndAnEmptyFileIsKept) {
  write_clone();
  hub_.add_split(kRepo, "retail", "test", Json::array());
  loader()->download();
  // A zero-row fetch is a success, so the clone is skipped and an empty list is still written.
  EXPECT_EQ(fs::read_file(cache_dir() / "processed.json"), "[]");
  EXPECT_EQ(loader()->load(), Json::array());
}

TEST_F(PolicyAcquisitionTest, NothingFromEitherSourceRaisesAndWritesNothing) {
  log::Capture capture;
  auto policy = loader();
  try {
    policy->download();
    FAIL() << "no error";
  } catch (const IoError& e) {
    // The IoError message carries the clone path.
    EXPECT_NE(std::string(e.what()).find(clone().string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(capture.messages().back(), "Policy-Dialogs local clone not found at " + clone().string() +
                                           ". Run scripts/extract_datasets first.");
  EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
  // A clone root without task files gives nothing either.
  stdfs::create_directories(clone());
  // An existing clone directory without task files still yields nothing.
  EXPECT_THROW(policy->download(), IoError);
  // The next call tries again.
  write_clone(/*telecom=*/false);
  capture.clear();
  // The same loader succeeds once the clone exists; the earlier failures are not remembered.
  policy->download();
  EXPECT_EQ(item_ids(), (std::vector<std::string>{"tau2_airline_a1", "tau2_airline_a2", "tau2_retail_r1"}));
  EXPECT_EQ(capture.messages().back(), "Policy-Dialogs: 3 total items downloaded.");
}

TEST_F(PolicyAcquisitionTest, BadTaskFilesEndTheAcquisition) {
  const struct {
    const char* content;
    const char* kind;
  } cases[] = {
      {"[{\"id\": 1},", "JsonDecodeError"},
      {"{\"id\": 1}", "TypeError"},
      {"[{\"name\": \"x\"}]", "ValueError"},
      {"[\"\xC3\"]", "DecodingError"},
  };
  // Only retail's file is bad in each case. The whole download fails with that error kind, a task
  // without "id" being a ValueError, and nothing is written even though airline and telecom
  // parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_clone();
    write("data/tau2/domains/retail/tasks.json", c.content);
    try {
      loader()->download();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind);
    }
    EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
  }
}

TEST_F(PolicyAcquisitionTest, AnInterruptWritesNothing) {
  write_clone();
  auto policy = loader();
  std::atomic<int> polls{0};
  // The first poll answers no and later ones yes, so the interrupt arrives after the download has
  // started.
  policy->hub.interrupted = [&polls] { return ++polls > 1; };
  EXPECT_THROW(policy->download(), UserInterrupt);
  EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
}

TEST_F(PolicyAcquisitionTest, LoadAndDefaults) {
  PolicyDialogsDataset plain;
  EXPECT_EQ(plain.dataset_name(), "policy_dialogs");
  EXPECT_EQ(plain.cache_dir, "dataset");
  EXPECT_EQ(PolicyDialogsDataset::hf_repo, "tau-bench/TAU2-Bench");
  // load returns a stored null as is, and rejects a stored object with read_item_file's message.
  fs::write_file_atomic(cache_dir() / "processed.json", "null");
  EXPECT_TRUE(loader()->load().is_null());
  fs::write_file_atomic(cache_dir() / "processed.json", "{}");
  try {
    loader()->load();
    FAIL() << "no error";
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected list, got dict");
  }
}

class PolicySampleTest : public ::testing::Test {
 protected:
  // Writes runs of items per domain, with ids i0, i1, ... counted across all runs; an empty domain
  // name leaves the "domain" key out.
  void store(const std::vector<std::pair<std::string, int>>& runs) {
    Json items = Json::array();
    for (const auto& [domain, count] : runs) {
      for (int i = 0; i < count; ++i) {
        Json item = {{"item_id", "i" + std::to_string(items.size())}, {"turns", Json::array()}};
        if (!domain.empty()) item["domain"] = domain;
        items.push_back(item);
      }
    }
    write_json_file(root_ / "processed.json", items);
  }
  // Items without "domain" are counted under "(none)".
  std::map<std::string, int> per_domain(const Json& sample) {
    std::map<std::string, int> counts;
    for (const Json& item : sample) ++counts[item.value("domain", "(none)")];
    return counts;
  }
  testing::TempDir root_{"policy_sample"};
};

TEST_F(PolicySampleTest, QuotaPerDomainWithATopUp) {
  // 800 items over three domains; 500 / 3 rounds down to a quota of 166. Retail has 100, so it is
  // taken whole, and 500 - 100 - 2 * 166 = 68 more come from airline and telecom.
  store({{"airline", 300}, {"retail", 100}, {"telecom", 400}});
  PolicyDialogsDataset policy(root_.path());
  log::Capture capture;
  const Json sample = policy.sample(500, 42);
  EXPECT_EQ(sample.size(), 500u);
  const auto counts = per_domain(sample);
  EXPECT_EQ(counts.at("retail"), 100);  // smaller than the quota of 166: taken whole
  EXPECT_GE(counts.at("airline"), 166);
  EXPECT_GE(counts.at("telecom"), 166);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Policy-Dialogs: sampled 500 items, saved indices."});
}

TEST_F(PolicySampleTest, UnknownDomainAndStoredFiles) {
  store({{"", 3}, {"unknown", 3}, {"airline", 6}});
  PolicyDialogsDataset policy(root_.path());
  // An n equal to the list size returns the whole list and saves no index file.
  EXPECT_EQ(policy.sample(12).size(), 12u);  // the whole list, no file
  EXPECT_FALSE(stdfs::exists(policy.get_sample_path(12)));
  // Missing and "unknown" are one group: n = 2 gives one from each group.
  const auto counts = per_domain(policy.sample(2, 5));
  EXPECT_EQ(counts.count("airline"), 1u);
  // A stored file is applied to whatever the list is now.
  fs::write_file_atomic(policy.get_sample_path(3), "[0, 11]");
  store({{"retail", 12}});
  const Json applied = policy.sample(3, 1);
  // Stored indexes 0 and 11 are applied to the new 12 retail items, so the file, not a fresh draw,
  // decides the sample.
  EXPECT_EQ(applied[1]["item_id"], "i11");
  EXPECT_EQ(applied[1]["domain"], "retail");
  store({{"retail", 5}});
  // After the list shrinks to five items, stored index 11 is out of range.
  EXPECT_THROW(policy.sample(3, 1), IndexError);
}

}  // namespace
}  // namespace tavllm::datasets
