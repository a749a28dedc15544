/*
 * Reads emulated tool calls out of generated text. extract_tool_call_blocks parses each tagged
 * block and validates it against one schema built from the tool list, then repairs it with the
 * schema as guide when that fails. fallback_tool_calls_from_text turns the accepted payloads with
 * known names into ToolCall records through make_tool_call. Only when that yields none does it
 * read tool_code turns, sending each distinct trimmed code to one chosen tool. One
 * PayloadValidator serves all blocks of a call, so the schema is compiled at most once.
 */
#include "promptcraft/tool_calls.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "core/encoding.h"
#include "core/errors.h"
#include "core/json_repair.h"
#include "core/json_schema.h"
#include "core/log.h"
#include "core/text.h"
#include "promptcraft/log_line.h"
#include "promptcraft/tool_scan.h"
#include "promptcraft/tool_schema.h"
#include "promptcraft/tools.h"

namespace tavllm::promptcraft {
namespace {

// Each %s is filled in order by fill_log_line from the list passed with it.
constexpr std::string_view kMsgExtracting = "Extracting tool calls from text: %s. Requested tool names: %s";
constexpr std::string_view kMsgParsed = "Parsed tool call - name: %s, arguments: %s";
constexpr std::string_view kMsgExtracted = "Extracted tool calls: %s";
constexpr std::string_view kMsgBlockFailed =
    "Tool call block failed validation, attempting repair - block: %s, error: %s";
constexpr std::string_view kMsgSchema = "Json Schema: %s";
constexpr std::string_view kMsgFailedPayload = "Failed payload: %s";
constexpr std::string_view kMsgRepaired = "Successfully repaired tool call block: %s";

// Joined around the name's text form to make strict mode's ValueError for a block whose name is
// not a known tool.
constexpr std::string_view kNameNotAvailablePrefix = "Extracted tool name '";
constexpr std::string_view kNameNotAvailableSuffix = "' not in available tools";
constexpr std::string_view kMsgNothingToRepair = "Tool call block holds no JSON object or array to repair";

// The tool that tool_code turns call when it is requested, and the one
// argument key of such calls.
constexpr std::string_view kToolCodeTarget = "python_exec";
constexpr std::string_view kToolCodeArgument = "code";

spdlog::logger& logger() { return log::get("promptcraft"); }

// Returns the text itself when it is valid UTF-8; otherwise the repaired copy lives in `storage`,
// and the view is good only while `storage` lives.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (text::is_valid_utf8(text)) return text;
  storage = text::decode_utf8_replace(text);
  return storage;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

Json names_json(const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const std::string& name : names) out.push_back(name);
  return out;
}

// Message "m" with path "/p" gives "m (at /p)"; an empty path gives the message alone.
std::string violation_text(const ValidationResult& result) {
  return result.path.empty() ? result.message : result.message + " (at " + result.path + ")";
}

// Validates payloads against the tool-call schema of one call. The schema is
// checked and compiled at the first validation, so a text without blocks
// never fails on a faulty tool schema; a failed check is raised again at
// every later validation of the call.
class PayloadValidator {
 public:
  // Keeps only a reference, so the schema must outlive the validator; extract_tool_call_blocks
  // declares its schema before the validator.
  explicit PayloadValidator(const Json& schema) : schema_(schema) {}

  // Throws SchemaError for an unusable schema, RegexError for a pattern that
  // hits the engine's limits.
  ValidationResult validate(const Json& value) {
    // Runs once: afterwards either a compiled schema or the stored exception is present, and
    // neither is retried.
    if (!compiled_ && !failure_) {
      try {
        check_schema(schema_);
        compiled_.emplace(JsonSchema::compile(schema_));
      } catch (...) {
        failure_ = std::current_exception();
      }
    }
    if (failure_) std::rethrow_exception(failure_);
    return compiled_->validate(value);
  }

 private:
  const Json& schema_;
  std::optional<JsonSchema> compiled_;
  std::exception_ptr failure_;
};

// Strict mode's failure for a block still invalid after repair.
[[noreturn]] void raise_unusable_block(const Json& repaired, const ValidationResult& result,
                                       const std::vector<std::string>& names) {
  Json name = nullptr;
  if (repaired.is_object()) {
    if (const auto it = repaired.find("name"); it != repaired.end()) name = *it;
  }
  const SchemaValidationError violation(violation_text(result));
  // A known tool name raises the schema violation itself. Any other name, including a missing or
  // non-text one, raises ValueError with the violation nested inside it. The violation is thrown
  // first so throw_with_nested captures it as the current exception.
  if (name.is_string() && contains(names, name.get_ref<const std::string&>())) throw violation;
  try {
    throw violation;
  } catch (const SchemaValidationError&) {
    std::throw_with_nested(ValueError(std::string(kNameNotAvailablePrefix) + text_form(name) +
                                      std::string(kNameNotAvailableSuffix)));
  }
}

// The payload repaired with the schema as guide, decoded and validated.
// Throws JsonDecodeError when the repairer finds nothing to repair, and what
// parse_json and the validator throw.
std::pair<Json, ValidationResult> repair_payload(std::string_view payload, const Json& schema,
                                                 PayloadValidator& validator) {
  // A null result means no JSON object or array was found to repair.
  const std::optional<std::string> repaired_text = repair_json(payload, &schema);
  if (!repaired_text) throw JsonDecodeError(std::string(kMsgNothingToRepair));
  Json repaired = parse_json(*repaired_text);
  ValidationResult result = validator.validate(repaired);
  // Only a repair that passes validation is logged; an invalid result is still returned for the
  // caller to judge.
  if (result.valid && logger().should_log(spdlog::level::debug)) {
    logger().debug("{}", fill_log_line(kMsgRepaired, {*repaired_text}));
  }
  return {std::move(repaired), std::move(result)};
}

}  // namespace

std::vector<Json> extract_tool_call_blocks(std::string_view text, const Json& tools, bool exception) {
  std::string storage;
  const std::string_view valid = valid_utf8(text, storage);
  const std::vector<TaggedRegion> blocks = scan_tool_call_blocks(valid);
  // Built once per call and referred to by the validator below.
  const Json schema = tools_to_json_schema(tools);
  const std::vector<std::string> names = tool_names(tools);
  PayloadValidator validator(schema);

  std::vector<Json> accepted;
  for (const TaggedRegion& block : blocks) {
    // First stage: the payload as written.
    std::optional<Json> value;
    std::string failure;
    try {
      // A decode failure leaves `value` empty and keeps the decoder's message for the log.
      value = parse_json(block.payload);
    } catch (const JsonDecodeError& e) {
      failure = e.what();
    }
    if (value) {
      const ValidationResult result = validator.validate(*value);
      if (result.valid) {
        accepted.push_back(std::move(*value));
        continue;
      }
      failure = violation_text(result);
    }
    if (logger().should_log(spdlog::level::debug)) {
      logger().debug("{}", fill_log_line(kMsgBlockFailed, {block.payload, failure}));
      // The schema is logged only when the block parsed, since only then was it validated.
      if (value) logger().debug("{}", fill_log_line(kMsgSchema, {dump_json(schema)}));
    }
    if (value && logger().should_log(spdlog::level::warn)) {
      logger().warn("{}", fill_log_line(kMsgFailedPayload, {dump_json(*value, DumpOptions{.indent = 2})}));
    }

    // Second stage: the payload repaired.
    std::optional<std::pair<Json, ValidationResult>> repaired;
    try {
      // The repair works on the original text, not on the parsed value, so a payload that parsed
      // but failed validation is parsed again from its repaired text.
      repaired = repair_payload(block.payload, schema, validator);
    } catch (const Error&) {
      // Strict mode passes the error on; otherwise the block is dropped.
      if (exception) throw;
      continue;
    }
    if (repaired->second.valid) {
      accepted.push_back(std::move(repaired->first));
    } else if (exception) {
      raise_unusable_block(repaired->first, repaired->second, names);
    }
  }
  return accepted;
}

std::vector<ToolCall> fallback_tool_calls_from_text(std::string_view text, const Json& tools,
                                                    const ToolCallOptions& options) {
  // Checked before the empty-text return, so an unusable tool list throws even for empty text.
  require_tool_list(tools);
  std::vector<ToolCall> calls;
  if (text.empty()) return calls;
  std::string storage;
  const std::string_view valid = valid_utf8(text, storage);
  const std::vector<std::string> names = tool_names(tools);
  const bool debug = logger().should_log(spdlog::level::debug);
  if (debug) logger().debug("{}", fill_log_line(kMsgExtracting, {valid, text_form(names_json(names))}));

  for (const Json& payload : extract_tool_call_blocks(valid, tools, options.exception)) {
    const auto name = payload.find("name");
    if (name == payload.end()) continue;  // only {} of an empty tool list
    const Json& arguments = payload.at("arguments");
    if (debug) logger().debug("{}", fill_log_line(kMsgParsed, {text_form(*name), text_form(arguments)}));
    // The schema admits only text names; a payload without one is no call.
    if (!name->is_string()) continue;
    const std::string& name_text = name->get_ref<const std::string&>();
    // An empty tool list accepts any name.
    if (!names.empty() && !contains(names, name_text)) continue;
    calls.push_back(make_tool_call(name_text, arguments));
  }
  if (debug) {
    Json records = Json::array();
    for (const ToolCall& call : calls) records.push_back(call);
    logger().debug("{}", fill_log_line(kMsgExtracted, {text_form(records)}));
  }
  // Tool-call blocks win: tool_code turns are read only when no block gave a call.
  if (!calls.empty()) return calls;

  // Fallback: Gemma-style tool_code turns.
  const std::vector<TaggedRegion> turns = scan_tool_code_turns(valid);
  if (turns.empty()) return calls;
  std::string target;
  // The code goes to kToolCodeTarget when that tool is offered, else to the only tool. With
  // several tools that lack it, or with no tools, the turns give no calls.
  if (contains(names, kToolCodeTarget)) {
    target = kToolCodeTarget;
  } else if (names.size() == 1) {
    target = names.front();
  } else {
    return calls;
  }
  // Views into `valid`, which outlives the set; repeated trimmed code gives one call, the first.
  std::set<std::string_view> used;
  for (const TaggedRegion& turn : turns) {
    const std::string_view code = text::trim(turn.payload);
    if (code.empty() || !used.insert(code).second) continue;
    Json arguments = Json::object();
    arguments[std::string(kToolCodeArgument)] = std::string(code);
    calls.push_back(make_tool_call(target, arguments));
  }
  return calls;
}

ToolCall make_tool_call(std::string_view name, const Json& arguments) {
  // Only an object is accepted as arguments. It is stored serialised by dump_json, with an id of
  // "call_" followed by a UUID4 in hex.
  if (!arguments.is_object()) throw argument_type_error("arguments", "dict", kind_name(arguments));
  return ToolCall{.id = "call_" + encoding::uuid4_hex(),
                  .type = "function",
                  .function = {.name = std::string(name), .arguments = dump_json(arguments)}};
}

}  // namespace tavllm::promptcraft
