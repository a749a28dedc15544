#include "core/http_retry.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "support/loopback_httplib.h"
#include "support/loopback_server.h"

namespace tavllm::http {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using tavllm::testing::LoopbackServer;

// A port on 127.0.0.1 that nothing listens on (bound, then released).
int closed_port() {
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

// Serves the scripted statuses in order (the last one repeats) and counts
// the requests.
class ScriptedServer {
 public:
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers{};
  };
  ScriptedServer(std::initializer_list<Reply> replies) : replies_(replies) {
    server_.get("/r", [this](const httplib::Request&, httplib::Response& res) {
      const size_t i = std::min<size_t>(requests_++, replies_.size() - 1);
      res.status = replies_[i].status;
      for (const auto& [k, v] : replies_[i].headers) res.set_header(k, v);
      res.set_content("reply " + std::to_string(i), "text/plain");
    });
  }
  std::string url() const { return server_.url("/r"); }
  int requests() const { return requests_; }

 private:
  std::vector<Reply> replies_;
  std::atomic<int> requests_{0};
  LoopbackServer server_;
};

// A policy whose pauses are recorded instead of slept.
struct Recorder {
  std::vector<milliseconds> pauses;
  RetryPolicy policy() {
    RetryPolicy p;
    p.pause = [this](milliseconds ms) { pauses.push_back(ms); };
    return p;
  }
};

Request get_request(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

TEST(HttpRetry, RetriesTheRetryableStatusesWithCappedBackoff) {
  struct Case {
    int status;
    int requests;
  };
  for (const Case test : {Case{408, 3}, Case{409, 3}, Case{429, 3}, Case{500, 3}, Case{503, 3}, Case{400, 1},
                          Case{401, 1}, Case{404, 1}, Case{302, 1}, Case{200, 1}}) {
    SCOPED_TRACE(test.status);
    ScriptedServer server{{.status = test.status}};
    Recorder recorder;
    const Response response = fetch_with_retries(get_request(server.url()), recorder.policy());
    EXPECT_EQ(response.status, test.status);
    EXPECT_EQ(server.requests(), test.requests);
    if (test.requests == 3) {
      EXPECT_EQ(recorder.pauses, (std::vector<milliseconds>{500ms, 1000ms}));
    }
  }
}

TEST(HttpRetry, StopsAtTheFirstGoodResponse) {
  ScriptedServer server{{.status = 500}, {.status = 200}};
  Recorder recorder;
  const Response response = fetch_with_retries(get_request(server.url()), recorder.policy());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "reply 1");
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(recorder.pauses.size(), 1u);
}

TEST(HttpRetry, BackoffDoublesUpToTheCap) {
  ScriptedServer server{{.status = 502}};
  Recorder recorder;
  RetryPolicy policy = recorder.policy();
  policy.max_retries = 5;
  policy.initial_backoff = 100ms;
  policy.max_backoff = 350ms;
  EXPECT_EQ(fetch_with_retries(get_request(server.url()), policy).status, 502);
  EXPECT_EQ(server.requests(), 6);
  EXPECT_EQ(recorder.pauses, (std::vector<milliseconds>{100ms, 200ms, 350ms, 350ms, 350ms}));
}

TEST(HttpRetry, HonoursRetryAfter) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    milliseconds pause;
  };
  const Case cases[] = {
      {"seconds", {{"Retry-After", "2"}}, 2000ms},
      {"fractional seconds", {{"Retry-After", "0.25"}}, 250ms},
      {"milliseconds header wins", {{"Retry-After", "2"}, {"retry-after-ms", "150"}}, 150ms},
      {"date in the past", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0ms},
      {"longer than the cap: backoff", {{"Retry-After", "120"}}, 500ms},
      {"unreadable: backoff", {{"Retry-After", "soon"}}, 500ms},
      {"negative: backoff", {{"Retry-After", "-1"}}, 500ms},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    ScriptedServer server{{.status = 429, .headers = test.headers}, {.status = 200}};
    Recorder recorder;
    EXPECT_EQ(fetch_with_retries(get_request(server.url()), recorder.policy()).status, 200);
    EXPECT_EQ(recorder.pauses, std::vector<milliseconds>{test.pause});
  }
}

TEST(HttpRetry, RetryAfterDateIsMeasuredFromNow) {
  Response response;
  response.headers = {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}};
  EXPECT_EQ(retry_after(response, 1445412480 - 5), 5000ms);
  EXPECT_EQ(retry_after(Response{}, 0), std::nullopt);
}

TEST(HttpRetry, TransportFailuresAreRetriedThenThrown) {
  Recorder recorder;
  EXPECT_THROW(fetch_with_retries(get_request("http://127.0.0.1:" + std::to_string(closed_port()) + "/r"),
                                  recorder.policy()),
               IoError);
  EXPECT_EQ(recorder.pauses.size(), 2u);

  LoopbackServer server;
  std::atomic<int> requests{0};
  server.get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    std::this_thread::sleep_for(600ms);
    res.set_content("late", "text/plain");
  });
  Request stalled = get_request(server.url("/stall"));
  stalled.timeout = 100ms;
  RetryPolicy policy = recorder.policy();
  policy.max_retries = 1;
  EXPECT_THROW(fetch_with_retries(stalled, policy), TimeoutError);
  EXPECT_EQ(requests, 2);
}

TEST(HttpRetry, RefusedRequestsAndOversizedBodiesAreNotRetried) {
  Recorder recorder;
  EXPECT_THROW(fetch_with_retries(get_request("ftp://127.0.0.1/x"), recorder.policy()), ValueError);
  ScriptedServer server{{.status = 200}};
  Request small = get_request(server.url());
  small.max_bytes = 3;
  EXPECT_THROW(fetch_with_retries(small, recorder.policy()), ResponseTooLarge);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_TRUE(recorder.pauses.empty());
}

TEST(HttpRetry, InterruptEndsTheDefaultPause) {
  ScriptedServer server{{.status = 503}};
  Request request = get_request(server.url());
  request.interrupted = [&server] { return server.requests() >= 1; };
  RetryPolicy policy;
  // Far longer than the test's timeout: only the interrupt can end it.
  policy.initial_backoff = std::chrono::minutes(10);
  policy.max_backoff = std::chrono::minutes(10);
  EXPECT_THROW(
      {
        try {
          fetch_with_retries(request, policy);
        } catch (const UserInterrupt&) {
          throw std::runtime_error("interrupted");
        }
      },
      std::runtime_error);
}

}  // namespace
}  // namespace tavllm::http
