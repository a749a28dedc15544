// Replies of a cloud chat service. Input: one byte choosing the HTTP
// status, the API key after "sk-" up to the first newline, then the
// response body.
// Reading the response gives an object or HttpError (with the response's
// status), JsonDecodeError or TypeError, and no message shows the key;
// reading the reply gives a CloudReply or IndexError / TypeError, whose tool
// calls are complete records with a type, whose finish reason is never
// empty, and which reads the same twice.
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "runners/cloud_chat_client.h"
#include "runners/cloud_request.h"
#include "support/fuzz_support.h"

using namespace tavllm;
using runners::CloudReply;

namespace {

constexpr long kStatuses[] = {200, 200, 200, 201, 299, 199, 400, 401, 404, 429, 500, 503};

// A key as services issue them: "sk-" and printable ASCII other than '*'
// (the mask). The prefix keeps the key out of the messages' fixed texts.
std::string key_of(std::string_view raw) {
  std::string key = "sk-";
  for (char c : raw) {
    if (c > ' ' && c < 127 && c != '*') key += c;
  }
  return key;
}

void check_secret(const std::string& message, const std::string& key, std::string_view context) {
  FUZZ_CHECK(message.find(key) == std::string::npos, std::string(context) + " : " + message);
}

bool same(const CloudReply& a, const CloudReply& b) {
  return a.text == b.text && a.tool_calls == b.tool_calls && a.finish_reason == b.finish_reason &&
         a.completion_tokens == b.completion_tokens && a.total_tokens == b.total_tokens &&
         a.prefill_ms == b.prefill_ms && a.decode_ms == b.decode_ms;
}

std::optional<CloudReply> read_reply(const Json& response) {
  try {
    return runners::read_chat_reply(response);
  } catch (const IndexError&) {
  } catch (const TypeError&) {
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  const size_t eol = std::min(input.find('\n'), input.size());
  const std::string key = key_of(input.substr(0, eol));
  http::Response response;
  response.status = kStatuses[data[0] % std::size(kStatuses)];
  response.body = std::string(input.substr(std::min(eol + 1, input.size())));
  const runners::CloudChatClient client("http://127.0.0.1:9/v1", key);

  Json value;
  try {
    value = client.read(response);
  } catch (const HttpError& e) {
    FUZZ_CHECK(!response.ok() && e.status() == response.status, e.what());
    check_secret(e.what(), key, response.body);
    return 0;
  } catch (const JsonDecodeError& e) {
    check_secret(e.what(), key, response.body);
    return 0;
  } catch (const TypeError& e) {
    check_secret(e.what(), key, response.body);
    return 0;
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  FUZZ_CHECK(response.ok() && value.is_object(), response.body);

  const std::optional<CloudReply> reply = read_reply(value);
  if (!reply) return 0;
  FUZZ_CHECK(reply->tool_calls.is_array(), response.body);
  for (const Json& call : reply->tool_calls) {
    FUZZ_CHECK(call.size() == 3 && call.contains("id") && call.contains("function"), response.body);
    const Json& type = call.at("type");
    FUZZ_CHECK(!type.is_null() && type != "", response.body);
    const Json& function = call.at("function");
    FUZZ_CHECK(function.size() == 2 && function.contains("name") && function.contains("arguments"), response.body);
  }
  FUZZ_CHECK(!reply->finish_reason.is_null() && reply->finish_reason != "", response.body);
  const std::optional<CloudReply> again = read_reply(value);
  FUZZ_CHECK(again && same(*again, *reply), response.body);
  return 0;
}
