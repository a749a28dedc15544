// A program started by a test, its standard output and error on one pipe.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tavllm::testing {

class ChildProcess {
 public:
  // Starts argv[0] (a path) with `argv`, in the test's environment. A
  // program that cannot be started fails the test and waits as if it had
  // ended with 127.
  explicit ChildProcess(std::vector<std::string> argv);
  // Kills and reaps a process still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until `marker` has come (true) or the output ended.
  bool read_until(const std::string& marker);
  // Sends `number` to the process; a failure of the test once it has ended.
  void signal(int number) const;
  // Reads the output to its end and waits for the process: its exit code, or
  // 128 + the signal that ended it.
  int wait();
  // What the process wrote so far (all of it after wait()).
  const std::string& output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int status_ = 127;
  int out_ = -1;
  std::string output_;
};

}  // namespace tavllm::testing
