// The four tool-result parsers on any text (made valid UTF-8 first, as chat
// messages are): each gives JSON of its documented shape and never throws.
// Input: one byte choosing the parser, then the text.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/text.h"
#include "result_hooks/file_results.h"
#include "result_hooks/web_results.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

// Requires the parser's output to parse as JSON and to read back byte for byte through dump_json,
// so it must already be in dump_json's form. Returns the parsed value for the shape checks.
Json parsed(const std::string& written) {
  const std::optional<Json> value = try_parse_json(written);
  FUZZ_CHECK(value.has_value(), written);
  FUZZ_CHECK(dump_json(*value) == written, written);
  return *value;
}

// Requires an object whose first member, in the Json type's iteration order, is "content", and
// every member of which is a string.
void check_read_file(const std::string& text) {
  const Json value = parsed(result_hooks::parse_read_file_to_json(text));
  FUZZ_CHECK(value.is_object() && value.contains("content"), text);
  FUZZ_CHECK(value.begin().key() == "content", text);
  for (const auto& [key, member] : value.items()) FUZZ_CHECK(member.is_string(), key);
}

// Requires a list in which each entry has exactly two members: a non-empty string "name" and a
// "type" of "file" or "dir".
void check_list_dir(const std::string& text) {
  const Json value = parsed(result_hooks::parse_read_file(text));
  FUZZ_CHECK(value.is_array(), text);
  for (const Json& entry : value) {
    FUZZ_CHECK(entry.is_object() && entry.size() == 2, text);
    FUZZ_CHECK(entry.at("name").is_string() && !entry.at("name").get<std::string>().empty(), text);
    FUZZ_CHECK(entry.at("type") == "file" || entry.at("type") == "dir", text);
  }
}

// Requires exactly three members, results, count and engine, with count equal to the number of
// results and each result holding string title, url and summary.
void check_search(const std::string& text) {
  const Json value = parsed(result_hooks::parse_search_results_to_json(text));
  FUZZ_CHECK(value.is_object() && value.size() == 3, text);
  const Json& results = value.at("results");
  FUZZ_CHECK(results.is_array() && value.at("count") == results.size(), text);
  FUZZ_CHECK(value.at("engine").is_string(), text);
  for (const Json& r : results) {
    FUZZ_CHECK(r.at("title").is_string() && r.at("url").is_string() && r.at("summary").is_string(), text);
  }
}

// The fetch parser may give no page. When it gives one, the page must be valid UTF-8.
void check_web_fetch(const std::string& text) {
  const std::optional<std::string> page = result_hooks::parse_web_fetch_results(text);
  if (page) FUZZ_CHECK(text::is_valid_utf8(*page), text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Empty input is skipped because the first byte picks the parser. The rest is decoded with
  // replacement so every parser sees valid UTF-8.
  if (size == 0) return 0;
  const std::string text = text::decode_utf8_replace(fuzz::as_text(data + 1, size - 1));
  // Any exception escaping the chosen check is reported as a failure, with the text that caused
  // it.
  try {
    // For example, first byte 7 gives 7 % 4 = 3, the web fetch check. Every value of 3 or more
    // modulo 4 goes to the default branch.
    switch (data[0] % 4) {
      case 0: check_read_file(text); break;
      case 1: check_list_dir(text); break;
      case 2: check_search(text); break;
      default: check_web_fetch(text); break;
    }
  } catch (...) {
    fuzz::fail("a tool-result parser threw", text);
  }
  return 0;
}
