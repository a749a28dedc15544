/*
 * Fetches the split names and rows of a Hub dataset configuration over HTTP. get_json builds each
 * URL from the base address and a percent-encoded query, sends it through the retrying fetch, and
 * accepts only a 2xx answer whose body is a JSON object. split_names reads the "splits" list. rows
 * requests pages of 100 at the offset equal to the rows gathered so far, and checks every page
 * against the first page's total and every row against its expected index before appending it.
 */
#include "benchmark/datasets/hub_rows.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/log.h"

namespace tavllm::datasets {
namespace {

// Sent as "length" with every page request; a page may hold fewer rows.
constexpr size_t kPageLength = 100;

std::string query_of(std::string_view dataset, std::string_view config) {
  return "dataset=" + encoding::percent_encode(dataset) + "&config=" + encoding::percent_encode(config);
}

// Accepts both unsigned and non-negative signed integers. Floats such as 100.0 and negatives such
// as -1 yield nullopt, so they count as malformed.
std::optional<int64_t> non_negative_integer(const Json& value) {
  if (value.is_number_unsigned()) return static_cast<int64_t>(value.get<uint64_t>());
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

// The environment is read on every call, not cached.
std::string default_hub_rows_url() {
  const char* env = std::getenv("TAVLLM_HUB_ROWS_URL");
  if (env != nullptr && *env != '\0') return env;
  return "https://datasets-server.huggingface.co";
}

HubRowsClient::HubRowsClient(HubClientOptions options) : options_(std::move(options)) {}

Json HubRowsClient::get_json(const std::string& endpoint, const std::string& query, const std::string& what) const {
  // Checked before each request, which is also between pages of rows().
  if (options_.interrupted && options_.interrupted()) throw UserInterrupt();
  std::string base = options_.base_url.empty() ? default_hub_rows_url() : options_.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request;
  request.url = base + "/" + endpoint + "?" + query;
  request.timeout = options_.timeout;
  request.deadline = options_.timeout;
  request.interrupted = options_.interrupted;
  const http::Response response = http::fetch_with_retries(request, options_.retry);
  if (!response.ok()) {
    // Only the redacted base goes into the message; `what` names dataset, config and split instead
    // of the query.
    throw IoError("Hub rows service at " + log::redact_url(base) + " answered " + std::to_string(response.status) +
                  " for " + what);
  }
  const auto body = try_parse_json(response.body);
  if (!body || !body->is_object()) throw IoError("Hub rows service sent no JSON object for " + what);
  return *body;
}

std::vector<std::string> HubRowsClient::split_names(std::string_view dataset, std::string_view config) const {
  const std::string what = "the splits of " + std::string(dataset) + " (" + std::string(config) + ")";
  const Json body = get_json("splits", query_of(dataset, config), what);
  const auto splits = body.find("splits");
  // A single entry without a string "split" fails the whole answer rather than being skipped.
  if (splits == body.end() || !splits->is_array()) throw IoError("Malformed answer for " + what);
  std::vector<std::string> names;
  for (const Json& entry : *splits) {
    const auto split = entry.is_object() ? entry.find("split") : entry.end();
    if (!entry.is_object() || split == entry.end() || !split->is_string()) {
      throw IoError("Malformed answer for " + what);
    }
    names.push_back(split->get<std::string>());
  }
  return names;
}

Json HubRowsClient::rows(std::string_view dataset, std::string_view config, std::string_view split) const {
  const std::string what =
      "the rows of " + std::string(dataset) + " (" + std::string(config) + ", " + std::string(split) + ")";
  const std::string base_query = query_of(dataset, config) + "&split=" + encoding::percent_encode(split);
  Json rows = Json::array();
  std::optional<int64_t> total;
  // With a total of 250, offsets 0, 100 and 200 are requested, and the third page's 50 rows end
  // the loop. With a total of 0, the first empty page ends it without a short-page error.
  do {
    const size_t offset = rows.size();
    const std::string at = what + " at offset " + std::to_string(offset);
    const Json page = get_json(
        "rows", base_query + "&offset=" + std::to_string(offset) + "&length=" + std::to_string(kPageLength), at);
    const auto page_rows = page.find("rows");
    const auto page_total = page.find("num_rows_total");
    const auto partial = page.find("partial");
    if (page_rows == page.end() || !page_rows->is_array() || page_total == page.end() ||
        !non_negative_integer(*page_total) || partial == page.end() || !partial->is_boolean()) {
      throw IoError("Malformed answer for " + at);
    }
    if (partial->get<bool>()) throw IoError("Partial answer for " + at);
    const int64_t this_total = *non_negative_integer(*page_total);
    // Every page must announce the same total as the first one.
    if (total && *total != this_total) throw IoError("The row count changed while fetching " + what);
    total = this_total;
    // Without this check, an empty page below the total would repeat the same offset forever.
    if (page_rows->empty() && static_cast<int64_t>(offset) < this_total) throw IoError("Short page for " + at);
    for (const Json& entry : *page_rows) {
      const size_t expected = rows.size();
      if (!entry.is_object()) throw IoError("Malformed row for " + at);
      const auto index = entry.find("row_idx");
      const auto row = entry.find("row");
      const auto truncated = entry.find("truncated_cells");
      // row_idx must equal the running count, so a skipped, repeated or non-integer index fails,
      // because nullopt never equals a count.
      if (index == entry.end() || non_negative_integer(*index) != static_cast<int64_t>(expected)) {
        throw IoError("Row " + std::to_string(expected) + " out of sequence in " + what);
      }
      if (row == entry.end() || !row->is_object() || truncated == entry.end() || !truncated->is_array()) {
        throw IoError("Malformed row " + std::to_string(expected) + " in " + what);
      }
      if (!truncated->empty()) throw IoError("Row " + std::to_string(expected) + " is truncated in " + what);
      rows.push_back(*row);
    }
    // Raised when a page overshoots the total; otherwise the loop condition ends the fetch only
    // when the gathered rows exactly reach the total.
    if (static_cast<int64_t>(rows.size()) > this_total) throw IoError("More rows than announced in " + what);
  } while (static_cast<int64_t>(rows.size()) < *total);
  return rows;
}

}  // namespace tavllm::datasets
