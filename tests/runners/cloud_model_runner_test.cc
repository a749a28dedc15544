/*
 * Tests CloudModelRunner end to end against a scripted FakeChatServer. The runner builds a
 * chat-completions body from the conversation and request arguments, sends it through the client,
 * and turns the reply into a RunnerResult. Service and transport failures become error records
 * with a single warning logged. Client faults and user interrupts are thrown instead. Retry pauses
 * are captured through the options hook, so tests can count attempts without sleeping. Every
 * result and captured log line is also searched for the API key.
 */
#include "runners/cloud_model_runner.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/errors.h"
#include "core/log.h"
#include "support/fake_chat_server.h"

namespace tavllm::runners {
namespace {

using namespace std::chrono_literals;
using tavllm::testing::FakeChatServer;
using Delivery = FakeChatServer::Delivery;

// A recognisable key that expect_no_key searches for in every result and log line.
constexpr char kKey[] = "sk-test-KEY-4f9a";

ChatMessage message(std::string role, std::string content) {
  return ChatMessage{.role = std::move(role), .content = std::move(content)};
}

const std::vector<ChatMessage> kConversation = {message("system", "Be brief."), message("user", "Hi")};

// Serialises a canned completion with the given message, finish reason and usage block.
std::string completion(Json message, Json finish_reason = "stop", Json usage = nullptr) {
  return dump_json(FakeChatServer::completion(std::move(message), std::move(finish_reason), std::move(usage)));
}

// The shared successful reply: content "Hello" with 5 prompt, 2 completion and 7 total tokens.
const std::string kHello = completion(Json{{"role", "assistant"}, {"content", "Hello"}}, "stop",
                                      Json{{"prompt_tokens", 5}, {"completion_tokens", 2}, {"total_tokens", 7}});

// A port on 127.0.0.1 that nothing listens on.
int closed_port() {
  // Binding to port 0 lets the system choose a free loopback port; closing the socket right after
  // leaves that port with no listener, so connecting is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class CloudRunner : public ::testing::Test {
 protected:
  CloudApiConfig config(const std::string& base_url, bool thinking = false) {
    // Every runner uses the same model name and key; only the base URL and the thinking flag vary.
    return CloudApiConfig{.model = "gpt-test", .base_url = base_url, .api_key = kKey, .thinking = thinking};
  }
  // Retry pauses are recorded, never slept.
  CloudClientOptions options(std::chrono::milliseconds timeout = 30s) {
    CloudClientOptions o;
    o.timeout = timeout;
    // Replacing the pause lets retry tests run instantly while pauses_ records how many waits the
    // runner asked for.
    o.retry.pause = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms); };
    return o;
  }
  // Nothing the test captured holds the key.
  void expect_no_key(const RunnerResult& result) {
    // The key is checked in the serialised result and in every captured log message.
    EXPECT_EQ(dump_json(result.to_json()).find(kKey), std::string::npos);
    for (const std::string& line : capture_.messages()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    // Only warnings from the "tools.runners" logger count; FailuresBecomeRecords expects exactly
    // one per failed run.
    for (const log::Record& r : capture_.records("tools.runners")) {
      if (r.level == spdlog::level::warn) out.push_back(r.message);
    }
    return out;
  }

  log::Capture capture_;
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(CloudRunner, GoldenRequestAndSuccessRecord) {
  FakeChatServer server({{.body = kHello}});
  CloudModelRunner runner(config(server.base_url()), options());
  EXPECT_EQ(runner.model_name(), "gpt-test");
  ChatCompletionTool tool;
  tool.function.name = "lookup";
  tool.function.parameters = Json{{"type", "object"}};
  const RunnerResult result = runner.run_single(
      kConversation, {.tools = std::vector<ChatCompletionTool>{tool}, .temperature = 1.0, .max_tokens = 100,
                      .stop = RunnerStop(std::vector<std::string>{"END"})});

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The body keys come in a fixed order: model, messages, then tools, temperature, max_tokens and
  // stop; temperature is written as 1.0 even though it is a whole number.
  EXPECT_EQ(seen[0].body,
            R"({"model": "gpt-test", "messages": [{"role": "system", "content": "Be brief."}, )"
            R"({"role": "user", "content": "Hi"}], "tools": [{"type": "function", "function": {"name": "lookup", )"
            R"("parameters": {"type": "object"}}}], "temperature": 1.0, "max_tokens": 100, "stop": ["END"]})");

  Json record = result.to_json();
  // Latency varies between runs, so it is checked as a non-negative float and then zeroed before
  // the exact comparison.
  ASSERT_TRUE(record["latency_ms"].is_number_float());
  EXPECT_GE(record["latency_ms"].get<double>(), 0.0);
  record["latency_ms"] = 0.0;
  // token_count repeats completion_tokens (2); prefill_ms and decode_ms stay null because the
  // reply has no timings.
  EXPECT_EQ(dump_json(record),
            R"({"text": "Hello", "tool_calls": [], "finish_reason": "stop", "token_count": 2, )"
            R"("completion_tokens": 2, "total_tokens": 7, "error": null, "latency_ms": 0.0, )"
            R"("prefill_ms": null, "decode_ms": null})");
  EXPECT_TRUE(warnings().empty());
  expect_no_key(result);
}

TEST_F(CloudRunner, BodyVariants) {
  struct Case {
    const char* name;
    bool thinking;
    CloudRequestArgs args;
    std::string tail;  // the body after "messages"
  };
  // A raw JSON tool is sent exactly as given, its null parameters included.
  const Json wire = {{"type", "function"}, {"function", {{"name", "raw"}, {"parameters", nullptr}}}};
  ChatCompletionTool typed;
  typed.function.name = "typed";
  // Thinking adds chat_template_kwargs at the end of the body; an empty tool list is left out; a
  // typed tool without parameters sends no parameters key.
  const Case cases[] = {
      {"thinking off", false, {}, "}"},
      {"thinking on", true, {}, R"(, "chat_template_kwargs": {"enable_thinking": true}})"},
      {"empty tools", false, {.tools = std::vector<CloudTool>{}}, "}"},
      {"typed and wire tools in order",
       false,
       {.tools = std::vector<CloudTool>{wire, typed}},
       R"(, "tools": [{"type": "function", "function": {"name": "raw", "parameters": null}}, )"
       R"({"type": "function", "function": {"name": "typed"}}]})"},
      {"tool choice, top_p and a text stop",
       false,
       {.tool_choice = Json("none"), .top_p = 0.9, .stop = Json("x")},
       R"(, "tool_choice": "none", "top_p": 0.9, "stop": "x"})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeChatServer server({{.body = kHello}});
    CloudModelRunner runner(config(server.base_url(), test.thinking), options());
    runner.run_request({message("user", "Hi")}, test.args);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].body,
              R"({"model": "gpt-test", "messages": [{"role": "user", "content": "Hi"}])" + test.tail);
  }
}

TEST_F(CloudRunner, RepliesAsReceived) {
  const Json two_calls = {
      {"role", "assistant"},
      {"content", nullptr},
      {"tool_calls",
       Json::array({{{"id", "call_1"}, {"type", ""}, {"function", {{"name", "a"}, {"arguments", "{\"x\": 1}"}}}},
                    {{"id", "call_2"}, {"type", "function"}, {"function", {{"name", "b"}, {"arguments", "{}"}}}}})}};
  Json timed = FakeChatServer::completion({{"content", "t"}}, nullptr);
  timed["timings"] = {{"prompt_ms", 12.5}};
  struct Case {
    const char* name;
    FakeChatServer::Reply reply;
    std::string record;  // latency_ms set to 0.0
  };
  // An empty tool-call type is sent on as "function", a null content gives a null text, and a null
  // finish reason becomes "stop". timings.prompt_ms fills prefill_ms, and float token counts stay
  // floats.
  const Case cases[] = {
      {"tool calls in order",
       {.body = completion(two_calls, "tool_calls")},
       R"({"text": null, "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "a", )"
       R"("arguments": "{\"x\": 1}"}}, {"id": "call_2", "type": "function", "function": {"name": "b", )"
       R"("arguments": "{}"}}], "finish_reason": "tool_calls", "token_count": 0, "completion_tokens": 0, )"
       R"("total_tokens": 0, "error": null, "latency_ms": 0.0, "prefill_ms": null, "decode_ms": null})"},
      {"empty finish reason, prompt time only, sent in chunks",
       {.body = dump_json(timed), .delivery = Delivery::kChunked, .chunk_bytes = 5},
       R"({"text": "t", "tool_calls": [], "finish_reason": "stop", "token_count": 0, "completion_tokens": 0, )"
       R"("total_tokens": 0, "error": null, "latency_ms": 0.0, "prefill_ms": 12.5, "decode_ms": null})"},
      {"service's own finish reason and float counts",
       {.body = completion({{"content", "x"}}, "content_filter", {{"completion_tokens", 3.0}, {"total_tokens", 9}})},
       R"({"text": "x", "tool_calls": [], "finish_reason": "content_filter", "token_count": 3.0, )"
       R"("completion_tokens": 3.0, "total_tokens": 9, "error": null, "latency_ms": 0.0, "prefill_ms": null, )"
       R"("decode_ms": null})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeChatServer server({test.reply});
    CloudModelRunner runner(config(server.base_url()), options());
    Json record = runner.run_single(kConversation).to_json();
    record["latency_ms"] = 0.0;
    EXPECT_EQ(dump_json(record), test.record);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CloudRunner, FailuresBecomeRecords) {
  struct Case {
    const char* name;
    std::vector<FakeChatServer::Reply> script;
    std::string error_prefix;
    size_t requests;
  };
  const std::string long_body = std::string(300, 'e') + kKey + std::string(900, 'f');
  // Only the 500 reply is tried again, for 3 requests in all; the 401, the 302 and the malformed
  // replies are each sent once.
  const Case cases[] = {
      {"empty choices", {{.body = R"({"choices": []})"}}, "IndexError: The chat completion response has no choices",
       1},
      {"refused credential", {{.status = 401, .body = R"({"error": {"message": "Incorrect API key"}})"}},
       R"(HTTPException: Error code: 401 - {"error": {"message": "Incorrect API key"}})", 1},
      {"redirect not followed", {{.status = 302, .body = "", .headers = {{"Location", "/elsewhere"}}}},
       "HTTPException: Error code: 302 - ", 1},
      {"non-JSON body", {{.body = "<html>gateway</html>", .content_type = "text/html"}}, "JsonDecodeError: ", 1},
      {"event stream", {{.body = kHello, .delivery = Delivery::kEventStream}}, "JsonDecodeError: ", 1},
      {"other shape", {{.body = R"({"choices": [{"text": "legacy"}]})"}},
       "TypeError: Unexpected chat completion response: the first choice has no message object", 1},
      {"500 three times", {{.status = 500, .body = "boom"}}, "HTTPException: Error code: 500 - boom", 3},
      {"oversized error body echoing the key", {{.status = 400, .body = long_body}},
       "HTTPException: Error code: 400 - " + std::string(300, 'e') + "***" + std::string(197, 'f'), 1},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Clearing the capture makes each case's warning count start at zero.
    capture_.clear();
    FakeChatServer server(test.script);
    CloudModelRunner runner(config(server.base_url()), options());
    const RunnerResult result = runner.run_single(kConversation);
    EXPECT_EQ(server.requests().size(), test.requests);
    EXPECT_TRUE(result.text.is_null());
    EXPECT_EQ(result.tool_calls, Json::array());
    EXPECT_EQ(result.finish_reason, "error");
    EXPECT_EQ(result.token_count, 0);
    EXPECT_EQ(result.completion_tokens, Json(0));
    EXPECT_EQ(result.total_tokens, Json(0));
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->rfind(test.error_prefix, 0), 0u) << *result.error;
    // For HTTP failures the prefix is the whole error text; for the other kinds only its start is
    // fixed.
    if (test.error_prefix.starts_with("HTTPException")) {
      EXPECT_EQ(*result.error, test.error_prefix);
    }
    EXPECT_TRUE(result.prefill_ms.is_null());
    EXPECT_TRUE(result.decode_ms.is_null());
    const auto logged = warnings();
    ASSERT_EQ(logged.size(), 1u);
    // The error text has the form "Kind: message"; the warning repeats everything after the first
    // ": " behind its own prefix.
    EXPECT_EQ("Cloud model run failed: " + result.error->substr(result.error->find(": ") + 2), logged[0]);
    expect_no_key(result);
  }
}

TEST_F(CloudRunner, RetriesThenSucceeds) {
  // One 500 and then a success: two requests, one pause between them, and no warning, because the
  // run ended well.
  FakeChatServer server({{.status = 500, .body = "busy"}, {.body = kHello}});
  CloudModelRunner runner(config(server.base_url()), options());
  const RunnerResult result = runner.run_single(kConversation);
  EXPECT_EQ(result.text, "Hello");
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CloudRunner, TransportFailures) {
  {
    FakeChatServer server({{.body = kHello, .delivery = Delivery::kStall}});
    // The stalled reply never arrives within 150 ms, so all three attempts time out.
    CloudModelRunner runner(config(server.base_url()), options(150ms));
    const RunnerResult result = runner.run_single(kConversation);
    EXPECT_EQ(server.requests().size(), 3u);
    ASSERT_TRUE(result.error.has_value());
    EXPECT_EQ(result.error->rfind("TimeoutError: ", 0), 0u) << *result.error;
    expect_no_key(result);
  }
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
  CloudModelRunner runner(config(refused), options());
  const RunnerResult first = runner.run_single(kConversation);
  ASSERT_TRUE(first.error.has_value());
  EXPECT_EQ(first.error->rfind("IoError: ", 0), 0u) << *first.error;
  // The client made by the first call serves the next one too.
  EXPECT_EQ(runner.run_single(kConversation).finish_reason, "error");
  // Three attempts per run means two pauses per run: one stalled run and two refused runs give 2 +
  // 2 + 2.
  EXPECT_EQ(pauses_.size(), 2u + 2u + 2u);
  expect_no_key(first);
}

TEST_F(CloudRunner, ClientFaultsAreRaised) {
  // An empty URL or an ftp URL fails at the first run, not at construction, and is thrown as
  // ValueError instead of becoming a record.
  for (const char* url : {"", "ftp://127.0.0.1/v1"}) {
    SCOPED_TRACE(url);
    CloudModelRunner runner(config(url), options());
    EXPECT_EQ(runner.model_name(), "gpt-test");
    EXPECT_THROW(runner.run_single(kConversation), ValueError);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(CloudRunner, InterruptDuringAStallPassesThrough) {
  FakeChatServer server({{.body = kHello, .delivery = Delivery::kStall}});
  CloudClientOptions o = options();
  // The interrupt check turns true once the server has seen the request, that is, while the reply
  // is stalled.
  o.interrupted = [&server] { return !server.requests().empty(); };
  CloudModelRunner runner(config(server.base_url()), o);
  bool interrupted = false;
  try {
    runner.run_single(kConversation);
  } catch (const UserInterrupt&) {
    interrupted = true;
  }
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(warnings().empty());
  // The interrupt is thrown straight to the caller: no retry, no error record and no warning.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tavllm::runners
