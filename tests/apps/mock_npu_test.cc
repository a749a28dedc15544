// The server and the chat path on the real NPU runtime over the SDK mock, as
// a user meets them with examples/mock-npu: the mock answers every prompt
// with the same twelve pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/http_client.h"
#include "core/json.h"
#include "server/chat_request.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"

namespace tavllm::app {
namespace {

const std::filesystem::path kModelDir = std::filesystem::path(TAVLLM_TEST_DATA_DIR) / ".." / ".." / "examples" / "mock-npu";
constexpr const char* kMockAnswer = "Hello,  world! This is a mock LLM response.";

class MockNpuServer : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<ModelHost>(std::vector<std::filesystem::path>{kModelDir}, default_runtime_factory());
    service_ = std::make_unique<ChatService>(*host_, nullptr);
    server_ = std::make_unique<HttpServer>(*service_, ServerOptions{.port = 0});
    port_ = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void TearDown() override {
    server_->stop();
    serving_.join();
  }
  Json post(const std::string& body, std::string* raw = nullptr) {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    http::Response res = http::fetch(request);
    EXPECT_EQ(res.status, 200) << res.body;
    if (raw) *raw = res.body;
    return res.body.rfind("data: ", 0) == 0 ? Json() : parse_json(res.body);
  }

  std::unique_ptr<ModelHost> host_;
  std::unique_ptr<ChatService> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(MockNpuServer, AnswersWholeWithTheMockText) {
  Json answer = post(R"({"model": "mock-npu", "messages": [{"role": "user", "content": "Hi"}]})");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], kMockAnswer);
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(answer["usage"]["completion_tokens"], 12);
}

TEST_F(MockNpuServer, StreamsTwelvePieces) {
  std::string raw;
  post(R"({"messages": [{"role": "user", "content": "Hi"}], "stream": true})", &raw);
  std::string text;
  int pieces = 0;
  for (size_t at = 0; (at = raw.find("data: {", at)) != std::string::npos; ++at) {
    Json chunk = parse_json(raw.substr(at + 6, raw.find("\n\n", at) - at - 6));
    const Json& delta = chunk["choices"][0]["delta"];
    if (delta.contains("content") && !delta.contains("role")) {
      text += delta["content"].get<std::string>();
      ++pieces;
    }
  }
  EXPECT_EQ(pieces, 12);
  EXPECT_EQ(text, std::string(kMockAnswer) + "\n");
  EXPECT_NE(raw.find("data: [DONE]"), std::string::npos);
}

TEST_F(MockNpuServer, StopSequencesLimitsAndToolsTakeTheRealPath) {
  Json stopped = post(R"({"messages": [{"role": "user", "content": "Hi"}], "stop": [" mock"]})");
  EXPECT_EQ(stopped["choices"][0]["message"]["content"], "Hello,  world! This is a");
  Json limited = post(R"({"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 3})");
  EXPECT_EQ(limited["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(limited["choices"][0]["message"]["content"], "Hello,  world");
  // The mock never writes a tool call: the answer comes back as text.
  Json with_tools = post(R"({"messages": [{"role": "user", "content": "Weather?"}], "tools": [{"type": "function",
      "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}]})");
  EXPECT_EQ(with_tools["choices"][0]["message"]["content"], kMockAnswer);
  EXPECT_FALSE(with_tools["choices"][0]["message"].contains("tool_calls"));
}

TEST(MockNpuChat, TheChatPathAnswersWithoutHttp) {
  ModelHost host({kModelDir}, default_runtime_factory());
  ChatService service(host, nullptr);
  ChatRequest request = parse_chat_request(R"({"messages": [{"role": "user", "content": "Hi"}]})", std::nullopt);
  EXPECT_EQ(service.complete(request)["choices"][0]["message"]["content"], kMockAnswer);
}

TEST(MockNpuChat, UnknownBackendsAreRefusedAtStart) {
  auto config = std::make_shared<promptcraft::ModelConfig>();
  config->name = "x";
  config->backend = "tpu";
  EXPECT_THROW(default_runtime_factory()(config), ValueError);
}

}  // namespace
}  // namespace tavllm::app
