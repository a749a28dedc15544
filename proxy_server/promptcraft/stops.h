// Stop sequences of a generation: the request's stop value normalised, and
// merged behind the model's configured stops.
//
// A stop sequence is a non-empty text; "" is never one. Both functions are
// pure and thread-safe and return new lists; arguments are not changed.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavllm::promptcraft {

// A request's stop value: one text or a list of texts (nullopt = absent).
// The same type as the runtime contract's engine::StopSpec.
using StopValue = std::variant<std::string, std::vector<std::string>>;

// The non-empty texts of `stop` in their order: [] for absent or "", [text]
// for a text, the non-empty elements of a list (not trimmed, repeats kept).
std::vector<std::string> normalize_stop(const std::optional<StopValue>& stop);

// `config_stop` followed by normalize_stop(request_stop), without empty texts
// and without repeats: the first occurrence of a sequence keeps its place, so
// configured sequences always come first. Comparison is exact.
// Linear in the total size of the sequences.
std::vector<std::string> merge_stop_sequences(const std::vector<std::string>& config_stop,
                                              const std::optional<StopValue>& request_stop);

}  // namespace tavllm::promptcraft
