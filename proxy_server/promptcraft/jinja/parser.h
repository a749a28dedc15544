// Parsing tokens into the syntax tree, with Jinja2's grammar and operator
// precedence (lowest first): conditional expression, or, and, not,
// comparisons and in / not in, + -, ~, * / // %, **, unary - +, then filters
// (|), tests (is) and postfix access and calls.
#pragma once

#include <string_view>

#include "promptcraft/jinja/ast.h"

namespace tavllm::jinja {

// Compiles template text into its tree. Throws TemplateSyntaxError (with the
// line) for invalid text, including the loop-control and other extension tags
// the default environment lacks, and TemplateAssertionError for a filter or
// test that does not exist used outside a conditional block. The nesting of
// its macros and loops is noted; its costs are not (see note_costs).
Body parse_template(std::string_view source);

}  // namespace tavllm::jinja
