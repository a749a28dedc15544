// A client of the Hugging Face Hub's dataset rows service: the split names
// of a dataset configuration, and a split's rows in order.
//
//   GET {base}/splits?dataset=R&config=C
//     -> {"splits": [{"dataset", "config", "split"}, ...]}
//   GET {base}/rows?dataset=R&config=C&split=S&offset=O&length=100
//     -> {"features", "rows": [{"row_idx", "row", "truncated_cells"}],
//         "num_rows_total", "num_rows_per_page", "partial"}
//
// Each request is retried by the core retry policy. Rows are fetched page by
// page until num_rows_total. Anything but a whole,
// exact copy fails the fetch: a row_idx out of sequence, a truncated cell, a
// partial answer, a changed total, a short page, or another shape.
//
// Thread safety: a client holds only its settings; calls are independent.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_retry.h"
#include "core/json.h"

namespace tavllm::datasets {

// The base address used when none is set: $TAVLLM_HUB_ROWS_URL when set and
// not empty, else "https://datasets-server.huggingface.co".
std::string default_hub_rows_url();

struct HubClientOptions {
  // Empty: default_hub_rows_url(), read when a fetch begins.
  std::string base_url{};
  // Bound on each request (connecting, each wait and the whole exchange).
  std::chrono::milliseconds timeout{60'000};
  // Polled during requests and between pages; returning true ends the
  // fetch with UserInterrupt.
  std::function<bool()> interrupted{};
  // Connection failures, timeouts, 408, 409, 429 and 5xx are retried.
  http::RetryPolicy retry{};
};

class HubRowsClient {
 public:
  explicit HubRowsClient(HubClientOptions options = {});

  // The split names of a configuration, in the service's order.
  std::vector<std::string> split_names(std::string_view dataset, std::string_view config) const;

  // Every row of a split (the "row" maps), in order.
  Json rows(std::string_view dataset, std::string_view config, std::string_view split) const;

  // Both throw IoError for a status other than 2xx, a transport failure or a
  // malformed answer (messages name dataset, config and split, never the
  // query), TimeoutError, and UserInterrupt.

 private:
  Json get_json(const std::string& endpoint, const std::string& query, const std::string& what) const;

  HubClientOptions options_;
};

}  // namespace tavllm::datasets
