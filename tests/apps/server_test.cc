// The HTTP front end over loopback, on a scripted runtime: whole and
// streamed answers, tools, routed requests, short links, refused requests,
// clients that leave mid-answer, concurrent clients, and connections as a
// load tester or an attacker uses them (reused, trickled, oversized).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

// Answers are read by Beast's parser, not by hand.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/errors.h"
#include "core/http_client.h"
#include "core/json.h"
#include "compressed.h"
#include "core/stream.h"
#include "promptcraft/stops.h"
#include "result_hooks/short_links.h"
#include "server/api_error.h"
#include "server/http_server.h"
#include "server/model_queue.h"
#include "support/std_hash_keys.h"

namespace tavllm::app {
namespace {

using namespace std::chrono_literals;

// A plain HTTP/1.1 client on one socket, for what the library client hides:
// reused connections, trickled or oversized heads, bodies of any framing.
class RawClient {
 public:
  // The socket's send and receive buffers are set when not 0.
  explicit RawClient(int port, int send_buffer = 0, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (send_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (receive_buffer != 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // False once the server has closed or reset the connection.
  bool send(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // One response: the head and a body of its Content-Length; "" when the
  // connection ends first. Waits at most 30 s for each piece.
  std::string response() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return "";
    }
    const size_t head = buffer_.find("\r\n\r\n") + 4;
    size_t length = 0;
    const size_t at = buffer_.find("Content-Length: ");
    if (at != std::string::npos && at < head) length = std::stoul(buffer_.substr(at + 16));
    while (buffer_.size() < head + length) {
      if (!fill()) return "";
    }
    std::string out = buffer_.substr(0, head + length);
    buffer_.erase(0, head + length);
    return out;
  }

  // Everything the server sends until it closes the connection; stops early
  // (`closed` false) after 30 s. reset() tells whether the end was a reset.
  std::string read_to_end(bool& closed) {
    closed = false;
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::string all = std::move(buffer_);
    buffer_.clear();
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char bytes[65536];
      const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
      if (n <= 0) {
        closed = true;
        reset_ = n < 0;
        break;
      }
      all.append(bytes, static_cast<size_t>(n));
    }
    return all;
  }
  bool reset() const { return reset_; }

  // Reads until `text` has arrived (kept for response()); false when the
  // connection ends first. Waits at most 30 s for each piece.
  bool wait_for(const std::string& text) {
    while (buffer_.find(text) == std::string::npos) {
      if (!fill()) return false;
    }
    return true;
  }

  // Whether nothing has come from the server so far, neither bytes nor the
  // end of the connection (looked at without waiting).
  bool heard_nothing() {
    pollfd p{fd_, POLLIN, 0};
    return buffer_.empty() && ::poll(&p, 1, 0) == 0;
  }

  // Whether the server closes the connection within `wait` (reading and
  // dropping what it sends before).
  bool closed_within(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char bytes[4096];
      if (::recv(fd_, bytes, sizeof bytes, 0) <= 0) return true;
    }
    return false;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return false;
    char bytes[65536];
    const ssize_t n = ::recv(fd_, bytes, sizeof bytes, 0);
    if (n <= 0) return false;
    buffer_.append(bytes, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool reset_ = false;
  std::string buffer_;
};

// Waits until `done` holds, looking every 10 ms; false when it still does not
// after `bound`, a safety bound far beyond what the wait takes on the slowest
// machine (so that a fault fails the test rather than hanging it).
template <typename Done>
bool eventually(Done done, std::chrono::seconds bound = 60s, std::chrono::microseconds step = 10ms) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Threads of this process now.
size_t thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<size_t>(std::distance(begin(tasks), end(tasks)));
}

// Descriptors this process may open: the soft limit raised to the hard one.
rlim_t raise_descriptor_limit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int status_of(const std::string& response) {
  return response.size() > 12 ? std::stoi(response.substr(9, 3)) : 0;
}

std::string chat_head(const std::string& framing) {
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: test\r\nContent-Type: application/json\r\n" + framing +
         "\r\n";
}

// A chat request with `body` framed by its length.
std::string chat_request(const std::string& body) {
  return chat_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

std::string chunked(const std::string& body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// The answers in `bytes`, in order: status and body.
struct Answers {
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  bool closed = false;
};

Answers parse_answers(std::string bytes, bool closed) {
  namespace http = boost::beast::http;
  Answers out;
  out.closed = closed;
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::beast::error_code ec;
    size_t used = 0;
    while (!parser.is_done() && !ec) {
      used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    }
    if (!parser.is_done()) {
      ADD_FAILURE() << "unreadable answer (" << ec.message() << "): " << bytes.substr(0, 300);
      break;
    }
    out.statuses.push_back(parser.get().result_int());
    out.bodies.push_back(parser.get().body());
    bytes.erase(0, used);
  }
  return out;
}

// The server's end of the connection whose client end is `client`: a socket
// of this process whose peer is the client's local address.
int server_end_of(int client) {
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &size);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    if (fd == client || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    if (peer.sin_family == AF_INET && peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Answers with fixed pieces, one at a time, while holding the runtime lock.
// Behaviour by the last message's text: "route" hands the request back,
// "fail" throws, "overflow" finds the prompt too long, "tools" answers with
// a tool call, "whole" puts nothing on the queue (as the llama.cpp runtime
// does), "slow" streams a piece every 5 ms and "silent" makes one every 5 ms
// but puts nothing on the queue, both until stopped or released (however
// slow the machine, such a generation never ends before its client can
// leave it). A stop requested on the request's token ends the generation
// before its next piece.
constexpr size_t kBigAnswerBytes = 8u << 20;

class ScriptedRuntime : public engine::BaseModelRuntime {
 public:
  explicit ScriptedRuntime(std::shared_ptr<promptcraft::ModelConfig> config)
      : BaseModelRuntime(std::move(config)) {}

  engine::RuntimeResult run(std::vector<ChatMessage>& messages, const std::optional<std::string>&,
                            const engine::RunOptions& options) override {
    const std::string last = std::get<std::string>(messages.back().content);
    if (last == "route") {
      throw engine::RoutedResponse({ChatMessage{.role = "user", .content = std::string("routed")}}, messages);
    }
    {
      std::lock_guard<std::mutex> seen(mutex);
      waiting = options.stop_token;  // seen before the lock is taken
      ++arrived;
    }
    std::lock_guard<std::mutex> guard(lock);
    if (running.exchange(true)) overlapped = true;
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag = false; }
    } done{running};
    {
      std::lock_guard<std::mutex> seen(mutex);
      last_user_agent = options.user_agent;
      last_max_tokens = options.max_tokens;
      ++calls;
      order.push_back(last);
    }
    if (last == "fail") throw ValueError("the model broke");
    if (last == "overflow") throw ContextLengthError("The prompt has 99 tokens, more than the context of 64 tokens");

    std::vector<std::string> pieces = {"Hello", ", ", "world", "!"};
    if (last == "tools") pieces = {"Let me look. ", "<tool_", "call>{\"name\": \"f\"}", "</tool_call>"};
    if (last == "big") pieces = {std::string(kBigAnswerBytes, 'x')};  // more than the sockets' buffers hold
    const bool endless = last == "slow" || last == "silent";
    if (endless) pieces = {"tick "};
    engine::RuntimeResult result;
    std::string text;
    for (size_t i = 0; endless ? !released : i < pieces.size(); ++i) {
      if (options.stop_token.stop_requested()) {
        pieces_before_stop = result.token_count;
        interrupted = true;
        break;
      }
      const std::string& piece = pieces[i % pieces.size()];
      const bool quiet = last == "whole" || last == "silent";
      if (options.stream_queue && !quiet) options.stream_queue->put({"token", piece});
      text += piece;
      ++result.token_count;
      ++made;
      if (endless) std::this_thread::sleep_for(5ms);
    }
    if (options.stream_queue && last != "whole") options.stream_queue->put({"status", "FINISH"});
    if (last == "tools") {
      result.text = "Let me look.";
      result.tool_calls = std::vector<ToolCall>{ToolCall{.id = "call_1", .function = {"f", "{}"}}};
      result.finish_reason = "tool_calls";
    } else {
      result.text = text;
      result.tool_calls = std::vector<ToolCall>{};
    }
    return result;
  }

  int arrivals() {
    std::lock_guard<std::mutex> seen(mutex);
    return arrived;
  }
  // The last messages of the generations begun so far, in turn.
  std::vector<std::string> generations() {
    std::lock_guard<std::mutex> seen(mutex);
    return order;
  }
  // Pieces made so far, by all generations, streamed or not.
  int64_t pieces_made() const { return made; }
  // Whether the last request that reached run() has had its stop requested.
  bool waiting_stopped() {
    std::lock_guard<std::mutex> seen(mutex);
    return waiting.stop_requested();
  }

  std::mutex mutex;
  std::optional<std::string> last_user_agent;
  std::optional<int64_t> last_max_tokens;
  int calls = 0;
  std::vector<std::string> order;
  int arrived = 0;             // calls of run(), counted before the lock
  std::stop_token waiting;     // the last of them's stop token
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> interrupted{false};
  std::atomic<int64_t> pieces_before_stop{-1};  // of the last stopped generation
  std::atomic<int64_t> made{0};
  // Ends the "slow" and "silent" generations that no stop has ended, so that
  // a test that fails does not hold the server's shutdown.
  std::atomic<bool> released{false};
};

class FakeCloud : public CloudRelay {
 public:
  engine::RuntimeResult complete(const std::vector<ChatMessage>& messages, const engine::RunOptions&) override {
    seen = messages;
    engine::RuntimeResult result;
    result.text = "from the cloud";
    result.token_count = 3;
    return result;
  }
  std::string model_name() const override { return "cloud-model"; }
  std::vector<ChatMessage> seen;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(/*with_cloud=*/true); }
  void TearDown() override { stop(); }

  void start(bool with_cloud) {
    auto config = std::make_shared<promptcraft::ModelConfig>();
    config->name = "mock";
    config->context_size = 64;
    auto runtime = std::make_unique<ScriptedRuntime>(config);
    runtime_ = runtime.get();
    HostedModel model;
    model.name = "mock";
    model.config = config;
    model.runtime = std::move(runtime);
    std::vector<HostedModel> models;
    models.push_back(std::move(model));
    if (second_model_) {
      auto other_config = std::make_shared<promptcraft::ModelConfig>(*config);
      other_config->name = "other";
      auto other = std::make_unique<ScriptedRuntime>(other_config);
      other_ = other.get();
      models.push_back(HostedModel{.name = "other", .config = other_config, .runtime = std::move(other)});
    }
    host_ = std::make_unique<ModelHost>(std::move(models));
    if (with_cloud) cloud_ = std::make_shared<FakeCloud>();
    service_ = std::make_unique<ChatService>(*host_, cloud_);
    service_->set_heartbeat_interval(heartbeat_);
    server_ = std::make_unique<HttpServer>(*service_, ServerOptions{.port = 0,
                                                                    .max_body_bytes = max_body_bytes_,
                                                                    .body_timeout = body_timeout_,
                                                                    .keep_alive_timeout = keep_alive_timeout_,
                                                                    .header_timeout = header_timeout_,
                                                                    .linger_timeout = linger_timeout_,
                                                                    .linger_time = linger_time_,
                                                                    .max_bodies_bytes = max_bodies_bytes_,
                                                                    .threads = threads_});
    port_ = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(1ms);
  }

  void stop() {
    if (!server_) return;
    runtime_->released = true;
    if (other_ != nullptr) other_->released = true;
    server_->stop();
    serving_.join();
    server_.reset();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  http::Response post(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request request;
    request.method = "POST";
    request.url = url("/v1/chat/completions");
    request.headers = std::move(headers);
    request.body = body;
    request.headers.emplace_back("Content-Type", "application/json");
    return http::fetch(request);
  }

  static std::string chat(const std::string& text, const std::string& extra = "", const std::string& model = "mock") {
    return R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": ")" + text + "\"}]" + extra + "}";
  }

  // The data of each server-sent event, "[DONE]" included.
  static std::vector<std::string> events(const std::string& body) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
      const size_t end = body.find("\n\n", at);
      out.push_back(body.substr(at + 6, end - at - 6));
      at = end;
    }
    return out;
  }

  // The server's deadlines lie far beyond what a test's own steps take on
  // the slowest machine, so that the server never ends a connection while a
  // test is still setting it up or reading from it; a test about a deadline
  // sets that one short (and checks only what holds however slow the
  // machine is).
  size_t max_body_bytes_ = 4096;
  std::chrono::milliseconds header_timeout_{600s};
  std::chrono::seconds body_timeout_{600s};
  std::chrono::seconds keep_alive_timeout_{600s};
  std::chrono::milliseconds linger_timeout_{600s};
  std::chrono::milliseconds linger_time_{600s};
  size_t max_bodies_bytes_ = 256u << 20;
  size_t threads_ = 64;
  std::chrono::milliseconds heartbeat_{1000};
  bool second_model_ = false;  // a second scripted model, "other"
  // A request for `reply` (an endless generation) whose client leaves once
  // the generation has made a few pieces: the generation is interrupted and
  // the next request is served.
  void expect_leaving_client_stops_generation(const std::string& reply, bool streamed) {
    http::Request request;
    request.method = "POST";
    request.url = url("/v1/chat/completions");
    request.body = chat(reply, streamed ? R"(, "stream": true)" : "");
    const int64_t made = runtime_->pieces_made();
    request.interrupted = [&] { return runtime_->pieces_made() >= made + 3; };
    EXPECT_THROW(http::fetch(request), UserInterrupt);
    EXPECT_TRUE(eventually([&] { return runtime_->interrupted.load(); }));
    EXPECT_EQ(post(chat("hi")).status, 200);
  }

  ScriptedRuntime* runtime_ = nullptr;
  ScriptedRuntime* other_ = nullptr;
  std::shared_ptr<FakeCloud> cloud_;
  std::unique_ptr<ModelHost> host_;
  std::unique_ptr<ChatService> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(ServerTest, WholeAnswerIsAChatCompletion) {
  http::Response res = post(chat("hi", R"(, "max_tokens": 7)"), {{"User-Agent", "Tinkerjay/1.0"}});
  ASSERT_EQ(res.status, 200) << res.body;
  Json body = parse_json(res.body);
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["model"], "mock");
  EXPECT_EQ(body["id"].get<std::string>().rfind("chatcmpl-", 0), 0u);
  EXPECT_EQ(body["choices"][0]["message"], Json({{"role", "assistant"}, {"content", "Hello, world!"}}));
  EXPECT_EQ(body["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(body["usage"]["completion_tokens"], 4);
  EXPECT_EQ(runtime_->last_user_agent, "Tinkerjay/1.0");
  EXPECT_EQ(runtime_->last_max_tokens, 7);
}

TEST_F(ServerTest, StreamedAnswerSendsOneChunkPerPieceThenDone) {
  http::Response res = post(chat("hi", R"(, "stream": true, "stream_options": {"include_usage": true})"));
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> data = events(res.body);
  ASSERT_EQ(data.size(), 8u) << res.body;  // role, 4 pieces, finish, usage, [DONE]
  EXPECT_EQ(parse_json(data[0])["choices"][0]["delta"]["role"], "assistant");
  std::string text;
  for (size_t i = 1; i <= 4; ++i) {
    Json chunk = parse_json(data[i]);
    EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    text += chunk["choices"][0]["delta"]["content"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello, world!");
  EXPECT_EQ(parse_json(data[5])["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(parse_json(data[6])["usage"]["total_tokens"], parse_json(data[6])["usage"]["prompt_tokens"].get<int>() + 4);
  EXPECT_EQ(data[7], "[DONE]");
}

TEST_F(ServerTest, AnAnswerThatArrivesWholeIsStreamedInOneChunk) {
  std::vector<std::string> data = events(post(chat("whole", R"(, "stream": true)")).body);
  ASSERT_EQ(data.size(), 4u);  // role, the text, finish, [DONE]
  EXPECT_EQ(parse_json(data[1])["choices"][0]["delta"]["content"], "Hello, world!");
  EXPECT_EQ(parse_json(data[2])["choices"][0]["finish_reason"], "stop");
}

TEST_F(ServerTest, ToolCallsComeParsedAndTheirMarkupIsNotStreamed) {
  const std::string tools =
      R"(, "tools": [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}])";
  Json whole = parse_json(post(chat("tools", tools)).body);
  for (const char* choice :
       {R"("none")", R"("auto")", R"("required")", R"({"type": "function", "function": {"name": "f"}})"}) {
    SCOPED_TRACE(choice);
    EXPECT_EQ(post(chat("tools", tools + R"(, "tool_choice": )" + choice)).status, 200);
  }
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(whole["choices"][0]["message"]["tool_calls"],
            Json::parse(R"([{"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "{}"}}])"));

  std::vector<std::string> data = events(post(chat("tools", tools + R"(, "stream": true)")).body);
  std::string streamed;
  Json last;
  for (const std::string& d : data) {
    if (d == "[DONE]") break;
    Json chunk = parse_json(d);
    Json delta = chunk["choices"][0]["delta"];
    if (delta.contains("content")) streamed += delta["content"].get<std::string>();
    last = chunk;
  }
  EXPECT_EQ(streamed, "Let me look. ");
  EXPECT_EQ(last["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(last["choices"][0]["delta"]["tool_calls"][0]["index"], 0);
  EXPECT_EQ(last["choices"][0]["delta"]["tool_calls"][0]["function"]["name"], "f");
}

TEST_F(ServerTest, RoutedRequestsGoToTheCloud) {
  Json whole = parse_json(post(chat("route")).body);
  EXPECT_EQ(whole["model"], "cloud-model");
  EXPECT_EQ(whole["choices"][0]["message"]["content"], "from the cloud");
  ASSERT_EQ(cloud_->seen.size(), 1u);
  EXPECT_EQ(std::get<std::string>(cloud_->seen[0].content), "routed");

  std::vector<std::string> data = events(post(chat("route", R"(, "stream": true)")).body);
  ASSERT_GE(data.size(), 3u);
  EXPECT_EQ(parse_json(data[1])["choices"][0]["delta"]["content"], "from the cloud");
  EXPECT_EQ(data.back(), "[DONE]");
}

TEST_F(ServerTest, RoutedRequestsWithoutACloudAre503) {
  stop();
  cloud_.reset();
  start(/*with_cloud=*/false);
  http::Response res = post(chat("route"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(parse_json(res.body)["error"]["code"], "cloud_not_configured");
}

TEST_F(ServerTest, ShortLinksRedirectOnlyToWebAddresses) {
  const std::string link = result_hooks::encode_url("https://example.com/page?q=1");
  const std::string code = link.substr(link.rfind('/') + 1);
  EXPECT_EQ(link, url("/r/" + code));
  http::Response res = http::get(url("/r/" + code));
  EXPECT_EQ(res.status, 302);
  bool located = false;
  for (const auto& [name, value] : res.headers) located |= name == "location" && value == "https://example.com/page?q=1";
  EXPECT_TRUE(located);

  const std::string file_link = result_hooks::encode_url("file:///etc/passwd");
  EXPECT_EQ(http::get(url("/r/" + file_link.substr(file_link.rfind('/') + 1))).status, 404);
  EXPECT_EQ(http::get(url("/r/00000000")).status, 404);
}

TEST_F(ServerTest, BadRequestsGetTheirStatusAndTheServerKeepsServing) {
  struct Case {
    std::string name;
    std::string body;
    long status;
    std::string param;
    std::string message = "";  // checked when given
  };
  std::string stops_over_the_bound = R"("")";  // 1,025 empty texts
  for (int i = 0; i < 1024; ++i) stops_over_the_bound += R"(,"")";  // within the 4 KiB body cap
  const std::vector<Case> cases = {
      {"malformed JSON", "{\"messages\": [", 400, ""},
      {"not an object", "[1]", 400, ""},
      {"no messages", R"({"model": "mock"})", 400, "messages"},
      {"empty messages", R"({"messages": []})", 400, "messages"},
      {"messages not a list", R"({"messages": "hi"})", 400, "messages"},
      {"message not an object", R"({"messages": [1]})", 400, "messages[0]"},
      {"missing role", R"({"messages": [{"content": "x"}]})", 400, "messages[0].role"},
      {"content a number", R"({"messages": [{"role": "user", "content": 5}]})", 400, "messages[0].content"},
      {"temperature a text", chat("hi", R"(, "temperature": "hot")"), 400, "temperature"},
      {"temperature out of range", chat("hi", R"(, "temperature": 9)"), 400, "temperature"},
      {"max_tokens zero", chat("hi", R"(, "max_tokens": 0)"), 400, "max_tokens"},
      {"max_tokens beyond 64 bits", chat("hi", R"(, "max_tokens": 123456789012345678901234567890)"), 400,
       "max_tokens", "Invalid value for 'max_tokens': too large."},
      {"max_tokens below -2^63", chat("hi", R"(, "max_tokens": -123456789012345678901234567890)"), 400,
       "max_tokens", "Invalid value for 'max_tokens': must be at least 1."},
      {"temperature beyond 64 bits", chat("hi", R"(, "temperature": 123456789012345678901234567890)"), 400,
       "temperature", "Invalid value for 'temperature': must be between 0.0 and 2.0."},
      {"stop a number", chat("hi", R"(, "stop": 3)"), 400, "stop"},
      {"stop of more texts than the bound", chat("hi", R"(, "stop": [)" + stops_over_the_bound + "]"), 400, "stop",
       "Invalid 'stop': array too long. Expected an array with maximum length 1024, but got an array with length "
       "1025 instead."},
      {"tool without name", chat("hi", R"(, "tools": [{"type": "function", "function": {}}])"), 400,
       "tools[0].function.name"},
      {"tool_choice of no known form", chat("hi", R"(, "tool_choice": "bogus")"), 400, "tool_choice"},
      {"tool_choice object without a name", chat("hi", R"(, "tool_choice": {"type": "function"})"), 400,
       "tool_choice"},
      {"tool_choice naming no listed tool",
       chat("hi", R"(, "tools": [{"type": "function", "function": {"name": "f"}}], )"
                  R"("tool_choice": {"type": "function", "function": {"name": "g"}})"),
       400, "tool_choice"},
      {"n of two", chat("hi", R"(, "n": 2)"), 400, "n"},
      {"unknown parameter", chat("hi", R"(, "frobnicate": true)"), 400, "frobnicate"},
      {"stream_options without stream", chat("hi", R"(, "stream_options": {"include_usage": true})"), 400,
       "stream_options"},
      {"unknown model", R"({"model": "nope", "messages": [{"role": "user", "content": "x"}]})", 404, "model"},
      {"context too long", chat(std::string(400, 'x')), 400, "messages"},
      {"tools too long for the context",
       chat("hi", R"(, "tools": [{"type": "function", "function": {"name": "f", "description": ")" +
                      std::string(200, 'x') + R"("}}])"),
       400, "tools",
       "This model's maximum context length is 64 tokens. However, your messages and tools resulted in about 68 "
       "tokens. Please reduce the length of the messages or tools."},
      {"body over the cap", chat(std::string(5000, 'x')), 413, ""},
      {"generation fails", chat("fail"), 500, ""},
      {"prompt over the context", chat("overflow"), 400, "messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = post(c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    Json body = parse_json(res.body);
    ASSERT_TRUE(body["error"].is_object()) << res.body;
    EXPECT_TRUE(body["error"]["message"].is_string());
    if (!c.param.empty()) {
      EXPECT_EQ(body["error"]["param"], c.param);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(body["error"]["message"], c.message);
    }
    EXPECT_EQ(post(chat("hi")).status, 200);
  }
  http::Response failed = post(chat("fail"));
  EXPECT_EQ(parse_json(failed.body)["error"]["message"], "ValueError: the model broke");
  EXPECT_EQ(parse_json(post(chat("overflow")).body)["error"]["code"], "context_length_exceeded");
  EXPECT_EQ(http::get(url("/nowhere")).status, 404);
}

TEST_F(ServerTest, BodiesAreReadAsJsonWhateverTheirContentType) {
  stop();
  max_body_bytes_ = 64 << 10;
  start(/*with_cloud=*/true);
  // curl -d sends form data; the library alone would refuse such a body over
  // 8 KiB as too large.
  const std::string big = chat("hi", R"(, "user": ")" + std::string(10000, 'u') + "\"");
  struct Case {
    std::string content_type;
    std::string body;
    long status;
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", big, 200},
      {"text/plain", big, 200},
      {"multipart/form-data; boundary=XX", "--XX\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--XX--\r\n",
       400},
      {"application/x-www-form-urlencoded", chat("hi", R"(, "user": ")" + std::string(70000, 'u') + "\""), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type + " " + std::to_string(c.body.size()));
    http::Request request;
    request.method = "POST";
    request.url = url("/v1/chat/completions");
    request.headers = {{"Content-Type", c.content_type}};
    request.body = c.body;
    http::Response res = http::fetch(request);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 200) {
      EXPECT_EQ(parse_json(res.body)["choices"][0]["message"]["content"], "Hello, world!");
    } else {
      EXPECT_TRUE(parse_json(res.body)["error"]["message"].is_string()) << res.body;
    }
    EXPECT_EQ(post(chat("hi")).status, 200);
  }
}

// The decoder fills its output 64 KiB at a time: at a cap of a multiple of
// that, a body that decodes to exactly the cap fills it, and is read
// whatever follows that adds nothing.
TEST_F(ServerTest, ABodyDecodedToExactlyTheCapIsRead) {
  stop();
  max_body_bytes_ = 64 << 10;
  start(/*with_cloud=*/false);
  const auto with_user = [](size_t n) { return chat("hi", R"(, "user": ")" + std::string(n, 'u') + "\""); };
  const std::string at_cap = with_user(max_body_bytes_ - with_user(0).size());
  ASSERT_EQ(at_cap.size(), max_body_bytes_);
  const std::vector<std::pair<std::string, long>> cases = {
      {gzip_member(at_cap) + gzip_member(""), 200},
      {gzip_member(at_cap) + gzip_member(" "), 413},
  };
  for (const auto& [body, status] : cases) {
    SCOPED_TRACE(status);
    http::Response res = post(body, {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(res.status, status) << res.body;
  }
}

// Keys a client chose to share one value of the unkeyed std::hash, in a
// body's "metadata" and as stop texts: read and answered as ordinary keys
// are, and the model serves on.
TEST_F(ServerTest, KeysOfOneUnkeyedHashAreAnsweredAsAnyOthers) {
  stop();
  max_body_bytes_ = 1 << 20;
  start(/*with_cloud=*/false);
  const std::vector<std::string> keys = testing::texts_sharing_std_hash(10'000, testing::KeyBytes::kAscii);
  std::string metadata, stops;
  for (size_t i = 0; i < keys.size(); ++i) {
    metadata += i ? ", " : "";
    append_json_string(metadata, keys[i]);
    metadata += ": 0";
    if (i < promptcraft::kMaxStopSequences) {
      stops += i ? ", " : "";
      append_json_string(stops, keys[i]);
    }
  }
  http::Response res = post(chat("hi", R"(, "metadata": {)" + metadata + "}"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(parse_json(res.body)["error"]["param"], "metadata");
  EXPECT_EQ(post(chat("hi", R"(, "stop": [)" + stops + "]")).status, 200);
  EXPECT_EQ(post(chat("hi")).status, 200);
}

TEST_F(ServerTest, ListsItsModels) {
  Json body = parse_json(http::get(url("/v1/models")).body);
  EXPECT_EQ(body["data"][0]["id"], "mock");
}

TEST_F(ServerTest, ClientLeavingMidStreamStopsTheGeneration) {
  expect_leaving_client_stops_generation("slow", /*streamed=*/true);
}

TEST_F(ServerTest, ClientLeavingASilentStreamStopsTheGeneration) {
  expect_leaving_client_stops_generation("silent", /*streamed=*/true);
}

// A stream the model keeps silent carries comments meanwhile, so that a proxy
// with an idle timeout keeps it; the client that leaves still stops it.
TEST_F(ServerTest, ASilentStreamSendsKeepAliveComments) {
  stop();
  heartbeat_ = 20ms;
  start(/*with_cloud=*/true);
  const std::string body = chat("silent", R"(, "stream": true)");
  {
    RawClient client(port_);
    ASSERT_TRUE(client.send(chat_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
    EXPECT_TRUE(client.wait_for("\r\n: keep-alive\n\n\r\n"));
  }
  EXPECT_TRUE(eventually([&] { return runtime_->interrupted.load(); }));
  EXPECT_EQ(post(chat("hi")).status, 200);
}

TEST_F(ServerTest, ConcurrentClientsAreServedOneGenerationAtATime) {
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      http::Response res = post(chat("hi", i % 2 ? R"(, "stream": true)" : ""));
      if (res.status == 200) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_FALSE(runtime_->overlapped);
}

// As many requests as a model may have waiting, whole and streamed, while
// its generation holds it: the one past them is refused at once; the others
// hold no thread, /health and another model answer meanwhile, streamed ones
// have their head and keep-alive comments; those whose client leaves never
// reach the model, the rest run in the order they came.
TEST_F(ServerTest, RequestsWaitingForABusyModelHoldNoThreadAndRunInTheirOrder) {
  if (raise_descriptor_limit() < 2 * ModelQueue::kMaxWaiting + 256) GTEST_SKIP() << "too few descriptors";
  stop();
  second_model_ = true;
  heartbeat_ = 20ms;
  start(/*with_cloud=*/true);
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(chat_request(chat("silent"))));
  ASSERT_TRUE(eventually([&] { return runtime_->arrivals() == 1; }));
  const size_t threads = thread_count();

  struct Kind {
    bool streamed;
    bool leaves;
  };
  const Kind kinds[] = {{.streamed = false, .leaves = false},
                        {.streamed = true, .leaves = false},
                        {.streamed = false, .leaves = true},
                        {.streamed = true, .leaves = true}};
  struct Waiter {
    Kind kind;
    std::string text;
    std::unique_ptr<RawClient> client;
  };
  std::vector<Waiter> waiters;
  for (size_t i = 0; i < ModelQueue::kMaxWaiting; ++i) {
    Waiter waiter{kinds[i % std::size(kinds)], "n" + std::to_string(i), std::make_unique<RawClient>(port_)};
    ASSERT_TRUE(waiter.client->send(chat_request(chat(waiter.text, waiter.kind.streamed ? R"(, "stream": true)" : ""))));
    ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == i + 1; }, 60s, 200us));
    waiters.push_back(std::move(waiter));
  }
  RawClient past(port_);
  ASSERT_TRUE(past.send(chat_request(chat("past"))));
  const std::string refusal = past.response();
  EXPECT_EQ(status_of(refusal), 503);
  EXPECT_NE(refusal.find("\r\nRetry-After: "), std::string::npos);
  const Json error = parse_json(refusal.substr(refusal.find("\r\n\r\n") + 4))["error"];
  EXPECT_NE(error["message"].get<std::string>().find("'mock'"), std::string::npos) << error;
  EXPECT_EQ(error["type"], "server_error");
  EXPECT_EQ(thread_count(), threads);

  EXPECT_EQ(http::get(url("/health")).status, 200);
  EXPECT_EQ(post(chat("hi", "", "other")).status, 200);
  size_t staying = 0;
  for (Waiter& waiter : waiters) {
    if (waiter.kind.streamed) {
      EXPECT_TRUE(waiter.client->wait_for("HTTP/1.1 200 OK\r\n"));
      EXPECT_TRUE(waiter.client->wait_for("\r\n: keep-alive\n\n\r\n"));
    }
    if (waiter.kind.leaves) {
      waiter.client.reset();
    } else {
      ++staying;
    }
  }
  ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == staying; }));

  runtime_->released = true;
  EXPECT_EQ(status_of(busy.response()), 200);
  std::vector<std::string> ran = {"silent"};
  for (Waiter& waiter : waiters) {
    if (!waiter.client) continue;
    SCOPED_TRACE(waiter.text);
    ran.push_back(waiter.text);
    if (waiter.kind.streamed) {
      EXPECT_TRUE(waiter.client->wait_for("data: [DONE]\n\n\r\n0\r\n\r\n"));
    } else {
      EXPECT_EQ(status_of(waiter.client->response()), 200);
    }
  }
  EXPECT_EQ(runtime_->generations(), ran);
  EXPECT_FALSE(runtime_->overlapped);
}

// A server asked to stop (as on SIGINT) first answers the requests waiting
// for their model, whole and streamed, once the generation before them ends.
TEST_F(ServerTest, StoppingAnswersTheRequestsWaitingForTheirModel) {
  RawClient idle(port_);
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(status_of(idle.response()), 200);
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(chat_request(chat("silent"))));
  ASSERT_TRUE(eventually([&] { return runtime_->arrivals() == 1; }));
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (size_t i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(waiting.back()->send(chat_request(chat("w", i % 2 ? R"(, "stream": true)" : ""))));
    ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == i + 1; }));
  }
  server_->stop();
  // The gate has stopped once it closes the idle connection.
  EXPECT_TRUE(idle.closed_within(60s));
  runtime_->released = true;
  EXPECT_EQ(status_of(busy.response()), 200);
  for (size_t i = 0; i < waiting.size(); ++i) {
    if (i % 2) {
      EXPECT_TRUE(waiting[i]->wait_for("HTTP/1.1 200 OK\r\n"));
      EXPECT_TRUE(waiting[i]->wait_for("data: [DONE]\n\n\r\n0\r\n\r\n"));
    } else {
      EXPECT_EQ(status_of(waiting[i]->response()), 200);
    }
  }
  stop();
  EXPECT_EQ(runtime_->generations().size(), 5u);
}

// A client that does not read its answer holds its request thread, never its
// model: the request waiting after it is answered while it has read nothing.
TEST_F(ServerTest, AClientThatDoesNotReadItsAnswerDoesNotHoldItsModel) {
  RawClient busy(port_);
  ASSERT_TRUE(busy.send(chat_request(chat("silent"))));
  ASSERT_TRUE(eventually([&] { return runtime_->arrivals() == 1; }));
  RawClient slow(port_, 0, 4096);
  ASSERT_TRUE(slow.send(chat_request(chat("big"))));
  ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == 1; }));
  RawClient next(port_);
  ASSERT_TRUE(next.send(chat_request(chat("hi"))));
  ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == 2; }));
  runtime_->released = true;
  EXPECT_EQ(status_of(busy.response()), 200);
  EXPECT_EQ(status_of(next.response()), 200);
  const std::string answer = slow.response();
  EXPECT_EQ(status_of(answer), 200);
  EXPECT_GT(answer.size(), kBigAnswerBytes);
  EXPECT_EQ(runtime_->generations(), (std::vector<std::string>{"silent", "big", "hi"}));
}

// Clients of requests that waited for their model, whole and streamed: the
// first in line, whose thread already waits for the turn, gives up its place
// when its client leaves; the next one's client leaving during its
// generation stops it; the one after that is answered.
TEST_F(ServerTest, ClientsOfWaitingRequestsLeaveBeforeOrDuringTheirTurn) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    const std::string stream = streamed ? R"(, "stream": true)" : "";
    std::vector<std::string> ran = runtime_->generations();
    auto busy = std::make_unique<RawClient>(port_);
    ASSERT_TRUE(busy->send(chat_request(chat("silent", stream))));
    ASSERT_TRUE(eventually([&] { return runtime_->generations().size() == ran.size() + 1; }));
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (const char* text : {"first", "silent", "third"}) {
      waiting.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(waiting.back()->send(chat_request(chat(text, stream))));
      ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == waiting.size(); }));
    }
    waiting[0].reset();
    ASSERT_TRUE(eventually([&] { return server_->waiting("mock") == 2; }));

    runtime_->interrupted = false;
    busy.reset();
    ASSERT_TRUE(eventually([&] { return runtime_->generations().size() == ran.size() + 2; }));
    EXPECT_TRUE(runtime_->interrupted);
    runtime_->interrupted = false;
    waiting[1].reset();
    EXPECT_TRUE(eventually([&] { return runtime_->interrupted.load(); }));
    if (streamed) {
      EXPECT_TRUE(waiting[2]->wait_for("data: [DONE]\n\n\r\n0\r\n\r\n"));
    } else {
      EXPECT_EQ(status_of(waiting[2]->response()), 200);
    }
    ran.insert(ran.end(), {"silent", "silent", "third"});
    EXPECT_EQ(runtime_->generations(), ran);
  }
}

TEST_F(ServerTest, KeptAliveConnectionsAnswerEveryRequestWithoutNagleDelay) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  const std::string health = "GET /health HTTP/1.1\r\nHost: test\r\n\r\n";
  const std::string body = chat("hi");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.send(health));
    EXPECT_EQ(status_of(client.response()), 200);
    ASSERT_TRUE(client.send(chat_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
    const std::string answer = client.response();
    EXPECT_EQ(status_of(answer), 200);
    EXPECT_NE(answer.find("Hello, world!"), std::string::npos);
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(client.send(health + health));
  EXPECT_EQ(status_of(client.response()), 200);
  EXPECT_EQ(status_of(client.response()), 200);

  const int server_end = server_end_of(client.fd());
  ASSERT_GE(server_end, 0);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
}

TEST_F(ServerTest, OversizedHeadsAndBodiesAreRefusedUnread) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string body = chat("hi");
  std::string many_headers;
  for (int i = 0; i < 400; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": " + std::string(90, 'f') + "\r\n";
  const std::vector<Case> cases = {
      {"header line of 1 MB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"head over 32 KiB in short lines", "GET /health HTTP/1.1\r\n" + many_headers + "\r\n", 431},
      {"request line of 10 KiB", "GET /health?" + std::string(10 << 10, 'q') + " HTTP/1.1\r\n\r\n", 414},
      {"declared length over the cap", chat_head("Content-Length: 5000000\r\n") + std::string(8000, 'x'), 413},
      {"chunked body over the cap", chat_head("Transfer-Encoding: chunked\r\n") + chunked(chat(std::string(5000, 'x'))),
       413},
      {"chunked body under the cap", chat_head("Transfer-Encoding: chunked\r\n") + chunked(body), 200},
      {"length not a number", chat_head("Content-Length: lots\r\n") + body, 400},
      {"no length and no coding", chat_head(""), 400},
      {"body on a route that takes none", "GET /health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 400},
      {"chunked body on a route that takes none",
       "GET /v1/models HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(std::string(9000, 'x')), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send(c.request);
    const std::string answer = client.response();
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
    const std::string json = answer.substr(answer.find("\r\n\r\n") + 4);
    if (c.status != 200) {
      EXPECT_TRUE(parse_json(json)["error"]["message"].is_string()) << json;
    }
    EXPECT_EQ(post(chat("hi")).status, 200);
  }
}

TEST_F(ServerTest, AChunkedBodyOverTheCapIsRefusedBeforeItIsSentWhole) {
  // 64 MiB offered in chunks against a 4 KiB cap: the answer comes while the
  // client is still sending, and the server stops reading.
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(chat_head("Transfer-Encoding: chunked\r\n")));
  const std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
  size_t sent = 0;
  for (int i = 0; i < 1024; ++i) {
    pollfd p{client.fd(), POLLIN | POLLOUT, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    if (p.revents & POLLIN) break;
    const ssize_t n = ::send(client.fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EAGAIN) break;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  EXPECT_EQ(status_of(client.response()), 413);
  EXPECT_LT(sent, 32u << 20);
  EXPECT_TRUE(client.closed_within(30s));
  EXPECT_EQ(post(chat("hi")).status, 200);
}

// More trickling clients than request threads, new ones and one on a
// kept-alive connection, one of them sending a byte at a time. With the
// header deadline far off, they are all still waiting, unanswered, after
// other clients have been served: they hold no request thread. With it
// short, each is closed, however often it sends, and the server serves on.
TEST_F(ServerTest, SlowHeadsAreClosedAtTheDeadlineWithoutHoldingRequestThreads) {
  // A new connection whose first request was answered; null when none was.
  // A short header deadline counts from the accept: on a slow machine it may
  // pass before the request comes, and the server closes the connection
  // quietly; another is tried then.
  const auto answered_connection = [&] {
    std::unique_ptr<RawClient> client;
    const bool answered = eventually([&] {
      client = std::make_unique<RawClient>(port_);
      return client->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n") && status_of(client->response()) == 200;
    });
    if (!answered) client.reset();
    return client;
  };
  for (const std::chrono::milliseconds deadline : {std::chrono::milliseconds(600s), std::chrono::milliseconds(300ms)}) {
    SCOPED_TRACE(deadline.count());
    const bool far = deadline > 60s;
    stop();
    threads_ = 2;
    header_timeout_ = deadline;
    start(/*with_cloud=*/true);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 20; ++i) {
      slow.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(slow.back()->connected());
      ASSERT_TRUE(slow.back()->send("POST /v1/chat/completions HTTP/1.1\r\nHost: te"));
    }
    std::unique_ptr<RawClient> kept = answered_connection();
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->send("GET /heal"));
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
      while (trickling && slow[0]->send("x")) std::this_thread::sleep_for(20ms);
    });

    if (far) {
      EXPECT_EQ(post(chat("hi")).status, 200);
      EXPECT_EQ(post(chat("hi", R"(, "stream": true)")).status, 200);
      for (auto& client : slow) EXPECT_TRUE(client->heard_nothing());
      EXPECT_TRUE(kept->heard_nothing());
    } else {
      for (auto& client : slow) EXPECT_TRUE(client->closed_within(60s));
      EXPECT_TRUE(kept->closed_within(60s));
    }
    trickling = false;
    trickle.join();
    EXPECT_NE(answered_connection(), nullptr);
  }
}

TEST_F(ServerTest, ClientLeavingAWholeAnswerStopsTheGeneration) {
  expect_leaving_client_stops_generation("silent", /*streamed=*/false);
}

// A client that leaves while its request waits for the model (another
// generation holds it) has that request's generation stopped as it begins,
// before its first piece, streamed or whole: the departure is kept, not lost
// and repeated.
TEST_F(ServerTest, AClientThatLeavesBeforeItsGenerationBeginsStopsItBeforeItsFirstPiece) {
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    runtime_->interrupted = false;
    runtime_->pieces_before_stop = -1;
    const int arrived = runtime_->arrivals();
    std::unique_lock<std::mutex> busy(runtime_->lock);  // the model is busy
    {
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      const std::string body = chat("silent", streamed ? R"(, "stream": true)" : "");
      ASSERT_TRUE(client.send(chat_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
      ASSERT_TRUE(eventually([&] { return runtime_->arrivals() > arrived; }));
    }  // the client leaves while its request waits
    ASSERT_TRUE(eventually([&] { return runtime_->waiting_stopped(); }));
    busy.unlock();
    EXPECT_TRUE(eventually([&] { return runtime_->interrupted.load(); }));
    EXPECT_EQ(runtime_->pieces_before_stop, 0);
    EXPECT_EQ(post(chat("hi")).status, 200);
  }
}

// Requests written as a hostile client or a proxy of another reading would
// write them, each in one write on a fresh connection and followed by a
// request that closes it: each request gets one answer, in order, and a
// refusal that comes from reading a request is the connection's last
// answer.
TEST_F(ServerTest, EveryRequestIsReadOneWayAndAnsweredOnce) {
  const std::string body = chat("hi");
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string models = "GET /v1/models HTTP/1.1\r\nHost: xy\r\n\r\n";  // 37 bytes
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string trailer = chunked(body);
  trailer.replace(trailer.size() - 5, 5, "0\r\nX-Checksum: 1\r\n\r\n");
  std::string folded_trailer = trailer;
  folded_trailer.insert(folded_trailer.size() - 2, " 2\r\n");
  std::string quoted = chunked(body);  // the first chunk line with extensions, one of them quoted
  quoted.insert(quoted.find("\r\n"), " ; a = \"x\\\"; y\" ;b");
  const std::string packed = gzip_member(body);
  const std::string squeezed = brotli_stream(body);
  const std::string bomb = gzip_member(std::string(64 << 10, ' '));  // within the 4 KiB cap, decoded far past it
  const std::string members = gzip_member(body.substr(0, 9)) + gzip_member(body.substr(9));
  std::string extended;  // five chunks whose lines have 7,000 bytes of extension each: 32 KiB passed at the fifth
  for (size_t at = 0, piece = (body.size() + 4) / 5; at < body.size(); at += piece) {
    char size[24];
    std::snprintf(size, sizeof size, "%zx;", std::min(piece, body.size() - at));
    extended += size + std::string(6999, 'e') + "\r\n" + body.substr(at, piece) + "\r\n";
  }
  extended += "0\r\n\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<int> statuses;  // the last request's 200 included when it is read
  };
  const std::vector<Case> cases = {
      {"two lengths", chat_head("Content-Length: 0\r\nContent-Length: 37\r\n") + models, {400}},
      {"space before the colon", chat_head("Content-Length : 37\r\n") + models, {400}},
      {"folded length", chat_head("Content-Length:\r\n 37\r\n") + models, {400}},
      {"folded Host: hello is no body, nothing after is read",
       "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\n Content-Length: 5\r\n\r\nhello" + models, {400}},
      {"length and chunked", chat_head("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunked(body) + health,
       {400}},
      {"chunk size 0x25", chat_head("Transfer-Encoding: chunked\r\n") + "0x25\r\n" + models + "\r\n0\r\n\r\n", {400}},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\nHost: x\r\n\r\n", {400}},
      {"unknown transfer coding, no chunked", chat_head("Transfer-Encoding: xchunked\r\n") + chunked(body), {400}},
      {"chunked, identity", chat_head("Transfer-Encoding: chunked, identity\r\n") + chunked(body), {400}},
      {"gzip, chunked", chat_head("Transfer-Encoding: gzip, chunked\r\n") + chunked(body), {501}},
      {"empty transfer coding", chat_head("Transfer-Encoding:\r\nContent-Length: 37\r\n") + models, {400}},
      {"quoted chunk extension", chat_head("Transfer-Encoding: chunked\r\n") + quoted, {200, 200}},
      {"chunk extensions past the head cap together", chat_head("Transfer-Encoding: chunked\r\n") + extended, {400}},
      {"quoted chunk extension not closed in its line",
       chat_head("Transfer-Encoding: chunked\r\n") + "190;a=\"\r\nxyz\r\n0\r\n\r\n" + models, {400}},
      {"POST with no body to a route of none", "POST /health HTTP/1.1\r\nHost: x\r\n\r\n", {405, 200}},
      {"NUL in a value", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: a" + std::string(1, '\0') + "b\r\n\r\n", {400}},
      {"lone CR in a value", "GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", {400}},
      {"no Host", "GET /health HTTP/1.1\r\n\r\n", {400}},
      {"two Hosts", "GET /health HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}},
      {"Host with user info", "GET /health HTTP/1.1\r\nHost: a@b\r\n\r\n", {400}},
      {"Host with a space", "GET /health HTTP/1.1\r\nHost: a b\r\n\r\n", {400}},
      {"Host with a byte 0xFF", "GET /health HTTP/1.1\r\nHost: a\xff\r\n\r\n", {400}},
      {"IPv6 Host with a port", "GET /health HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {200, 200}},
      {"empty line between requests", health + "\r\n" + health, {200, 200, 200}},
      {"trailer after the last chunk", chat_head("Transfer-Encoding: chunked\r\n") + trailer, {200, 200}},
      {"folded trailer line", chat_head("Transfer-Encoding: chunked\r\n") + folded_trailer + models, {400}},
      {"absolute-form target", "GET http://x/health?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", {200, 200}},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: x\n\n", {400}},
      {"chunks ending in bare line feeds", chat_head("Transfer-Encoding: chunked\r\n") + "3\nabc\n0\n\n", {400}},
      {"signed length", chat_head("Content-Length: +5\r\n") + "hello", {400}},
      {"body on a route of none", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", {400}},
      {"HTTP/1.0 closes after its answer", "GET /health HTTP/1.0\r\n\r\n", {200}},
      {"pipelined", health + chat_head(length) + body + chat_head("Transfer-Encoding: chunked\r\n") + chunked(body) + models,
       {200, 200, 200, 200, 200}},
      {"gzip body", chat_head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n") + packed,
       {200, 200}},
      {"unknown content coding", chat_head("Content-Encoding: compress\r\n" + length) + body, {415, 200}},
      {"brotli body", chat_head("Content-Encoding: br\r\nContent-Length: " + std::to_string(squeezed.size()) + "\r\n") +
                          squeezed,
       {200, 200}},
      {"gzip bomb", chat_head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n") + bomb,
       {413, 200}},
      {"gzip body of two members",
       chat_head("Content-Encoding: gzip\r\nContent-Length: " + std::to_string(members.size()) + "\r\n") + members,
       {200, 200}},
      {"identity body past the cap",
       chat_head("Content-Encoding: identity\r\nTransfer-Encoding: chunked\r\n") + chunked(std::string(5000, ' ')),
       {413}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.send(c.bytes + last);
    bool closed = false;
    const std::string bytes = client.read_to_end(closed);
    const Answers answers = parse_answers(bytes, closed);
    EXPECT_TRUE(answers.closed);
    EXPECT_EQ(answers.statuses, c.statuses) << bytes.substr(0, 600);
    for (size_t i = 0; i < answers.statuses.size(); ++i) {
      if (answers.statuses[i] >= 400) {
        EXPECT_TRUE(parse_json(answers.bodies[i])["error"]["message"].is_string());
      }
    }
    // The last answer is the last request's, not one of a body read as a request.
    if (c.statuses.back() == 200 && c.statuses.size() > 1) {
      EXPECT_EQ(answers.bodies.back(), R"({"status": "ok"})");
    }
  }
}

TEST_F(ServerTest, AClientThatHalfClosesHasLeftAndGetsNoAnswer) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  const std::string body = chat("silent");  // a ten-second generation
  ASSERT_TRUE(client.send(chat_head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body));
  ::shutdown(client.fd(), SHUT_WR);
  bool closed = false;
  EXPECT_EQ(client.read_to_end(closed), "");
  EXPECT_TRUE(closed);
  EXPECT_TRUE(runtime_->interrupted);
  EXPECT_EQ(post(chat("hi")).status, 200);
}

// More clients than request threads, each sending a body a byte at a time.
// With the body deadline far off, they are all still waiting, unanswered,
// after other clients have been served: they hold no request thread. With
// it short, each gets 408: a byte now and then does not stretch it.
TEST_F(ServerTest, SlowBodiesHoldNoRequestThreadAndEndAtTheirDeadline) {
  for (const std::chrono::seconds deadline : {600s, 1s}) {
    SCOPED_TRACE(deadline.count());
    const bool far = deadline > 60s;
    stop();
    threads_ = 2;
    body_timeout_ = deadline;
    start(/*with_cloud=*/true);
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 5; ++i) {
      slow.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(slow.back()->send(chat_head("Content-Length: 1000\r\n") + "{"));
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
      while (trickling) {
        for (auto& client : slow) client->send(" ");
        std::this_thread::sleep_for(50ms);
      }
    });
    EXPECT_EQ(http::get(url("/health")).status, 200);
    EXPECT_EQ(post(chat("hi")).status, 200);
    for (auto& client : slow) {
      if (far) {
        EXPECT_TRUE(client->heard_nothing());
        continue;
      }
      bool closed = false;
      const std::string bytes = client->read_to_end(closed);
      const Answers answers = parse_answers(bytes, closed);
      EXPECT_TRUE(answers.closed);
      EXPECT_EQ(answers.statuses, std::vector<int>{408});
    }
    trickling = false;
    trickle.join();
  }
}

TEST_F(ServerTest, BodiesWaitingTogetherStayWithinTheirBudget) {
  stop();
  max_body_bytes_ = 1u << 20;
  max_bodies_bytes_ = 256u << 10;
  start(/*with_cloud=*/true);
  // A declared length takes no room: bodies declaring half the budget each,
  // 32 budgets in all, with a byte sent, leave room for a chat, and wait on
  // until their clients leave.
  std::vector<std::unique_ptr<RawClient>> promised;
  for (int i = 0; i < 64; ++i) {
    promised.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(promised.back()->send(chat_head("Content-Length: 131072\r\n") + "{"));
  }
  EXPECT_EQ(post(chat("hi")).status, 200);
  for (auto& client : promised) {
    ::shutdown(client->fd(), SHUT_WR);
    bool closed = false;
    EXPECT_EQ(client->read_to_end(closed), "");
    EXPECT_TRUE(closed);
  }
  // Bytes sent take room: of two bodies whose sent bytes together pass the
  // budget, one at least gets 503, while both are still unfinished.
  const std::string big = chat("hi", R"(, "user": ")" + std::string(150000, 'u') + "\"");
  const std::string head = chat_head("Content-Length: " + std::to_string(big.size()) + "\r\n");
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back(std::make_unique<RawClient>(port_));
    senders.back()->send(head + big.substr(0, 140000));  // a refused one may be cut off
  }
  pollfd answered[2] = {{senders[0]->fd(), POLLIN, 0}, {senders[1]->fd(), POLLIN, 0}};
  ASSERT_GT(::poll(answered, 2, 30000), 0);
  int refused = 0;
  for (auto& sender : senders) {
    ::shutdown(sender->fd(), SHUT_WR);
    bool closed = false;
    const std::string bytes = sender->read_to_end(closed);
    EXPECT_TRUE(closed);
    if (bytes.empty()) continue;
    EXPECT_EQ(status_of(bytes), 503) << bytes;
    ++refused;
  }
  EXPECT_GE(refused, 1);
  // Once they have left, the budget is whole again.
  RawClient last(port_);
  ASSERT_TRUE(last.send(head + big));
  EXPECT_EQ(status_of(last.response()), 200);
}


// A client that sends its whole request before it reads, as most HTTP
// libraries do, reads its answer after a refusal, or after a connection's
// last answer, however much it still sends: the server reads and drops what
// follows instead of resetting the connection. 16 MiB follow each request
// through small socket buffers, so the client is never far ahead of the
// server.
TEST_F(ServerTest, AClientThatSendsOnAfterItsLastAnswerReadsIt) {
  stop();
  max_body_bytes_ = 1u << 20;
  max_bodies_bytes_ = 64u << 10;  // one body passes it before the cap
  start(/*with_cloud=*/true);
  const std::string more(16u << 20, 'x');
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"declared length over the cap", chat_head("Content-Length: 20000000\r\n"), 413},
      {"chunk over the cap", chat_head("Transfer-Encoding: chunked\r\n") + "200000\r\n", 413},
      {"body past the bodies' budget", chat_head("Content-Length: 1000000\r\n"), 503},
      {"malformed chunk line",
       chat_head("Transfer-Encoding: chunked\r\n") + "10\r\n" + std::string(16, ' ') + "\r\nzz\r\n", 400},
      {"body on a route of none", "GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", 400},
      {"request that closes its connection", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_, 64 << 10, 64 << 10);
    ASSERT_TRUE(client.connected());
    EXPECT_TRUE(client.send(c.head + more));  // no reset, no broken pipe
    bool closed = false;
    const std::string bytes = client.read_to_end(closed);
    EXPECT_FALSE(client.reset());
    const Answers answers = parse_answers(bytes, closed);
    EXPECT_TRUE(answers.closed);
    EXPECT_EQ(answers.statuses, std::vector<int>{c.status}) << bytes.substr(0, 300);
  }
  EXPECT_EQ(post(chat("hi")).status, 200);
}

// A refusal that the server's socket cannot take at once (its buffer is
// full and the client reads nothing while it sends) is written whole once
// the client reads, before the end of the server's side. However long the
// setup takes (finding the server's end, filling it), the connection's
// header deadline is far beyond it: the server is not to end the connection,
// still silent, before the request comes.
TEST_F(ServerTest, ARefusalTheSocketCannotTakeAtOnceIsWrittenWhole) {
  RawClient client(port_, 64 << 10, 4096);
  ASSERT_TRUE(client.connected());
  int server_end = -1;
  ASSERT_TRUE(eventually([&] { return (server_end = server_end_of(client.fd())) >= 0; }));
  // Bytes ahead of the answer, until the server's side takes no more, even
  // after a pause (the client's kernel may open its window a little while
  // it packs what it holds). Written by the system call itself: through
  // send(), ThreadSanitizer would take this thread's use of a descriptor
  // that the server's thread accepted for a race, though the kernel orders
  // the two.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string filler(4096, 'f');
  size_t filled = 0;
  for (int still = 0, i = 0; still < 3 && i < 1000; ++i) {
    ssize_t n = 0;
    size_t took = 0;
    while ((n = ::syscall(SYS_sendto, server_end, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                          nullptr, 0)) > 0) {
      took += static_cast<size_t>(n);
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    filled += took;
    still = took == 0 ? still + 1 : 0;
    std::this_thread::sleep_for(20ms);
  }

  EXPECT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" +
                          std::string(16u << 20, 'x')));
  bool closed = false;
  const std::string bytes = client.read_to_end(closed);
  EXPECT_FALSE(client.reset());
  ASSERT_GE(bytes.size(), filled);
  EXPECT_EQ(bytes.find_first_not_of('f'), filled);
  const Answers answers = parse_answers(bytes.substr(filled), closed);
  EXPECT_TRUE(answers.closed);
  EXPECT_EQ(answers.statuses, std::vector<int>{400});
}

// Lingering connections hold no request thread, and end with the server.
TEST_F(ServerTest, LingeringConnectionsHoldNoThreadAndEndWithTheServer) {
  stop();
  threads_ = 1;
  linger_timeout_ = 600s;  // they linger until the server stops
  linger_time_ = 600s;
  start(/*with_cloud=*/true);
  RawClient refused(port_);
  RawClient closing(port_);
  ASSERT_TRUE(refused.send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"));
  ASSERT_TRUE(closing.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (RawClient* client : {&refused, &closing}) {
    // The answer, then the end of the server's side.
    bool closed = false;
    const std::string bytes = client->read_to_end(closed);
    const Answers answers = parse_answers(bytes, closed);
    EXPECT_TRUE(answers.closed);
    EXPECT_EQ(answers.statuses.size(), 1u);
  }
  EXPECT_GE(server_end_of(refused.fd()), 0);
  EXPECT_GE(server_end_of(closing.fd()), 0);
  EXPECT_EQ(http::get(url("/health")).status, 200);
  EXPECT_EQ(post(chat("hi")).status, 200);
  stop();
  EXPECT_LT(server_end_of(refused.fd()), 0);
  EXPECT_LT(server_end_of(closing.fd()), 0);
}

// A lingering connection ends once its client has been silent for the
// linger timeout, and at the linger time however often it sends; neither
// before the linger timeout has passed since its answer (a bound that holds
// however slow the machine is: the answer came after the request was sent).
TEST_F(ServerTest, ALingeringConnectionEndsWhenItsClientFallsSilentOrAtTheLingerTime) {
  stop();
  linger_timeout_ = 500ms;
  linger_time_ = 1500ms;
  start(/*with_cloud=*/true);
  RawClient silent(port_);
  RawClient talking(port_);
  const auto sent = std::chrono::steady_clock::now();
  for (RawClient* client : {&silent, &talking}) {
    ASSERT_TRUE(client->send("GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"));
    bool closed = false;
    const std::string bytes = client->read_to_end(closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(parse_answers(bytes, closed).statuses, std::vector<int>{400});
  }
  // The talking client sends a byte every 10 ms, far within the linger
  // timeout, until a send fails: the server has closed its side.
  bool gone = false;
  bool failed = false;
  std::chrono::steady_clock::duration gone_after{}, failed_after{};
  eventually([&] {
    if (!failed && !talking.send("x")) {
      failed = true;
      failed_after = std::chrono::steady_clock::now() - sent;
    }
    if (!gone && server_end_of(silent.fd()) < 0) {
      gone = true;
      gone_after = std::chrono::steady_clock::now() - sent;
    }
    return gone && failed;
  });
  EXPECT_TRUE(gone);
  EXPECT_TRUE(failed);
  EXPECT_GE(gone_after, linger_timeout_);
  EXPECT_GE(failed_after, linger_timeout_);
}

}  // namespace
}  // namespace tavllm::app
