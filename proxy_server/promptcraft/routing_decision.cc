#include "promptcraft/routing_decision.h"

#include <exception>

#include "core/json_repair.h"
#include "core/json_schema.h"
#include "core/regex.h"
#include "core/text.h"

namespace tavllm::promptcraft {
namespace {

// The value of `key` in `object`, or null when absent.
Json member_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

// Step 1 to 4: the first "{...}" span (braces not balanced: a nested object
// ends the span at its own closing brace), parsed and validated. nullopt when
// the span does not parse or does not fit the schema.
std::optional<RoutingDecision> strict_reading(const Json& span_value, const Json& schema) {
  if (!JsonSchema::compile(schema).validate(span_value).valid) return std::nullopt;
  RoutingDecision decision;
  decision.local = span_value.at("local");
  decision.intent = member_or_null(span_value, "intent");
  const Json use_skill = member_or_null(span_value, "use_skill");
  if (use_skill.is_string()) {
    const std::string& name = use_skill.get_ref<const std::string&>();
    const std::string lowered = text::to_lower(name);
    if (lowered != "null" && lowered != "none") decision.skill_name = name;
  }
  return decision;
}

RoutingDecision repair_reading(std::string_view text, const Json& schema) {
  auto repaired = repair_json(text, &schema);
  if (!repaired) return {};
  auto value = try_parse_json(*repaired);
  if (!value || !value->is_object()) return {};
  RoutingDecision decision;
  auto local = value->find("local");
  decision.local = local == value->end() ? Json(false) : *local;
  decision.intent = member_or_null(*value, "intent");
  auto use_skill = value->find("use_skill");
  if (use_skill != value->end() && use_skill->is_string()) {
    decision.skill_name = use_skill->get<std::string>();
  }
  return decision;
}

RoutingDecision decode(std::string_view text) {
  static const re::StaticRegex kFirstSpan(R"(\{.*?\})", re::kDotAll);
  auto span = kFirstSpan->search(text);
  if (!span) return {};
  const Json schema = routing_schema();
  if (auto value = try_parse_json(span->group(0))) {
    if (auto decision = strict_reading(*value, schema)) return *decision;
  }
  return repair_reading(text, schema);
}

}  // namespace

Json routing_schema() {
  return Json{
      {"type", "object"},
      {"properties",
       {{"local", {{"type", "boolean"}}},
        {"intent", {{"type", "string"}}},
        {"confidence", {{"type", "number"}, {"minimum", 0}, {"maximum", 1}}},
        {"use_skill", {{"type", Json::array({"string", "null"})}}}}},
      {"required", Json::array({"local"})},
      {"additionalProperties", false},
  };
}

RoutingDecision try_decode_routing_response(std::string_view text) noexcept {
  try {
    if (text::is_valid_utf8(text)) return decode(text);
    return decode(text::decode_utf8_replace(text));
  } catch (...) {
    // The regex engine's limits or an allocation failure: the reply cannot
    // be read, which is what the default decision stands for.
    return {};
  }
}

}  // namespace tavllm::promptcraft
