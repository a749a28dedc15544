// Several request threads on one runtime, with and without skill routing:
// generations never overlap, every call ends, and run() holds no lock
// between a routing pass and its final generation.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "../runtime_fixture.h"
#include "core/log.h"
#include "npu_engine/runtime.h"
#include "support/fake_sdk/fake_sdk.h"

namespace tavllm::npu_engine {
namespace {

using tavllm::testing::FakePiece;
using tavllm::testing::FakeSdk;

ChatMessage msg(std::string role, std::string text) { return ChatMessage{.role = role, .content = text}; }

// Calls `hook` on the logging thread for the routing decision line, which
// run() writes between the routing pass and the final generation. No mutex:
// other threads keep logging through it while the hook waits.
class RoutingLineSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit RoutingLineSink(std::function<void()> hook) : hook_(std::move(hook)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    const std::string_view text(m.payload.data(), m.payload.size());
    if (text.starts_with("Routing response: ") && !fired_.exchange(true)) hook_();
  }
  void flush_() override {}

 private:
  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

TEST(NpuRunThreads, FourThreadsWithAndWithoutRouting) {
  FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = {{"{\"local\": true}", 1}, {"", -1, TAV_LLM_RUN_FINISH}};
  auto config = testing::model_config();
  config->model_type = "qwen";
  config->skill_workaround = true;
  TavLlmModelRuntime rt(config);
  std::atomic<int> done{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          std::vector<ChatMessage> messages = {msg(t % 2 == 0 ? "system" : "user", "You are an agent."),
                                               msg("user", "q" + std::to_string(t))};
          const auto r = rt.run(messages, std::nullopt);
          EXPECT_EQ(r.text, "{\"local\": true}");
        }
        ++done;
      });
    }
  }
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(fake.max_concurrent_runs(), 1u);
}

TEST(NpuRunThreads, AnotherGenerationRunsBetweenRoutingAndFinal) {
  FakeSdk fake;
  fake.own_thread = true;
  fake.pieces = {{"{\"local\": true}", 1}, {"", -1, TAV_LLM_RUN_FINISH}};
  auto config = testing::model_config();
  config->model_type = "qwen";
  config->skill_workaround = true;
  TavLlmModelRuntime rt(config);

  auto& logger = log::get("llm.orvo");
  log::set_level("llm.orvo", spdlog::level::debug);
  bool other_finished = false;
  auto sink = std::make_shared<RoutingLineSink>([&] {
    // Between the two generations of the routed request: another request
    // must get the lock and finish.
    auto other = std::async(std::launch::async, [&] {
      std::vector<ChatMessage> plain = {msg("user", "other")};
      return rt.run(plain, std::nullopt);
    });
    other_finished = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (other_finished) other.get();
  });
  logger.sinks().push_back(sink);
  std::vector<ChatMessage> routed = {msg("system", "You are an agent."), msg("user", "q")};
  rt.run(routed, std::nullopt);
  logger.sinks().pop_back();
  EXPECT_TRUE(other_finished);
  size_t runs = 0;
  for (const auto& name : fake.call_names()) runs += name == "run";
  EXPECT_EQ(runs, 3u);
}

}  // namespace
}  // namespace tavllm::npu_engine
