/*
 * Tests CloudChatClient against a local FakeChatServer. Construction checks the base URL and
 * strips its trailing slashes. post sends the JSON body to "/chat/completions" with a bearer
 * authorization header. read turns the reply into a JSON object. Error statuses come back as
 * HttpError, with the key masked in the message.
 */
#include "runners/cloud_chat_client.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/text.h"
#include "support/fake_chat_server.h"

namespace tavllm::runners {
namespace {

using tavllm::testing::FakeChatServer;

TEST(CloudChatClient, PostsToChatCompletionsWithItsHeaders) {
  FakeChatServer server({{.body = "{}"}});
  struct Case {
    std::string base_url;
    std::string key;
    std::string authorization;
  };
  // One, two or no trailing slashes all give the same endpoint; an empty key sends no
  // authorization header.
  const Case cases[] = {
      {server.base_url(), "sk-secret", "Bearer sk-secret"},
      {server.base_url() + "/", "k", "Bearer k"},
      {server.base_url() + "//", "", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.base_url);
    const CloudChatClient client(test.base_url, test.key);
    EXPECT_EQ(client.endpoint(), server.base_url() + "/chat/completions");
    EXPECT_EQ(client.read(client.post(R"({"a": 1})")), Json::object());
  }
  // The server records requests in arrival order, so seen[i] belongs to cases[i].
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, "/v1/chat/completions");
    EXPECT_EQ(seen[i].body, R"({"a": 1})");
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    EXPECT_EQ(seen[i].header("authorization"), cases[i].authorization);
    EXPECT_EQ(seen[i].header_count("authorization"), cases[i].key.empty() ? 0u : 1u);
  }
}

TEST(CloudChatClient, RefusesUnusableBaseUrls) {
  for (const char* url : {"", "ftp://h/v1", "file:///etc", "h/v1", "//h/v1"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(CloudChatClient(url, "k"), ValueError);
  }
  try {
    // The error message shows only scheme, host and path, so the user info and the key in the
    // query string never reach it.
    CloudChatClient("ftp://user:pw@h/v1?key=sk-1", "sk-1");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The cloud API base_url must be an http or https URL: ftp://h/v1");
  }
}

TEST(CloudChatClient, ErrorStatusesBecomeHttpErrorsWithoutTheKey) {
  const std::string key = "sk-SECRET-0123456789";
  FakeChatServer server({
      {.status = 401, .body = R"({"error": "bad key sk-SECRET-0123456789"})"},
      {.status = 400, .body = std::string(450, 'x') + key + std::string(600, 'y')},
      {.status = 302, .body = "moved", .headers = {{"Location", "/elsewhere"}}},
  });
  const CloudChatClient client(server.base_url(), key);
  struct Case {
    int status;
    std::string message;
  };
  // The key in each body is replaced by "***" and the detail is cut to 500 characters after
  // masking: 450 + 3 + 47 = 500.
  const Case cases[] = {
      {401, R"(Error code: 401 - {"error": "bad key ***"})"},
      {400, "Error code: 400 - " + std::string(450, 'x') + "***" + std::string(47, 'y')},
      {302, "Error code: 302 - moved"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.status);
    try {
      client.read(client.post("{}"));
      ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status(), test.status);
      EXPECT_EQ(e.detail(), test.message);
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos);
    }
  }
  // The 302 counts as an error status; no fourth request went to its Location.
  EXPECT_EQ(server.requests().size(), 3u);  // the redirect was not followed
}

TEST(CloudChatClient, BodiesThatAreNoJsonObject) {
  FakeChatServer server({{.body = "<html>oops</html>"}, {.body = "[1, 2]"}});
  const CloudChatClient client(server.base_url(), "");
  // A body that is not JSON raises JsonDecodeError; valid JSON that is not an object, here an
  // array, raises TypeError.
  EXPECT_THROW(client.read(client.post("{}")), JsonDecodeError);
  EXPECT_THROW(client.read(client.post("{}")), TypeError);
}

}  // namespace
}  // namespace tavllm::runners
