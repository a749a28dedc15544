#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/errors.h"
#include "support/loopback_httplib.h"
#include "support/loopback_server.h"

namespace tavllm::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tavllm::testing::LoopbackServer;

// Streams `chunks` chunks of "x", one every `gap`.
void stream_slowly(httplib::Response& res, int chunks, std::chrono::milliseconds gap) {
  res.set_chunked_content_provider("text/plain", [chunks, gap](size_t, httplib::DataSink& sink) {
    for (int i = 0; i < chunks; ++i) {
      std::this_thread::sleep_for(gap);
      if (!sink.write("x", 1)) return false;  // the client went away
    }
    sink.done();
    return true;
  });
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    server_.get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello", "text/plain");
    });
    server_.get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server_.get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok", 302);
    });
    server_.get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("ftp://127.0.0.1/x", 302);
    });
    server_.get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1000, 'b'), "application/octet-stream");
    });
    server_.get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 10; ++i) {
          if (!sink.write(std::string(100, 'c').data(), 100)) return false;
        }
        sink.done();
        return true;
      });
    });
    server_.get("/sleep", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1s);
      res.set_content("late", "text/plain");
    });
    server_.get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      stream_slowly(res, 10, 100ms);
    });
    server_.get("/x", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100, 'x'), "text/plain");
    });
    server_.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Token-Seen", req.get_header_value("X-Token"));
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
  }

  static std::optional<std::string> header(const Response& r, const std::string& name) {
    for (const auto& [k, v] : r.headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }

  // The message of the error `request` fails with; fails the test when the
  // request succeeds or fails otherwise.
  template <typename E>
  static std::string error_of(const Request& request) {
    try {
      fetch(request);
    } catch (const E& e) {
      return e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "unexpected error: " << e.what();
      return "";
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  Request req(const std::string& path) {
    Request r;
    r.url = server_.url(path);
    return r;
  }

  LoopbackServer server_;
};

TEST_F(HttpClientTest, ReturnsAnyStatusWithBodyAndLowerCasedHeaders) {
  Response ok = get(server_.url("/ok"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.body, "hello");
  EXPECT_EQ(header(ok, "x-answer"), "42");
  EXPECT_EQ(header(ok, "content-type"), "text/plain");

  Response missing = get(server_.url("/missing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.body, "not here");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  Response stay = fetch(req("/redirect"));
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(header(stay, "location"), "/ok");

  Request follow = req("/redirect");
  follow.follow_redirects = true;
  Response moved = fetch(follow);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "hello");
  EXPECT_FALSE(header(moved, "location"));  // headers of the final response only

  Request to_ftp = req("/to-ftp");
  to_ftp.follow_redirects = true;
  EXPECT_THROW(fetch(to_ftp), ValueError);
}

TEST_F(HttpClientTest, RefusesOtherSchemesBeforeConnecting) {
  for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/x", "gopher://h/"}) {
    SCOPED_TRACE(url);
    Request r;
    r.url = url;
    EXPECT_THROW(fetch(r), ValueError);
  }
  Request upper = req("/ok");
  upper.url.replace(0, 4, "HTTP");  // a scheme is case-insensitive
  EXPECT_EQ(fetch(upper).status, 200);
}

TEST_F(HttpClientTest, BodyOverTheCapFailsWithIoError) {
  for (const char* path : {"/big", "/big-chunked"}) {  // with and without Content-Length
    SCOPED_TRACE(path);
    Request r = req(path);
    r.max_bytes = 1000;
    EXPECT_EQ(fetch(r).body.size(), 1000u);
    r.max_bytes = 999;
    EXPECT_NE(error_of<IoError>(r).find("response body exceeds 999 bytes"), std::string::npos);
  }
  Request zero = req("/big");
  zero.max_bytes = 0;
  EXPECT_THROW(fetch(zero), IoError);
}

TEST_F(HttpClientTest, TimeoutAppliesToEachWaitNotToTheWholeExchange) {
  Request idle = req("/sleep");
  idle.timeout = 300ms;
  auto start = Clock::now();
  EXPECT_THROW(fetch(idle), TimeoutError);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 900ms);

  // 1 s of data in 100 ms steps outlasts a 300 ms timeout without tripping it.
  Request trickle = req("/trickle");
  trickle.timeout = 300ms;
  EXPECT_EQ(fetch(trickle).body, std::string(10, 'x'));
}

TEST_F(HttpClientTest, DeadlineBoundsTheWholeExchange) {
  Request r = req("/trickle");
  r.timeout = 300ms;
  r.deadline = 450ms;
  auto start = Clock::now();
  EXPECT_THROW(fetch(r), TimeoutError);
  auto took = Clock::now() - start;
  EXPECT_GE(took, 440ms);
  EXPECT_LT(took, 900ms);
}

TEST_F(HttpClientTest, PostSendsBodyAndHeaders) {
  Request r = req("/echo");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"X-Token", "t0k"}};
  r.body = std::string("{\"a\": 1}\0tail", 13);
  Response echo = fetch(r);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, r.body);
  EXPECT_EQ(header(echo, "x-token-seen"), "t0k");
  EXPECT_EQ(header(echo, "content-type"), "application/json");

  r.headers = {{"X-Token", "a\r\nX-Injected: 1"}};
  EXPECT_THROW(fetch(r), ValueError);
  r.method = "DELETE";
  r.headers.clear();
  EXPECT_THROW(fetch(r), ValueError);
}

TEST_F(HttpClientTest, InterruptAbortsWithUserInterrupt) {
  Request r = req("/sleep");
  auto start = Clock::now();
  r.interrupted = [start] { return Clock::now() - start > 100ms; };
  EXPECT_THROW(fetch(r), UserInterrupt);
  EXPECT_LT(Clock::now() - start, 800ms);
}

TEST_F(HttpClientTest, ErrorMessagesHideUserInfoAndQuery) {
  const std::string secret_url =
      "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/x?key=secret";
  const std::string shown = "http://127.0.0.1:" + std::to_string(server_.port()) + "/x";
  Request over;
  over.url = secret_url;
  over.max_bytes = 10;
  over.headers = {{"Authorization", "Bearer secret"}};
  Request slow = over;
  slow.url = "http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/sleep?key=secret";
  slow.max_bytes = 100;
  slow.timeout = 200ms;
  Request ftp;
  ftp.url = "ftp://user:secret@127.0.0.1/x?key=secret";

  std::string closed_url;
  {
    LoopbackServer gone;
    closed_url = "http://user:secret@127.0.0.1:" + std::to_string(gone.port()) + "/x?key=secret";
  }
  Request refused;
  refused.url = closed_url;

  const std::string messages[] = {error_of<IoError>(over), error_of<TimeoutError>(slow),
                                  error_of<ValueError>(ftp), error_of<IoError>(refused)};
  for (const std::string& m : messages) {
    SCOPED_TRACE(m);
    EXPECT_EQ(m.find("secret"), std::string::npos);
    EXPECT_NE(m.find("127.0.0.1"), std::string::npos);
  }
  EXPECT_NE(messages[0].find(shown), std::string::npos);
}

}  // namespace
}  // namespace tavllm::http
