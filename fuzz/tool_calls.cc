// Tool calls read out of model text. Input: one byte of options (bits 0-1
// choose a fixed tools list, bit 2 strict mode, bit 3 takes the tools from the
// input), then [tools JSON, NUL,] the text. Failures are tavllm::Error kinds;
// every call has a fresh id, names a requested tool (any when none are
// listed) and carries arguments that read back as a JSON object; the same
// text gives the same calls.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "promptcraft/tool_calls.h"
#include "promptcraft/tools.h"
#include "support/fuzz_support.h"

using namespace tavllm;

namespace {

const std::vector<Json>& fixed_tools() {
  static const std::vector<Json>* const kTools = new std::vector<Json>{
      Json(nullptr),
      Json::array(),
      parse_json(R"([{"type": "function", "function": {"name": "get_weather",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"},
        "days": {"type": "integer"}, "metric": {"type": "boolean"}}, "required": ["city"],
        "additionalProperties": false}}}])"),
      parse_json(R"([{"type": "function", "function": {"name": "python_exec",
        "parameters": {"type": "object", "properties": {"code": {"type": "string"}}}}},
        {"type": "function", "function": {"name": "search", "parameters": {"type": "object",
        "properties": {"query": {"type": "string", "pattern": "^[^<]*$"},
        "filters": {"type": "array", "items": {"enum": ["news", "web"]}}}}}}])"),
  };
  return *kTools;
}

std::optional<std::vector<ToolCall>> extract(std::string_view text, const Json& tools, bool strict) {
  return fuzz::expect_errors<Error>("fallback_tool_calls_from_text", text, [&] {
    return promptcraft::fallback_tool_calls_from_text(text, tools, {.exception = strict});
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logs();
  (void)fixed_tools();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[0];
  std::string_view text = fuzz::as_text(data + 1, size - 1);
  Json tools = fixed_tools()[options % 4];
  if (options & 8) {
    const auto parts = fuzz::split_input(text, 2);
    const std::optional<Json> given = try_parse_json(parts[0]);
    if (!given) return 0;
    tools = *given;
    text = parts[1];
  }
  const bool strict = (options & 4) != 0;

  const std::optional<std::vector<ToolCall>> calls = extract(text, tools, strict);
  if (!calls) return 0;
  std::vector<std::string> names;
  (void)fuzz::run_guarded([&] { names = promptcraft::tool_names(tools); });
  for (const ToolCall& call : *calls) {
    FUZZ_CHECK(call.id.size() == 37 && call.id.rfind("call_", 0) == 0, call.id);
    FUZZ_CHECK(call.type == "function", call.type);
    FUZZ_CHECK(names.empty() || std::find(names.begin(), names.end(), call.function.name) != names.end(),
               call.function.name);
    const std::optional<Json> arguments = try_parse_json(call.function.arguments);
    FUZZ_CHECK(arguments && arguments->is_object(), call.function.arguments);
    FUZZ_CHECK(dump_json(*arguments) == call.function.arguments, call.function.arguments);
  }
  const std::optional<std::vector<ToolCall>> again = extract(text, tools, strict);
  FUZZ_CHECK(again && again->size() == calls->size(), text);
  for (size_t i = 0; i < calls->size(); ++i) {
    FUZZ_CHECK((*again)[i].id != (*calls)[i].id, "ids repeat");
    FUZZ_CHECK((*again)[i].function == (*calls)[i].function, text);
  }
  return 0;
}
