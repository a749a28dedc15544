// Drives the native logger in a process of its own, so each test sees a
// logger created under its own environment. Commands run in order; queries
// print to standard output, log lines go to standard error.
//   level | set_level=N | max_array | set_max_array=N | ts=N | name=TEXT |
//   name_null | file=PATH,LEVEL | log=LEVEL,TEXT | printf=LEVEL,FILE,TEXT |
//   long=LEVEL,FILE_CHARS,MSG_CHARS | hold | release | drain | flood=N | shutdown
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tav_npu_bind/async_logger.h"
#include "tav_npu_bind/logger.h"

namespace {

// Runs each command-line argument as one command against the logger, in argument order, so a test
// can script a whole logger session in a process of its own. Each argument is split at its first
// '=' into command and argument, and commands with several parts split their argument again at
// commas; when there is no separator, the whole text is the first part and the second is empty.
// Queries print their answer to standard output, which is flushed after every command, and an
// unknown command prints to standard error and exits with 2, skipping the rest. Numbers are parsed
// with atoi or strtoul, so text that is not a number reads as 0.
std::pair<std::string, std::string> split_once(const std::string& s, char sep) {
  const size_t at = s.find(sep);
  if (at == std::string::npos) return {s, ""};
  return {s.substr(0, at), s.substr(at + 1)};
}

}  // namespace

// Returns 0 once every command has run; the 2 from an unknown command stops the loop early.
int main(int argc, char** argv) {
  using tavllm::npu_bind::AsyncLogger;
  for (int i = 1; i < argc; ++i) {
    const auto [cmd, arg] = split_once(argv[i], '=');
    if (cmd == "level") {
      std::printf("%d\n", logger_get_level());
    } else if (cmd == "set_level") {
      logger_set_level(std::atoi(arg.c_str()));
    } else if (cmd == "max_array") {
      std::printf("%zu\n", logger_get_max_array());
    } else if (cmd == "set_max_array") {
      logger_set_max_array(std::strtoull(arg.c_str(), nullptr, 10));
    } else if (cmd == "ts") {
      std::printf("%d\n", logger_enable_timestamp(std::atoi(arg.c_str())));
    } else if (cmd == "name") {
      logger_set_library_name(arg.c_str());
      // Printing the stored name shows what the setter kept, not what it was given.
      std::printf("%s\n", logger_library_name);
    } else if (cmd == "name_null") {
      logger_set_library_name(nullptr);
      std::printf("%s\n", logger_library_name);
    } else if (cmd == "file") {
      const auto [path, level] = split_once(arg, ',');
      logger_set_file(path.c_str(), std::atoi(level.c_str()));
    } else if (cmd == "log") {
      const auto [level, text] = split_once(arg, ',');
      // The file name and line are fixed as probe.cc and 7, which is what the tests expect in each
      // header.
      LogStream(static_cast<LogLevel>(std::atoi(level.c_str())), "probe.cc", 7) << text << std::endl;
    } else if (cmd == "printf") {
      const auto [level, rest] = split_once(arg, ',');
      const auto [file, text] = split_once(rest, ',');
      // The level goes to the printf entry point unchecked, so levels out of range such as 9 or -1
      // can be tested.
      logger_log_printf(std::atoi(level.c_str()), file.c_str(), 9, "%s", text.c_str());
    } else if (cmd == "long") {
      const auto [level, rest] = split_once(arg, ',');
      const auto [file_chars, msg_chars] = split_once(rest, ',');
      // The file name is FILE_CHARS copies of 'f' and the message MSG_CHARS copies of 'm', so the
      // tests can measure where each is cut.
      const std::string file(std::strtoul(file_chars.c_str(), nullptr, 10), 'f');
      const std::string msg(std::strtoul(msg_chars.c_str(), nullptr, 10), 'm');
      logger_log_printf(std::atoi(level.c_str()), file.c_str(), 1, "%s", msg.c_str());
    } else if (cmd == "hold") {
      // While held, entries stay queued and are not written until release.
      AsyncLogger::instance().hold_writer(true);
    } else if (cmd == "release") {
      AsyncLogger::instance().hold_writer(false);
    } else if (cmd == "drain") {
      // Blocks until every queued entry has been written, so output up to here comes before
      // anything later.
      AsyncLogger::instance().wait_drained();
    } else if (cmd == "flood") {
      const unsigned long n = std::strtoul(arg.c_str(), nullptr, 10);
      // Each entry carries its index, so the test can tell which entries survived a full queue.
      for (unsigned long k = 0; k < n; ++k) TAV_NPU_LOG(LOG_LEVEL_INFO) << "entry " << static_cast<uint64_t>(k);
    } else if (cmd == "shutdown") {
      logger_shutdown();
    } else {
      std::fprintf(stderr, "unknown command %s\n", argv[i]);
      return 2;
    }
    // Flushing after each command keeps answers ahead of the log lines of later commands on a
    // shared terminal.
    std::fflush(stdout);
  }
  return 0;
}
