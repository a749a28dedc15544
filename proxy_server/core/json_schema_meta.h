// Internal to the schema validator: the embedded draft-07 meta-schema text.
#pragma once

#include <string_view>

namespace tavllm::schema_detail {

// JSON text of the draft-07 meta-schema (static storage).
std::string_view draft07_meta_schema_text();

}  // namespace tavllm::schema_detail
