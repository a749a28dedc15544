// `tavllm chat` as a process: its refusals of a bad command line.
#include <gtest/gtest.h>

#ifdef TAVLLM_PROGRAM

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

// The mock NPU model from examples/, so a run that got as far as the model would print the mock's
// reply.
const std::string kModelDir =
    (std::filesystem::path(TAVLLM_TEST_DATA_DIR) / ".." / ".." / "examples" / "mock-npu").string();

struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

// Starts the built program with the given arguments and collects its exit status and all its
// output.
Outcome run_tavllm(std::vector<std::string> args) {
  args.insert(args.begin(), TAVLLM_PROGRAM);
  tavllm::testing::ChildProcess program(std::move(args));
  Outcome outcome;
  outcome.status = program.wait();
  outcome.out = program.output();
  return outcome;
}

TEST(ChatProgram, AnImageThatIsNoFileIsRefusedBeforeTheModelRuns) {
  const std::string missing = testing::TempDir() + "/no_such_image.png";
  struct Case {
    std::string image;
    int status;
  };
  // A missing path and a directory are both refused with status 2. A URL is not checked as a local
  // file, and the command exits with 0.
  for (const Case& c : {Case{missing, 2}, Case{testing::TempDir(), 2}, Case{"http://127.0.0.1:1/x.png", 0}}) {
    SCOPED_TRACE(c.image);
    const Outcome outcome = run_tavllm({"chat", "--model", kModelDir, "--image", c.image, "Hi"});
    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    if (c.status == 2) {
      EXPECT_NE(outcome.out.find("No image file at " + c.image), std::string::npos) << outcome.out;
      // The mock's reply must be absent, which shows the refusal came before the model ran.
      EXPECT_EQ(outcome.out.find("mock LLM response"), std::string::npos) << outcome.out;
    }
  }
}

}  // namespace

#endif  // TAVLLM_PROGRAM
