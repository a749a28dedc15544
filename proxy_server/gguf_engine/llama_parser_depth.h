// A copy of a llama.cpp output parser whose recursion stops at a fixed depth.
// Internal to gguf_engine.
#pragma once

#include <cstddef>

#include "gguf_engine/llama_includes.h"

namespace tavllm::gguf {

// llama.cpp's chat parsers (PEG arenas, parsers that refer to parsers by id)
// recurse only through rules that refer back to themselves: a JSON value
// holds values, and so do the Python values of LFM2 and gemma-4's own
// values. Each parse of such a rule nests one call chain deeper, with no
// bound of its own, so a model's answer nested 60,000 deep overflows any
// thread's stack.
//
// Returns `parser` with each of those cycles unrolled `max_depth` times. In
// every cycle, the parsers entered by an edge that does not lead to an
// earlier-built parser are its recursion points (the rule "json-value", say):
// parsers are built out of earlier ones, and only a reference to a rule (made
// before the rule is complete) leads to a later one, so every cycle passes
// through one. The copy parses exactly as `parser` while a chain of nested
// parses holds at most `max_depth` recursion points of one cycle, and fails
// where it would hold one more: its parse tree, hence its stack, stays within
// a bound set by `max_depth` and the parser, whatever the text. A chain that
// leaves a cycle cannot come back to it; one cycle may lead into another
// (none of llama.cpp's formats does), each then counted on its own.
//
// The copy has no named rules: the references it holds are resolved to the
// rules they name. A max_depth of 0 counts as 1. Throws std::runtime_error when
// `parser` refers to a rule it lacks (as parsing it would).
common_peg_arena depth_limited_parser(const common_peg_arena& parser, std::size_t max_depth);

}  // namespace tavllm::gguf
