#include "core/json_repair.h"

#include <string>

#include "core/json_repair_internal.h"
#include "core/text.h"

namespace tavllm {

std::optional<Json> repair_json_value(std::string_view text, const Json* schema) {
  if (text.size() > kRepairMaxInputBytes) return std::nullopt;
  std::string valid;
  if (!text::is_valid_utf8(text)) {
    valid = text::decode_utf8_replace(text);
    text = valid;
  }
  // The value starts at the first opener; the schema narrows which one when
  // it fixes the root type, so a list mentioned in prose before an object
  // does not hide the object. A schema only steers: when its opener is
  // missing or its value too deep, the first opener is read as without one.
  const size_t first = text.find_first_of("{[");
  if (first == std::string_view::npos) return std::nullopt;
  char wanted = schema ? repair_detail::root_container(*schema) : 0;
  size_t start = wanted ? text.find(wanted) : first;
  std::optional<Json> value;
  if (start != std::string_view::npos) value = repair_detail::parse_lenient(text, start);
  if (!value && start != first) value = repair_detail::parse_lenient(text, first);
  if (value && schema) repair_detail::apply_schema_guidance(*value, *schema);
  return value;
}

std::optional<std::string> repair_json(std::string_view text, const Json* schema) {
  std::optional<Json> value = repair_json_value(text, schema);
  if (!value) return std::nullopt;
  return dump_json(*value);
}

}  // namespace tavllm
