// The tables of promptcraft whose keys come from a request (stop texts,
// tool-call ids): keys that all share one value of the unkeyed std::hash
// cost what ordinary keys cost, counted in keyed_table_steps(). Under an
// unkeyed hash each row makes about n^2 / 2 steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/keyed_hash.h"
#include "promptcraft/stops.h"
#include "promptcraft/tool_hooks.h"
#include "support/std_hash_keys.h"

namespace tavllm::promptcraft {
namespace {

constexpr size_t kKeys = kMaxStopSequences - 1;  // the stop row adds a repeat

struct Place {
  const char* name;
  // What the place makes of n distinct keys, and what it should make.
  std::function<std::string(const std::vector<std::string>& keys)> run;
  std::function<std::string(const std::vector<std::string>& keys)> expected;
};

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += text + "|";
  return out;
}

std::vector<Place> places() {
  return {
      {.name = "stop texts merged behind the configured ones",
       .run =
           [](const std::vector<std::string>& keys) {
             std::vector<std::string> request = keys;
             request.push_back(keys.front());
             return joined(merge_stop_sequences({keys.back()}, request));
           },
       .expected =
           [](const std::vector<std::string>& keys) {
             std::vector<std::string> merged = {keys.back()};
             merged.insert(merged.end(), keys.begin(), keys.end() - 1);
             return joined(merged);
           }},
      {.name = "tool-call ids matched with their results",
       .run =
           [](const std::vector<std::string>& keys) {
             Json calls = Json::array();
             std::vector<ChatMessage> messages;
             for (const std::string& id : keys) {
               calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "a_tool_no_hook_handles"}}}});
             }
             messages.push_back(ChatMessage{.role = "assistant", .tool_calls = calls});
             for (const std::string& id : keys) {
               messages.push_back(ChatMessage{.role = "tool", .content = std::string(" x "), .tool_call_id = id});
             }
             apply_tool_hooks(messages, "KeyedTablesTest/1.0", "qwen");
             std::string out;
             for (size_t i = 1; i < messages.size(); ++i) out += std::get<std::string>(messages[i].content);
             return out;
           },
       // Without a matching hook a result becomes its text trimmed.
       .expected = [](const std::vector<std::string>& keys) { return std::string(keys.size(), 'x'); }},
  };
}

TEST(KeyedTables, StopTextsAndToolCallIdsOfOneUnkeyedHash) {
  const std::vector<std::string> chosen = testing::texts_sharing_std_hash(kKeys, testing::KeyBytes::kAscii);
  const std::vector<std::string> ordinary = testing::ordinary_texts(kKeys);
  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    uint64_t steps[2];
    const std::vector<std::string>* sets[2] = {&ordinary, &chosen};
    for (int i = 0; i < 2; ++i) {
      const uint64_t before = keyed_table_steps();
      EXPECT_EQ(place.run(*sets[i]), place.expected(*sets[i]));
      steps[i] = keyed_table_steps() - before;
    }
    EXPECT_GE(steps[0], kKeys);
    EXPECT_LE(steps[1], 2 * steps[0] + 64) << "ordinary: " << steps[0];
  }
}

TEST(StopCount, ARequestListsAtMostTheBound) {
  const std::vector<std::string> at_bound(kMaxStopSequences, "S");
  EXPECT_EQ(merge_stop_sequences({}, at_bound), std::vector<std::string>{"S"});
  EXPECT_NO_THROW(check_stop_count(std::string(100'000, 'S')));  // one text, however long
  EXPECT_NO_THROW(check_stop_count(std::nullopt));

  std::vector<std::string> over = at_bound;
  over.emplace_back();  // empty texts count: the list as sent
  for (const auto& call : std::vector<std::function<void()>>{[&] { check_stop_count(over); },
                                                             [&] { merge_stop_sequences({}, over); }}) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(),
                   "Invalid 'stop': array too long. Expected an array with maximum length 1024, but got an array "
                   "with length 1025 instead.");
    }
  }
  // The configured stops have no bound.
  EXPECT_EQ(merge_stop_sequences(testing::ordinary_texts(kMaxStopSequences + 1), std::nullopt).size(),
            kMaxStopSequences + 1);
}

}  // namespace
}  // namespace tavllm::promptcraft
