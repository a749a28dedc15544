/*
 * Assembles the tool instruction in one string through a line helper that puts "\n" before every
 * line but the first. Three fixed lines come first. Each tool's function entry from
 * tool_function_entry then adds its name, its description and a parameter summary.
 * parameter_summary reduces a parameter schema to its property names and required list. The
 * closing lines show the reply format, and a static_assert ties that format to the markers the
 * tool-call reader scans for.
 */
#include "promptcraft/tool_instruction.h"

#include <string_view>

#include "core/errors.h"
#include "promptcraft/tool_call_markers.h"
#include "promptcraft/tools.h"

namespace tavllm::promptcraft {
namespace {

// The fixed lines of the instruction, in the order they appear. The models
// were prompted with exactly these texts; change none of them.
constexpr std::string_view kLineAccess =
    R"~(You have access to tools through the proxy.)~";
constexpr std::string_view kLineNeverDeny =
    R"~(Never say you do not have tools, cannot access tools, or cannot browse/search when relevant tools are listed below.)~";
constexpr std::string_view kLineAvailable =
    R"~(Available tools:)~";
constexpr std::string_view kLineCallInstead =
    R"~(When a request needs current information, web access, file access, running commands, editing files, or any external action, call a tool instead of answering from memory.)~";
constexpr std::string_view kLineFormatIntro =
    R"~(If tool_choice is auto, decide whether a tool is needed. If needed, output only this exact format with no extra text:)~";
constexpr std::string_view kLineFormat =
    R"~(<tool_call>{"name":"tool_name","arguments":{}}</tool_call>)~";
// The reply form the instruction shows must be the one the tool-call reader
// looks for.
static_assert(kLineFormat.starts_with(kToolCallOpen) && kLineFormat.ends_with(kToolCallClose));
constexpr std::string_view kLineNoFences =
    R"~(Do not add markdown fences, explanations, or surrounding prose when calling a tool.)~";
constexpr std::string_view kLineAnswerNormally =
    R"~(If no tool is needed, answer normally.)~";

constexpr std::string_view kToolNameLabel = "- name: ";
constexpr std::string_view kToolDescriptionLabel = "  description: ";
constexpr std::string_view kToolParametersLabel = "  parameters: ";
constexpr std::string_view kToolChoiceLabel = "tool_choice: ";

// Text form of `map[key]`, or "" when the key is missing.
std::string entry_text(const Json& map, const char* key) {
  // A missing key still yields its label line, e.g. "  description: " with nothing after it,
  // rather than dropping the line.
  const auto it = map.find(key);
  return it == map.end() ? std::string() : text_form(*it);
}

}  // namespace

std::string parameter_summary(const Json& parameters) {
  // Null, lists and scalars all summarise as "{}".
  if (!parameters.is_object()) return "{}";
  Json summary = Json::object();
  if (const auto properties = parameters.find("properties");
      properties != parameters.end() && properties->is_object()) {
    Json names = Json::array();
    // Only property names are kept and their schemas are dropped:
    // {"properties":{"q":{"type":"string"}},"required":["q"]} gives {"properties": ["q"],
    // "required": ["q"]}.
    for (const auto& [name, schema] : properties->items()) names.push_back(name);
    summary["properties"] = std::move(names);
  }
  if (const auto required = parameters.find("required"); required != parameters.end() && required->is_array()) {
    Json names = Json::array();
    for (const Json& item : *required) names.push_back(text_form(item));
    summary["required"] = std::move(names);
  }
  // When neither entry qualifies, the whole map is dumped instead, so {"type":"object"} stays
  // {"type": "object"}.
  return dump_json(summary.empty() ? parameters : summary, DumpOptions{.sort_keys = true});
}

std::string build_tool_instruction(const Json& tools, const Json& tool_choice) {
  // The type check comes before the empty test, so a map or a string throws rather than giving "".
  require_tool_list(tools);
  if (tools.is_null() || tools.empty()) return "";

  std::string out;
  // The separator goes before each line only once text exists, so the result never starts or ends
  // with "\n".
  auto line = [&out](std::string_view first, std::string_view second = {}) {
    if (!out.empty()) out += '\n';
    out += first;
    out += second;
  };
  line(kLineAccess);
  line(kLineNeverDeny);
  line(kLineAvailable);
  for (const Json& tool : tools) {
    const Json& function = tool_function_entry(tool);
    // A skipped tool still leaves the fixed lines in place.
    if (function.empty()) continue;
    line(kToolNameLabel, entry_text(function, "name"));
    line(kToolDescriptionLabel, entry_text(function, "description"));
    const auto parameters = function.find("parameters");
    // Absent parameters print "{}", the same as a non-map would.
    line(kToolParametersLabel, parameters == function.end() ? "{}" : parameter_summary(*parameters));
  }
  line(kLineCallInstead);
  line(kLineFormatIntro);
  line(kLineFormat);
  line(kLineNoFences);
  if (!tool_choice.is_null()) {
    const std::string choice = text_form(tool_choice);
    // Any choice other than exactly "auto" is printed, e.g. a map through its text form after
    // "tool_choice: ".
    if (choice != "auto") line(kToolChoiceLabel, choice);
  }
  line(kLineAnswerNormally);
  return out;
}

}  // namespace tavllm::promptcraft
