#include "result_hooks/short_links.h"

#include <mutex>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/keyed_hash.h"
#include "core/text.h"

namespace tavllm::result_hooks {
namespace {

// Code length in hex digits: the first four bytes of the digest.
constexpr size_t kCodeLength = 8;

struct LinkState {
  std::mutex mutex;
  std::string base_url;
  // Codes derive from URLs a tool's output holds: keyed.
  KeyedStringMap<std::string> url_by_code;
  ShortCodeFunction code_function;  // empty: default_short_code
};

// Never destroyed, so the redirect handler may resolve links until exit.
LinkState& link_state() {
  static LinkState* state = new LinkState();
  return *state;
}

}  // namespace

std::string default_short_code(std::string_view url, unsigned attempt) {
  if (attempt == 0) return encoding::md5_hex(url).substr(0, kCodeLength);
  std::string salted(url);
  salted += '#';
  salted += std::to_string(attempt);
  return encoding::md5_hex(salted).substr(0, kCodeLength);
}

void set_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string normalised(base_url);
  // 0.0.0.0 is a listening wildcard, not an address a client can follow.
  if (text::starts_with(normalised, "http://0.0.0.0")) {
    normalised = text::replace_all(normalised, "0.0.0.0", "127.0.0.1");
  }
  LinkState& state = link_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.base_url = std::move(normalised);
}

std::string encode_url(std::string_view url) {
  LinkState& state = link_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (unsigned attempt = 0; attempt < kMaxCodeAttempts; ++attempt) {
    std::string code = state.code_function ? state.code_function(url, attempt)
                                           : default_short_code(url, attempt);
    auto [it, inserted] = state.url_by_code.try_emplace(std::move(code), url);
    // A code taken by another URL is never overwritten: earlier links must
    // keep resolving to the URL they were made for.
    if (inserted || it->second == url) return state.base_url + "/r/" + it->first;
  }
  throw RuntimeStateError("no free short code for the URL after " +
                          std::to_string(kMaxCodeAttempts) + " candidates");
}

std::optional<std::string> get_url(std::string_view short_code) {
  LinkState& state = link_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto it = state.url_by_code.find(short_code);
  if (it == state.url_by_code.end()) return std::nullopt;
  return it->second;
}

ShortCodeFunction set_short_code_function_for_testing(ShortCodeFunction function) {
  LinkState& state = link_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return std::exchange(state.code_function, std::move(function));
}

}  // namespace tavllm::result_hooks
