#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/errors.h"
#include "core/log.h"

namespace tavllm::http {

ResponseTooLarge::~ResponseTooLarge() = default;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Hosts that never go through a proxy, whatever the environment says.
constexpr const char* kLoopbackHosts = "localhost,127.0.0.1,::1";
constexpr long kMaxRedirects = 5;
// How long one wait inside the transfer loop may last at most, so the idle
// timeout and the interrupt poll are checked at least this often.
constexpr milliseconds kPollInterval{20};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The scheme must be spelled out and be http or https (any letter case, as
// URLs allow); everything else is refused before a socket is opened.
void check_scheme(const std::string& url, const std::string& shown) {
  size_t end = url.find("://");
  std::string scheme = end == std::string::npos ? "" : ascii_lower(std::string_view(url).substr(0, end));
  if (scheme != "http" && scheme != "https") {
    throw ValueError("Unsupported URL scheme (only http and https): " + shown);
  }
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string no_proxy_list() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  return list + kLoopbackHosts;
}

// State the libcurl callbacks share with the transfer loop.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  bool over_cap = false;
  bool connected = false;  // set once a connection is ready for the request
  Clock::time_point last_activity;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (n > t->request->max_bytes - t->response.body.size()) {
    t->over_cap = true;
    return 0;  // anything but n aborts the transfer
  }
  t->response.body.append(data, n);
  t->last_activity = Clock::now();
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  t->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): its headers
    // replace those of the previous one.
    t->response.headers.clear();
    return n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // blank end line or junk
  t->response.headers.emplace_back(ascii_lower(trim_blanks(line.substr(0, colon))),
                                   std::string(trim_blanks(line.substr(colon + 1))));
  return n;
}

// Called when a connection (TLS included) is ready and the request is about
// to go out; from here on the idle timeout runs instead of the connect one.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

void set(CURL* h, CURLoption option, auto value, const std::string& shown) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) {
    throw IoError(std::string("HTTP client set-up failed for ") + shown + ": " + curl_easy_strerror(rc));
  }
}

std::string ms_text(milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

}  // namespace

Response fetch(const Request& request) {
  const std::string shown = log::redact_url(request.url);
  check_scheme(request.url, shown);
  if (request.method != "GET" && request.method != "POST") {
    throw ValueError("Unsupported HTTP method " + request.method + " for " + shown);
  }
  global_init();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw IoError("HTTP client set-up failed for " + shown);
  CURL* h = easy.get();

  Transfer t;
  t.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    // A line break would smuggle extra header lines into the request.
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      throw ValueError("Invalid HTTP header name or value for " + shown);
    }
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (appended == nullptr) throw IoError("HTTP client set-up failed for " + shown);
    headers.release();
    headers.reset(appended);
  }
  if (request.method == "POST") {
    // No "Expect: 100-continue" round trip before large bodies.
    curl_slist* appended = curl_slist_append(headers.get(), "Expect:");
    if (appended == nullptr) throw IoError("HTTP client set-up failed for " + shown);
    headers.release();
    headers.reset(appended);
  }

  set(h, CURLOPT_URL, request.url.c_str(), shown);
  set(h, CURLOPT_PROTOCOLS_STR, "http,https", shown);
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https", shown);
  set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L, shown);
  set(h, CURLOPT_MAXREDIRS, kMaxRedirects, shown);
  set(h, CURLOPT_NOSIGNAL, 1L, shown);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L, shown);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L, shown);
  const std::string no_proxy = no_proxy_list();
  set(h, CURLOPT_NOPROXY, no_proxy.c_str(), shown);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()), shown);
  if (request.deadline.count() > 0) {
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.deadline.count()), shown);
  }
  // Refuses early when the server announces a larger body; the write
  // callback enforces the cap when it does not.
  // (Zero means "no limit" to libcurl, so a zero cap is left to the callback.)
  if (request.max_bytes > 0) {
    set(h, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<size_t>(request.max_bytes, INT64_MAX)), shown);
  }
  set(h, CURLOPT_ERRORBUFFER, errbuf, shown);
  set(h, CURLOPT_WRITEFUNCTION, &on_body, shown);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t), shown);
  set(h, CURLOPT_HEADERFUNCTION, &on_header, shown);
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(&t), shown);
  set(h, CURLOPT_PREREQFUNCTION, &on_prereq, shown);
  set(h, CURLOPT_PREREQDATA, static_cast<void*>(&t), shown);
  if (headers) set(h, CURLOPT_HTTPHEADER, headers.get(), shown);
  if (request.method == "POST") {
    set(h, CURLOPT_POST, 1L, shown);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()), shown);
    set(h, CURLOPT_POSTFIELDS, request.body.data(), shown);
  } else {
    set(h, CURLOPT_HTTPGET, 1L, shown);
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    throw IoError("HTTP client set-up failed for " + shown);
  }
  // The easy handle must leave the multi handle before either is cleaned up.
  struct Detach {
    CURLM* m;
    CURL* e;
    ~Detach() { curl_multi_remove_handle(m, e); }
  } detach{multi.get(), h};

  t.last_activity = Clock::now();
  curl_off_t last_moved = 0;
  long last_redirects = 0;
  bool idle_timeout = false;
  bool interrupted = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) throw IoError(std::string("HTTP request to ") + shown + " failed: " + curl_multi_strerror(mc));
    if (running == 0) {
      int queued = 0;
      CURLMsg* msg = curl_multi_info_read(multi.get(), &queued);
      result = (msg != nullptr && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_OK;
      break;
    }

    // Uploaded bytes count as activity too: a slow upload is not idle.
    curl_off_t up = 0;
    curl_off_t down = 0;
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    auto now = Clock::now();
    if (up + down != last_moved) {
      last_moved = up + down;
      t.last_activity = now;
    }
    if (redirects != last_redirects) {
      // A followed redirect opens a new exchange, which connects anew under
      // the connect timeout.
      last_redirects = redirects;
      t.connected = false;
      last_moved = 0;
      t.last_activity = now;
    }
    if (request.interrupted && request.interrupted()) {
      interrupted = true;
      break;
    }
    milliseconds wait = kPollInterval;
    if (t.connected) {
      auto idle = std::chrono::duration_cast<milliseconds>(now - t.last_activity);
      if (idle >= request.timeout) {
        idle_timeout = true;
        break;
      }
      wait = std::min(wait, request.timeout - idle);
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)), nullptr);
    if (mc != CURLM_OK) throw IoError(std::string("HTTP request to ") + shown + " failed: " + curl_multi_strerror(mc));
  }

  if (interrupted) throw UserInterrupt();
  const std::string what = request.method + " " + shown;
  if (idle_timeout) {
    throw TimeoutError(what + " timed out: no data for " + ms_text(request.timeout));
  }
  if (t.over_cap || result == CURLE_FILESIZE_EXCEEDED) {
    throw ResponseTooLarge(what + " failed: response body exceeds " + std::to_string(request.max_bytes) + " bytes");
  }
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        throw TimeoutError(what + " timed out: " + reason);
      case CURLE_UNSUPPORTED_PROTOCOL:
      case CURLE_URL_MALFORMAT:
        throw ValueError(what + " refused: " + reason);
      default:
        throw IoError(what + " failed: " + reason);
    }
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

Response get(const std::string& url, std::chrono::milliseconds timeout) {
  Request request;
  request.url = url;
  request.timeout = timeout;
  return fetch(request);
}

}  // namespace tavllm::http
