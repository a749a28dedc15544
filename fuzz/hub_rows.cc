// The Hub rows client on fuzzed answers, served over loopback HTTP. Input:
// one byte (bit 0: ask for the split names instead of the rows), then the
// answer bodies separated by NUL bytes, sent in order to the client's
// requests (a request beyond them gets a 404). Failures are IoError only;
// the rows fetched are exactly the "row" maps of the pages served, as many
// as the answers announced; split names are those of the answer.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/datasets/hub_rows.h"
#include "core/errors.h"
#include "core/json.h"
#include "support/fuzz_support.h"
#include "support/loopback_httplib.h"
#include "support/loopback_server.h"

using namespace tavllm;

namespace {

constexpr size_t kMaxAnswers = 8;

struct Answers {
  std::mutex mutex;
  std::vector<std::string> bodies;
  size_t served = 0;
};

Answers& answers() {
  static Answers* const kAnswers = new Answers;
  return *kAnswers;
}

void serve(const httplib::Request&, httplib::Response& res) {
  Answers& a = answers();
  std::lock_guard<std::mutex> lock(a.mutex);
  if (a.served >= a.bodies.size()) {
    res.status = 404;
    return;
  }
  res.set_content(a.bodies[a.served++], "application/json");
}

testing::LoopbackServer& server() {
  // Serves for as long as a fuzzing run may last.
  static testing::LoopbackServer* const kServer = [] {
    auto* s = new testing::LoopbackServer(std::chrono::hours(24 * 365));
    s->get("/rows", serve);
    s->get("/splits", serve);
    return s;
  }();
  return *kServer;
}

// The "row" maps of the pages served, in order.
Json served_rows() {
  Answers& a = answers();
  std::lock_guard<std::mutex> lock(a.mutex);
  Json rows = Json::array();
  for (size_t i = 0; i < a.served; ++i) {
    const std::optional<Json> page = try_parse_json(a.bodies[i]);
    FUZZ_CHECK(page && page->is_object() && page->contains("rows"), a.bodies[i]);
    for (const Json& entry : page->at("rows")) rows.push_back(entry.at("row"));
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool splits = (data[0] & 1) != 0;
  const auto parts = fuzz::split_input(fuzz::as_text(data + 1, size - 1), kMaxAnswers);
  {
    Answers& a = answers();
    std::lock_guard<std::mutex> lock(a.mutex);
    a.bodies.assign(parts.begin(), parts.end());
    a.served = 0;
  }
  const datasets::HubRowsClient client({.base_url = server().url(""),
                                        .timeout = std::chrono::seconds(30),
                                        .retry = {.max_retries = 0}});
  try {
    if (splits) {
      const std::vector<std::string> names = client.split_names("org/set", "default");
      const Json answer = parse_json(parts[0]);
      FUZZ_CHECK(names.size() == answer.at("splits").size(), parts[0]);
      for (size_t i = 0; i < names.size(); ++i) FUZZ_CHECK(answer.at("splits").at(i).at("split") == names[i], parts[0]);
    } else {
      const Json rows = client.rows("org/set", "default", "test");
      FUZZ_CHECK(json_equal(rows, served_rows()), dump_json(rows));
      size_t served = 0;
      {
        std::lock_guard<std::mutex> lock(answers().mutex);
        served = answers().served;
      }
      const Json last = parse_json(parts[served - 1]);
      FUZZ_CHECK(last.at("num_rows_total") == rows.size(), parts[served - 1]);
    }
  } catch (const IoError&) {
  } catch (...) {
    fuzz::fail_on_foreign_exception();
  }
  return 0;
}
