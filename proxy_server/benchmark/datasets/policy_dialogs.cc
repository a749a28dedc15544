/*
 * Drives the policy dialog loader. download fills the processed item file once, load returns it,
 * and sample draws a domain-stratified subset through fixed_sample. download converts Hub rows
 * domain by domain with _convert, logging each domain's failure at debug level and moving on. It
 * falls back to _load_from_local_clone only when no domain succeeded, and saves the combined list
 * once at the end. A partial Hub result is therefore saved without consulting the clone.
 */
#include "benchmark/datasets/policy_dialogs.h"

#include <string>
#include <utility>

#include "benchmark/datasets/fixed_sample.h"
#include "benchmark/datasets/item_files.h"
#include "benchmark/datasets/local_clone.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"

namespace tavllm::datasets {
namespace {

spdlog::logger& logger() { return log::get("benchmark.datasets.policy_dialogs"); }

// Moves elements out of `items`, leaving moved-from values behind, so callers read its size first.
void append(Json& all_items, Json& items) {
  for (Json& item : items) all_items.push_back(std::move(item));
}

}  // namespace

PolicyDialogsDataset::PolicyDialogsDataset(std::filesystem::path cache_dir) : BenchmarkDataset(std::move(cache_dir)) {}

Json PolicyDialogsDataset::load(bool force_reload) { return load_processed_items(force_reload); }

Json PolicyDialogsDataset::sample(int64_t n, int64_t seed) {
  require_sample_size(n);
  const Json items = load();
  return fixed_sample(items, get_sample_path(n), n, seed,
                      {.group_key = "domain", .default_group = "unknown", .whole_list_when_enough = true,
                       .words = "Policy-Dialogs"},
                      logger());
}

void PolicyDialogsDataset::download() {
  // Only the absence of the processed file starts a new download; when it exists, no network
  // request is made.
  if (std::filesystem::exists(processed_path())) {
    logger().info("Policy-Dialogs already downloaded and processed at {}", processed_path().string());
    return;
  }
  logger().info("Downloading Policy-Dialogs from {}...", hf_repo);
  const HubRowsClient client(hub);
  Json all_items = Json::array();
  bool downloaded_any = false;
  for (std::string_view domain_view : TAU2_DOMAINS) {
    const std::string domain(domain_view);
    try {
      // Any exception from fetching or converting a domain skips only that domain, so even a
      // malformed-row TypeError is logged here rather than raised.
      Json items = _convert(client.rows(hf_repo, domain, hf_split), domain);
      const size_t count = items.size();
      append(all_items, items);
      // Set even when the domain converts to zero items, so an all-empty Hub result is saved as an
      // empty list and the clone is never read.
      downloaded_any = true;
      logger().info("Policy-Dialogs/{}: {} tasks loaded.", domain, count);
    } catch (const std::exception& e) {
      logger().debug("Policy-Dialogs/{} from HF failed: {}. Will try local clone.", domain, e.what());
    }
  }
  if (!downloaded_any && !_load_from_local_clone(all_items)) {
    // Nothing came from either source: write nothing, so the next call tries
    // again instead of keeping an empty dataset for good.
    throw IoError("Policy-Dialogs download failed: no domain could be fetched and no task file was found under " +
                  local_clone_root(cache_dir, "policy-dialogs").string());
  }
  _save_processed(all_items);
  logger().info("Policy-Dialogs: {} total items downloaded.", all_items.size());
}

bool PolicyDialogsDataset::_load_from_local_clone(Json& all_items) const {
  if (!all_items.is_array()) throw argument_type_error("all_items", "list", kind_name(all_items));
  const std::filesystem::path clone_dir = local_clone_root(cache_dir, "policy-dialogs");
  if (!std::filesystem::exists(clone_dir)) {
    logger().warn("Policy-Dialogs local clone not found at {}. Run scripts/extract_datasets first.", clone_dir.string());
    return false;
  }
  bool read_any = false;
  for (std::string_view domain_view : TAU2_DOMAINS) {
    const std::string domain(domain_view);
    const auto tasks_json = clone_dir / "data" / "tau2" / "domains" / domain / "tasks.json";
    // A domain without a task file is skipped silently; read_any stays false only when no domain
    // has one.
    if (!std::filesystem::exists(tasks_json)) continue;
    Json tasks;
    try {
      // Only decode errors are rewrapped to name the file. Any error here or from
      // _convert_from_tasks aborts the clone read, and download then saves nothing.
      tasks = parse_json(fs::read_text_file(tasks_json));
    } catch (const JsonDecodeError& e) {
      throw JsonDecodeError(std::string(e.what()) + " in " + tasks_json.string());
    }
    read_any = true;
    Json items = _convert_from_tasks(tasks, domain, clone_dir);
    const size_t count = items.size();
    append(all_items, items);
    logger().info("Policy-Dialogs/{} from local clone: {} tasks.", domain, count);
  }
  return read_any;
}

}  // namespace tavllm::datasets
