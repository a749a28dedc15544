/*
 * Checks that get_dataset matches keys exactly, and refuses any other name with a ValueError that
 * quotes the name unchanged. It also checks that every key from dataset_keys builds a fresh
 * loader, named by that key and using cache_dir "dataset".
 */
#include "benchmark/datasets/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"

namespace tavllm::datasets {
namespace {

TEST(DatasetRegistry, UnknownKeysAreRefusedWithTheNameAsGiven) {
  // Case and leading blanks are not folded, so "QUIZ" and " quiz" are refused.
  for (const std::string name : {"mmstar", "ocrbench", "QUIZ", " quiz", "", "nope"}) {
    SCOPED_TRACE(name);
    try {
      get_dataset(name);
      FAIL() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown dataset: " + name);
    }
  }
}

TEST(DatasetRegistry, EveryKeyMakesANewLoaderNamedByItsKey) {
  for (const std::string& key : dataset_keys()) {
    SCOPED_TRACE(key);
    auto first = get_dataset(key);
    auto second = get_dataset(key);
    ASSERT_NE(first, nullptr);
    // Distinct pointers show that each call constructs a new loader.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->dataset_name(), key);
    EXPECT_EQ(first->cache_dir, "dataset");
  }
}

}  // namespace
}  // namespace tavllm::datasets
