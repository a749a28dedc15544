// The chat engine on real llama.cpp, over scripted GGUFs generated at build
// time (see model_maker/): each model emits a fixed token script, so every
// output is exact.
#include "gguf_engine/llama_engine.h"
#include "gguf_engine/llama_generation.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ggml.h>
#include <gguf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/json.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "support/deep_templates.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace tavllm::gguf {
namespace {

using ::testing::HasSubstr;

std::string model_file(const std::string& name) { return std::string(TAVLLM_TEST_MODELS_DIR) + "/" + name + ".gguf"; }

LoadOptions options_for(const std::string& name, int64_t n_ctx = 256) {
  LoadOptions o;
  o.model_path = model_file(name);
  o.n_ctx = n_ctx;
  o.n_threads = 1;
  return o;
}

// One engine per model for the whole suite: loads are the slow part.
ChatEngine& engine(const std::string& name) {
  static auto* engines = new std::map<std::string, std::unique_ptr<ChatEngine>>;
  auto& slot = (*engines)[name];
  if (!slot) slot = load_llama_engine(options_for(name, 1024));
  return *slot;
}

Json user_request(Json extra = Json::object()) {
  Json r = {{"messages", Json::array({{{"role", "user"}, {"content", "Hi"}}})},
            {"temperature", 0.0},
            {"top_p", 0.9},
            {"max_tokens", nullptr},
            {"stop", nullptr},
            {"stream", false},
            {"tools", nullptr},
            {"tool_choice", nullptr}};
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  return r;
}

const Json& choice0(const Json& response) { return response.at("choices").at(0); }

struct Streamed {
  std::vector<std::string> pieces;
  std::string finish_reason;
  std::string joined() const { return text::join(pieces, ""); }
};

Streamed stream(ChatEngine& e, const Json& request) {
  Streamed s;
  e.stream_chat_completion(request, [&](const Json& chunk) {
    const Json& c = choice0(chunk);
    if (c.at("delta").contains("content")) s.pieces.push_back(c.at("delta").at("content").get<std::string>());
    if (c.at("finish_reason").is_string()) s.finish_reason = c.at("finish_reason").get<std::string>();
  });
  return s;
}

TEST(LlamaEngine, WholeCompletionsFollowTheScript) {
  const struct {
    const char* name;
    Json extra;
    const char* text;
    const char* finish;
    int completion_tokens;
  } cases[] = {
      {.name = "to EOS", .extra = Json::object(), .text = "Hello there, dear friend !", .finish = "stop",
       .completion_tokens = 3},
      {.name = "token limit", .extra = {{"max_tokens", 2}}, .text = "Hello there, dear fr", .finish = "length",
       .completion_tokens = 2},
      {.name = "limit 0 is no limit", .extra = {{"max_tokens", 0}}, .text = "Hello there, dear friend !",
       .finish = "stop", .completion_tokens = 3},
      {.name = "stop text across two tokens", .extra = {{"stop", {"dear friend"}}}, .text = "Hello there, ",
       .finish = "stop", .completion_tokens = 3},
      {.name = "stop text inside one token", .extra = {{"stop", {"ar f"}}}, .text = "Hello there, de",
       .finish = "stop", .completion_tokens = 2},
      {.name = "sampling at temperature 1", .extra = {{"temperature", 1.0}}, .text = "Hello there, dear friend !",
       .finish = "stop", .completion_tokens = 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json response = engine("hello").create_chat_completion(user_request(c.extra));
    EXPECT_EQ(choice0(response).at("message").at("content"), c.text);
    EXPECT_FALSE(choice0(response).at("message").contains("tool_calls"));
    EXPECT_EQ(choice0(response).at("finish_reason"), c.finish);
    EXPECT_EQ(response.at("usage").at("completion_tokens"), c.completion_tokens);
    EXPECT_GT(response.at("usage").at("prompt_tokens").get<int>(), 5);
  }
}

TEST(LlamaEngine, StreamedPiecesNeverSplitACharacterOrShowAStopPrefix) {
  const Streamed accents = stream(engine("accents"), user_request({{"stream", true}}));
  EXPECT_EQ(accents.joined(), "Café au lait");
  EXPECT_EQ(accents.finish_reason, "stop");
  // "é" arrives as two byte tokens; no piece holds half of it.
  EXPECT_THAT(accents.pieces, ::testing::Contains(HasSubstr("é")));
  for (const std::string& piece : accents.pieces) {
    EXPECT_TRUE(text::is_valid_utf8(piece)) << piece;
    EXPECT_FALSE(piece.empty());
  }

  const Streamed stopped = stream(engine("hello"), user_request({{"stream", true}, {"stop", {"dear friend"}}}));
  EXPECT_EQ(stopped.joined(), "Hello there, ");
  EXPECT_EQ(stopped.finish_reason, "stop");
  for (const std::string& piece : stopped.pieces) EXPECT_THAT(piece, ::testing::Not(HasSubstr("dear")));

  const Streamed limited = stream(engine("hello"), user_request({{"stream", true}, {"max_tokens", 1}}));
  EXPECT_EQ(limited.joined(), "Hello there");
  EXPECT_EQ(limited.finish_reason, "length");
}

TEST(LlamaEngine, GenerationEndsAtTheEndOfTheContext) {
  // The cycle model never emits EOS: without a limit it runs to the context's
  // end (llama.cpp rounds contexts up to 256 tokens).
  const auto e = load_llama_engine(options_for("cycle", 256));
  const Json response = e->create_chat_completion(user_request());
  const Json& usage = response.at("usage");
  EXPECT_EQ(choice0(response).at("finish_reason"), "length");
  EXPECT_EQ(usage.at("prompt_tokens").get<int>() + usage.at("completion_tokens").get<int>(), 256);
  EXPECT_THAT(choice0(response).at("message").at("content").get<std::string>(), ::testing::StartsWith("tick tock ding dong tick"));
}

TEST(LlamaEngine, PromptLongerThanTheContextIsRefusedWithBothCounts) {
  const auto e = load_llama_engine(options_for("hello", 256));
  Json request = user_request();
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "word ";
  request["messages"][0]["content"] = long_text;
  try {
    e->create_chat_completion(request);
    FAIL() << "no error";
  } catch (const ContextLengthError& error) {
    EXPECT_THAT(error.what(), HasSubstr("more than the context of 256 tokens"));
    EXPECT_TRUE(re::Regex(R"(has \d+ tokens)").search(error.what()).has_value()) << error.what();
  }
  // The context stays usable.
  EXPECT_EQ(choice0(e->create_chat_completion(user_request())).at("message").at("content"),
            "Hello there, dear friend !");
}

// Prompts around the context's limit, on the test models' vocabulary (a
// token at most 27 bytes): those that fit are answered as ever, those that
// do not are refused with the context named, each within a bound on the heap
// the request holds. Tokenized whole, a prompt held some 70 bytes of heap a
// byte: a refusal of 2 MB took 140 MB.
TEST(LlamaEngine, PromptsAroundTheContextAreAnsweredOrRefusedWithinABoundOnTheHeap) {
  ASSERT_TRUE(heap::Tally::counting());
  const auto small = load_llama_engine(options_for("hello", 512));
  const auto large = load_llama_engine(options_for("hello", 32768));
  // " cat" is one token: a message of n words makes a prompt of n and the
  // template's own tokens.
  const auto words = [](size_t n) {
    std::string text = "cat";
    for (size_t i = 1; i < n; ++i) text += " cat";
    return text;
  };
  const auto request_of = [&](const std::string& text) {
    Json r = user_request();
    r["messages"][0]["content"] = text;
    return r;
  };
  const auto prompt_tokens = [&](size_t n) {
    return small->create_chat_completion(request_of(words(n))).at("usage").at("prompt_tokens").get<int64_t>();
  };
  const int64_t framing = prompt_tokens(100) - 100;
  ASSERT_EQ(prompt_tokens(200), framing + 200);
  const auto prompt_of = [&](int64_t tokens) { return words(static_cast<size_t>(tokens - framing)); };
  const struct {
    const char* name;
    ChatEngine* engine;
    int64_t n_ctx;
    std::string message;
    std::string content{};  // of the answer, when it fits
    std::string refusal{};  // the start of the message, when it does not
    int64_t most_heap;
  } kRows[] = {
      {.name = "fits with room to answer",
       .engine = small.get(),
       .n_ctx = 512,
       .message = prompt_of(504),
       .content = "Hello there, dear friend !",
       .most_heap = 1 << 20},
      {.name = "fills the context",
       .engine = small.get(),
       .n_ctx = 512,
       .message = prompt_of(512),
       .content = "",
       .most_heap = 1 << 20},
      {.name = "one token past",
       .engine = small.get(),
       .n_ctx = 512,
       .message = prompt_of(513),
       .refusal = "The prompt has 513 tokens, more than the context of 512 tokens",
       .most_heap = 1 << 20},
      {.name = "four times the context of 32768, stopped part way",
       .engine = large.get(),
       .n_ctx = 32768,
       .message = words(130'000),
       .refusal = "The prompt has at least ",
       .most_heap = 16 << 20},
      {.name = "far past, refused by its bytes",
       .engine = small.get(),
       .n_ctx = 512,
       .message = words(400'000),  // 2 MB
       .refusal = "The prompt has at least ",
       .most_heap = 24 << 20},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    const Json request = request_of(row.message);
    const heap::Tally tally(INT64_MAX, nullptr);
    try {
      const Json response = row.engine->create_chat_completion(request);
      EXPECT_EQ(row.refusal, "");
      EXPECT_EQ(choice0(response).at("message").at("content"), row.content);
    } catch (const ContextLengthError& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(row.refusal));
      EXPECT_THAT(e.what(), ::testing::EndsWith(
                                "more than the context of " + std::to_string(row.n_ctx) + " tokens"));
    }
    EXPECT_LE(tally.peak(), row.most_heap);
  }
}

TEST(LlamaEngine, LongPromptsAreDecodedInBatches) {
  // 2048 tokens is llama.cpp's batch size; one llama_decode call of more fails.
  const auto e = load_llama_engine(options_for("hello", 4096));
  Json request = user_request();
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "word ";
  request["messages"][0]["content"] = long_text;
  const Json response = e->create_chat_completion(request);
  EXPECT_GT(response.at("usage").at("prompt_tokens").get<int>(), 2500);
  EXPECT_EQ(choice0(response).at("message").at("content"), "Hello there, dear friend !");
}

TEST(LlamaEngine, LlamaCppLogsOnlyWhileAVerboseEngineLives) {
  ::testing::internal::CaptureStderr();
  auto quiet = load_llama_engine(options_for("hello", 256));
  quiet->create_chat_completion(user_request());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  LoadOptions o = options_for("hello", 256);
  o.verbose = true;
  ::testing::internal::CaptureStderr();
  auto verbose = load_llama_engine(o);
  verbose.reset();  // its release still logs
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("llama_model_loader"));

  ::testing::internal::CaptureStderr();
  quiet = load_llama_engine(options_for("hello", 256));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

Json weather_tools(const std::string& name = "get_weather") {
  Json tool = parse_json(R"({"type": "function", "function": {"name": "", "description": "Weather of a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}})");
  tool["function"]["name"] = name;
  return Json::array({tool});
}

TEST(LlamaEngine, NativeToolCallsOfRequestedTools) {
  const Json response = engine("tool_call").create_chat_completion(user_request({{"tools", weather_tools()}}));
  const Json& message = choice0(response).at("message");
  EXPECT_EQ(choice0(response).at("finish_reason"), "tool_calls");
  EXPECT_TRUE(message.at("content").is_null()) << dump_json(message);
  ASSERT_EQ(message.at("tool_calls").size(), 1u) << dump_json(message);
  const Json& call = message.at("tool_calls").at(0);
  EXPECT_TRUE(re::Regex(R"(\Acall_[0-9a-f]{32}\z)").search(call.at("id").get<std::string>()).has_value());
  EXPECT_EQ(call.at("type"), "function");
  EXPECT_EQ(call.at("function").at("name"), "get_weather");
  EXPECT_TRUE(json_equal(parse_json(call.at("function").at("arguments").get<std::string>()), {{"city", "Zürich"}}));
}

TEST(LlamaEngine, UnusableToolCallsLeaveTheRawText) {
  const struct {
    const char* name;
    Json extra;
    const char* finish;
  } cases[] = {
      {.name = "block cut by the token limit", .extra = {{"tools", weather_tools()}, {"max_tokens", 2}},
       .finish = "length"},
      {.name = "tool not requested", .extra = {{"tools", weather_tools("get_time")}}, .finish = "stop"},
      {.name = "no tools in the request", .extra = Json::object(), .finish = "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json response = engine("tool_call").create_chat_completion(user_request(c.extra));
    const Json& message = choice0(response).at("message");
    EXPECT_FALSE(message.contains("tool_calls"));
    EXPECT_THAT(message.at("content").get<std::string>(), ::testing::StartsWith("<tool_call>\n{\"name\""));
    EXPECT_EQ(choice0(response).at("finish_reason"), c.finish);
  }
}

TEST(LlamaEngine, MessagesAreCleanedOfWhatLlamaCppRefuses) {
  log::Capture capture(spdlog::level::warn);
  Json request = user_request();
  request["messages"] = Json::parse(R"([
    {"role": "system", "content": "Be brief.", "name": null},
    {"role": "user", "content": [{"type": "text", "text": "Look:"},
                                 {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]},
    {"role": "assistant", "content": null,
     "tool_calls": [{"id": "call_1", "function": {"name": "get_weather", "arguments": {"city": "Oslo"}}}]},
    {"role": "tool", "tool_call_id": "call_1", "content": "sunny"},
    {"role": "user", "content": "And now?"}
  ])");
  request["tools"] = weather_tools();
  const Json response = engine("hello").create_chat_completion(request);
  EXPECT_EQ(choice0(response).at("message").at("content"), "Hello there, dear friend !");
  EXPECT_THAT(capture.messages(), ::testing::Contains(HasSubstr("image part(s) dropped")));
}

TEST(LlamaEngine, RefusedRequestsAreValueErrors) {
  const struct {
    const char* name;
    Json extra;
  } cases[] = {
      {.name = "unknown tool choice", .extra = {{"tool_choice", "sometimes"}}},
      {.name = "message without role", .extra = {{"messages", Json::array({{{"content", "x"}}})}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(engine("hello").create_chat_completion(user_request(c.extra)), ValueError);
  }
}

TEST(LlamaEngine, LoadingChecksTheFileAndTheChatFormat) {
  const struct {
    const char* name;
    std::string path;
    std::optional<std::string> chat_format;
    const char* error;  // nullptr: loads and answers
    int64_t threads = 1;
  } cases[] = {
      {.name = "eight threads", .path = model_file("hello"), .chat_format = std::nullopt, .error = nullptr,
       .threads = 8},
      {.name = "GGUF template", .path = model_file("hello"), .chat_format = std::nullopt, .error = nullptr},
      {.name = "no template: llama.cpp's default", .path = model_file("cycle"), .chat_format = std::nullopt,
       .error = nullptr},
      {.name = "chatml", .path = model_file("hello"), .chat_format = "chatml", .error = nullptr},
      {.name = "gemma", .path = model_file("hello"), .chat_format = "gemma", .error = nullptr},
      {.name = "unknown format", .path = model_file("hello"), .chat_format = "klingon",
       .error = "Unknown chat format 'klingon'"},
      {.name = "missing file", .path = model_file("no_such_model"), .chat_format = std::nullopt,
       .error = "Failed to load model from file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions o = options_for("hello", 128);
    o.model_path = c.path;
    o.chat_format = c.chat_format;
    o.n_threads = c.threads;
    if (c.error) {
      try {
        load_llama_engine(o);
        ADD_FAILURE() << "loaded";
      } catch (const ValueError& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.error));
      }
      continue;
    }
    const auto e = load_llama_engine(o);
    const Json response = e->create_chat_completion(user_request({{"max_tokens", 1}}));
    EXPECT_EQ(choice0(response).at("finish_reason"), "length");
  }
}

// Writes the GGUF at `path` as a model split in two parts the way
// llama.cpp splits them, dir/<name>-00001-of-00002.gguf (every key, the
// split keys and the even tensors) and dir/<name>-00002-of-00002.gguf (its
// split number and the odd tensors); returns the first part's path.
std::filesystem::path split_in_two(const std::string& path, const std::filesystem::path& dir, const std::string& name) {
  ggml_context* data = nullptr;
  gguf_context* whole = gguf_init_from_file(path.c_str(), {.no_alloc = false, .ctx = &data});
  if (whole == nullptr) throw std::runtime_error("cannot read " + path);
  const int64_t n_tensors = gguf_get_n_tensors(whole);
  std::vector<std::filesystem::path> parts;
  for (uint16_t part = 0; part < 2; ++part) {
    gguf_context* out = gguf_init_empty();
    if (part == 0) gguf_set_kv(out, whole);
    gguf_set_val_u16(out, "split.no", part);
    gguf_set_val_u16(out, "split.count", 2);
    gguf_set_val_i32(out, "split.tensors.count", static_cast<int32_t>(n_tensors));
    for (int64_t i = part; i < n_tensors; i += 2) {
      gguf_add_tensor(out, ggml_get_tensor(data, gguf_get_tensor_name(whole, i)));
    }
    parts.push_back(dir / (name + "-0000" + std::to_string(part + 1) + "-of-00002.gguf"));
    const bool written = gguf_write_to_file(out, parts.back().c_str(), false);
    gguf_free(out);
    if (!written) throw std::runtime_error("cannot write " + parts.back().string());
  }
  gguf_free(whole);
  ggml_free(data);
  return parts.front();
}

// A model split in parts loads from all of them: it answers as the whole
// file does; read into memory, it goes on answering whatever happens to the
// parts; mapped, a part truncated fails its next request cleanly and marks
// the model changed; a missing part fails the load.
TEST(LlamaEngine, AModelSplitInPartsLoadsFromEachPart) {
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    testing::TempDir dir("llama_split");
    const std::filesystem::path first = split_in_two(model_file("hello"), dir.path(), "hello");
    const std::filesystem::path second = dir / "hello-00002-of-00002.gguf";
    ASSERT_TRUE(std::filesystem::exists(second));
    LoadOptions o = options_for("hello");
    o.model_path = first.string();
    const auto split = load_llama_engine_probed(o, {.mapped = mapped});
    EXPECT_EQ(choice0(split->create_chat_completion(user_request())).at("message").at("content"),
              "Hello there, dear friend !");
    std::filesystem::resize_file(second, 0);
    EXPECT_EQ(split->model_changed(), mapped);
    if (mapped) {
      EXPECT_THROW(split->create_chat_completion(user_request()), ModelFileChangedError);
    } else {
      for (const std::filesystem::path& part : {first, second}) std::filesystem::resize_file(part, 0);
      std::filesystem::remove(second);
      EXPECT_EQ(choice0(split->create_chat_completion(user_request())).at("message").at("content"),
                "Hello there, dear friend !");
    }
    split_in_two(model_file("hello"), dir.path(), "hello");
    std::filesystem::remove(second);
    try {
      load_llama_engine_probed(o, {.mapped = mapped});
      ADD_FAILURE() << "loaded without its second part";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Failed to load model from file: " + first.string());
    }
  }
}

// A stop (the client left) ends the chat template's render under way, as it
// ends a generation: a render that would spin until its budget ends at once
// with the stop named.
double process_cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A stop ends a render whatever it is doing: spinning, writing megabytes
// per step, moving a long list, binding 2,000 parameters, printing floats of
// 309 digits.
TEST(LlamaEngine, AStopEndsTheRenderUnderWay) {
  std::string params, args;
  for (int i = 0; i < 2000; ++i) {
    params += (i ? ", p" : "p") + std::to_string(i);
    args += i ? ", 1" : "1";
  }
  const struct {
    const char* name;
    std::string body;
  } rows[] = {
      {"spin", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}"},
      {"lines indented by a million",
       "{% for i in range(10000) %}{% for j in range(10000) %}{% set x = ('a\n' * 50)|indent(1000000) %}"
       "{% endfor %}{% endfor %}"},
      {"the front of a long list popped",
       "{% set l = range(400000)|list %}{% for i in range(400000) %}{% set x = l.pop(0) %}{% endfor %}"},
      {"2,000 parameters bound", "{% macro f(" + params + ") %}{% endmacro %}{% for i in range(10000) %}"
                                 "{% for j in range(10000) %}{% set x = f(" + args + ") %}{% endfor %}{% endfor %}"},
      {"floats of 309 digits printed",
       "{% set ns = namespace(f=1.0) %}{% for i in range(307) %}{% set ns.f = ns.f * 10.0 %}{% endfor %}"
       "{% for i in range(10000) %}{% for j in range(10000) %}{% set x = ns.f|string %}{% endfor %}{% endfor %}"},
  };
  // 5,001 messages: the render's step budget is the cap, an hour of work,
  // so only the stop ends it however late the stopper runs.
  Json messages = Json::array();
  for (int i = 0; i < 5001; ++i) messages.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "m"}});
  const Json request = user_request({{"messages", messages}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir dir("llama_engine_stop");
    const Json spec = {{"script", Json::array({{{"text", "Scripted answer"}}})},
                       {"chat_template_text", "{% if messages|length > 5 %}" + row.body + "{% endif %}" +
                                                  testing::kTemplateMessages}};
    LoadOptions o = options_for("unused");
    o.model_path = testing::make_test_gguf(spec, dir.path()).string();
    const std::unique_ptr<ChatEngine> e = load_llama_engine(o);
    for (const bool before : {true, false}) {
      SCOPED_TRACE(before ? "stop before the render" : "stop during the render");
      e->clear_stop();
      std::thread stopper;
      if (before) {
        e->request_stop();
      } else {
        // The stop comes once the process has worked half a second of CPU
        // more: the render is under way by then (the conversation is set up
        // in a few milliseconds), however busy the machine.
        stopper = std::thread([&] {
          const double start = process_cpu_seconds();
          while (process_cpu_seconds() < start + 0.5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          e->request_stop();
        });
      }
      try {
        e->create_chat_completion(request, false);
        ADD_FAILURE() << "rendered";
      } catch (const ValueError& error) {
        EXPECT_THAT(error.what(), HasSubstr("failed: template rendering was stopped"));
      }
      if (stopper.joinable()) stopper.join();
    }
    e->clear_stop();
    EXPECT_EQ(choice0(e->create_chat_completion(user_request(), false)).at("message").at("content"),
              "Scripted answer");
  }
}

TEST(LlamaEngine, CompleteUtf8PrefixHoldsBackOnlyAnUnfinishedCharacter) {
  const struct {
    std::string text;
    size_t complete;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xC3", 3},                  // 2-byte lead alone
      {"caf\xC3\xA9", 5},             // é complete
      {"x\xE2\x82", 1},               // 3-byte sequence cut after 2
      {"x\xE2\x82\xAC", 4},          // €
      {"x\xF0\x9F\x98", 1},          // 4-byte sequence cut after 3
      {"x\xF0\x9F\x98\x80", 5},     // 😀
      {"x\x80", 2},                    // stray continuation byte: nothing to wait for
      {"x\xFF", 2},                    // never valid: nothing to wait for
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(complete_utf8_prefix(c.text), c.complete);
  }
}

TEST(LlamaEngine, CountsTokensWithoutBosOrSpecialTokens) {
  ChatEngine& e = engine("hello");
  EXPECT_EQ(e.count_tokens(""), 0);
  // A user-defined token of the script is one token; "</s>" is text here.
  EXPECT_EQ(e.count_tokens("Hello there"), 1);
  EXPECT_GT(e.count_tokens("</s>"), 1);
  // Split pieces count about as the whole.
  EXPECT_EQ(e.count_tokens("Hello there") + e.count_tokens(", dear fr"), e.count_tokens("Hello there, dear fr"));
  EXPECT_GT(e.count_tokens("h\xC3\xA9llo \xFF\xFE"), 0);
}

}  // namespace
}  // namespace tavllm::gguf
