// A test program that runs as the tavllm program does: GGUF models mapped,
// under the mapping guard it installs at its start. Linked into a program
// as a source of its own (nothing refers to it).
#include <gtest/gtest.h>

#include "gguf_engine/mapping_guard.h"

namespace {

class MappingGuardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { tavllm::gguf::install_mapping_guard(); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new MappingGuardEnvironment);

}  // namespace
