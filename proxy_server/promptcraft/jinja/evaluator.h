// Rendering a syntax tree: scopes, statements, expressions and Python's
// operator semantics.
//
// Scopes follow Jinja2: a for-loop iteration, a macro call, a with block and
// a set or filter block get a fresh scope whose assignments vanish when it
// ends (hence namespace objects); if-blocks have no scope of their own.
// Lookup walks from the innermost scope out to the render variables and
// then to the built-in globals.
//
// An Evaluator serves one render on one thread.
#pragma once

#include <cassert>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/random.h"
#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/operations.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

class MacroObject;

// One scope. Frames live on the C++ stack of the evaluator; a macro defined
// in a frame is re-pointed to the root frame when its frame ends, so a macro
// value that escapes (into a namespace, say) never sees a dead frame.
class Frame {
 public:
  explicit Frame(Frame* parent) : parent_(parent) {}
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  [[gnu::always_inline]] Value* find(std::string_view name) {
    for (size_t i = 0; i < inline_used_; ++i) {
      if (same_name(inline_[i].first, name)) return &inline_[i].second;
    }
    for (auto& [k, v] : vars_) {
      if (same_name(k, name)) return &v;
    }
    return nullptr;
  }
  // Assigns in this frame (never in a parent). REQUIRES: `name` outlives the
  // frame (names are the compiled template's pooled names, the engine's own
  // (names::kLoop, ...) or the render's variable names), so frames keep
  // views, not copies.
  void set(std::string_view name, Value value);
  Frame* parent() const { return parent_; }
  // Number of variables set in this frame.
  size_t size() const { return inline_used_ + vars_.size(); }
  // Ends the scope as the destructor does, but keeps the first `keep`
  // variables (a loop's own) so that the next iteration reuses the frame.
  void reset_to(size_t keep);
  Frame* root() { return parent_ ? parent_->root() : this; }
  void adopt(std::shared_ptr<MacroObject> macro) { macros_.push_back(std::move(macro)); }

 private:
  // Names are views pooled by the template (NamePool): a name found is the
  // same view, and most names a scope holds differ in length from the one
  // looked up. Bytes are compared only for other views of equal length.
  static bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
  }

  Frame* parent_;
  // Most scopes hold a loop variable and `loop`: the first few live inline,
  // so entering a scope allocates nothing.
  static constexpr size_t kInline = 3;
  std::pair<std::string_view, Value> inline_[kInline];
  size_t inline_used_ = 0;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::vector<std::shared_ptr<MacroObject>> macros_;
};

class Evaluator {
 public:
  Evaluator() = default;

  // Renders `body` in `frame`, appending to `out`.
  void render(const Body& body, Frame& frame, std::string& out);
  Value eval(const Expr& e, Frame& frame);

  // Calls a callable value (macro, builtin, bound method). The arguments are
  // the call's own: it may take their items (a macro's varargs do).
  Value call_value(const Value& callee, CallArgs& args);
  // Renders a macro body with bound arguments (used by MacroObject); takes
  // the positional arguments beyond its parameters.
  Value call_macro(const MacroDef& def, Frame* closure, CallArgs& args);
  // Runs a for statement over `iterable` (also for recursive loop calls).
  // An iterable nothing else holds (`range(n)`, say) gives up its items
  // instead of being copied.
  void run_for(const Stmt& s, Value iterable, Frame& frame, std::string& out, int depth);

  // Template line of the innermost statement or expression being evaluated.
  int line() const { return line_; }

  // The random source of the random filter and lipsum: seeded alike for
  // every render, so that a template renders the same text for the same
  // variables (a prompt's cached prefix stays valid).
  SeededRandom& random() {
    if (!random_) random_.emplace(kRandomSeed);
    return *random_;
  }
  static constexpr int64_t kRandomSeed = 0;

 private:
  // A text that a filter, method or function made counts against the byte
  // budget (those that could make one far larger than their input check
  // its size first).
  static Value built(Value v) {
    if (const auto* s = std::get_if<std::string>(&v.storage())) RenderBudget::bytes(s->size());
    return v;
  }
  // Appends to an output or a text being built, within the byte budget.
  [[gnu::always_inline]] static void append(std::string& out, const std::string& text) {
    RenderBudget::bytes(text.size());
    out += text;
  }
  void exec(const Stmt& s, Frame& frame, std::string& out);
  // {% break %} (stop) and {% continue %}, thrown out to their loop
  // (templates compiled for llama.cpp only, see CompileOptions). Not an
  // exception of the error hierarchy: nothing else catches it.
  struct LoopControl {
    bool stop;
  };
  // Renders one pass of a loop body that holds loop controls; false when it
  // ended in a break.
  [[gnu::noinline]] bool render_loop_body(const Body& body, Frame& frame, std::string& out);
  // The truth of an expression, without making the values of and/or/not
  // and comparisons.
  bool test(const Expr& e, Frame& frame);
  bool compare_chain(const Expr& e, Frame& frame);
  // Prints a sum (a + b + ...), appending plain texts straight to `out`.
  void print_sum(const Expr& sum, Frame& frame, std::string& out);
  void assign_targets(const Stmt& s, Frame& frame, const Value& value);
  Value eval_filter(const Expr& e, Frame& frame, const Value* input);
  Value eval_call(const Expr& e, Frame& frame);
  void eval_args(const ArgList& a, Frame& frame, CallArgs& out);
  Value lookup(std::string_view name, Frame& frame);
  // The value of a constant, a variable, or an attribute or subscript of one
  // (see locate for computed subscripts), without copying stored values: a
  // pointer to the stored value, or to `temp` holding the value read (a
  // view's member, say).
  // nullptr for other expressions and unknown names (use eval then). The
  // pointer is valid only until the next evaluation step that may run
  // template code, and while `temp` lives.
  const Value* ref(const Expr& e, Frame& frame, Value& temp);
  // Where the value of a constant, a variable, or an attribute or subscript
  // of one is stored, without making a Value of it at all: reads of the
  // render's JSON variables stay JSON nodes, and a missing member of a small
  // viewed object is only noted. A computed subscript key is evaluated here,
  // once, and only when nothing before it ran template code and its owner is
  // a JSON node (`messages[loop.index0 - 1]`); kNone means nothing was
  // evaluated. Same validity as ref().
  // Sixteen bytes, so that it is returned in registers.
  struct Place {
    enum class Kind : uint8_t {
      kNone,     // not a stored value: evaluate the expression instead
      kValue,    // *value
      kJson,     // Value::view(*json)
      kMissing,  // the undefined "'dict object' has no attribute '<node->name>'"
    };
    Kind kind = Kind::kNone;
    union {
      const Value* value = nullptr;
      const Json* json;
      const Expr* node;
    };
    static Place of(const Value* v) { Place p; p.kind = Kind::kValue; p.value = v; return p; }
    static Place of(const Json* j) { Place p; p.kind = Kind::kJson; p.json = j; return p; }
    static Place missing(const Expr* attribute) {
      Place p;
      p.kind = Kind::kMissing;
      p.node = attribute;
      return p;
    }
  };
  static_assert(sizeof(Place) == 16);
  Place locate(const Expr& e, Frame& frame, Value& temp);
  // locate() of the other expressions.
  [[gnu::noinline]] Place locate_other(const Expr& e, Frame& frame, Value& temp);
  // The place of a stored value (a stored view as its node).
  static Place stored(const Value* v) {
    return v->is_view() ? Place::of(v->json_node()) : Place::of(v);
  }
  // The place of the variable `name` (kName).
  [[gnu::always_inline]] static Place locate_name(const Expr& name, Frame& frame) {
    assert(!name.key.empty() && "names are pooled when the template is compiled");
    for (Frame* f = &frame; f; f = f->parent()) {
      if (Value* v = f->find(name.key)) return stored(v);
    }
    return {};
  }
  // Whether locate(e) runs no template code (a constant, a name, or
  // attributes and constant subscripts of one).
  static bool without_effects(const Expr& e);
  // The value at `p` as a Value: stored values in place, others in `temp`.
  // REQUIRES: p.kind != kNone.
  static const Value* at(const Place& p, Value& temp);
  // The text at `p` when it is a plain text (not markup), else nullptr.
  static const std::string* plain_text_at(const Place& p) {
    if (p.kind == Place::Kind::kJson) {
      return p.json->is_string() ? p.json->get_ptr<const std::string*>() : nullptr;
    }
    if (p.kind == Place::Kind::kValue && !p.value->is_markup()) {
      if (const auto* s = std::get_if<std::string>(&p.value->storage())) return s;
      if (p.value->is_view() && p.value->json_node()->is_string()) {
        return p.value->json_node()->get_ptr<const std::string*>();
      }
    }
    return nullptr;
  }
  // Python truth of the value at `p`. REQUIRES: p.kind != kNone.
  static bool truthy_at(const Place& p, Value& temp);
  // An expression whose evaluation has no side effects and no cost worth
  // saving (constants, names).
  static bool is_simple(const Expr& e) {
    return e.kind == ExprKind::kConst || e.kind == ExprKind::kName;
  }

  int line_ = 1;
  std::optional<SeededRandom> random_;
};

}  // namespace tavllm::jinja
