// The server on the llama.cpp runtime over a generated GGUF: the cycling
// model, which fills its whole context unless it is stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "gguf_engine/runtime.h"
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

  http::Request chat(const std::string& extra = "") const {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"model": "cycle", "messages": [{"role": "user", "content": "Hi"}])" + extra + "}";
    return request;
  }

  testing::TempDir dir_{"gguf_server"};
  std::unique_ptr<ModelHost> host_;
  std::unique_ptr<ChatService> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(GgufServer, ADroppedWholeRequestFreesTheModelForTheNextOne) {
  http::Request dropped = chat();
  const auto start = std::chrono::steady_clock::now();
  dropped.interrupted = [&] { return std::chrono::steady_clock::now() - start > 150ms; };
  EXPECT_THROW(http::fetch(dropped), UserInterrupt);

  // The dropped request's generation is over once the runtime's lock is free
  // and the model is loaded (the load and the generation hold it together).
  auto& runtime = dynamic_cast<gguf::LlamaCppModelRuntime&>(*host_->models()[0].runtime);
  bool over = false;
  for (int i = 0; i < 6000 && !over; ++i) {
    {
      std::unique_lock<std::mutex> held(runtime.lock, std::try_to_lock);
      over = held.owns_lock() && runtime.client != nullptr;
    }
    if (!over) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(over);
  // Stopped: a generation that ran on would have filled the context ("length").
  EXPECT_EQ(runtime.finish_reason(), "stop");

  http::Response next = http::fetch(chat(R"(, "max_tokens": 2)"));
  ASSERT_EQ(next.status, 200) << next.body;
  const Json answer = parse_json(next.body);
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "tick tock ding dong");
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "length");
}

}  // namespace
}  // namespace tavllm::app
