// A fresh folder per test, removed afterwards, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavllm::benchmark::testing {

// Each test gets dir_ under the system temporary folder, named from the process id, suite and test
// name, so concurrent test processes and separate tests never share a folder.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("tavllm_bench." + std::to_string(::getpid()) + "." + info->test_suite_name() + "." + info->name());
    // Clears anything left by an earlier run that had the same pid and names, then creates the
    // folder afresh.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void write(const std::string& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Reads the whole file as bytes; a file that cannot be opened yields an empty string.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static bool exists(const std::string& file) { return std::filesystem::exists(file); }

  std::filesystem::path dir_;
};

// Runs a scope with the working directory set to `dir`.
class ScopedCwd {
 public:
  // old_ is taken before the change so the destructor can return there; if entering dir throws,
  // the constructor fails and nothing needs restoring.
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

}  // namespace tavllm::benchmark::testing
