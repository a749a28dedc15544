// The server on the llama.cpp runtime over a generated GGUF: the cycling
// model, which fills its whole context unless it is stopped; two models at
// once; a weights file copied in or put right while the server runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "gguf_engine/runtime.h"
#include "server/chat_request.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "support/temp_dir.h"

namespace tavllm::app {
namespace {

using namespace std::chrono_literals;

class GgufServer : public ::testing::Test {
 protected:
  void SetUp() override {
    Json settings = Json::object();
    settings["id"] = "cycle";
    settings["backend"] = "llama.cpp";
    settings["weights"] = std::string(TAVLLM_TEST_MODELS_DIR) + "/cycle.gguf";
    settings["context_size"] = 32768;
    settings["threads"] = 1;
    settings["temperature"] = 0.0;
    std::ofstream(dir_ / "model.json") << dump_json(settings);
    host_ = std::make_unique<ModelHost>(std::vector<std::filesystem::path>{dir_.path()}, default_runtime_factory());
    service_ = std::make_unique<ChatService>(*host_, nullptr);
    server_ = std::make_unique<HttpServer>(*service_, ServerOptions{.port = 0});
    port_ = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_->stop();
    serving_.join();
  }

  gguf::LlamaCppModelRuntime& runtime() {
    return dynamic_cast<gguf::LlamaCppModelRuntime&>(*host_->models()[0].runtime);
  }

  http::Request chat(const std::string& extra = "") const {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model": "cycle", "messages": [{"role": "user", "content": "Hi"}])" + extra + "}";
    return request;
  }

  // Whether a request holds the runtime's lock: its model is loading or its
  // generation runs (the load and the generation hold the lock together).
  bool generating() {
    std::unique_lock<std::mutex> held(runtime().lock, std::try_to_lock);
    return !held.owns_lock();
  }

  // A request whose client leaves once it has been under way for `after` and
  // its generation (or the model's load) has begun: the client never leaves
  // before its request has reached the model, however slow the machine.
  void leave_after(http::Request request, std::chrono::milliseconds after) {
    const auto start = std::chrono::steady_clock::now();
    request.interrupted = [&] { return std::chrono::steady_clock::now() - start > after && generating(); };
    EXPECT_THROW(http::fetch(request), UserInterrupt);
  }

  // Once a request whose client left is over, its generation was stopped and
  // the next request is served at once. Over: the runtime's lock free, the
  // model loaded and the finish reason "stop", which every generation sets
  // first; one that ran on would have filled the context ("length"), as the
  // next request does. Waited for with a safety bound far beyond what a
  // stopped generation takes, so that a generation that runs on fails the
  // test rather than hangs it.
  void expect_stopped_then_next_served() {
    gguf::LlamaCppModelRuntime& runtime = this->runtime();
    bool over = false;
    for (const auto end = std::chrono::steady_clock::now() + 100s; !over && std::chrono::steady_clock::now() < end;) {
      {
        std::unique_lock<std::mutex> held(runtime.lock, std::try_to_lock);
        over = held.owns_lock() && runtime.client != nullptr && runtime.finish_reason() == "stop";
      }
      if (!over) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(over);

    http::Response next = http::fetch(chat(R"(, "max_tokens": 2)"));
    ASSERT_EQ(next.status, 200) << next.body;
    const Json answer = parse_json(next.body);
    EXPECT_EQ(answer["choices"][0]["message"]["content"], "tick tock ding dong");
    EXPECT_EQ(answer["choices"][0]["finish_reason"], "length");
  }

  testing::TempDir dir_{"gguf_server"};
  std::unique_ptr<ModelHost> host_;
  std::unique_ptr<ChatService> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(GgufServer, ADroppedWholeRequestFreesTheModelForTheNextOne) {
  leave_after(chat(), 150ms);
  expect_stopped_then_next_served();
}

// A stream's client that leaves early (the model then silent, as this
// runtime answers whole) or later has its generation stopped.
TEST_F(GgufServer, ALeftStreamFreesTheModelForTheNextOne) {
  for (const std::chrono::milliseconds after : {100ms, 500ms, 2000ms}) {
    SCOPED_TRACE(after.count());
    leave_after(chat(R"(, "stream": true)"), after);
    expect_stopped_then_next_served();
  }
}

// Two GGUF models answer at the same time, each on its own threads: the
// rendering of their chat templates, which reads the local time into one
// buffer for the whole process, is not a race between them.
TEST(GgufModels, TwoModelsAnswerAtTheSameTime) {
  testing::TempDir dir("gguf_models");
  std::vector<std::filesystem::path> dirs;
  for (const char* name : {"first", "second"}) {
    Json settings = Json::object();
    settings["id"] = name;
    settings["backend"] = "llama.cpp";
    settings["weights"] = std::string(TAVLLM_TEST_MODELS_DIR) + "/hello.gguf";
    settings["context_size"] = 4096;
    settings["threads"] = 1;
    std::filesystem::create_directories(dir / name);
    std::ofstream(dir / name / "model.json") << dump_json(settings);
    dirs.push_back(dir / name);
  }
  ModelHost host(dirs, default_runtime_factory());
  ChatService service(host, nullptr);
  std::atomic<int> answered{0};
  const auto ask = [&](const std::string& name) {
    ChatRequest request = parse_chat_request(
        R"({"model": ")" + name + R"(", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 3})",
        std::nullopt);
    if (service.complete(request)["choices"][0]["message"]["content"].is_string()) ++answered;
  };
  // Loaded in turn first: the loads fill llama.cpp's function-local statics,
  // which ThreadSanitizer cannot see guarded in its uninstrumented code.
  for (const char* name : {"first", "second"}) ask(name);
  std::vector<std::thread> clients;
  for (const std::string name : {"first", "second"}) {
    clients.emplace_back([&, name] {
      for (int i = 0; i < 3; ++i) ask(name);
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(answered, 8);
}

// A server on one model directory, on a port of its own, stopped when the
// object goes away.
class ServedModelDir {
 public:
  explicit ServedModelDir(const std::filesystem::path& dir)
      : host_(std::vector<std::filesystem::path>{dir}, default_runtime_factory()), service_(host_, nullptr),
        server_(service_, ServerOptions{.port = 0}), port_(server_.bind()), serving_([this] { server_.serve(); }) {
    while (!server_.running()) std::this_thread::sleep_for(1ms);
  }
  ~ServedModelDir() {
    server_.stop();
    serving_.join();
  }

  http::Response chat(const std::string& body) const {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    return http::fetch(request);
  }

 private:
  ModelHost host_;
  ChatService service_;
  HttpServer server_;
  int port_;
  std::thread serving_;
};

// A model whose weights file is missing, cut short or no GGUF at the first
// request fails it; once the file is copied in whole, the next request is
// answered, without a restart.
TEST(GgufModels, AWeightsFileCopiedInOrPutRightIsServedWithoutARestart) {
  namespace fs = std::filesystem;
  const fs::path model = fs::path(TAVLLM_TEST_MODELS_DIR) / "hello.gguf";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> before;  // what is there at the first request
  } cases[] = {
      {"missing", [](const fs::path&) {}},
      {"truncated",
       [&](const fs::path& weights) {
         fs::copy_file(model, weights);
         fs::resize_file(weights, fs::file_size(model) / 2);
       }},
      {"not a GGUF", [](const fs::path& weights) { std::ofstream(weights) << "not a model"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir("gguf_models");
    const fs::path weights = dir / "weights.gguf";
    Json settings = Json::object();
    settings["id"] = "hello";
    settings["backend"] = "llama.cpp";
    settings["weights"] = weights.string();
    settings["context_size"] = 4096;
    settings["threads"] = 1;
    std::ofstream(dir / "model.json") << dump_json(settings);
    c.before(weights);
    const ServedModelDir served(dir.path());
    const std::string body = R"({"model": "hello", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 2})";

    for (int attempt = 0; attempt < 2; ++attempt) {
      const http::Response failed = served.chat(body);
      EXPECT_EQ(failed.status, 500);
      EXPECT_EQ(parse_json(failed.body)["error"]["message"],
                "ValueError: Failed to load model from file: " + weights.string());
    }
    fs::copy_file(model, weights, fs::copy_options::overwrite_existing);
    for (int attempt = 0; attempt < 2; ++attempt) {
      const http::Response answered = served.chat(body);
      ASSERT_EQ(answered.status, 200) << answered.body;
      EXPECT_EQ(parse_json(answered.body)["choices"][0]["message"]["content"], "Hello there, dear fr");
    }
  }
}

}  // namespace
}  // namespace tavllm::app
