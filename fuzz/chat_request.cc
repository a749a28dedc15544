// Chat-completion request bodies sent to the server. Input: the body. The
// only failure is an ApiError with status 400, answered as an OpenAI error
// object. A request read is within range (at least one message, sampling
// values and token limit in their bounds), and written back as a body it
// reads back as the same request.
#include <optional>
#include <string>

#include "core/json.h"
#include "server/api_error.h"
#include "server/chat_request.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using app::ChatRequest;

namespace {

// Returns the parsed request, or nullopt when the body is refused. A refusal must be an ApiError
// with status 400 that error_reply turns into a 400 OpenAI error object: a string message, type
// "invalid_request_error", and "param" and "code" keys present. Any other exception fails the run.
std::optional<ChatRequest> parse(std::string_view body) {
  try {
    return app::parse_chat_request(body, "fuzz-agent/1.0");
  } catch (const app::ApiError& e) {
    FUZZ_CHECK(e.status() == 400, e.what());
    const app::ErrorReply reply = app::error_reply(std::current_exception());
    FUZZ_CHECK(reply.status == 400, e.what());
    const Json& error = reply.body.at("error");
    FUZZ_CHECK(error.at("message").is_string() && error.at("type") == "invalid_request_error", dump_json(reply.body));
    FUZZ_CHECK(error.contains("param") && error.contains("code"), dump_json(reply.body));
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  return std::nullopt;
}

// The request as a body of its own.
Json body_of(const ChatRequest& r) {
  // Optional fields are written only when set, so reading the body back leaves the same fields
  // unset.
  Json body = Json::object();
  if (r.model) body["model"] = *r.model;
  Json& messages = body["messages"] = Json::array();
  for (const ChatMessage& m : r.messages) messages.push_back(Json(m));
  const engine::RunOptions& o = r.options;
  if (o.tools) {
    Json& tools = body["tools"] = Json::array();
    for (const ChatCompletionTool& t : *o.tools) tools.push_back(Json(t));
  }
  if (o.tool_choice) body["tool_choice"] = *o.tool_choice;
  if (o.temperature) body["temperature"] = *o.temperature;
  if (o.top_p) body["top_p"] = *o.top_p;
  if (o.max_tokens) body["max_tokens"] = *o.max_tokens;
  if (o.stop) {
    // Stop keeps its shape, a single string or a list, so the reparse yields the same variant
    // alternative.
    body["stop"] = std::holds_alternative<std::string>(*o.stop) ? Json(std::get<std::string>(*o.stop))
                                                                : Json(std::get<std::vector<std::string>>(*o.stop));
  }
  body["stream"] = r.stream;
  // include_usage is written only when streaming, in line with the check that a read request never
  // has include_usage without stream.
  if (r.stream) body["stream_options"] = {{"include_usage", r.include_usage}};
  return body;
}

// Compares the fields body_of writes, plus user_agent. Both requests are parsed with the same
// agent string, so user_agent must match too.
bool same(const ChatRequest& a, const ChatRequest& b) {
  return a.model == b.model && a.messages == b.messages && a.options.tools == b.options.tools &&
         a.options.tool_choice == b.options.tool_choice && a.options.temperature == b.options.temperature &&
         a.options.top_p == b.options.top_p && a.options.max_tokens == b.options.max_tokens &&
         a.options.stop == b.options.stop && a.options.user_agent == b.options.user_agent &&
         a.stream == b.stream && a.include_usage == b.include_usage;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

// Refused bodies end the run after parse has checked their error reply. Accepted ones must be
// within range and must survive a write-and-reread round trip.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  const std::optional<ChatRequest> request = parse(body);
  if (!request) return 0;
  FUZZ_CHECK(!request->messages.empty(), body);
  const engine::RunOptions& o = request->options;
  FUZZ_CHECK(!o.temperature || (*o.temperature >= 0.0 && *o.temperature <= 2.0), body);
  FUZZ_CHECK(!o.top_p || (*o.top_p >= 0.0 && *o.top_p <= 1.0), body);
  FUZZ_CHECK(!o.max_tokens || *o.max_tokens >= 1, body);
  // user_agent comes from parse's second argument rather than from the body, and parsing leaves no
  // stream queue attached.
  FUZZ_CHECK(o.user_agent == "fuzz-agent/1.0" && o.stream_queue == nullptr, body);
  FUZZ_CHECK(request->stream || !request->include_usage, body);

  const std::string written = dump_json(body_of(*request));
  const std::optional<ChatRequest> back = parse(written);
  // On failure this reports the rewritten body, not the fuzz input.
  FUZZ_CHECK(back && same(*back, *request), written);
  return 0;
}
