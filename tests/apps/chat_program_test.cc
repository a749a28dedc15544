// `tavllm chat` as a process: its refusals of a bad command line.
#include <gtest/gtest.h>

#ifdef TAVLLM_PROGRAM

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

const std::string kModelDir =
    (std::filesystem::path(TAVLLM_TEST_DATA_DIR) / ".." / ".." / "examples" / "mock-npu").string();

struct Outcome {
  int status = -1;
  std::string out;  // standard output and error together
};

Outcome run_tavllm(std::vector<std::string> args) {
  args.insert(args.begin(), TAVLLM_PROGRAM);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, TAVLLM_PROGRAM, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Outcome outcome;
  char buffer[1024];
  ssize_t n = 0;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) outcome.out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

TEST(ChatProgram, AnImageThatIsNoFileIsRefusedBeforeTheModelRuns) {
  const std::string missing = testing::TempDir() + "/no_such_image.png";
  struct Case {
    std::string image;
    int status;
  };
  for (const Case& c : {Case{missing, 2}, Case{testing::TempDir(), 2}, Case{"http://127.0.0.1:1/x.png", 0}}) {
    SCOPED_TRACE(c.image);
    const Outcome outcome = run_tavllm({"chat", "--model", kModelDir, "--image", c.image, "Hi"});
    EXPECT_EQ(outcome.status, c.status) << outcome.out;
    if (c.status == 2) {
      EXPECT_NE(outcome.out.find("No image file at " + c.image), std::string::npos) << outcome.out;
      EXPECT_EQ(outcome.out.find("mock LLM response"), std::string::npos) << outcome.out;
    }
  }
}

}  // namespace

#endif  // TAVLLM_PROGRAM
