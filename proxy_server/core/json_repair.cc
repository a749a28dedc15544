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
  // does not hide the object.
  char wanted = schema ? repair_detail::root_container(*schema) : 0;
  size_t start = wanted ? text.find(wanted) : text.find_first_of("{[");
  if (start == std::string_view::npos) return std::nullopt;
  std::optional<Json> value = repair_detail::parse_lenient(text, start);
  if (value && schema) repair_detail::apply_schema_guidance(*value, *schema);
  return value;
}

std::optional<std::string> repair_json(std::string_view text, const Json* schema) {
  std::optional<Json> value = repair_json_value(text, schema);
  if (!value) return std::nullopt;
  return dump_json(*value);
}

}  // namespace tavllm
