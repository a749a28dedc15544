// Resume keys of a run-record file.
#include <cmath>

#include "benchmark/evaluator.h"
#include "benchmark/evaluator_messages.h"
#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/format.h"
#include "core/log.h"

namespace tavllm::benchmark {
namespace {

using namespace evaluator_messages;

// One part of a key in a form where equal values (by the rule of ResumeKeys)
// give equal text: numbers as their exact integer digits when integral.
std::optional<std::string> key_part(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "z";
    case Json::value_t::string:
      return "s" + v.get<std::string>();
    case Json::value_t::boolean:
      return std::string(v.get<bool>() ? "n1" : "n0");
    case Json::value_t::number_integer:
      return "n" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return "n" + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d) && std::trunc(d) == d) {
        if (d >= -9223372036854775808.0 && d < 0) return "n" + std::to_string(static_cast<int64_t>(d));
        if (d >= 0 && d < 18446744073709551616.0) return "n" + std::to_string(static_cast<uint64_t>(d));
      }
      return "n" + format_float(d);
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> canonical_key(const Json& dataset, const Json& item_id, const Json& repeat) {
  std::string key;
  for (const Json* part : {&dataset, &item_id, &repeat}) {
    const auto text = key_part(*part);
    if (!text) return std::nullopt;
    key += std::to_string(text->size());
    key += ':';
    key += *text;
  }
  return key;
}

}  // namespace

bool ResumeKeys::add(const Json& dataset, const Json& item_id, const Json& repeat) {
  const auto key = canonical_key(dataset, item_id, repeat);
  if (!key) return false;
  keys_.insert(*key);
  return true;
}

bool ResumeKeys::contains(const Json& dataset, const Json& item_id, const Json& repeat) const {
  const auto key = canonical_key(dataset, item_id, repeat);
  return key && keys_.count(*key) > 0;
}

ResumeKeys BenchmarkEvaluator::_load_completed(const std::string& jsonl_path) const {
  ResumeKeys keys;
  std::error_code ec;
  if (!std::filesystem::exists(jsonl_path, ec)) {
    if (ec) throw IoError("Could not check " + jsonl_path + ": " + ec.message());
    return keys;
  }
  auto& logger = log::get("benchmark.evaluator");
  const auto warn = [&](const std::string& why) {
    logger.warn("{}", format_text(kMsgResumeRead, {why.c_str()}));
  };
  std::string content;
  try {
    content = fs::read_file(jsonl_path);
  } catch (const Error& e) {
    warn(e.what());
    return keys;
  }
  for_each_run_record_line(content, [&](RunRecordLine&& line) {
    using Status = RunRecordLine::Status;
    if (line.status == Status::kNotJson) return;  // skipped without a message
    if (line.status == Status::kNotUtf8) return warn(line.error);
    if (!line.value.is_object()) {
      return warn("line " + std::to_string(line.number) + " is not a JSON object");
    }
    const Json& v = line.value;
    const auto part = [&](const char* key, Json fallback) {
      const auto it = v.find(key);
      return it == v.end() ? std::move(fallback) : *it;
    };
    if (!keys.add(part("dataset", ""), part("item_id", ""), part("repeat", 0))) {
      warn("line " + std::to_string(line.number) + " has a list or a map in its dataset, item_id or repeat");
    }
  });
  return keys;
}

}  // namespace tavllm::benchmark
