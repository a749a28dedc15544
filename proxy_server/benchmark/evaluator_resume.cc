// Resume keys of a run-record file.
#include <cmath>

#include "benchmark/evaluator.h"
#include "benchmark/evaluator_messages.h"
#include "benchmark/run_record_file.h"
#include "core/errors.h"
#include "core/format.h"
#include "core/log.h"

namespace tavllm::benchmark {
namespace {

using namespace evaluator_messages;

// One part of a key in a form where equal values (by the rule of ResumeKeys)
// give equal text: numbers as their exact integer digits when integral.
std::optional<std::string> key_part(const Json& v) {
  // Each part is tagged: z for null, s for text, n for numbers. A text "1" ("s1") therefore never
  // equals the number 1 ("n1").
  switch (v.type()) {
    case Json::value_t::null:
      return "z";
    case Json::value_t::string:
      return "s" + v.get<std::string>();
    case Json::value_t::boolean:
      // true becomes "n1", the same as the integer 1 and 1.0.
      return std::string(v.get<bool>() ? "n1" : "n0");
    case Json::value_t::number_integer:
      return "n" + std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return "n" + std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      // An integral float inside the int64 or uint64 range is written as integer digits, so 3.0
      // gives "n3", like the integer 3.
      if (std::isfinite(d) && std::trunc(d) == d) {
        if (d >= -9223372036854775808.0 && d < 0) return "n" + std::to_string(static_cast<int64_t>(d));
        if (d >= 0 && d < 18446744073709551616.0) return "n" + std::to_string(static_cast<uint64_t>(d));
      }
      // Non-integral, infinite or out-of-range floats use format_float.
      return "n" + format_float(d);
    }
    // Lists and maps give no part, so add refuses the key.
    default:
      return std::nullopt;
  }
}

// The runner part of a key: "-" for a record that names no runner, else the
// value's key part.
constexpr std::string_view kAnyRunner = "-";

std::optional<std::string> canonical_key(const Json& dataset, const Json& item_id, const Json& repeat,
                                         const std::optional<Json>& model_type) {
  std::string key;
  // Each part is prefixed with its length, so boundaries stay distinct. For example, dataset "ab"
  // and item "c" give "3:sab2:sc", while "a" and "bc" give "2:sa3:sbc".
  const auto append = [&key](std::string_view text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  };
  for (const Json* part : {&dataset, &item_id, &repeat}) {
    const auto text = key_part(*part);
    if (!text) return std::nullopt;
    append(*text);
  }
  if (!model_type) {
    // "-" cannot clash with a real runner part, which always starts with z, s or n.
    append(kAnyRunner);
    return key;
  }
  const auto text = key_part(*model_type);
  if (!text) return std::nullopt;
  append(*text);
  return key;
}

}  // namespace

bool ResumeKeys::add(const Json& dataset, const Json& item_id, const Json& repeat,
                     const std::optional<Json>& model_type) {
  const auto key = canonical_key(dataset, item_id, repeat, model_type);
  if (!key) return false;
  keys_.insert(*key);
  return true;
}

bool ResumeKeys::contains(const Json& dataset, const Json& item_id, const Json& repeat,
                          const std::string& model_type) const {
  if (keys_.empty()) return false;
  // The runner's own key is looked up first. If it is not there, the key of a record that names no
  // runner also counts.
  const auto key = canonical_key(dataset, item_id, repeat, Json(model_type));
  if (!key) return false;
  if (keys_.count(*key) > 0) return true;
  const auto any = canonical_key(dataset, item_id, repeat, std::nullopt);
  // The same parts already gave a key above, so this one is never nullopt.
  return keys_.count(*any) > 0;
}

ResumeKeys BenchmarkEvaluator::_load_completed(const std::string& jsonl_path) const {
  ResumeKeys keys;
  std::error_code ec;
  // An absent file gives no keys; only a failed check raises.
  if (!std::filesystem::exists(jsonl_path, ec)) {
    if (ec) throw IoError("Could not check " + jsonl_path + ": " + ec.message());
    return keys;
  }
  auto& logger = log::get("benchmark.evaluator");
  const auto warn = [&](const std::string& why) {
    logger.warn("{}", format_text(kMsgResumeRead, {why.c_str()}));
  };
  try {
    // A line at a time, reading only the key members of each record.
    RunRecordLineReader reader(jsonl_path);
    RunRecordParser parser;
    RunRecordKeyMembers members;
    RunRecordText line;
    while (reader.next(line)) {
      const auto number = [&line] { return std::to_string(line.number); };
      // A line of bad UTF-8 is warned about and skipped, and reading goes on.
      if (!line.valid_utf8) {
        warn("line " + number() + " is not valid UTF-8");
        continue;
      }
      switch (parser.read_key_members(line.text, members)) {
        case RunRecordParser::KeyStatus::kNotJson:
          continue;  // skipped without a message
        case RunRecordParser::KeyStatus::kNotObject:
          warn("line " + number() + " is not a JSON object");
          continue;
        case RunRecordParser::KeyStatus::kKey:
          break;
      }
      const auto part = [](std::optional<Json>& member, Json fallback) {
        return member ? std::move(*member) : std::move(fallback);
      };
      // Missing members fall back to "", "" and 0. A missing model_type stays absent, which makes
      // the runner-less key that covers every runner.
      if (!keys.add(part(members.dataset, ""), part(members.item_id, ""), part(members.repeat, 0),
                    members.model_type)) {
        warn("line " + number() + " has a list or a map in its dataset, item_id, repeat or model_type");
      }
    }
  } catch (const Error& e) {
    // An Error part-way through ends the reading; the keys already added are kept and returned.
    warn(e.what());
  }
  return keys;
}

}  // namespace tavllm::benchmark
