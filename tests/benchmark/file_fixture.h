// A test fixture with a fresh temporary folder and whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace tavllm::benchmark {

class FileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = std::make_unique<tavllm::testing::TempDir>("tavllm_bench");
    dir_ = temp_->path();
  }
  void TearDown() override { temp_.reset(); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void write(const std::string& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& file) { return std::filesystem::exists(file); }

  std::unique_ptr<tavllm::testing::TempDir> temp_;
  std::filesystem::path dir_;
};

}  // namespace tavllm::benchmark
