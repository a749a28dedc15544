// The server on the llama.cpp runtime over a generated GGUF: the cycling
// model, which fills its whole context unless it is stopped; two models at
// once; a weights file copied in or put right while the server runs; the
// file of a loaded model written over, truncated or removed, also while it
// generates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "gguf_engine/llama_engine.h"
#include "gguf_engine/runtime.h"
#include "server/chat_request.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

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

// A server on model directories, on a port of its own, stopped when the
// object goes away.
class ServedModelDir {
 public:
  explicit ServedModelDir(const std::filesystem::path& dir) : ServedModelDir(std::vector{dir}) {}
  explicit ServedModelDir(const std::vector<std::filesystem::path>& dirs,
                          const RuntimeFactory& factory = default_runtime_factory())
      : host_(dirs, factory), service_(host_, nullptr), server_(service_, ServerOptions{.port = 0}),
        port_(server_.bind()), serving_([this] { server_.serve(); }) {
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


namespace fs = std::filesystem;

// Writes a model directory root/<id> serving `weights`.
fs::path model_dir(const fs::path& root, const std::string& id, const fs::path& weights) {
  Json settings = Json::object();
  settings["id"] = id;
  settings["backend"] = "llama.cpp";
  settings["weights"] = weights.string();
  settings["context_size"] = 4096;
  settings["threads"] = 1;
  settings["temperature"] = 0.0;
  fs::create_directories(root / id);
  std::ofstream(root / id / "model.json") << dump_json(settings);
  return root / id;
}

std::string chat_body(const std::string& model, bool stream, int max_tokens) {
  return R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": )" +
         std::to_string(max_tokens) + (stream ? R"(, "stream": true})" : "}");
}

// The text of a 200 answer, whole or streamed (the content of its chunks
// joined, the stream ended by [DONE] with no error event); a test failure
// and "" for any other answer.
std::string answer_text(const http::Response& res, bool stream) {
  EXPECT_EQ(res.status, 200) << res.body;
  if (res.status != 200) return "";
  if (!stream) return parse_json(res.body)["choices"][0]["message"]["content"].get<std::string>();
  EXPECT_EQ(res.body.find(R"(data: {"error")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("data: [DONE]"), std::string::npos) << res.body;
  std::string text;
  for (size_t at = 0; (at = res.body.find("data: {", at)) != std::string::npos; ++at) {
    const Json chunk = parse_json(res.body.substr(at + 6, res.body.find("\n\n", at) - at - 6));
    const Json choices = chunk.value("choices", Json::array());
    if (choices.empty()) continue;  // the usage chunk
    const Json delta = choices[0].value("delta", Json::object());
    if (delta.contains("content") && delta["content"].is_string()) text += delta["content"].get<std::string>();
  }
  return text;
}

// The error message of a failed answer: a 5xx whole, an error event
// streamed (its headers were sent before the model was asked); a test
// failure and "" for any other answer.
std::string error_message(const http::Response& res, bool stream) {
  if (!stream) {
    EXPECT_GE(res.status, 500) << res.body;
    return res.status >= 500 ? parse_json(res.body)["error"]["message"].get<std::string>() : "";
  }
  const size_t at = res.body.find(R"(data: {"error")");
  EXPECT_NE(at, std::string::npos) << res.body;
  if (at == std::string::npos) return "";
  return parse_json(res.body.substr(at + 6, res.body.find("\n\n", at) - at - 6))["error"]["message"].get<std::string>();
}

uint64_t inode_of(const fs::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Writes `from` over `file` in place, as cp does: the file is truncated and
// rewritten, its inode kept.
void write_over(const fs::path& file, const fs::path& from) {
  const uint64_t before = inode_of(file);
  {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  if (before != 0) {
    EXPECT_EQ(inode_of(file), before) << file;
  }
}

// The llama.cpp runtime for the model `only` (every model when empty),
// its model mapped (as the program serves it) or read into memory whatever
// the process installed, loaded with `probe` and its engine passed through
// `wrap` (when set); the other models as the server makes them.
using EngineWrap = std::function<std::unique_ptr<gguf::ChatEngine>(std::unique_ptr<gguf::ChatEngine>)>;
RuntimeFactory loading(bool mapped, const gguf::LoadProbe& probe = {}, const EngineWrap& wrap = {},
                       const std::string& only = "") {
  gguf::LoadProbe chosen = probe;
  chosen.mapped = mapped;
  const RuntimeFactory defaults = default_runtime_factory();
  return [=](std::shared_ptr<promptcraft::ModelConfig> config) {
    if (!only.empty() && config->name != only) return defaults(std::move(config));
    HostedModel model;
    model.name = config->name;
    model.runtime = std::make_unique<gguf::LlamaCppModelRuntime>(config, [=](const gguf::LoadOptions& options) {
      std::unique_ptr<gguf::ChatEngine> engine = gguf::load_llama_engine_probed(options, chosen);
      return wrap ? wrap(std::move(engine)) : std::move(engine);
    });
    model.config = std::move(config);
    return model;
  };
}

// Whatever happens to the file of a loaded model, the server lives: a
// mapped model answers with the file's new version once it was written
// over, and fails cleanly while it cannot be loaded (a file removed changes
// too: it loses a link); the model beside answers throughout, and once the
// file is put back, the model as before. A model read into memory answers
// as it did whatever happens. Each row loads the model afresh from a good
// file.
TEST(GgufModels, ALoadedModelServesWhateverHappensToItsFile) {
  testing::TempDir dir("gguf_models");
  const fs::path good = fs::path(TAVLLM_TEST_MODELS_DIR) / "hello.gguf";
  const fs::path shorter = testing::make_test_gguf(
      Json::parse(R"({"random": {"n_embd": 8, "n_layer": 1, "n_head": 1, "n_ff": 8}})"), dir.path(), "shorter");
  const fs::path longer = testing::make_test_gguf(
      Json::parse(R"({"random": {"n_embd": 32, "n_layer": 2, "n_head": 2, "n_ff": 64}})"), dir.path(), "longer");
  ASSERT_LT(fs::file_size(shorter), fs::file_size(good));
  ASSERT_GT(fs::file_size(longer), fs::file_size(good));
  std::string shorter_text, longer_text;
  {
    const ServedModelDir served({model_dir(dir.path(), "shorter", shorter), model_dir(dir.path(), "longer", longer)});
    shorter_text = answer_text(served.chat(chat_body("shorter", false, 2)), false);
    longer_text = answer_text(served.chat(chat_body("longer", false, 2)), false);
  }
  const std::string hello_text = "Hello there, dear fr";
  ASSERT_NE(shorter_text, hello_text);
  ASSERT_NE(longer_text, hello_text);

  const fs::path weights = dir / "weights.gguf";
  const std::string failed = "ValueError: Failed to load model from file: " + weights.string();
  const std::vector<fs::path> dirs = {model_dir(dir.path(), "hello", weights),
                                      model_dir(dir.path(), "beside", fs::path(TAVLLM_TEST_MODELS_DIR) / "cycle.gguf")};
  const struct {
    const char* name;
    std::function<void()> change;
    std::string text;  // of the mapped model's answers after the change; "" when they fail
  } cases[] = {
      {"a shorter GGUF copied over", [&] { write_over(weights, shorter); }, shorter_text},
      {"truncated to half", [&] { fs::resize_file(weights, fs::file_size(good) / 2); }, ""},
      {"truncated to zero", [&] { fs::resize_file(weights, 0); }, ""},
      {"removed", [&] { fs::remove(weights); }, ""},
      {"a longer GGUF copied over", [&] { write_over(weights, longer); }, longer_text},
  };
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      write_over(weights, good);
      const ServedModelDir served(dirs, loading(mapped, {}, {}, "hello"));
      ASSERT_EQ(answer_text(served.chat(chat_body("hello", false, 2)), false), hello_text);

      c.change();
      const std::string text = mapped ? c.text : hello_text;
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "whole");
        const http::Response answer = served.chat(chat_body("hello", stream, 2));
        if (text.empty()) {
          EXPECT_EQ(error_message(answer, stream), failed);
        } else {
          EXPECT_EQ(answer_text(answer, stream), text);
        }
        EXPECT_EQ(answer_text(served.chat(chat_body("beside", stream, 2)), stream), "tick tock ding dong");
      }
      write_over(weights, good);
      EXPECT_EQ(answer_text(served.chat(chat_body("hello", false, 2)), false), hello_text);
    }
  }
}

// Writes `from` over `file` from its first byte without truncating it, as
// dd conv=notrunc does: a file as long as `from` keeps its length.
void rewrite_in_place(const fs::path& file, const fs::path& from) {
  std::ifstream in(from, std::ios::binary);
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out << in.rdbuf();
}

// A file written over or truncated while its model loads is never served
// as a model made of two versions of it: the load reads it again and
// serves the version it read whole, or fails, and the next request loads
// it again. The change is made by the load itself, once it has read half
// of the weights: token embeddings of one version and output weights of
// the other would answer neither's text.
TEST(GgufModels, AFileChangedWhileItLoadsIsServedFromOneVersionOfIt) {
  testing::TempDir dir("gguf_models");
  const auto random_model = [&](int seed) {
    return testing::make_test_gguf(
        Json::parse(R"({"random": {"n_embd": 64, "n_layer": 2, "n_head": 4, "n_ff": 128, "seed": )" +
                    std::to_string(seed) + "}}"),
        dir.path(), "seed" + std::to_string(seed));
  };
  const fs::path first = random_model(1);
  const fs::path second = random_model(2);
  const uintmax_t size = fs::file_size(first);
  ASSERT_EQ(fs::file_size(second), size);
  std::string first_text, second_text;
  {
    const ServedModelDir served({model_dir(dir.path(), "first", first), model_dir(dir.path(), "second", second)});
    first_text = answer_text(served.chat(chat_body("first", false, 8)), false);
    second_text = answer_text(served.chat(chat_body("second", false, 8)), false);
  }
  ASSERT_NE(first_text, second_text);

  const fs::path weights = dir / "weights.gguf";
  const std::string failed = "ValueError: Failed to load model from file: " + weights.string();
  const struct {
    const char* name;
    int changed;  // reads changed once they have read half the weights, from the first
    std::function<void(int read)> change;
    std::string error;           // of the first request; "" when it is answered
    std::function<void()> then;  // after the first request
    std::string text;            // of the first answered request
  } cases[] = {
      {.name = "rewritten at its length with another model",
       .changed = 1,
       .change = [&](int) { rewrite_in_place(weights, second); },
       .error = "",
       .then = [] {},
       .text = second_text},
      {.name = "rewritten at its length during every read",
       .changed = 3,
       .change = [&](int read) { rewrite_in_place(weights, read % 2 == 0 ? second : first); },
       .error = failed + ": " + weights.string() + " changed while it was read, 3 times",
       .then = [] {},
       .text = second_text},
      {.name = "truncated to half",
       .changed = 1,
       .change = [&](int) { fs::resize_file(weights, size / 2); },
       .error = failed,
       .then = [&] { write_over(weights, first); },
       .text = first_text},
  };
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      write_over(weights, first);
      const fs::path served_dir = model_dir(dir.path(), "weights", weights);
      std::atomic<bool> first_request{true};  // the changes are made during its load only
      int changed_read = -1;                  // the last read changed (loads hold the runtime's lock)
      const gguf::LoadProbe probe{.on_progress = [&](int read, float progress) {
        if (first_request && progress >= 0.5f && read < c.changed && read > changed_read) {
          changed_read = read;
          c.change(read);
        }
      }};
      const ServedModelDir served(std::vector{served_dir}, loading(mapped, probe));
      const http::Response answer = served.chat(chat_body("weights", false, 8));
      first_request = false;
      if (c.error.empty()) {
        EXPECT_EQ(answer_text(answer, false), c.text);
      } else {
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(parse_json(answer.body)["error"]["message"], c.error);
        c.then();
        EXPECT_EQ(answer_text(served.chat(chat_body("weights", false, 8)), false), c.text);
      }
      EXPECT_EQ(answer_text(served.chat(chat_body("weights", true, 8)), true), c.text);
    }
  }
}

// Holds a streamed generation of the gated model after its first chunk
// until the test lets it go on.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;    // the next streamed generation is held
  bool holding = false;  // a generation is held after its first chunk
  bool released = false;
};

// The engine on llama.cpp with a gate in its stream. Stops requested on it
// do not reach the inner engine: no request here is stopped.
class GatedEngine final : public gguf::ChatEngine {
 public:
  GatedEngine(std::unique_ptr<gguf::ChatEngine> inner, std::shared_ptr<Gate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  Json create_chat_completion(const Json& request, bool native_tool_calls) override {
    return inner_->create_chat_completion(request, native_tool_calls);
  }
  void stream_chat_completion(const Json& request, const std::function<void(const Json&)>& on_chunk) override {
    std::unique_lock<std::mutex> lock(gate_->mutex);
    bool hold = std::exchange(gate_->armed, false);
    lock.unlock();
    inner_->stream_chat_completion(request, [&](const Json& chunk) {
      on_chunk(chunk);
      if (!std::exchange(hold, false)) return;
      std::unique_lock<std::mutex> held(gate_->mutex);
      gate_->holding = true;
      gate_->changed.notify_all();
      gate_->changed.wait(held, [&] { return gate_->released; });
    });
  }
  int64_t count_tokens(std::string_view text) override { return inner_->count_tokens(text); }
  bool model_changed() const override { return inner_->model_changed(); }

 private:
  std::unique_ptr<gguf::ChatEngine> inner_;
  std::shared_ptr<Gate> gate_;
};

// A generation under way when its model's file is truncated to nothing:
// mapped, the pages it reads are gone, and it fails cleanly (the guard
// turns the fault into a mark on the model); the model is loaded again,
// fails while the file is empty, and answers as before once it is put
// back. Read into memory, it runs to its end and gives the whole answer.
// Meanwhile the model beside answers.
TEST(GgufModels, AGenerationOutlivesItsFileTruncatedUnderIt) {
  testing::TempDir dir("gguf_models");
  const fs::path weights = dir / "weights.gguf";
  const fs::path cycle = fs::path(TAVLLM_TEST_MODELS_DIR) / "cycle.gguf";
  const std::vector<fs::path> dirs = {model_dir(dir.path(), "cycle", weights),
                                      model_dir(dir.path(), "beside", fs::path(TAVLLM_TEST_MODELS_DIR) / "hello.gguf")};
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    write_over(weights, cycle);
    const auto gate = std::make_shared<Gate>();
    const EngineWrap gated = [gate](std::unique_ptr<gguf::ChatEngine> engine) -> std::unique_ptr<gguf::ChatEngine> {
      return std::make_unique<GatedEngine>(std::move(engine), gate);
    };
    const ServedModelDir served(dirs, loading(mapped, {}, gated, "cycle"));
    const std::string body = chat_body("cycle", true, 200);
    const std::string expected = answer_text(served.chat(body), true);  // loads the model
    ASSERT_EQ(expected.rfind("tick tock ding dong tick tock", 0), 0u) << expected;

    {
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->armed = true;
    }
    http::Response answered;
    std::thread client([&] { answered = served.chat(body); });
    {
      std::unique_lock<std::mutex> lock(gate->mutex);
      gate->changed.wait(lock, [&] { return gate->holding; });
    }
    fs::resize_file(weights, 0);
    EXPECT_EQ(answer_text(served.chat(chat_body("beside", false, 2)), false), "Hello there, dear fr");
    {
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->released = true;
    }
    gate->changed.notify_all();
    client.join();
    if (mapped) {
      EXPECT_EQ(error_message(answered, true),
                "RuntimeStateError: The file of " + weights.string() +
                    " changed while the model was in use; it is loaded again");
      EXPECT_EQ(error_message(served.chat(chat_body("cycle", false, 200)), false),
                "ValueError: Failed to load model from file: " + weights.string());
      write_over(weights, cycle);
    } else {
      EXPECT_EQ(answer_text(answered, true), expected);
    }
    EXPECT_EQ(answer_text(served.chat(chat_body("cycle", false, 200)), false), expected);
  }
}

}  // namespace
}  // namespace tavllm::app
