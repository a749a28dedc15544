#include "result_hooks/web_results.h"

#include <vector>

#include "core/json.h"
#include "core/regex.h"
#include "core/text.h"
#include "result_hooks/short_links.h"

namespace tavllm::result_hooks {
namespace {

const re::Regex& engine_pattern() {
  static const re::Regex pattern(R"(via\s+(.*?)\))");
  return pattern;
}

const re::Regex& title_line_pattern() {
  static const re::Regex pattern(R"(^(\d+)\.\s+(.*))");
  return pattern;
}

const re::Regex& title_start_pattern() {
  static const re::Regex pattern(R"(^\d+\.\s+)");
  return pattern;
}

bool is_url_line(std::string_view trimmed) {
  return text::starts_with(trimmed, "http://") || text::starts_with(trimmed, "https://");
}

}  // namespace

std::string parse_search_results_to_json(std::string_view text) {
  const std::vector<std::string_view> lines = text::split_lines(text::trim(text));

  std::string engine;
  Json results = Json::array();
  if (!lines.empty()) {
    if (auto match = engine_pattern().search(lines[0])) engine = std::string(match->group(1));

    // lines[0] is the header and never yields a result.
    size_t i = 1;
    while (i < lines.size()) {
      const std::string_view line = text::trim(lines[i]);
      auto title = line.empty() ? std::nullopt : title_line_pattern().match(line);
      ++i;
      if (!title) continue;

      std::string url;
      // Only the line directly after the title can be its URL line.
      if (i < lines.size() && is_url_line(text::trim(lines[i]))) {
        url = encode_url(text::trim(lines[i]));
        ++i;
      }
      std::vector<std::string> summary_lines;
      for (; i < lines.size(); ++i) {
        const std::string_view summary_line = text::trim(lines[i]);
        if (summary_line.empty()) continue;
        if (title_start_pattern().match(summary_line)) break;
        summary_lines.emplace_back(summary_line);
      }

      Json record = Json::object();
      record["title"] = std::string(text::trim(title->group(2)));
      record["url"] = std::move(url);
      record["summary"] = std::string(text::trim(text::join(summary_lines, "\n")));
      results.push_back(std::move(record));
    }
  }

  const size_t count = results.size();
  Json output = Json::object();
  output["results"] = std::move(results);
  output["count"] = count;
  output["engine"] = std::move(engine);
  return dump_json(output);
}

std::optional<std::string> parse_web_fetch_results(std::string_view text) {
  // A record that is not a JSON object with a text (or null) "text" is read
  // as the page text itself, like input that is no JSON at all.
  std::optional<Json> record = try_parse_json(text);
  if (!record || !record->is_object()) return std::string(text::trim(text));
  auto member = record->find("text");
  if (member == record->end()) return std::string();
  if (member->is_null()) return std::nullopt;
  if (!member->is_string()) return std::string(text::trim(text));
  return member->get<std::string>();
}

}  // namespace tavllm::result_hooks
