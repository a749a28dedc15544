/*
 * Implements FakeHub on a LoopbackServer whose two GET handlers read the registered splits under
 * Impl's mutex and reply through answer(). answer() records the call and copies the tamper hook
 * under the lock, then runs the hook and sends the JSON outside it, so a hook may take its time or
 * call back into FakeHub. Splits are kept in a map keyed by (dataset, config), each holding a
 * vector of (split, rows) pairs, so /splits lists them in the order they were added.
 */
#include "support/fake_hub.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

#include "core/files.h"
#include "core/text.h"
#include "support/loopback_httplib.h"
#include "support/loopback_server.h"

namespace tavllm::testing {

struct FakeHub::Impl {
  mutable std::mutex mutex;  // guards the members up to `server`
  // (dataset, config) -> split name -> rows, splits in insertion order.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<std::string, Json>>> data;
  Tamper tamper;
  std::vector<HubCall> calls;
  // Declared last, so it is destroyed first: its destructor waits for the
  // handlers still running (a client that gave up may leave one), which
  // read the members above.
  LoopbackServer server;

  // The caller must hold mutex. The returned pointer points into data and is valid only while the
  // lock is held and the split is not replaced.
  const Json* find(const std::string& dataset, const std::string& config, const std::string& split) const {
    const auto it = data.find({dataset, config});
    if (it == data.end()) return nullptr;
    for (const auto& [name, rows] : it->second) {
      if (name == split) return &rows;
    }
    return nullptr;
  }

  void answer(HubCall call, int status, Json body, httplib::Response& res) {
    Tamper hook;
    {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(call);
      hook = tamper;
    }
    // The hook gets the call as recorded and may rewrite both status and body, for example turning
    // a 200 into a 500.
    if (hook) hook(call, status, body);
    res.status = status;
    res.set_content(dump_json(body), "application/json");
  }
};

namespace {

int64_t int_param(const httplib::Request& req, const char* name) {
  try {
    // A missing or non-numeric parameter becomes -1, which /rows then rejects. Digits followed by
    // text still parse, so "12abc" gives 12.
    return std::stoll(req.get_param_value(name));
  } catch (const std::exception&) {
    return -1;
  }
}

Json not_found() { return {{"error", "Not found."}}; }

}  // namespace

FakeHub::FakeHub() : impl_(std::make_unique<Impl>()) {
  Impl& hub = *impl_;
  hub.server.get("/splits", [&hub](const httplib::Request& req, httplib::Response& res) {
    HubCall call{"splits", req.get_param_value("dataset"), req.get_param_value("config"), "", 0, 0};
    Json splits = Json::array();
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(hub.mutex);
      const auto it = hub.data.find({call.dataset, call.config});
      if (it != hub.data.end()) {
        known = true;
        for (const auto& entry : it->second) {
          splits.push_back({{"dataset", call.dataset}, {"config", call.config}, {"split", entry.first}});
        }
      }
    }
    // An unknown (dataset, config) gives a 404 rather than an empty split list.
    if (!known) return hub.answer(call, 404, not_found(), res);
    hub.answer(call, 200, {{"splits", splits}, {"pending", Json::array()}, {"failed", Json::array()}}, res);
  });
  hub.server.get("/rows", [&hub](const httplib::Request& req, httplib::Response& res) {
    HubCall call{"rows",
                 req.get_param_value("dataset"),
                 req.get_param_value("config"),
                 req.get_param_value("split"),
                 int_param(req, "offset"),
                 int_param(req, "length")};
    Json body;
    {
      std::lock_guard<std::mutex> lock(hub.mutex);
      const Json* rows = hub.find(call.dataset, call.config, call.split);
      // Offsets must be 0 or more and lengths 1 to 100; anything else, or an unknown split, is a
      // 404. An offset past the end is not an error: it returns an empty page.
      if (rows == nullptr || call.offset < 0 || call.length < 1 || call.length > 100) {
        body = nullptr;
      } else {
        Json page = Json::array();
        // Rows stop at the split's end: with 250 rows, offset 200 and length 100 return rows 200
        // to 249, each tagged with its absolute row_idx.
        for (int64_t i = call.offset; i < call.offset + call.length && i < static_cast<int64_t>(rows->size()); ++i) {
          page.push_back({{"row_idx", i}, {"row", (*rows)[static_cast<size_t>(i)]}, {"truncated_cells", Json::array()}});
        }
        Json features = Json::array();
        // Features come from the first row's keys alone, each typed Value. A split that is empty
        // or holds non-objects gets an empty features list.
        if (!rows->empty() && (*rows)[0].is_object()) {
          int index = 0;
          for (const auto& [name, value] : (*rows)[0].items()) {
            features.push_back({{"feature_idx", index++}, {"name", name}, {"type", {{"_type", "Value"}}}});
          }
        }
        body = {{"features", features},
                {"rows", page},
                {"num_rows_total", rows->size()},
                {"num_rows_per_page", 100},
                {"partial", false}};
      }
    }
    if (body.is_null()) return hub.answer(call, 404, not_found(), res);
    hub.answer(call, 200, std::move(body), res);
  });
}

FakeHub::~FakeHub() = default;

void FakeHub::add_split(const std::string& dataset, const std::string& config, const std::string& split,
                        Json rows) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Adding a split that already exists replaces its rows in place and keeps its position in the
  // order.
  auto& splits = impl_->data[{dataset, config}];
  for (auto& entry : splits) {
    if (entry.first == split) {
      entry.second = std::move(rows);
      return;
    }
  }
  splits.emplace_back(split, std::move(rows));
}

void FakeHub::add_directory(const std::filesystem::path& root) {
  for (const auto& dataset_dir : std::filesystem::directory_iterator(root)) {
    // A folder named org__name becomes dataset org/name.
    const std::string dataset = text::replace_all(dataset_dir.path().filename().string(), "__", "/");
    for (const auto& config_dir : std::filesystem::directory_iterator(dataset_dir.path())) {
      // Sorted so that split order does not depend on the file system.
      std::vector<std::filesystem::path> files;
      for (const auto& file : std::filesystem::directory_iterator(config_dir.path())) files.push_back(file.path());
      std::sort(files.begin(), files.end());
      for (const auto& file : files) {
        // Every file in a config folder is read as a split named by its stem, whatever its
        // extension; test.json gives split test.
        add_split(dataset, config_dir.path().filename().string(), file.stem().string(),
                  parse_json(fs::read_file(file)));
      }
    }
  }
}

void FakeHub::set_tamper(Tamper tamper) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->tamper = std::move(tamper);
}

std::vector<HubCall> FakeHub::calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->calls;
}

std::string FakeHub::base_url() const { return impl_->server.url(""); }

}  // namespace tavllm::testing
