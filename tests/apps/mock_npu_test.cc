// The server and the chat path on the real NPU runtime over the SDK mock, as
// a user meets them with examples/mock-npu: the mock answers every prompt
// with the same twelve pieces.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "server/chat_request.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "support/temp_dir.h"

namespace tavllm::app {
namespace {

// The example model directory, two levels up from the test data directory; the requests below name
// it "mock-npu" or name no model at all.
const std::filesystem::path kModelDir = std::filesystem::path(TAVLLM_TEST_DATA_DIR) / ".." / ".." / "examples" / "mock-npu";
// The whole answer as the tests compare it, double space included. The streamed pieces add up to
// this text followed by a line feed.
constexpr const char* kMockAnswer = "Hello,  world! This is a mock LLM response.";

class MockNpuServer : public ::testing::Test {
 protected:
  // Builds the chain in borrowing order: the service holds the host and the server holds the
  // service. Port 0 lets bind pick a free port and return it. The loop waits for running() so that
  // no request is sent before the serve thread accepts.
  void SetUp() override {
    host_ = std::make_unique<ModelHost>(std::vector<std::filesystem::path>{kModelDir}, default_runtime_factory());
    service_ = std::make_unique<ChatService>(*host_, nullptr);
    server_ = std::make_unique<HttpServer>(*service_, ServerOptions{.port = 0});
    port_ = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop comes before join, because join waits for serve to return. The members are then destroyed
  // in reverse declaration order (server, service, host), so nothing outlives what it borrows.
  void TearDown() override {
    server_->stop();
    serving_.join();
  }
  // Expects 200. A streamed reply is a run of "data: " events, not JSON, so it comes back as an
  // empty Json and the caller reads raw instead. rfind at position 0 tests only the prefix.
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
  // The mock's twelve pieces, counted as tokens.
  EXPECT_EQ(answer["usage"]["completion_tokens"], 12);
}

TEST_F(MockNpuServer, StreamsTwelvePieces) {
  std::string raw;
  post(R"({"messages": [{"role": "user", "content": "Hi"}], "stream": true})", &raw);
  std::string text;
  int pieces = 0;
  // Each event starting "data: {" is a JSON chunk, so the final "data: [DONE]" is passed over. Its
  // JSON starts 6 bytes in, past "data: ", and ends at the blank line that closes the event. ++at
  // moves the next search past this match.
  for (size_t at = 0; (at = raw.find("data: {", at)) != std::string::npos; ++at) {
    Json chunk = parse_json(raw.substr(at + 6, raw.find("\n\n", at) - at - 6));
    const Json& delta = chunk["choices"][0]["delta"];
    // The first chunk carries the role, so only chunks with content and no role count as pieces.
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
  // The answer is cut just before the stop sequence, which is left out.
  Json stopped = post(R"({"messages": [{"role": "user", "content": "Hi"}], "stop": [" mock"]})");
  EXPECT_EQ(stopped["choices"][0]["message"]["content"], "Hello,  world! This is a");
  // Three tokens allowed: the text ends after the first three pieces, with "length" as the reason.
  Json limited = post(R"({"messages": [{"role": "user", "content": "Hi"}], "max_tokens": 3})");
  EXPECT_EQ(limited["choices"][0]["finish_reason"], "length");
  EXPECT_EQ(limited["choices"][0]["message"]["content"], "Hello,  world");
  // The mock never writes a tool call: the answer comes back as text.
  Json with_tools = post(R"({"messages": [{"role": "user", "content": "Weather?"}], "tools": [{"type": "function",
      "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}]})");
  EXPECT_EQ(with_tools["choices"][0]["message"]["content"], kMockAnswer);
  EXPECT_FALSE(with_tools["choices"][0]["message"].contains("tool_calls"));
}

// NPU models whose chat templates keep what once grew past any budget,
// served beside the mock: an undefined name of 100 KB appended to a list
// 8,000 and 40,000 times (the name is a view of the template's own text;
// the list holds its slots, charged) is answered, as the one-letter name is;
// a text past the byte budget fails the request named. Each whole and
// streamed, after which the mock answers a plain chat.
class MockNpuKeptTemplates : public ::testing::Test {
 protected:
  // One server for the whole suite, since each template appends tens of thousands of times. The
  // raw statics are made with new here and freed in TearDownTestSuite. Each model gets its own
  // directory with a model.json, and the 100,000-letter name is defined nowhere in its template.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir("kept_templates");
    const std::string name(100'000, 'u');
    const struct {
      const char* id;
      std::string chat_format;
    } models[] = {
        {"kept-8000", kept(name, 8)},
        {"kept-40000", kept(name, 40)},
        {"kept-one-letter", kept("u", 8)},
        {"over-budget", "{{ 'a' * 3000000000 }}"},
    };
    // The mock's directory comes first, so "mock-npu" is served beside the four written here.
    std::vector<std::filesystem::path> dirs = {kModelDir};
    for (const auto& m : models) {
      const std::filesystem::path model_dir = *dir_ / m.id;
      std::filesystem::create_directory(model_dir);
      Json settings = parse_json(R"({"backend": "orvo", "weights": "model.bin", "model_type": "qwen",
          "sampling_mode": "top_p", "temperature": 0.7, "top_p": 0.9, "context_size": 4096})");
      settings["id"] = m.id;
      settings["chat_format"] = m.chat_format;
      // The temporary stream flushes and closes at the end of the statement, so each file is whole
      // before the host reads it.
      std::ofstream(model_dir / "model.json") << dump_json(settings);
      dirs.push_back(model_dir);
    }
    host_ = new ModelHost(dirs, default_runtime_factory());
    service_ = new ChatService(*host_, nullptr);
    server_ = new HttpServer(*service_, ServerOptions{.port = 0});
    port_ = server_->bind();
    serving_ = new std::thread([] { server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop, join, then delete in reverse order of creation; the temporary directory goes last, after
  // the host that loaded from it.
  static void TearDownTestSuite() {
    server_->stop();
    serving_->join();
    delete serving_;
    delete server_;
    delete service_;
    delete host_;
    delete dir_;
  }

  // `what` appended to a list `thousands` x 1,000 times, then the messages.
  static std::string kept(const std::string& what, int thousands) {
    // kept("u", 8) runs range(8) times range(1000), appending u 8,000 times, then prints each
    // message's content, so the rendered prompt is just "Hi".
    return "{% set l = [] %}{% for j in range(" + std::to_string(thousands) +
           ") %}{% for i in range(1000) %}{% set _ = l.append(" + what +
           ") %}{% endfor %}{% endfor %}{% for m in messages %}{{ m.content }}{% endfor %}";
  }

  // Returns the response whatever its status, for the caller to check.
  static http::Response post(const std::string& model, bool stream) {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": "Hi"}], "stream": )" +
                   (stream ? "true" : "false") + "}";
    return http::fetch(request);
  }

  static testing::TempDir* dir_;
  static ModelHost* host_;
  static ChatService* service_;
  static HttpServer* server_;
  static std::thread* serving_;
  static int port_;
};

testing::TempDir* MockNpuKeptTemplates::dir_ = nullptr;
ModelHost* MockNpuKeptTemplates::host_ = nullptr;
ChatService* MockNpuKeptTemplates::service_ = nullptr;
HttpServer* MockNpuKeptTemplates::server_ = nullptr;
std::thread* MockNpuKeptTemplates::serving_ = nullptr;
int MockNpuKeptTemplates::port_ = 0;

TEST_F(MockNpuKeptTemplates, AnsweredOrFailedNamedAndBothModelsServeOn) {
  // Every streamed request is expected to return 200, so a failure in streaming must show in the
  // body itself.
  const struct {
    const char* model;
    long status;  // of the whole answer; a streamed one is 200
    const char* expected;  // a part of the answer
  } cases[] = {
      {"kept-8000", 200, kMockAnswer},
      {"kept-40000", 200, kMockAnswer},
      {"kept-one-letter", 200, kMockAnswer},
      {"over-budget", 500, "bytes of output and intermediate values"},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.model) + (stream ? ", streamed" : ", whole"));
      const http::Response res = post(c.model, stream);
      EXPECT_EQ(res.status, stream ? 200 : c.status) << res.body.substr(0, 300);
      if (stream) {
        std::string text;
        // Joins every "content": " value, which begins 12 bytes after the key's start and runs to
        // the next quote. For the failing case the expected words are looked for in the raw body
        // instead.
        for (size_t at = 0; (at = res.body.find("\"content\": \"", at)) != std::string::npos; ++at) {
          text += res.body.substr(at + 12, res.body.find('"', at + 12) - at - 12);
        }
        EXPECT_NE((c.status == 200 ? text : res.body).find(c.expected), std::string::npos)
            << res.body.substr(0, 300);
      } else {
        EXPECT_NE(res.body.find(c.expected), std::string::npos) << res.body.substr(0, 300);
      }
      // After each request, heavy or failed, the plain mock still answers.
      EXPECT_EQ(post("mock-npu", false).status, 200);
    }
  }
  EXPECT_EQ(post("kept-one-letter", false).status, 200);
}

// The service called directly; the request names no model and gets the mock's answer.
TEST(MockNpuChat, TheChatPathAnswersWithoutHttp) {
  ModelHost host({kModelDir}, default_runtime_factory());
  ChatService service(host, nullptr);
  ChatRequest request = parse_chat_request(R"({"messages": [{"role": "user", "content": "Hi"}]})", std::nullopt);
  EXPECT_EQ(service.complete(request)["choices"][0]["message"]["content"], kMockAnswer);
}

// Making a runtime for the backend "tpu" throws ValueError.
TEST(MockNpuChat, UnknownBackendsAreRefusedAtStart) {
  auto config = std::make_shared<promptcraft::ModelConfig>();
  config->name = "x";
  config->backend = "tpu";
  EXPECT_THROW(default_runtime_factory()(config), ValueError);
}

}  // namespace
}  // namespace tavllm::app
