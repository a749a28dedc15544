// The routing decision read out of the model's reply to the skill routing
// prompt (skill_routing_prompt.h).
//
// The reply should be one JSON object {"local": bool, "intent": text,
// "confidence": 0..1, "use_skill": text or null}. Reading is lenient: the
// first brace-delimited span is parsed and validated strictly against
// routing_schema(); when that fails, the whole reply goes through the
// schema-guided JSON repairer; when neither gives an object, the default
// decision (false, null, nullopt) stands.
//
// Pure function: never throws, never logs; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavllm::promptcraft {

struct RoutingDecision {
  // The reply's "local" value: a boolean after the strict reading, the
  // repaired value as it is (any JSON value; the caller tests its truth)
  // after a repair, false by default.
  Json local = false;
  // The reply's "intent", or null. Only logged by callers; never checked
  // against the prompt's intent words.
  Json intent = nullptr;
  // The chosen skill; nullopt means that no skill is used.
  std::optional<std::string> skill_name{};
  bool operator==(const RoutingDecision&) const = default;
};

// The JSON Schema of the reply, built afresh on every call (draft-07, no
// "$schema" key, integer bounds 0 and 1).
Json routing_schema();

// Decodes a routing reply. Strict reading: "use_skill" absent, null, or a
// text that lower-cases to "null" or "none" gives nullopt; any other text is
// the name, letter case kept. Repair reading: values are taken unvalidated,
// except that a "use_skill" that is not text counts as null (a text "null"
// stays a name). Text that is not valid UTF-8 is read with U+FFFD in place
// of the ill-formed bytes.
RoutingDecision try_decode_routing_response(std::string_view text) noexcept;

}  // namespace tavllm::promptcraft
