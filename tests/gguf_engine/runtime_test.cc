// LlamaCppModelRuntime on a scripted chat engine: the request maps it sends,
// the results it assembles, loading (and loading again after a failure),
// token counting and stopping.
#include "gguf_engine/runtime.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/json.h"
#include "core/log.h"
#include "core/stream.h"
#include "support/temp_dir.h"

namespace tavllm::gguf {
namespace {

using ::testing::HasSubstr;

// What the scripted engine answers and what it saw.
struct Script {
  // Every whole completion returns this same value, so each run in one harness gets the same
  // answer.
  Json response = Json::object();
  // Each stream call hands these to on_chunk in order and checks for a stop before each one; an
  // empty list delivers nothing.
  std::vector<Json> chunks{};
  // When set, count_tokens throws before counting, which lets a test see the runtime fall back to
  // counting code points.
  bool count_fails = false;
  // Runs inside each completion call, before its answer.
  std::function<void()> during{};
  // Filled by the engine.
  std::vector<Json> requests{};
  std::vector<std::string> modes{};  // "whole" or "stream" per request
  // Only whole completions append here, so these indices match those of requests only while no
  // streamed call has come between them.
  std::vector<bool> native{};        // native_tool_calls of each whole completion
};

// Records each call into the shared Script, then answers from it. A stop reported by
// stop_requested() becomes RuntimeStateError(kGenerationStopped), as a real engine's stop would.
class ScriptedEngine : public ChatEngine {
 public:
  // The Script is shared with the harness, so the test can still read what the engine saw after
  // the runtime has taken ownership of the engine.
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // The call is recorded before the during hook and the stop check run, so a stopped or failing
  // request still shows up in requests, modes and native. The stop is checked after the hook, so a
  // stop requested inside the hook ends this call.
  Json create_chat_completion(const Json& request, bool native) override {
    script_->native.push_back(native);
    script_->requests.push_back(request);
    script_->modes.push_back("whole");
    if (script_->during) script_->during();
    if (stop_requested()) throw RuntimeStateError(kGenerationStopped);
    return script_->response;
  }
  // The stop is checked before each chunk, so a stop made in the during hook ends the call before
  // any chunk arrives. A stop made between chunks lets the chunks already sent stand.
  void stream_chat_completion(const Json& request, const std::function<void(const Json&)>& on_chunk) override {
    script_->requests.push_back(request);
    script_->modes.push_back("stream");
    if (script_->during) script_->during();
    for (const Json& chunk : script_->chunks) {
      if (stop_requested()) throw RuntimeStateError(kGenerationStopped);
      on_chunk(chunk);
    }
  }
  // One token per byte, so counts show which texts were counted.
  int64_t count_tokens(std::string_view text) override {
    if (script_->count_fails) throw std::runtime_error("tokenizer broke");
    // For example, "h\xC3\xA9llo" is six bytes, so this returns 6, while the runtime's own
    // fallback counts it as 5.
    return static_cast<int64_t>(text.size());
  }

 private:
  // Shared ownership keeps the Script alive as long as the harness, the loader closure or any
  // engine still refers to it.
  std::shared_ptr<Script> script_;
};

// What a scripted load throws: the file's failure or its chat template's.
enum class LoadFailure { kFile, kTemplate };

// Shared between a harness and its loader closure. It records every load attempt and scripts which
// of them fail.
struct Loads {
  // One entry per loader call, failed or not, so size() is the number of load attempts made so
  // far.
  std::vector<LoadOptions> options;
  // What the next loads throw, in turn; once none is left, loads succeed.
  std::deque<LoadFailure> failures{};
};

// The temperature 0.7 and top_p 0.8 set here appear in every expected request map unless a run's
// options override them.
std::shared_ptr<ModelConfig> base_config() {
  auto config = std::make_shared<ModelConfig>();
  config->model_path = "/models/m.gguf";
  config->temperature = 0.7;
  config->top_p = 0.8;
  return config;
}

// Owns the runtime under test together with the shared objects its loader and engine report into.
// Tests change config after the runtime is built and expect the next run to see the change, so the
// runtime reads the same ModelConfig object.
struct Harness {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<Loads> loads = std::make_shared<Loads>();
  std::shared_ptr<ModelConfig> config = base_config();
  std::unique_ptr<LlamaCppModelRuntime> runtime;

  // Building the runtime calls no loader; the first load happens inside a run or an explicit
  // _ensure_ready.
  Harness() { make_runtime(); }
  // The closure captures copies of the shared pointers. A runtime built here again, or in its
  // place, keeps reporting into the same Script and Loads.
  void make_runtime() {
    runtime = std::make_unique<LlamaCppModelRuntime>(
        config, [script = script, loads = loads](const LoadOptions& o) -> std::unique_ptr<ChatEngine> {
          // Recorded before any scripted failure is thrown, so failed attempts are counted too.
          loads->options.push_back(o);
          // Failures are used first in, first out. For example, {kTemplate, kTemplate} makes the
          // first two loads throw, and the third returns an engine.
          if (!loads->failures.empty()) {
            const LoadFailure failure = loads->failures.front();
            loads->failures.pop_front();
            // The message carries the model path, so a test can tell which file's template failed.
            if (failure == LoadFailure::kTemplate) {
              throw ChatTemplateError("The chat template of " + o.model_path +
                                      " cannot be used: it recurses too deeply");
            }
            throw ValueError("Failed to load model from file: " + o.model_path);
          }
          // Each successful load builds a new engine on the same Script, so what every engine saw
          // ends up in one record.
          return std::make_unique<ScriptedEngine>(script);
        });
  }
  // Passes std::nullopt as run's second argument; every test run goes through here.
  RuntimeResult run(std::vector<ChatMessage> messages, const RunOptions& options = {}) {
    return runtime->run(messages, std::nullopt, options);
  }
};

std::vector<ChatMessage> hi() { return {ChatMessage{.role = "user", .content = std::string("Hi")}}; }

// Its name and parameters reappear, wrapped as {"type": "function", "function": ...}, in the
// expected "tools" of the request maps.
ChatCompletionTool weather_tool() {
  ChatCompletionTool tool;
  tool.function.name = "get_weather";
  tool.function.parameters = parse_json(R"({"type": "object", "properties": {"city": {"type": "string"}}})");
  return tool;
}

// Builds a response with one choice. "usage" is added only when completion_tokens is given;
// without it the expected token count is the length of the cleaned text, as with "Done", which
// gives 4.
Json whole(const char* message_json, const char* finish = "stop", std::optional<int> completion_tokens = {}) {
  Json r = {{"choices", Json::array({{{"message", parse_json(message_json)}, {"finish_reason", finish}}})}};
  if (completion_tokens) r["usage"] = {{"completion_tokens", *completion_tokens}};
  return r;
}

// A null content leaves out the "content" key, and a null finish gives "finish_reason": null. This
// models the chunks that carry neither text nor an end.
Json delta(const Json& content, const Json& finish = nullptr) {
  Json d = Json::object();
  if (!content.is_null()) d["content"] = content;
  return {{"choices", Json::array({{{"delta", d}, {"finish_reason", finish}}})}};
}

// The request map without its messages, as JSON text.
std::string request_sans_messages(const Json& request) {
  // The request is copied so that erasing "messages" leaves the recorded request intact for other
  // checks.
  Json copy = request;
  copy.erase("messages");
  return dump_json(copy);
}

TEST(LlamaCppRuntime, RequestMapsAndResults) {
  // One queue is shared by all cases, and every case must leave it empty after its run, streamed
  // or not.
  StreamQueue queue;
  const struct {
    const char* name;
    // Applied to the harness's config after the runtime is built but before the first run, which
    // is when the runtime loads and reads its settings.
    std::function<void(ModelConfig&)> settings;
    RunOptions options;
    Json response;
    std::vector<Json> chunks;
    const char* mode;
    const char* request;  // without "messages"
    // nullopt expects no text at all, as when only a tool call was answered. "" expects an empty
    // text, as when an unclosed <think> left nothing.
    std::optional<std::string> text;
    std::optional<size_t> tool_calls;  // nullopt: no "tool_calls" in the result
    // In the first case this is 3 + 19: "Hel" counts 3, "lo <think>x</think>" counts 19, and the
    // empty piece and the null deltas count 0. Streamed pieces are counted raw, before cleaning.
    // In "a parsed call leaves the text around it", 9 is the length of the cleaned "Checking.",
    // because that response has no usage.
    int64_t token_count;
    // A chunk's or choice's finish reason is kept; "stop" is used when none arrives. A parsed tool
    // call turns it into "tool_calls", except in pass-through, where "eos" stays as reported.
    const char* finish_reason;
  } cases[] = {
      {.name = "stream queue without tools: streamed, pieces counted and cleaned",
       .settings = {},
       .options = {.stream_queue = &queue},
       .response = {},
       .chunks = {delta("Hel"), delta(nullptr), delta("lo <think>x</think>"), delta("", "length"), delta(nullptr)},
       .mode = "stream",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": true, "tools": null, "tool_choice": null})",
       .text = "Hello",
       .tool_calls = std::nullopt,
       .token_count = 3 + 19,
       .finish_reason = "length"},
      {.name = "streamed chunks without finish reason or choices",
       .settings = {},
       .options = {.stream_queue = &queue},
       .response = {},
       .chunks = {Json::object(), {{"choices", Json::array()}}, delta("<think>only")},
       .mode = "stream",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": true, "tools": null, "tool_choice": null})",
       .text = "",
       .tool_calls = std::nullopt,
       .token_count = 11,
       .finish_reason = "stop"},
      {.name = "empty tools are no tools: streaming stays",
       .settings = {},
       .options = {.stream_queue = &queue, .tools = std::vector<ChatCompletionTool>{}},
       .response = {},
       .chunks = {delta("ok", "stop")},
       .mode = "stream",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": true, "tools": null, "tool_choice": null})",
       .text = "ok",
       .tool_calls = std::nullopt,
       .token_count = 2,
       .finish_reason = "stop"},
      {.name = "tool choice without tools is sent; request values win, 0.0 included",
       .settings = [](ModelConfig& c) { c.stop = {"A"}; },
       .options = {.temperature = 0.0, .max_tokens = 5, .stop = engine::StopSpec{std::string("B")}, .tool_choice = Json("auto")},
       .response = whole(R"({"content": "  Fine.\n\n\n\nYes  "})", "stop", 4),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.0, "top_p": 0.8, "max_tokens": 5, "stop": ["A", "B"], "stream": false, "tools": null, "tool_choice": "auto"})",
       .text = "Fine.\n\nYes",
       .tool_calls = 0,
       .token_count = 4,
       .finish_reason = "stop"},
      {.name = "a stop in both lists is sent once; no usage: the text is counted",
       .settings = [](ModelConfig& c) { c.stop = {"A"}; },
       .options = {.top_p = 0.5, .stop = engine::StopSpec{std::vector<std::string>{"A", ""}}},
       .response = whole(R"({"content": "Done"})", "length"),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.5, "max_tokens": null, "stop": ["A"], "stream": false, "tools": null, "tool_choice": null})",
       .text = "Done",
       .tool_calls = 0,
       .token_count = 4,
       .finish_reason = "length"},
      {.name = "a response without choices",
       .settings = {},
       .options = {},
       .response = Json::object(),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": false, "tools": null, "tool_choice": null})",
       .text = "",
       .tool_calls = 0,
       .token_count = 0,
       .finish_reason = "stop"},
      {.name = "stream queue with tools: a whole completion, tools parsed from nothing",
       .settings = {},
       .options = {.stream_queue = &queue, .tools = std::vector<ChatCompletionTool>{weather_tool()}},
       .response = whole(R"({"content": "Sure."})", "stop", 2),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": false, "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}], "tool_choice": null})",
       .text = "Sure.",
       .tool_calls = 0,
       .token_count = 2,
       .finish_reason = "stop"},
      {.name = "Gemma prompt-only: no tools sent, the call parsed from the text",
       .settings = [](ModelConfig& c) { c.model_type = "Gemma3"; },
       .options = {.tools = std::vector<ChatCompletionTool>{weather_tool()}, .tool_choice = Json("auto")},
       .response = whole(R"({"content": "<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}</tool_call>"})",
                         "stop", 7),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": false, "tools": null, "tool_choice": null})",
       .text = std::nullopt,
       .tool_calls = 1,
       .token_count = 7,
       .finish_reason = "tool_calls"},
      {.name = "a parsed call leaves the text around it",
       .settings = {},
       .options = {.tools = std::vector<ChatCompletionTool>{weather_tool()}},
       .response = whole(R"({"content": "<think>x</think>Checking.\n<tool_call>{\"name\": \"get_weather\", \"arguments\": {}}</tool_call>"})",
                         "length"),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": false, "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}], "tool_choice": null})",
       .text = "Checking.",
       .tool_calls = 1,
       .token_count = 9,
       .finish_reason = "tool_calls"},
      {.name = "llama.cpp's own tool calls with null content",
       .settings = {},
       .options = {.tools = std::vector<ChatCompletionTool>{weather_tool()}},
       .response = whole(R"({"content": null, "tool_calls": [{"id": "call_7", "type": "function",
                            "function": {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"}}]})",
                         "stop", 9),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": false, "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}], "tool_choice": null})",
       .text = std::nullopt,
       .tool_calls = 1,
       .token_count = 9,
       .finish_reason = "tool_calls"},
      {.name = "pass-through: markup kept, reported calls withheld, llama.cpp's finish reason",
       .settings = [](ModelConfig& c) { c.metadata = {{"raw_tool_calls", true}}; },
       .options = {.stream_queue = &queue, .tools = std::vector<ChatCompletionTool>{weather_tool()},
                   .tool_choice = Json{{"type", "function"}}},
       .response = whole(R"({"content": "<think>hm</think><tool_call>{\"name\": \"get_weather\"}</tool_call>",
                            "tool_calls": [{"id": "call_7", "type": "function",
                            "function": {"name": "get_weather", "arguments": "{}"}}]})",
                         "eos", 3),
       .chunks = {},
       .mode = "whole",
       .request = R"({"temperature": 0.7, "top_p": 0.8, "max_tokens": null, "stop": null, "stream": false, "tools": [{"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}], "tool_choice": {"type": "function"}})",
       .text = "<tool_call>{\"name\": \"get_weather\"}</tool_call>",
       .tool_calls = 0,
       .token_count = 3,
       .finish_reason = "eos"},
  };
  // Each case gets a fresh harness, so loads, requests and the finish reason do not carry over
  // from one case to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.settings) c.settings(*h.config);
    h.script->response = c.response;
    h.script->chunks = c.chunks;
    const RuntimeResult result = h.run(hi(), c.options);
    // Every case, streamed, whole or tool-bearing, makes exactly one engine request.
    ASSERT_EQ(h.script->requests.size(), 1u);
    EXPECT_EQ(h.script->modes[0], c.mode);
    // Compared as dumped text, so each expected string fixes key order and number spelling as well
    // as values, such as 0.0 for the temperature.
    EXPECT_EQ(request_sans_messages(h.script->requests[0]), c.request);
    EXPECT_EQ(result.text, c.text);
    // The expected count 0 requires "tool_calls" to be present but empty. The runtime does this
    // for whole completions, and leaves "tool_calls" out of streamed results.
    if (c.tool_calls) {
      ASSERT_TRUE(result.tool_calls.has_value());
      EXPECT_EQ(result.tool_calls->size(), *c.tool_calls);
    } else {
      EXPECT_FALSE(result.tool_calls.has_value());
    }
    EXPECT_EQ(result.token_count, c.token_count);
    EXPECT_EQ(result.finish_reason, c.finish_reason);
    // The runtime keeps the last run's finish reason, and it must match the one in the result.
    EXPECT_EQ(h.runtime->finish_reason(), c.finish_reason);
    EXPECT_TRUE(queue.empty());
  }
}

// The id, the name and the arguments string, non-ASCII text included, must come through exactly as
// the engine reported them.
TEST(LlamaCppRuntime, ReportedToolCallsPassUnchanged) {
  Harness h;
  // The content is null, so the result's call comes only from the engine's own tool_calls.
  h.script->response = whole(R"({"content": null, "tool_calls": [{"id": "call_7", "type": "function",
                                "function": {"name": "get_weather", "arguments": "{\"city\": \"Zürich\"}"}}]})");
  const RuntimeResult result = h.run(hi(), {.tools = std::vector<ChatCompletionTool>{weather_tool()}});
  ASSERT_TRUE(result.tool_calls);
  EXPECT_EQ(*result.tool_calls,
            (std::vector<ToolCall>{{.id = "call_7", .function = {.name = "get_weather", .arguments = "{\"city\": \"Zürich\"}"}}}));
}

// The configured system prompt comes first, then a newline, then the client's system message, all
// in one system message ahead of the user's.
TEST(LlamaCppRuntime, MessagesCarryTheMergedSystemPrompt) {
  Harness h;
  h.config->system_prompt = "You are terse.";
  h.script->response = whole(R"({"content": "ok"})");
  h.run({ChatMessage{.role = "system", .content = std::string("Client rules.")},
         ChatMessage{.role = "user", .content = std::string("Hi")}});
  EXPECT_EQ(dump_json(h.script->requests[0]["messages"]),
            R"([{"role": "system", "content": "You are terse.\nClient rules."}, {"role": "user", "content": "Hi"}])");

  // With tools the instruction follows the model's system prompt, also in
  // pass-through mode.
  h.config->metadata = {{"tool_call_mode", " Raw "}};
  // The mode value " Raw " has padding and a capital letter, yet it is taken as pass-through,
  // which the native flags below show.
  h.run(hi(), {.tools = std::vector<ChatCompletionTool>{weather_tool()}});
  // The second request is index 1, because the harness keeps every request it has seen.
  const std::string system = h.script->requests[1]["messages"][0]["content"];
  EXPECT_THAT(system, ::testing::StartsWith("You are terse.\n"));
  EXPECT_THAT(system, HasSubstr("get_weather"));
  // Native parsing is off in pass-through mode.
  EXPECT_EQ(h.script->native, (std::vector<bool>{true, false}));
}

// The logger "llm.llamacpp" writes one request line and one tool line per run with tools, and
// nothing without tools or above debug level.
TEST(LlamaCppRuntime, DebugLinesOnlyWithToolsAndOnlyAtDebugLevel) {
  Harness h;
  h.config->metadata = {{"raw_tool_calls", true}};
  // The reported call {"id": "c"} shows up as "raw_tool_calls": [] in the expected line, so that
  // entry is left out of the debug output.
  h.script->response = whole(R"({"content": "é", "tool_calls": [{"id": "c"}]})", "stop");
  {
    log::Capture capture(spdlog::level::debug);
    h.run(hi());  // no tools: no lines
    EXPECT_TRUE(capture.records("llm.llamacpp").empty());
    // message_count 2 in the expected line is the system message that the tools add, plus the
    // user's "Hi".
    h.run(hi(), {.tools = std::vector<ChatCompletionTool>{weather_tool()}, .tool_choice = Json("auto")});
    const auto records = capture.records("llm.llamacpp");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0].message, ::testing::StartsWith(
        R"(llama.cpp request debug {"prompt_only_tools": false, "raw_tool_call_passthrough": true, "tool_choice": "auto", "message_count": 2, "messages": [{"role": "system", "content_preview": )"));
    EXPECT_EQ(records[1].message,
              R"(llama.cpp tool debug {"prompt_only_tools": false, "raw_tool_call_passthrough": true, "tool_choice": "auto", "finish_reason": "stop", "raw_content": "é", "raw_tool_calls": [], "parsed_tool_calls": []})");
  }
  // At info level the same run with tools must write nothing to this logger.
  log::Capture info_only(spdlog::level::info);
  h.run(hi(), {.tools = std::vector<ChatCompletionTool>{weather_tool()}});
  EXPECT_TRUE(info_only.records("llm.llamacpp").empty());
}

// Load options always carry model_path, n_ctx, n_gpu_layers and verbose, in that order. n_threads
// follows only when it is positive (0 and -2 leave it out), then chat_format only when it is
// non-empty.
TEST(LlamaCppRuntime, LoadOptionsFollowTheSettingsInOrder) {
  const struct {
    int64_t threads;
    const char* chat_format;
    const char* options;
  } cases[] = {
      {0, "", R"({"model_path": "/models/m.gguf", "n_ctx": 4096, "n_gpu_layers": 0, "verbose": false})"},
      {-2, "", R"({"model_path": "/models/m.gguf", "n_ctx": 4096, "n_gpu_layers": 0, "verbose": false})"},
      {8, "", R"({"model_path": "/models/m.gguf", "n_ctx": 4096, "n_gpu_layers": 0, "verbose": false, "n_threads": 8})"},
      {0, "chatml", R"({"model_path": "/models/m.gguf", "n_ctx": 4096, "n_gpu_layers": 0, "verbose": false, "chat_format": "chatml"})"},
      {3, "gemma", R"({"model_path": "/models/m.gguf", "n_ctx": 4096, "n_gpu_layers": 0, "verbose": false, "n_threads": 3, "chat_format": "gemma"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    Harness h;
    h.config->threads = c.threads;
    h.config->chat_format = c.chat_format;
    // The tests hold the runtime's lock around every direct call to _ensure_ready, as a run would.
    std::lock_guard<std::mutex> guard(h.runtime->lock);
    h.runtime->_ensure_ready();
    // The second call finds the engine already loaded and calls no loader.
    h.runtime->_ensure_ready();  // loaded once
    ASSERT_EQ(h.loads->options.size(), 1u);
    EXPECT_EQ(dump_json(to_json(h.loads->options[0])), c.options);
  }
  Harness h;
  // A negative context size reaches the loader as -5; the defaults of n_gpu_layers and verbose are
  // replaced the same way.
  h.config->context_size = -5;  // passed unchecked
  h.config->n_gpu_layers = 99;
  h.config->verbose = true;
  std::lock_guard<std::mutex> guard(h.runtime->lock);
  h.runtime->_ensure_ready();
  EXPECT_EQ(dump_json(to_json(h.loads->options[0])),
            R"({"model_path": "/models/m.gguf", "n_ctx": -5, "n_gpu_layers": 99, "verbose": true})");
}

// "<kind>: <message>" of a request's failure, the kind ChatTemplateError
// when it is one; "answered" when it is answered.
std::string failure_of(Harness& h) {
  try {
    h.run(hi());
  } catch (const ChatTemplateError& e) {
    return std::string("ChatTemplateError: ") + e.what();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  }
  return "answered";
}

// A failed load is tried again by the next request, whether the file is there
// or not, unless it is a chat template's failure of a file stat identifies;
// the load that then succeeds is kept.
TEST(LlamaCppRuntime, ConstructionLoadsNothingAndAFailedLoadIsTriedAgain) {
  // A null config is rejected when the runtime is built, before any load could happen.
  EXPECT_THROW(LlamaCppModelRuntime(nullptr), TypeError);
  tavllm::testing::TempDir dir("runtime_test");
  const std::string present = (dir / "m.gguf").string();
  // The file exists, so the first case fails with a file that stat can find.
  std::ofstream(present) << "weights";
  const std::string missing = (dir / "missing.gguf").string();
  const struct {
    const char* name;
    std::string path;
    LoadFailure failure;
    std::string error;
  } cases[] = {
      {"the file's failure, the file there", present, LoadFailure::kFile,
       "ValueError: Failed to load model from file: " + present},
      {"the file's failure, no file", missing, LoadFailure::kFile,
       "ValueError: Failed to load model from file: " + missing},
      {"the chat template's failure, no file", missing, LoadFailure::kTemplate,
       "ChatTemplateError: The chat template of " + missing + " cannot be used: it recurses too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.config->model_path = c.path;
    // Two queued failures make both attempts fail; the third run then loads successfully.
    h.loads->failures = {c.failure, c.failure};
    h.script->response = whole(R"({"content": "ok"})");
    // Nothing is loaded and no client exists until the first run.
    EXPECT_TRUE(h.loads->options.empty());
    EXPECT_EQ(h.runtime->client, nullptr);
    for (size_t attempt = 1; attempt <= 2; ++attempt) {
      EXPECT_EQ(failure_of(h), c.error);
      EXPECT_EQ(h.loads->options.size(), attempt);
      EXPECT_EQ(h.runtime->client, nullptr);
      // A failed load must not leave the runtime's lock held, or the next request would block.
      EXPECT_TRUE(h.runtime->lock.try_lock());  // released on failure
      h.runtime->lock.unlock();
    }
    EXPECT_EQ(h.run(hi()).text, "ok");
    // The engine from the successful third load is kept, so the fourth run calls no loader.
    EXPECT_EQ(h.run(hi()).text, "ok");
    EXPECT_EQ(h.loads->options.size(), 3u);
  }
}

// A chat template's failure is kept while the file and the load options stay
// the same: the same exception object, the loader not called. Once the file
// changes in any way stat shows, or the options do, the next request loads
// again, and a template failure of the changed file is kept in turn; one
// whose file stat could not find before the load is not.
TEST(LlamaCppRuntime, AChatTemplateFailureIsKeptWhileTheFileIsUnchanged) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  // Each change is made after three failing runs, and shows whether a new load happens and whether
  // its failure is kept in turn.
  const struct {
    const char* name;
    std::function<void(const fs::path&, ModelConfig&)> change;
    bool kept_after;  // the second failure kept
  } cases[] = {
      {"grown by a byte", [](const fs::path& p, ModelConfig&) { std::ofstream(p, std::ios::app) << "x"; }, true},
      {"modified a nanosecond later",
       [](const fs::path& p, ModelConfig&) { fs::last_write_time(p, fs::last_write_time(p) + 1ns); }, true},
      {"replaced by a file of the same size and time",
       [](const fs::path& p, ModelConfig&) {
         // The replacement gets the same contents, and so the same size, and the same write time.
         // The reload it causes must therefore come from some stat field other than these two.
         const fs::path other = p.parent_path() / "other.gguf";
         std::ofstream(other) << "weights";
         fs::last_write_time(other, fs::last_write_time(p));
         fs::rename(other, p);
       },
       true},
      {"another chat format", [](const fs::path&, ModelConfig& config) { config.chat_format = "chatml"; }, true},
      {"removed", [](const fs::path& p, ModelConfig&) { fs::remove(p); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tavllm::testing::TempDir dir("runtime_test");
    const fs::path path = dir / "m.gguf";
    std::ofstream(path) << "weights";
    Harness h;
    h.config->model_path = path.string();
    h.loads->failures = {LoadFailure::kTemplate, LoadFailure::kTemplate};
    h.script->response = whole(R"({"content": "ok"})");
    const std::string error =
        "The chat template of " + path.string() + " cannot be used: it recurses too deeply";
    // The address of the first caught exception. Later catches must see the same object, which
    // shows that a kept failure is rethrown and not copied.
    const ChatTemplateError* first = nullptr;
    // The first run loads and fails, and the next two get the kept failure without calling the
    // loader, so the count stays at 1.
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        h.run(hi());
        ADD_FAILURE() << "answered";
      } catch (const ChatTemplateError& e) {
        EXPECT_STREQ(e.what(), error.c_str());
        // A ChatTemplateError reports "ValueError" as its kind.
        EXPECT_STREQ(e.kind(), "ValueError");
        if (first == nullptr) first = &e;
        EXPECT_EQ(&e, first);  // rethrown, not copied
      }
      EXPECT_EQ(h.loads->options.size(), 1u);
      EXPECT_EQ(h.runtime->client, nullptr);
    }
    // The change can touch the file or the config, since the load options count as well.
    c.change(path, *h.config);
    // The change forces a load, and the second queued failure is thrown.
    EXPECT_EQ(failure_of(h), "ChatTemplateError: " + error);
    EXPECT_EQ(h.loads->options.size(), 2u);
    if (c.kept_after) {
      EXPECT_EQ(failure_of(h), "ChatTemplateError: " + error);
      EXPECT_EQ(h.loads->options.size(), 2u);
    } else {
      // A removed file could not be identified by stat before the load, so its failure is not
      // kept. The next run loads again, and with the queue now empty it succeeds.
      EXPECT_EQ(h.run(hi()).text, "ok");
      EXPECT_EQ(h.loads->options.size(), 3u);
    }
  }
}

// A message whose only content is empty passes the load, then fails with status 400 before any
// engine request.
TEST(LlamaCppRuntime, UnusableMessagesFailAfterTheLoad) {
  Harness h;
  try {
    h.run({ChatMessage{.role = "user", .content = std::string("")}});
    FAIL() << "no error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), "messages do not contain usable text content");
  }
  EXPECT_EQ(h.loads->options.size(), 1u);
  // The engine loaded before the check stays loaded.
  EXPECT_NE(h.runtime->client, nullptr);
  EXPECT_TRUE(h.script->requests.empty());
}

TEST(LlamaCppRuntime, EngineFailuresKeepTheFinishReasonAndReleaseTheLock) {
  Harness h;
  h.script->response = whole(R"({"content": "x"})", "length");
  h.run(hi());
  ASSERT_EQ(h.runtime->finish_reason(), "length");
  // The new runtime shares the old config, but its engine fails every completion. Streaming
  // delivers one chunk first, whose finish reason is "length".
  h.runtime = std::make_unique<LlamaCppModelRuntime>(h.config, [](const LoadOptions&) -> std::unique_ptr<ChatEngine> {
    struct Failing : ChatEngine {
      Json create_chat_completion(const Json&, bool) override { throw ValueError("decode failed"); }
      void stream_chat_completion(const Json&, const std::function<void(const Json&)>& on_chunk) override {
        on_chunk(delta("partial", "length"));
        throw ValueError("decode failed");
      }
      int64_t count_tokens(std::string_view) override { return 1; }
    };
    return std::make_unique<Failing>();
  });
  StreamQueue queue;
  EXPECT_THROW(h.run(hi()), ValueError);
  // The finish reason is reset to "stop" when the run starts, so the earlier "length" does not
  // survive a failed whole completion.
  EXPECT_EQ(h.runtime->finish_reason(), "stop");  // set before the completion
  EXPECT_THROW(h.run(hi(), {.stream_queue = &queue}), ValueError);
  // A finish reason seen in a chunk before the failure is kept, even though the run threw.
  EXPECT_EQ(h.runtime->finish_reason(), "length");  // reached before the failure
  // The partial chunk delivered before the failure leaves nothing in the queue.
  EXPECT_TRUE(queue.empty());
  // The lock is free again after both failures.
  EXPECT_TRUE(h.runtime->lock.try_lock());
  h.runtime->lock.unlock();
}

// A stop on a request's token, requested before its generation or during it
// from another thread, ends that generation, whatever its mode; another
// request's stop ends nothing; the next generation runs.
TEST(LlamaCppRuntime, AStopOnTheTokenEndsOnlyItsGeneration) {
  // kOtherRequest stops a source whose token is never given to the run, so it must not end
  // anything.
  enum class When { kBefore, kDuring, kOtherRequest };
  const struct {
    const char* name;
    bool queued;  // given a stream queue
    bool tools;
    When when;
  } cases[] = {
      {"whole, before", false, false, When::kBefore},
      {"whole, during", false, false, When::kDuring},
      {"whole, another request's", false, false, When::kOtherRequest},
      {"whole with tools, before", true, true, When::kBefore},
      {"whole with tools, during", true, true, When::kDuring},
      {"streamed, before", true, false, When::kBefore},
      {"streamed, during", true, false, When::kDuring},
      {"streamed, another request's", true, false, When::kOtherRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script->response = whole(R"({"content": "done"})");
    h.script->chunks = {delta("done"), delta(nullptr, "stop")};
    StreamQueue queue;
    std::stop_source stop;
    std::stop_source other;
    // A stop made before the run ends it at the engine's first check; the request is still
    // recorded.
    if (c.when == When::kBefore) stop.request_stop();
    // The hook runs inside the engine call. The stop is made from a separate thread, then joined,
    // so it is in place before the engine checks for it.
    h.script->during = [&] {
      std::thread watcher([&] { (c.when == When::kOtherRequest ? other : stop).request_stop(); });
      watcher.join();
    };
    RunOptions options;
    if (c.queued) options.stream_queue = &queue;
    if (c.tools) options.tools = std::vector<ChatCompletionTool>{weather_tool()};
    // Only this source's token goes to the run; the other source stays unconnected.
    options.stop_token = stop.get_token();
    if (c.when != When::kOtherRequest) {
      try {
        h.run(hi(), options);
        ADD_FAILURE() << "not stopped";
      } catch (const RuntimeStateError& e) {
        EXPECT_THAT(e.what(), HasSubstr("The generation was stopped"));
      }
      // A stopped run reports "stop" as its finish reason.
      EXPECT_EQ(h.runtime->finish_reason(), "stop");
    } else {
      EXPECT_EQ(h.run(hi(), options).text, "done");
    }
    // The stop stays with its request: the next one runs.
    h.script->during = nullptr;
    // A default stop_token has no stop state, so the following run cannot be stopped.
    options.stop_token = std::stop_token();
    // The same options, apart from the token, now give the answer, in streamed mode as well as
    // whole.
    EXPECT_EQ(h.run(hi(), options).text, "done");
    EXPECT_TRUE(queue.empty());
  }
}

TEST(LlamaCppRuntime, CountsTokensOrCodePoints) {
  Harness h;
  // Empty text counts 0 both before and after the load.
  EXPECT_EQ(h.runtime->_count_tokens(""), 0);
  // With no engine yet, the two-byte sequence counts as one code point, so five characters give 5.
  EXPECT_EQ(h.runtime->_count_tokens("h\xC3\xA9llo"), 5);  // before a load: code points
  // A byte that starts no valid sequence counts as one, so "a", that byte and "b" give 3.
  EXPECT_EQ(h.runtime->_count_tokens("a\xFF" "b"), 3);      // an invalid byte counts one
  {
    std::lock_guard<std::mutex> guard(h.runtime->lock);
    h.runtime->_ensure_ready();
  }
  // After the load the engine counts, and the scripted engine counts the six bytes.
  EXPECT_EQ(h.runtime->_count_tokens("h\xC3\xA9llo"), 6);  // the engine's count (bytes here)
  EXPECT_EQ(h.runtime->_count_tokens(""), 0);
  h.script->count_fails = true;
  // When the engine's count throws, the runtime falls back to code points and gives 5 without
  // throwing.
  EXPECT_EQ(h.runtime->_count_tokens("h\xC3\xA9llo"), 5);
}

}  // namespace
}  // namespace tavllm::gguf
