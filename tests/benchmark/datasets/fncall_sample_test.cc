/*
 * Checks FncallDataset::sample over a processed.json that store() writes straight into the cache
 * directory. The draw is grouped by category, and its sorted indices are saved per n. Later calls
 * reuse the saved indices whatever the seed and apply them to whatever load returns for the
 * loader's categories.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "benchmark/datasets/fncall.h"
#include "benchmark/datasets/item_files.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

class FncallSampleTest : public ::testing::Test {
 protected:
  // Items whose categories come in runs of the given sizes; "" leaves the
  // category out.
  void store(const std::vector<std::pair<std::string, int>>& runs, const std::filesystem::path& dir) {
    Json items = Json::array();
    for (const auto& [category, count] : runs) {
      for (int i = 0; i < count; ++i) {
        // Each id is i followed by the item's position, which positions() reads back.
        Json item = {{"item_id", "i" + std::to_string(items.size())}};
        if (!category.empty()) item["category"] = category;
        items.push_back(item);
      }
    }
    write_json_file(dir / "processed.json", items);
  }

  // The cache directory is the temp root, and an empty category list loads every item.
  FncallDataset loader() { return FncallDataset(root_.path(), std::vector<std::string>{}); }

  std::vector<size_t> positions(const Json& sample) {
    std::vector<size_t> out;
    for (const Json& item : sample) out.push_back(std::stoul(item["item_id"].get<std::string>().substr(1)));
    return out;
  }

  testing::TempDir root_{"fncall_sample"};
};

TEST_F(FncallSampleTest, ReferenceDrawAndStoredFile) {
  store({{"simple", 10}, {"parallel", 3}, {"multiple", 50}}, root_.path());
  log::Capture capture;
  auto fncall = loader();
  const Json sample = fncall.sample(20, 42);
  // Every group is represented: positions 0 to 9 are simple (7 drawn), 10 to 12 parallel (all 3)
  // and 13 to 62 multiple (10 drawn), 20 in all.
  EXPECT_EQ(positions(sample),
            (std::vector<size_t>{0, 1, 3, 4, 5, 6, 9, 10, 11, 12, 14, 15, 18, 26, 27, 40, 46, 49, 50, 53}));
  EXPECT_EQ(fs::read_file(fncall.get_sample_path(20)),
            "[0, 1, 3, 4, 5, 6, 9, 10, 11, 12, 14, 15, 18, 26, 27, 40, 46, 49, 50, 53]");
  // A different seed returns the same items because the saved indices are reused.
  EXPECT_EQ(fncall.sample(20, 7), sample);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"FNCALL: sampled 20 items, saved indices.",
                                                          "FNCALL: using fixed sample of 20 items."}));

  // The same items, n and seed elsewhere write the same bytes.
  testing::TempDir other("fncall_sample_other");
  store({{"simple", 10}, {"parallel", 3}, {"multiple", 50}}, other.path());
  FncallDataset again(other.path(), std::vector<std::string>{});
  again.sample(20, 42);
  EXPECT_EQ(fs::read_file(again.get_sample_path(20)), fs::read_file(fncall.get_sample_path(20)));
}

TEST_F(FncallSampleTest, SmallAndWholeSamples) {
  store({{"a", 2}, {"b", 2}, {"c", 2}, {"", 1}, {"unknown", 1}}, root_.path());
  auto fncall = loader();
  log::Capture capture;
  EXPECT_EQ(fncall.sample(8).size(), 8u);  // n >= count: every item, no file, no log
  EXPECT_FALSE(std::filesystem::exists(fncall.get_sample_path(8)));
  EXPECT_TRUE(capture.messages().empty());

  // An n of 0 still writes an empty index file and logs.
  EXPECT_EQ(fncall.sample(0), Json::array());
  EXPECT_EQ(fs::read_file(fncall.get_sample_path(0)), "[]");
  EXPECT_EQ(capture.messages().back(), "FNCALL: sampled 0 items, saved indices.");

  // Four groups (missing and "unknown" share one) and n = 3: one each, the
  // three lowest remain, so the last group is missing.
  const auto three = positions(fncall.sample(3, 1));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_LT(three.back(), 6u);

  // A negative n is refused; a saved index out of range, or one that is not a number, fails when
  // applied.
  EXPECT_THROW(fncall.sample(-1), ValueError);
  fs::write_file_atomic(fncall.get_sample_path(5), "[0, 99]");
  EXPECT_THROW(fncall.sample(5), IndexError);
  fs::write_file_atomic(fncall.get_sample_path(5), "[0, \"1\"]");
  EXPECT_THROW(fncall.sample(5), ValueError);
}

TEST_F(FncallSampleTest, AStoredFileAppliesToWhateverLoadReturns) {
  store({{"irrelevance", 5}, {"simple", 5}}, root_.path());
  FncallDataset all(root_.path(), std::vector<std::string>{});
  fs::write_file_atomic(all.get_sample_path(4), "[1, 3]");
  // The stored indices are used as given, ignoring the seed.
  EXPECT_EQ(positions(all.sample(4, 3)), (std::vector<size_t>{1, 3}));
  FncallDataset simple(root_.path(), std::vector<std::string>{"simple"});
  // Loading only simple gives positions 5 to 9, so stored indices 1 and 3 pick 6 and 8; both
  // loaders share one sample path for n = 4.
  EXPECT_EQ(positions(simple.sample(4, 9)), (std::vector<size_t>{6, 8}));
}

}  // namespace
}  // namespace tavllm::datasets
