// run_benchmark end to end: the real cloud runner against a loopback
// OpenAI-style chat-completions server, named by a YAML file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "benchmark/run_benchmark.h"
#include "benchmark/run_record_file.h"
#include "core/log.h"
#include "file_fixture.h"
#include "support/fake_chat_server.h"

namespace tavllm::benchmark {
namespace {

using tavllm::testing::FakeChatServer;

constexpr char kKey[] = "sk-loopback-s3cret";

class RunBenchmarkCloudTest : public FileFixture {
 protected:
  std::string config_for(const FakeChatServer& server) {
    const std::string file = path("cloud.yaml");
    write(file, "model: loop-model\nbase_url: " + server.base_url() + "\napi_key: " + kKey + "\n");
    return file;
  }
  std::vector<Json> records(const std::string& file) const {
    std::vector<Json> out;
    for_each_run_record_line(read(file), [&](RunRecordLine&& l) { out.push_back(l.value); });
    return out;
  }
  static void expect_no_key(const std::string& text) { EXPECT_EQ(text.find(kKey), std::string::npos) << text; }
};

TEST_F(RunBenchmarkCloudTest, QuizAndFunctionCallingItems) {
  Json reply = FakeChatServer::completion(
      parse_json(R"({"role": "assistant", "content": "Answer: B", "tool_calls": [{"id": "call_1", "type": "function",
                     "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}]})"),
      "tool_calls", parse_json(R"({"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18})"));
  reply["timings"] = parse_json(R"({"prompt_ms": 12.5, "predicted_ms": 40.25})");
  FakeChatServer server({FakeChatServer::Reply{.body = dump_json(reply)}});
  log::Capture capture;
  std::ostringstream console;
  RunBenchmarkOptions options;
  options.cloud_config_path = config_for(server);
  options.max_tokens = 32;
  options.out = &console;

  const Json quiz = parse_json(R"([{"item_id": "quiz_law_0001", "subject": "law", "ground_truth": "B",
      "options": {"A": "a", "B": "b"}, "messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "Q?"}]}])");
  EXPECT_EQ(run_benchmark("quiz", quiz, path("quiz.jsonl"), options), 1);
  const Json fncall = parse_json(R"([{"item_id": "fncall_simple_00001", "category": "simple",
      "messages": [{"role": "user", "content": "weather?"}],
      "tools": [{"type": "function", "function": {"name": "get_weather", "description": "d",
                 "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}],
      "expected_tool_calls": [{"name": "get_weather", "arguments": {"city": "paris"}}]}])");
  EXPECT_EQ(run_benchmark("fncall", fncall, path("fncall.jsonl"), options), 1);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const Json quiz_body = parse_json(seen[0].body);
  EXPECT_EQ(quiz_body["model"], "loop-model");
  EXPECT_EQ(quiz_body["max_tokens"], 32);
  EXPECT_EQ(quiz_body["messages"].size(), 2u);
  EXPECT_FALSE(quiz_body.contains("tools"));
  const Json fncall_body = parse_json(seen[1].body);
  EXPECT_EQ(fncall_body["tools"][0]["function"]["name"], "get_weather");
  // The converter put the default system message first.
  EXPECT_EQ(fncall_body["messages"][0]["role"], "system");

  const Json q = records(path("quiz.jsonl")).at(0);
  EXPECT_EQ(q["response_text"], "Answer: B");
  EXPECT_EQ(q["completion_tokens"], 7);
  EXPECT_EQ(q["total_tokens"], 18);
  EXPECT_EQ(q["token_count"], 7);
  EXPECT_EQ(q["prefill_ms"], 12.5);
  EXPECT_EQ(q["decode_ms"], 40.25);
  const Json f = records(path("fncall.jsonl")).at(0);
  EXPECT_EQ(f["dataset"], "fncall");
  EXPECT_EQ(f["tool_names"], Json::array({"get_weather"}));
  EXPECT_EQ(f["name_matched"], true);
  EXPECT_EQ(f["response_tool_calls"][0]["function"]["arguments"], "{\"city\": \"Paris\"}");

  for (const auto& r : capture.records()) expect_no_key(r.message);
  expect_no_key(console.str());
  expect_no_key(read(path("quiz.jsonl")) + read(path("fncall.jsonl")));
}

TEST_F(RunBenchmarkCloudTest, UnauthorisedAnswersBecomeErrorRecords) {
  FakeChatServer server({FakeChatServer::Reply{.status = 401, .body = R"({"error": "invalid key"})"}});
  log::Capture capture;
  std::ostringstream console;
  RunBenchmarkOptions options;
  options.cloud_config_path = config_for(server);
  options.out = &console;
  const Json quiz = parse_json(R"([{"item_id": "q1", "ground_truth": "A", "messages": [{"role": "user", "content": "Q"}]},
                                   {"item_id": "q2", "ground_truth": "A", "messages": [{"role": "user", "content": "Q"}]}])");
  EXPECT_EQ(run_benchmark("quiz", quiz, path("e.jsonl"), options), 2);
  EXPECT_EQ(server.requests().size(), 2u);  // 401 is not retried
  for (const auto& r : records(path("e.jsonl"))) {
    EXPECT_EQ(r["finish_reason"], "error");
    EXPECT_NE(r["error"].get<std::string>().find("401"), std::string::npos) << r["error"];
  }
  EXPECT_NE(console.str().find("DONE [quiz]: 2 runs, 2 errors, "), std::string::npos) << console.str();
  for (const auto& r : capture.records()) expect_no_key(r.message);
  expect_no_key(console.str());
  expect_no_key(read(path("e.jsonl")));
}

}  // namespace
}  // namespace tavllm::benchmark
