// Stop sequences of a generation: the request's stop value normalised, and
// merged behind the model's configured stops.
//
// A stop sequence is a non-empty text; "" is never one. Both functions are
// pure and thread-safe and return new lists; arguments are not changed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavllm::promptcraft {

// A request's stop value: one text or a list of texts (nullopt = absent).
// The same type as the runtime contract's engine::StopSpec.
using StopValue = std::variant<std::string, std::vector<std::string>>;

// The most texts a request's stop list may hold. A runtime looks for every
// stop text after each piece it generates, so their number is bounded before
// a generation starts; OpenAI's API takes 4, and agents send a handful.
inline constexpr size_t kMaxStopSequences = 1024;

// Throws ValueError naming the limit when `stop` is a list of more than
// kMaxStopSequences texts (empty ones included), e.g. "Invalid 'stop': array
// too long. Expected an array with maximum length 1024, but got an array
// with length 1025 instead."
void check_stop_count(const std::optional<StopValue>& stop);

// The non-empty texts of `stop` in their order: [] for absent or "", [text]
// for a text, the non-empty elements of a list (not trimmed, repeats kept).
std::vector<std::string> normalize_stop(const std::optional<StopValue>& stop);

// `config_stop` followed by normalize_stop(request_stop), without empty texts
// and without repeats: the first occurrence of a sequence keeps its place, so
// configured sequences always come first. Comparison is exact.
// Linear in the total size of the sequences, whatever they hold (repeats
// are found through the keyed hash). Throws ValueError as check_stop_count
// does; the configured list has no bound.
std::vector<std::string> merge_stop_sequences(const std::vector<std::string>& config_stop,
                                              const std::optional<StopValue>& request_stop);

}  // namespace tavllm::promptcraft
