// How deep a render nests, counted, so that no template and no value
// exhausts the C++ stack: a recursive macro, a recursive loop walking a
// list nested 100,000 deep, or printing, comparing or converting such a
// list fail with TemplateRuntimeError "maximum recursion depth exceeded",
// as Jinja2 fails with Python's RecursionError.
//
// Every recursive path of the render holds a RenderDepth while it runs; all
// count against one limit per thread, so paths that nest into each other (a
// macro printing a deep list, a loop calling a macro calling the loop) are
// bounded together. A level is about the stack one expression node's
// evaluation takes:
//   - a render holds the nesting of the template's body while it runs, and
//     a template call (a macro, the caller of a call block, a recursive
//     loop's loop(...)) holds kCallLevels plus the nesting of the code it
//     runs (MacroDef::nesting, Stmt::nesting: the depth of its tree, noted
//     by the parser, which refuses code no render could hold), the most the
//     evaluator recurses through that code before the next call;
//   - every walk of a value holds a level per list or dict it descends into:
//     printing, comparing, ordering, pprint, converting a JSON variable into
//     the render's values (from_json), converting values into JSON for
//     tojson (to_json, copies of a variable's nodes included) and sizing
//     that JSON (which counts its levels itself, see left()). A view becomes
//     a List or Dict one level at a time; hashing looks only a few levels
//     deep; freeing never recurses (see List::~List), and neither does
//     writing JSON text (core's dump_json). The variables a render is given
//     may nest as deep as their caller built them (the JSON reader's limit
//     of 256 binds only what it reads), so no walk may count on a bound of
//     its own.
//
// kMaxLevels comes from measurement: the deepest stack a render reached at
// the limit, over recursive macros, loops and callers with bodies nested
// 40 deep in each kind of block and expression, over deep values, and over
// templates nesting each kind of block or chaining each operator up to the
// limit, was 0.55 MiB in the plain build and 4.6 MiB under
// AddressSanitizer (gcc -O1, frames up to fifteen times larger; blocks
// nested 1,000 deep), against the 8 MiB of a request thread. A plain
// recursive macro then nests some 120 calls deep (Jinja2: some 250); real
// templates recurse a few levels, over a tool's schema. The same number
// bounds how deep template text may nest (parser.cc).
//
// The count lives in a thread-local counter (a render runs on one thread);
// outside any render the same limit applies to the values' own recursion.
#pragma once

#include <cstdint>

namespace tavllm::jinja {

class RenderDepth {
 public:
  static constexpr uint32_t kMaxLevels = 1000;
  // What a template call holds beside the nesting of its code: the frames
  // between the call expression and the body it renders.
  static constexpr uint32_t kCallLevels = 2;

  // Holds `levels` more levels until destroyed. Throws TemplateRuntimeError
  // "maximum recursion depth exceeded" (holding nothing) when that would
  // pass kMaxLevels.
  explicit RenderDepth(uint32_t levels = 1) : levels_(levels) {
    if ((used_ += levels) > kMaxLevels) [[unlikely]] too_deep(levels);
  }
  ~RenderDepth() { used_ -= levels_; }
  RenderDepth(const RenderDepth&) = delete;
  RenderDepth& operator=(const RenderDepth&) = delete;

  // Levels held on this thread now.
  static uint32_t used() { return used_; }
  // Levels that may still be held on this thread: a walk that counts its own
  // levels (cheaper than holding one per container) refuses to go deeper
  // with exceeded().
  static uint32_t left() { return kMaxLevels - used_; }
  // Throws TemplateRuntimeError "maximum recursion depth exceeded".
  [[noreturn]] static void exceeded();

 private:
  [[noreturn]] static void too_deep(uint32_t levels);

  uint32_t levels_;
  // Initial-exec: the library is linked, not loaded later.
  static constinit thread_local uint32_t used_ __attribute__((tls_model("initial-exec")));
};

}  // namespace tavllm::jinja
