/*
 * Runs the fake chat service on a LoopbackServer. The constructor routes POST
 * <prefix>/chat/completions and GET and POST /elsewhere to Impl::handle, which records each
 * request and answers from the script. Impl holds the script, the records and the stall flag, and
 * one mutex guards the last two; the handlers reach Impl through a raw pointer. A stalled handler
 * waits on a condition variable that release() signals, and the destructor releases before it
 * stops the server, so stalls end rather than holding up shutdown.
 */
#include "support/fake_chat_server.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "support/loopback_httplib.h"
#include "support/loopback_server.h"

namespace tavllm::testing {

namespace {

std::string lower(std::string s) {
  // The unsigned char cast keeps bytes above 127 valid for std::tolower; recorded header names are
  // stored lower-cased this way.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Writes `body` in pieces of `chunk_bytes` through a chunked provider.
void send_chunked(httplib::Response& res, std::string body, std::string content_type, size_t chunk_bytes) {
  // The provider runs on the server thread after this function returns, so it owns the body. A
  // false from sink.write ends the response early. With 7-byte chunks, a 20-byte body goes out as
  // 7, 7 and 6 bytes.
  res.set_chunked_content_provider(content_type, [body = std::move(body), chunk_bytes](size_t,
                                                                                        httplib::DataSink& sink) {
    for (size_t at = 0; at < body.size(); at += chunk_bytes) {
      const size_t n = std::min(chunk_bytes, body.size() - at);
      if (!sink.write(body.data() + at, n)) return false;
    }
    sink.done();
    return true;
  });
}

}  // namespace

struct FakeChatServer::Impl {
  std::vector<Reply> script;
  std::string prefix;
  mutable std::mutex mutex;  // guards seen, released
  std::condition_variable wake;
  std::vector<SeenRequest> seen;
  bool released = false;
  // Last member: destroyed first, so handlers finish while the rest lives.
  std::unique_ptr<LoopbackServer> server;

  void handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest record{.method = req.method, .path = req.path, .headers = {}, .body = req.body};
    for (const auto& [name, value] : req.headers) record.headers.emplace_back(lower(name), value);
    size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen.push_back(std::move(record));
      // Request n (counting from 0) gets script entry n, and later requests repeat the last one:
      // with two entries, requests 0, 1 and 2 get entries 0, 1 and 1. The constructor keeps the
      // script non-empty, so size() - 1 cannot wrap.
      index = std::min(seen.size() - 1, script.size() - 1);
    }
    const Reply& reply = script[index];
    if (reply.delivery == Delivery::kStall) {
      std::unique_lock<std::mutex> lock(mutex);
      // Waits for release() or 50 seconds, then sends the reply whole. The predicate also catches
      // a release() that came before this wait began.
      wake.wait_for(lock, std::chrono::seconds(50), [this] { return released; });
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    switch (reply.delivery) {
      case Delivery::kWhole:
      case Delivery::kStall:
        res.set_content(reply.body, reply.content_type);
        break;
      case Delivery::kChunked:
        send_chunked(res, reply.body, reply.content_type, reply.chunk_bytes);
        break;
      case Delivery::kEventStream:
        // The reply's content_type is not used here: the body becomes one event, followed by the
        // [DONE] sentinel.
        send_chunked(res, "data: " + reply.body + "\n\ndata: [DONE]\n\n", "text/event-stream", reply.chunk_bytes);
        break;
    }
  }
};

std::string FakeChatServer::SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "";
}

size_t FakeChatServer::SeenRequest::header_count(const std::string& name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return h.first == name; }));
}

FakeChatServer::FakeChatServer(std::vector<Reply> script, std::string prefix) : impl_(std::make_unique<Impl>()) {
  if (script.empty()) script.push_back(Reply{});
  impl_->script = std::move(script);
  impl_->prefix = std::move(prefix);
  impl_->server = std::make_unique<LoopbackServer>(std::chrono::seconds(120));
  Impl* impl = impl_.get();
  impl_->server->post(impl_->prefix + "/chat/completions",
                      [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); });
  impl_->server->get("/elsewhere", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  });
  impl_->server->post("/elsewhere", [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  });
}

FakeChatServer::~FakeChatServer() {
  // Releasing first wakes stalled handlers; otherwise the reset below would wait out each stall.
  release();
  impl_->server.reset();  // waits for handlers still running
}

std::string FakeChatServer::base_url() const { return impl_->server->url(impl_->prefix); }

std::string FakeChatServer::url(const std::string& path) const { return impl_->server->url(path); }

std::vector<FakeChatServer::SeenRequest> FakeChatServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->seen;
}

void FakeChatServer::release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->released = true;
  }
  impl_->wake.notify_all();
}

Json FakeChatServer::completion(Json message, Json finish_reason, Json usage) {
  Json body = {{"id", "chatcmpl-1"},
               {"object", "chat.completion"},
               {"model", "fake"},
               {"choices", Json::array({{{"index", 0}, {"message", std::move(message)},
                                         {"finish_reason", std::move(finish_reason)}}})}};
  if (!usage.is_null()) body["usage"] = std::move(usage);
  return body;
}

}  // namespace tavllm::testing
