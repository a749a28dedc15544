// The native logger, each scenario in a fresh probe process so that the
// logger is created under that scenario's environment.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/text.h"
#include "tav_npu_bind/logger.h"

namespace {

namespace fs = std::filesystem;

// Runs the logger probe binary once per scenario with a set environment, so the logger reads its
// settings afresh each time, and compares the probe's standard output, standard error and log
// files with exact text. ProbeTest gives each test a scratch directory named after the process id
// and the test name; run() sends standard output and error to files in it, and run_on_tty() runs
// the probe on a pseudo-terminal to see coloured output. ProbeOutput holds the exit code, -1 when
// the child did not exit normally, and both captured streams.
struct ProbeOutput {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::vector<std::string> environment(const std::map<std::string, std::string>& vars) {
  // Only PATH plus the given variables, so logger settings from the test's own environment cannot
  // reach the probe.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

// The pointers point into the strings and end with a null entry, so the strings must outlive them
// and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string slurp(const fs::path& p) {
  // A missing file yields an empty string, which tests use for output that was never written.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests from sharing a directory; any leftover copy
    // is removed first.
    dir_ = fs::temp_directory_path() /
           ("tavllm_logger_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the probe with standard output and error redirected to files.
  ProbeOutput run(const std::map<std::string, std::string>& vars, std::vector<std::string> args) {
    // The probe's path becomes argv[0] and is also the path given to posix_spawn.
    args.insert(args.begin(), TAVLLM_LOGGER_PROBE);
    auto env = environment(vars);
    auto argv = pointers(args);
    auto envp = pointers(env);
    const fs::path out = dir_ / "out.txt";
    const fs::path err = dir_ / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened on truncated files, so the probe never writes to a terminal
    // and prints no colours.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports -1 as its exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
  }

  // Runs the probe on a pseudo-terminal; returns everything it wrote there.
  std::string run_on_tty(std::vector<std::string> args) {
    args.insert(args.begin(), TAVLLM_LOGGER_PROBE);
    auto env = environment({});
    auto argv = pointers(args);
    auto envp = pointers(env);
    int master = -1;
    // forkpty gives the child a terminal as its standard streams; the child runs the probe, and
    // 127 marks an exec that failed.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid, 0);
    std::string output;
    char buf[4096];
    for (;;) {
      // Reads until the terminal reports end or an error, retrying only reads interrupted by a
      // signal.
      const ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the child has closed the terminal
      }
    }
    close(master);
    int status = 0;
    // Waiting reaps the child after its output has been read to the end.
    waitpid(pid, &status, 0);
    return output;
  }

  fs::path dir_;
};

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  for (auto l : tavllm::text::split_lines(s)) out.emplace_back(l);
  return out;
}

TEST_F(ProbeTest, LevelFromTheEnvironment) {
  const struct {
    const char* value;
    const char* level;
  } cases[] = {{"warn", "3"},  {"Warning", "3"}, {"WARNING", "3"}, {"7", "2"},     {"-1", "2"},
               {"verbose", "0"}, {"", "2"},      {" 1", "1"},      {"error", "4"}, {"4x", "4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Names are matched in any case and "warn" counts as WARNING; 7, -1 and empty fall back to 2;
    // " 1" gives 1, and "4x" gives 4 from its leading number.
    EXPECT_EQ(run({{"LLMSDK_LOG_LEVEL", c.value}}, {"level"}).out, std::string(c.level) + "\n");
  }
  // Out-of-range values are ignored by the setter.
  EXPECT_EQ(run({}, {"set_level=1", "set_level=5", "set_level=-1", "level"}).out, "1\n");
}

TEST_F(ProbeTest, MaxArrayFromTheEnvironment) {
  const std::string unlimited = std::to_string(SIZE_MAX) + "\n";
  // In the environment 0 means no limit, shown as SIZE_MAX, and text that is not a number means
  // the same.
  EXPECT_EQ(run({{"LLMSDK_LOG_MAX_ARRAY", "0"}}, {"max_array"}).out, unlimited);
  EXPECT_EQ(run({{"LLMSDK_LOG_MAX_ARRAY", "abc"}}, {"max_array"}).out, unlimited);
  // The setter, unlike the environment, stores 0 as 0.
  EXPECT_EQ(run({{"LLMSDK_LOG_MAX_ARRAY", "32"}}, {"max_array", "set_max_array=0", "max_array"}).out, "32\n0\n");
  // Without the variable the limit is 16.
  EXPECT_EQ(run({}, {"max_array"}).out, "16\n");
}

TEST_F(ProbeTest, FileFromTheEnvironment) {
  const std::string file = (dir_ / "sdk.log").string();
  // The file level alone changes nothing; the file alone takes INFO and above.
  run({{"LLMSDK_LOG_LEVEL_FILE", "TRACE"}}, {"log=0,quiet"});
  EXPECT_FALSE(fs::exists(file));
  // A file with no file level takes INFO and above, so the DEBUG line is missing from it.
  run({{"LLMSDK_LOG_FILE", file}}, {"ts=0", "log=1,debug", "log=2,info", "log=4,error"});
  EXPECT_EQ(slurp(file), "[INFO ] [probe.cc:7]: info\n[ERROR] [probe.cc:7]: error\n");
  fs::remove(file);
  run({{"LLMSDK_LOG_FILE", file}, {"LLMSDK_LOG_LEVEL_FILE", "debug"}}, {"ts=0", "log=0,trace", "log=1,debug"});
  EXPECT_EQ(slurp(file), "[DEBUG] [probe.cc:7]: debug\n");
}

TEST_F(ProbeTest, FileSetLaterAndUnopenable) {
  const std::string file = (dir_ / "later.log").string();
  const std::string bad = (dir_ / "missing" / "x.log").string();
  // A file that cannot be opened loses its lines only; standard error keeps them.
  auto r = run({}, {"ts=0", "file=" + bad + ",0", "log=2,lost", "drain", "file=" + file + ",9", "log=1,below",
                    "log=2,kept", "drain", "file=" + (dir_ / "ignored.log").string() + ",0", "log=3,same file"});
  // File level 9 still lets INFO and WARN in and keeps DEBUG out.
  EXPECT_EQ(slurp(file), "[INFO ] [probe.cc:7]: kept\n[WARN ] [probe.cc:7]: same file\n");
  EXPECT_FALSE(fs::exists(dir_ / "ignored.log"));
  EXPECT_NE(r.err.find("[INFO ] [probe.cc:7]: lost\n"), std::string::npos);
}

TEST_F(ProbeTest, ThresholdIsAppliedWhenWritten) {
  // Queued at ERROR threshold, written once the threshold is lowered in time.
  auto lowered = run({}, {"ts=0", "set_level=4", "hold", "log=0,late trace", "set_level=0", "release", "drain"});
  EXPECT_EQ(lowered.err, "[TRACE] [probe.cc:7]: late trace\n");
  // Without the hold the TRACE entry meets the ERROR threshold and is dropped.
  auto kept = run({}, {"ts=0", "set_level=4", "log=0,dropped trace", "drain"});
  EXPECT_EQ(kept.err, "");
  // An out-of-range level passes any threshold, tagged "?????".
  auto odd = run({}, {"ts=0", "set_level=4", "printf=9,x.c,odd", "printf=-1,x.c,never"});
  EXPECT_EQ(odd.err, "[?????] [x.c:9]: odd\n");
}

TEST_F(ProbeTest, TimestampsAndTheirSwitch) {
  // Drain makes the first entry written while timestamps are on; both ts commands print 1.
  auto r = run({}, {"ts=5", "log=2,with", "drain", "ts=0", "log=2,without"});
  EXPECT_EQ(r.out, "1\n1\n");
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u);
  const size_t blank = lines[0].find(' ');
  ASSERT_NE(blank, std::string::npos);
  // The prefix is a millisecond count past 1.6e12, up to the first blank.
  EXPECT_GT(std::stoll(lines[0].substr(0, blank)), 1'600'000'000'000LL);  // ms since the epoch
  EXPECT_EQ(lines[0].substr(blank), " [INFO ] [probe.cc:7]: with");
  EXPECT_EQ(lines[1], "[INFO ] [probe.cc:7]: without");
}

TEST_F(ProbeTest, LibraryName) {
  EXPECT_EQ(run({}, {"name=npu"}).out, "npu\n");
  // Both a null and an empty name leave the name "logger".
  EXPECT_EQ(run({}, {"name_null"}).out, "logger\n");
  EXPECT_EQ(run({}, {"name="}).out, "logger\n");
}

TEST_F(ProbeTest, CutsOnStandardErrorOnly) {
  const std::string file = (dir_ / "long.log").string();
  auto r = run({}, {"ts=0", "file=" + file + ",2", "long=2,600,5000"});
  // 4095 message characters; a header of 511 characters on standard error.
  const std::string full_header = "[INFO ] [" + std::string(600, 'f') + ":1]: ";
  // On standard error the header is cut to 511 characters; the message is cut to 4095 on both
  // outputs.
  EXPECT_EQ(r.err, full_header.substr(0, 511) + std::string(4095, 'm') + "\n");
  // The file keeps the whole header.
  EXPECT_EQ(slurp(file), full_header + std::string(4095, 'm') + "\n");
}

TEST_F(ProbeTest, FullRingKeepsTheNewestEntriesInOrder) {
  const std::string file = (dir_ / "flood.log").string();
  const int extra = 1000;
  // 66536 entries go into a queue of 65536 while the writer is held, so the oldest 1000 are lost.
  run({}, {"ts=0", "set_level=4", "file=" + file + ",2", "hold", "flood=" + std::to_string(65536 + extra), "release",
           "drain"});
  const auto lines = lines_of(slurp(file));
  ASSERT_EQ(lines.size(), 65536u);
  for (size_t i = 0; i < lines.size(); i += 997) {
    ASSERT_TRUE(lines[i].ends_with("]: entry " + std::to_string(extra + i))) << lines[i];
  }
  // The last line is the newest entry, 66535.
  EXPECT_TRUE(lines.back().ends_with("]: entry " + std::to_string(65536 + extra - 1)));
}

TEST_F(ProbeTest, ColoursOnATerminalOnly) {
  const std::string tty = run_on_tty({"ts=0", "set_level=0", "log=0,t", "log=2,i", "log=3,w", "log=4,e",
                                      "printf=9,x.c,odd", "drain"});
  // The terminal turns each "\n" into "\r\n", and the flush after ts=0 puts its answer before the
  // log lines.
  EXPECT_EQ(tty,
            "1\r\n"  // the answer of ts=0
            "\033[2;37m[TRACE] [probe.cc:7]: t\033[0m\r\n"
            "\033[32m[INFO ] [probe.cc:7]: i\033[0m\r\n"
            "\033[33m[WARN ] [probe.cc:7]: w\033[0m\r\n"
            "\033[1;31m[ERROR] [probe.cc:7]: e\033[0m\r\n"
            "\033[0m[?????] [x.c:9]: odd\033[0m\r\n");
  const auto redirected = run({}, {"set_level=0", "log=1,d", "log=4,e"});
  // With standard error in a file no escape code is written.
  EXPECT_EQ(redirected.err.find('\033'), std::string::npos);
  EXPECT_NE(redirected.err.find("[DEBUG] [probe.cc:7]: d\n"), std::string::npos);
}

TEST(LoggerBasename, PartAfterTheLastSeparator) {
  EXPECT_STREQ(logger_file_basename("a/b\\c/d.cc"), "d.cc");
  EXPECT_STREQ(logger_file_basename("a\\b/c\\e.cc"), "e.cc");
  EXPECT_STREQ(logger_file_basename("plain.cc"), "plain.cc");
  // A path that ends in a separator has an empty base name.
  EXPECT_STREQ(logger_file_basename("dir/"), "");
  // A null path gives "?".
  EXPECT_STREQ(logger_file_basename(nullptr), "?");
  // logger_basename is checked at compile time, so it can be used in constant expressions.
  static_assert(std::string_view(logger_basename("x/y/z.cc")) == "z.cc");
}

}  // namespace
