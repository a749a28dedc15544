// The template engine: Jinja2 templates compiled and rendered with the
// results of Jinja2's default environment (Jinja2 3.1).
//
// The environment is the default one with one change:
//   - standard delimiters; no trimming of the line feed after a block tag and
//     no stripping of white space before one, while the minus signs ({%- -%},
//     {{- -}}, {#- -#}) strip as usual; one line feed at the very end of the
//     template text is dropped; line breaks in the text become "\n";
//   - no autoescaping and no extensions: break, continue, do and other
//     extension tags are syntax errors;
//   - only the built-in globals (range, dict, namespace, cycler, joiner,
//     lipsum), so raise_exception, strftime_now and the like are undefined
//     names;
//   - an undefined name or attribute prints as "", is false and tests as not
//     defined; calling it, reading an attribute or item of it, or computing
//     with it raises UndefinedError;
//   - the change: tojson writes keys in stored order, characters beyond ASCII
//     as themselves, ", " / ": " separators ("," / ": " with indent) and
//     <, >, &, ' as \u003c, \u003e, \u0026, \u0027.
// tojson, safe and escape return Markup text, as in Jinja2: it prints as
// itself, but + and % with plain text and its own string methods HTML-escape
// the plain text (templates that write "<tag>" + x|tojson rely on this).
// String, list and dict methods, filters and tests take exactly Python's
// positional and keyword arguments (others raise TypeError); % and str.format follow Python's
// printf-style and format-spec languages. The random filter and lipsum draw
// from a random source seeded alike for every render, so a render is
// deterministic (any draw is one Jinja2 could make).
// Values print as Python prints them (None, True, [1, 'a'], {'k': 1}, 1.0,
// range(0, 3), dict_keys(['a']))
// and compute as Python computes (// floors, % takes the divisor's sign,
// / is always a float division). Integers have no fixed width: JSON
// integers of any size keep their digits, and results beyond 64 bits are
// exact while they fit 128 bits (beyond, OverflowError; see big_integer.h).
// Text lengths, indexes and slices count code points.
//
// Errors (all tavllm::Error, message ending in " (line N)"):
//   compile: TemplateSyntaxError (also "template nested too deeply: more
//     than 1000 levels" for blocks, brackets or an expression's tree nested
//     deeper, a chain such as a + b + c or x|f|g deepening it a level per
//     link; ~ and comparison chains are one level however long);
//     TemplateAssertionError for a filter or test that does not exist
//     outside a conditional block;
//   render:  UndefinedError, TemplateRuntimeError (unknown filter or test
//     reached, assignment to a non-namespace attribute, the render's work
//     budget spent, "maximum recursion depth exceeded": runaway recursion
//     of macros and loops, or values nested too deep to print, compare or
//     convert, see depth.h) and the system's value kinds (TypeError,
//     ValueError, IndexError, ArithmeticError, OverflowError) for failed
//     operations. A value that holds itself prints as Python prints it
//     ([...], {...}); tojson refuses it with ValueError "Circular reference
//     detected".
//
// Work budget: a render may take the evaluation steps and build the bytes
// of output and intermediate texts and lists its RenderLimits allow
// (render_limits.h), counted, never timed (budget.h says what counts): by
// default 100,000,000 steps and 256 MiB (268,435,456 bytes); a caller
// rendering a conversation passes conversation_limits, which grow with the
// conversation's size (render_chat_template does). Past either it fails
// with TemplateRuntimeError "template rendering exceeded its limit of N
// evaluation steps" (or "N bytes ..."), N the limit of that render. Sizes
// are checked before they are allocated, and every byte a render keeps (its
// texts, lists, dicts, objects and undefined values) is charged while it is
// kept: a render holds at most about twice the bytes it charged.
// Memory backstop: while a render runs, its thread's heap is tallied
// (core/heap_tally.h, in programs linked with the counting allocation
// functions); past four times its byte limit and 64 MiB (heap_backstop,
// render_limits.h) the render ends at its next step with
// TemplateRuntimeError "template rendering exceeded its limit of N bytes of
// memory". Only memory no charge saw can meet it.
//
// Thread safety: a compiled Template is immutable; any number of threads may
// render it at once. The compile cache is guarded by its own mutex.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "promptcraft/jinja/compile_options.h"
#include "promptcraft/jinja/render_limits.h"

namespace tavllm::jinja {

struct TemplateImpl;

class Template {
 public:
  // Compiles `source` anew. Throws TemplateSyntaxError / TemplateAssertionError.
  static std::shared_ptr<const Template> compile(std::string_view source);
  // The same as `options` say (compile_options.h): compiled for llama.cpp,
  // the nesting bound counts as that engine nests, and llama.cpp's own tags
  // compile.
  static std::shared_ptr<const Template> compile(std::string_view source, const CompileOptions& options);

  // Like compile, but returns the compiled template of an identical earlier
  // text when it is still in the process-wide cache (least recently used
  // entries go first; a few dozen texts are kept). Compile errors are not cached.
  static std::shared_ptr<const Template> compile_cached(std::string_view source);

  // Renders with the members of `variables` (a JSON object) as template
  // variables; JSON values become fresh template values on every call, so a
  // template that mutates a list never changes the caller's data.
  // The render may do the work `limits` allows (see the work budget above;
  // a thread's caps, RenderBudget::limit_thread, lower them). Throws the
  // render errors listed above, and TypeError when `variables` is not an
  // object.
  std::string render(const Json& variables, const RenderLimits& limits = {}) const;

  // The same with the variables given as (name, value) views, so callers
  // need not copy large values into one object. Later names replace earlier
  // ones. The views need only live for the call.
  using VariableViews = std::vector<std::pair<std::string_view, const Json*>>;
  std::string render(const VariableViews& variables, const RenderLimits& limits = {}) const;

  ~Template();
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

 private:
  explicit Template(std::unique_ptr<TemplateImpl> impl);
  std::unique_ptr<TemplateImpl> impl_;
};

}  // namespace tavllm::jinja
