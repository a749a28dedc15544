/*
 * Checks the paths a dataset loader derives under cache_dir: processed.json, and sample_N.json for
 * a requested size N.
 */
#include "benchmark/datasets/base.h"

#include <gtest/gtest.h>

#include "support/fake_dataset.h"

namespace tavllm::datasets {
namespace {

// The paths are computed on each call, so a later assignment to cache_dir moves them.
TEST(BenchmarkDataset, DerivedPathsFollowTheCurrentCacheDir) {
  testing::FakeDataset loader({.dataset_name = "quiz"});
  EXPECT_EQ(loader.cache_dir, "dataset");
  EXPECT_EQ(loader.processed_path(), "dataset/processed.json");
  EXPECT_EQ(loader.get_sample_path(500), "dataset/sample_500.json");
  loader.cache_dir = "/tmp/root/quiz";
  EXPECT_EQ(loader.processed_path(), "/tmp/root/quiz/processed.json");
  EXPECT_EQ(loader.get_sample_path(7), "/tmp/root/quiz/sample_7.json");
}

}  // namespace
}  // namespace tavllm::datasets
