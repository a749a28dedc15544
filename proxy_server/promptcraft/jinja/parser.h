// Parsing tokens into the syntax tree, with Jinja2's grammar and operator
// precedence (lowest first): conditional expression, or, and, not,
// comparisons and in / not in, + -, ~, * / // %, **, unary - +, then filters
// (|), tests (is) and postfix access and calls.
#pragma once

#include <string_view>

#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/compile_options.h"

namespace tavllm::jinja {

struct ParsedTemplate {
  Body body;
  // How deep the body nests (see MacroDef::nesting): what a render holds of
  // its depth (depth.h) while it runs the body.
  uint32_t nesting = 0;
  // The most levels the nesting bound counted anywhere in the text (in the
  // parser's recursion, an expression's tree, a statement or a macro): what
  // the text reaches of RenderDepth::kMaxLevels.
  uint32_t levels = 0;
};

// Compiles template text into its tree. Throws TemplateSyntaxError (with the
// line) for invalid text, including the loop-control and other extension tags
// the default environment lacks and a template nested more than
// RenderDepth::kMaxLevels deep (in blocks and parentheses, or in the tree of
// an expression, a chain such as a + b + c deepening it a level per link),
// and TemplateAssertionError for a filter or test that does not exist used
// outside a conditional block. The nesting of its body, macros and loops is
// noted; its costs are not (see note_costs). `options` as
// CompileOptions says (compile_options.h).
ParsedTemplate parse_template(std::string_view source, const CompileOptions& options = {});

}  // namespace tavllm::jinja
