#include "core/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavllm::log {
namespace {

TEST(Log, CaptureSeesDebugRecordsOfNamedLoggersAndRestoresLevels) {
  auto& logger = get("test.log.capture");
  EXPECT_EQ(&logger, &get("test.log.capture"));  // one logger per name
  EXPECT_EQ(logger.level(), spdlog::level::info);
  {
    Capture capture(spdlog::level::debug);
    EXPECT_EQ(logger.level(), spdlog::level::debug);
    logger.debug("value={} of {}", 42, "x");
    logger.trace("below the capture level");
    get("test.log.other").warn("from another logger");
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "test.log.capture");
    EXPECT_EQ(records[0].level, spdlog::level::debug);
    EXPECT_EQ(records[0].message, "value=42 of x");  // the payload, no pattern
    EXPECT_EQ(capture.records("test.log.other").size(), 1u);
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"value=42 of x", "from another logger"}));
    capture.clear();
    EXPECT_TRUE(capture.messages().empty());
  }
  EXPECT_EQ(logger.level(), spdlog::level::info);

  Capture after(spdlog::level::info);
  logger.debug("not let through once the capture that lowered it is gone");
  logger.info("kept");
  EXPECT_EQ(after.messages(), std::vector<std::string>{"kept"});
}

TEST(Log, CaptureMessagesOfOneLoggerFromALevelUp) {
  Capture capture(spdlog::level::debug);
  auto& logger = get("test.log.filter");
  logger.debug("d");
  get("test.log.filter.other").warn("elsewhere");
  logger.warn("w");
  logger.error("e");
  EXPECT_EQ(capture.messages("test.log.filter"), (std::vector<std::string>{"d", "w", "e"}));
  EXPECT_EQ(capture.messages("test.log.filter", spdlog::level::warn), (std::vector<std::string>{"w", "e"}));
  EXPECT_TRUE(capture.messages("test.log.filter", spdlog::level::critical).empty());
}

TEST(Log, LevelsArePerLoggerAndOutliveCaptures) {
  set_level("test.log.quiet", spdlog::level::err);
  set_level("test.log.loud", spdlog::level::debug);
  EXPECT_EQ(get("test.log.quiet").level(), spdlog::level::err);
  EXPECT_EQ(get("test.log.loud").level(), spdlog::level::debug);
  {
    Capture capture(spdlog::level::info);
    // A capture only lowers: the debug logger stays at debug.
    EXPECT_EQ(get("test.log.quiet").level(), spdlog::level::info);
    EXPECT_EQ(get("test.log.loud").level(), spdlog::level::debug);
    // Loggers created while a capture is alive are lowered too.
    EXPECT_EQ(get("test.log.born_in_capture").level(), spdlog::level::info);
    set_level("test.log.quiet", spdlog::level::critical);  // remembered for later
  }
  EXPECT_EQ(get("test.log.quiet").level(), spdlog::level::critical);
  EXPECT_EQ(get("test.log.loud").level(), spdlog::level::debug);

  set_default_level(spdlog::level::warn);
  EXPECT_EQ(get("test.log.new_after_default").level(), spdlog::level::warn);
  EXPECT_EQ(get("test.log.loud").level(), spdlog::level::debug);
  set_default_level(spdlog::level::info);
}

TEST(Log, ConcurrentLoggingIsCapturedWhole) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 250; ++i) get("test.log.thread" + std::to_string(t)).debug("{}", i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(capture.records().size(), 1000u);
  EXPECT_EQ(capture.records("test.log.thread2").size(), 250u);
}

TEST(Log, RedactUrlDropsUserInfoQueryAndFragment) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {.url = "https://user:pw@h/p?key=1", .shown = "https://h/p"},
      {.url = "http://user:secret@127.0.0.1:8080/x?key=secret", .shown = "http://127.0.0.1:8080/x"},
      {.url = "http://h:1/a/b#frag", .shown = "http://h:1/a/b"},
      {.url = "http://tok@h", .shown = "http://h"},
      {.url = "http://h/p?next=http://u:pw@x/", .shown = "http://h/p"},
      {.url = "http://h?u@x", .shown = "http://h"},
      {.url = "http://h/users/@me", .shown = "http://h/users/@me"},  // '@' in the path stays
      {.url = "file:///srv/a.png", .shown = "file:///srv/a.png"},
      // Without a scheme (refused URLs still appear in messages) the
      // user-info goes as well.
      {.url = "user:pw@h/p?key=1", .shown = "h/p"},
      {.url = "//user:pw@h/p", .shown = "//h/p"},
      {.url = "h/users/@me", .shown = "h/users/@me"},
      {.url = "", .shown = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url(c.url), c.shown);
  }
}

}  // namespace
}  // namespace tavllm::log
