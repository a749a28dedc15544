/*
 * Renders a compiled template's statement tree into one text by evaluating its expressions against
 * a chain of Frames. render walks a Body, exec dispatches each statement, and eval, test and
 * compare_chain evaluate expressions. Where they can, they read a value in place (locate, ref,
 * plain_text_at) and fall back to eval, which makes a new Value. Each Frame points at its parent,
 * and lookup searches that chain and then the globals. line_ is shared state, set to the current
 * node's line just before each step that may throw. Macros are MacroObjects bound to the frame
 * that defined them, and call_macro holds depth and charges budget before it renders a macro body
 * into a new text.
 */
#include "promptcraft/jinja/evaluator.h"

#include <cstring>

#include "core/errors.h"
#include "core/text.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/names.h"
#include "promptcraft/jinja/objects.h"

namespace tavllm::jinja {
namespace {

// The steps of a macro call beside those of its body: a call makes a scope,
// binds its arguments and returns a new text, about forty times the work of
// an expression node.
constexpr uint64_t kMacroCallSteps = 40;

}  // namespace

// ---- frames ----

Frame::~Frame() {
  // A macro defined in this frame may outlive it as a value, so before the frame goes away each
  // one is pointed at the parent's root frame, or at none.
  for (auto& m : macros_) m->rebind(parent_ ? parent_->root() : nullptr);
}

// Keeps the first `keep` variables that were set (inline slots first, then vars_) and drops the
// rest. Macros adopted since then are rebound as in the destructor. run_for uses this between
// iterations to get back to the loop's own variables.
void Frame::reset_to(size_t keep) {
  for (auto& m : macros_) m->rebind(parent_ ? parent_->root() : nullptr);
  macros_.clear();
  if (keep < kInline) {
    vars_.clear();
    // The values are reset so that they release what they hold; the stale names beyond
    // inline_used_ are never searched.
    for (size_t i = keep; i < inline_used_; ++i) inline_[i].second.reset();
    inline_used_ = std::min(inline_used_, keep);
  } else {
    vars_.resize(std::min(vars_.size(), keep - kInline));
  }
}

// An existing name is overwritten in place. A new name takes the next inline slot, and spills into
// vars_ only once all kInline slots are used.
void Frame::set(std::string_view name, Value value) {
  if (Value* v = find(name)) {
    *v = std::move(value);
    return;
  }
  if (inline_used_ < kInline) {
    inline_[inline_used_].first = name;
    inline_[inline_used_].second = std::move(value);
    ++inline_used_;
    return;
  }
  vars_.emplace_back(name, std::move(value));
}

// ---- evaluator ----

void Evaluator::render(const Body& body, Frame& frame, std::string& out) {
  for (const auto& s : body) exec(*s, frame, out);
}

void Evaluator::exec(const Stmt& s, Frame& frame, std::string& out) {
  // Set first so that any error raised by this statement, or by an expression that never sets
  // line_, names this statement's line.
  line_ = s.line;
  switch (s.kind) {
    case StmtKind::kOutput:
      // Charged with its body (see BodyCost).
      out += s.text;
      return;
    case StmtKind::kPrint: {
      // A constant text is printed directly, with no lookup and no copy.
      if (s.expr->kind == ExprKind::kConst && s.expr->value.is_string()) {
        append(out, s.expr->value.as_string());
        return;
      }
      // A + chain is printed piece by piece (see print_sum), so that a sum of texts never builds
      // intermediate strings.
      if (s.expr->kind == ExprKind::kBinary && s.expr->op == Op::kAdd) {
        print_sum(*s.expr, frame, out);
        return;
      }
      // locate finds the value in place when it can; temp holds a value only when locate has to
      // make one.
      Value temp;
      const Place p = locate(*s.expr, frame, temp);
      if (p.kind != Place::Kind::kNone) {
        if (const std::string* text = plain_text_at(p)) {
          append(out, *text);
          return;
        }
        const Value* r = at(p, temp);
        if (r->is_string()) {
          append(out, r->as_string());
        } else {
          append(out, r->str());
        }
        return;
      }
      // Any other expression is evaluated into a new value and printed as its text, or as str()
      // for a non-text.
      Value v = eval(*s.expr, frame);
      if (v.is_string()) {
        append(out, v.as_string());
      } else {
        append(out, v.str());
      }
      return;
    }
    case StmtKind::kIf:
      // Only the first true condition's body runs, and its steps are charged only when it is
      // taken.
      for (const auto& [condition, body] : s.branches) {
        if (test(*condition, frame)) {
          RenderBudget::steps(condition->branch_steps);
          render(body, frame, out);
          return;
        }
      }
      if (!s.else_body.empty()) {
        RenderBudget::steps(s.else_steps);
        render(s.else_body, frame, out);
      }
      return;
    case StmtKind::kFor:
      // depth 0 marks an outermost loop rather than a recursive loop(...) call.
      run_for(s, eval(*s.expr, frame), frame, out, 0);
      return;
    case StmtKind::kSet: {
      Value v = eval(*s.expr, frame);
      // For `set ns.attr = v`, the target must be an object whose set_attr accepts the name; any
      // other target fails.
      if (!s.attr.empty()) {
        Value target = lookup(s.target_keys[0], frame);
        if (target.is_object()) note_stored(target.as_object(), v);
        if (!target.is_object() || !target.as_object()->set_attr(s.attr, std::move(v))) {
          throw TemplateRuntimeError("cannot assign attribute on non-namespace object");
        }
        return;
      }
      assign_targets(s, frame, v);
      return;
    }
    case StmtKind::kSetBlock: {
      std::string text;
      {
        // The block renders in its own frame, so names it sets do not leak out. That frame is
        // destroyed before the result is stored.
        Frame inner(&frame);
        render(s.body, inner, text);
      }
      Value v(std::move(text));
      // With a filter, the captured text is passed to the filter as its input value.
      if (s.filter) v = eval_filter(*s.filter, frame, &v);
      frame.set(s.target_keys[0], std::move(v));
      return;
    }
    case StmtKind::kFilterBlock: {
      std::string text;
      {
        Frame inner(&frame);
        render(s.body, inner, text);
      }
      Value v(std::move(text));
      // The block's text is the input of the filter, and the filter's result is printed through
      // str().
      append(out, eval_filter(*s.filter, frame, &v).str());
      return;
    }
    case StmtKind::kMacro: {
      // The macro closes over the current frame, which adopts it so that it is rebound when the
      // frame ends.
      auto m = make_object<MacroObject>(s.macro, &frame);
      frame.adopt(m);
      frame.set(s.macro->name_key, Value(ObjectPtr(m)));
      return;
    }
    case StmtKind::kCallBlock: {
      // The call block's body becomes a macro, passed to the callee as the keyword argument
      // `caller`.
      auto caller = make_object<MacroObject>(s.macro, &frame);
      frame.adopt(caller);
      const Expr& call = *s.expr;
      Value callee = eval(*call.a, frame);
      CallArgs args;
      eval_args(call.args, frame, args);
      args.keyword.emplace_back("caller", Value(ObjectPtr(caller)));
      append(out, call_value(callee, args).str());
      return;
    }
    case StmtKind::kBreak:
      // Loop controls unwind as exceptions up to render_loop_body; stop is true for break.
      throw LoopControl{true};
    case StmtKind::kContinue:
      throw LoopControl{false};
    case StmtKind::kWith: {
      Frame inner(&frame);
      for (size_t i = 0; i < s.targets.size(); ++i) {
        // Values are computed in the outer scope, as Jinja2 does.
        inner.set(s.target_keys[i], eval(*s.values[i], frame));
      }
      render(s.body, inner, out);
      return;
    }
  }
}

// Prints a + b + c ... without building intermediate strings. Because + is left-nested, ((a + b) +
// c) is walked down its left operands, collecting at most 16 + nodes. For a + b + c this gives n =
// 2, nodes = [(a+b)+c, a+b] and operands = [a, b, c]. With more than 16 + nodes, the leftmost
// operand is itself a sum, and eval evaluates it.
void Evaluator::print_sum(const Expr& sum, Frame& frame, std::string& out) {
  // The operands of a + b + c ..., left to right, and the + node that adds
  // each one (for its line).
  const Expr* nodes[16];
  const Expr* operands[17];
  size_t n = 0;
  const Expr* e = &sum;
  while (e->kind == ExprKind::kBinary && e->op == Op::kAdd && n < 16) {
    nodes[n++] = e;
    e = e->a.get();
  }
  operands[0] = e;
  // Operand k+1 is the right side of the k-th + from the bottom, which puts the operands in
  // left-to-right order.
  for (size_t k = 0; k < n; ++k) operands[k + 1] = nodes[n - 1 - k]->b.get();
  // Plain texts go straight to `out`, evaluated and added in Python's order;
  // at the first operand of another kind the text so far becomes a value
  // and the sum goes on as binary_op does it.
  const size_t start = out.size();
  size_t i = 0;
  Value acc;
  Value temp;
  for (; i <= n; ++i) {
    const Place p = locate(*operands[i], frame, temp);
    if (const std::string* text = plain_text_at(p)) {
      append(out, *text);
      continue;
    }
    const Value* v;
    if (p.kind == Place::Kind::kNone) {
      temp = eval(*operands[i], frame);
      v = &temp;
    } else {
      v = at(p, temp);
    }
    // Markup is not a plain text here: it goes to binary_op with the text before it.
    if (v->is_string() && !v->is_markup()) {
      append(out, v->as_string());
      continue;
    }
    // If the first operand is not text, nothing has been written yet, and the sum starts from that
    // operand.
    if (i == 0) {
      acc = *v;
    } else {
      Value text(out.substr(start));
      // The line of the + that adds operand i: for i = 1, nodes[n-1] is the innermost a + b.
      line_ = nodes[n - i]->line;
      acc = binary_op(Op::kAdd, text, *v);
    }
    // The sum goes on as a value, charged when it is added.
    RenderBudget::give_back(out.size() - start);
    out.resize(start);
    break;
  }
  // All operands were plain texts, so they are already in `out` and already charged.
  if (i > n) return;
  // The remaining operands are added one at a time by binary_op, each under its own + node's line.
  // For "a" + "b" + 1, "ab" is taken back as a value at operand 1, and binary_op decides what "ab"
  // + 1 gives.
  for (++i; i <= n; ++i) {
    Value v = eval(*operands[i], frame);
    line_ = nodes[n - i]->line;
    acc = binary_op(Op::kAdd, acc, v);
  }
  out += acc.is_string() ? acc.as_string() : acc.str();
  RenderBudget::bytes(out.size() - start);
}

// Fast path: a single comparison whose right operand is simple, with the left operand read in
// place. Longer chains and other cases use the general loop below.
bool Evaluator::compare_chain(const Expr& e, Frame& frame) {
  if (e.ops.size() == 1 && is_simple(*e.ops[0].second)) {
    // One comparison against a constant or name: compare in place.
    Value l_temp;
    Value r_temp;
    const Op op = e.ops[0].first;
    const Place lp = locate(*e.a, frame, l_temp);
    if (lp.kind != Place::Kind::kNone) {
      const Expr& right = *e.ops[0].second;
      if ((op == Op::kEq || op == Op::kNe) && right.kind == ExprKind::kConst &&
          std::holds_alternative<std::string>(right.value.storage())) {
        // Text against a text constant: plain byte equality (markup
        // compares as its text).
        const std::string* lt = nullptr;
        // A JSON node is read without conversion; get_ptr returns null when the node holds no
        // string, and the generic path then takes it.
        if (lp.kind == Place::Kind::kJson) {
          lt = lp.json->get_ptr<const std::string*>();
        } else if (lp.kind == Place::Kind::kValue && lp.value->is_string()) {
          lt = &lp.value->as_string();
        }
        if (lt) {
          line_ = e.line;
          // The byte equality is inverted for !=.
          return same_text(*lt, *std::get_if<std::string>(&right.value.storage())) == (op == Op::kEq);
        }
      }
      const Value* l = at(lp, l_temp);
      // ref points at the right operand in place, or returns null, in which case the operand is
      // evaluated.
      const Value* r = ref(*e.ops[0].second, frame, r_temp);
      if (!r) {
        r_temp = eval(*e.ops[0].second, frame);
        r = &r_temp;
      }
      line_ = e.line;
      return compare(e.ops[0].first, *l, *r);
    }
  }
  // As in Python, each operand is evaluated once, and the chain stops at the first false link
  // without evaluating the rest. For 1 < 2 < 0, 1 < 2 holds, 2 becomes the left side, and 2 < 0
  // ends the chain with false.
  Value left = eval(*e.a, frame);
  for (const auto& [op, operand] : e.ops) {
    Value right = eval(*operand, frame);
    line_ = e.line;
    if (!compare(op, left, right)) return false;
    left = std::move(right);
  }
  return true;
}

// Evaluates an expression for its truth only. Unlike eval, `and`, `or` and `not` yield a bool
// here, not one of their operands, so no operand value has to be kept.
bool Evaluator::test(const Expr& e, Frame& frame) {
  switch (e.kind) {
    case ExprKind::kCompare: return compare_chain(e, frame);
    case ExprKind::kBinary:
      // `a and b` is true exactly when both are, `a or b` when either is.
      if (e.op == Op::kAnd) return test(*e.a, frame) && test(*e.b, frame);
      if (e.op == Op::kOr) return test(*e.a, frame) || test(*e.b, frame);
      break;
    case ExprKind::kUnary:
      if (e.op == Op::kNot) return !test(*e.a, frame);
      break;
    default:
      break;
  }
  Value temp;
  const Place p = locate(e, frame, temp);
  // A value found in place is tested where it lies; otherwise it is evaluated.
  return p.kind != Place::Kind::kNone ? truthy_at(p, temp) : eval(e, frame).truthy();
}

void Evaluator::assign_targets(const Stmt& s, Frame& frame, const Value& value) {
  // A single target takes the value whole.
  if (!s.target_tuple) {
    frame.set(s.target_keys[0], value);
    return;
  }
  // Tuple targets need exactly as many items as names. For `for a, b in [[1, 2, 3]]`, the three
  // items fail with "too many values to unpack (expected 2)".
  std::vector<Value> items = iterate(value.require_defined());
  if (items.size() > s.targets.size()) {
    throw ValueError("too many values to unpack (expected " + std::to_string(s.targets.size()) + ")");
  }
  if (items.size() < s.targets.size()) {
    throw ValueError("not enough values to unpack (expected " + std::to_string(s.targets.size()) +
                     ", got " + std::to_string(items.size()) + ")");
  }
  for (size_t i = 0; i < items.size(); ++i) frame.set(s.target_keys[i], std::move(items[i]));
}

void Evaluator::run_for(const Stmt& s, Value iterable, Frame& frame, std::string& out, int depth) {
  if (iterable.is_none()) throw TypeError("'NoneType' object is not iterable");
  // The loop's items, held while the loop (or a loop value kept beyond it)
  // lives.
  ListPtr shared;
  if (iterable.owns_list() && iterable.as_list().use_count() == 1) {
    // No other value can see the list: taking it is unobservable.
    shared = iterable.as_list();
    iterable.reset();
  } else {
    shared = make_list(iterate(iterable));
  }
  // The loop's `if` is applied before the loop starts, so the loop object and the else test see
  // only the kept items. Each item is tested in a scratch frame holding its targets. Moving items
  // out of shared is unseen, because shared is either a taken list that nothing else holds or a
  // fresh copy.
  if (s.cond) {
    std::vector<Value> kept;
    RenderBudget::steps(shared->items.size(), s.cond_steps);
    for (auto& item : shared->items) {
      Frame f(&frame);
      assign_targets(s, f, item);
      if (test(*s.cond, f)) kept.push_back(std::move(item));
    }
    shared = make_list(std::move(kept));
  }
  // No items, either from the start or after filtering: the else body runs in the outer frame,
  // without a `loop` variable.
  if (shared->items.empty()) {
    render(s.else_body, frame, out);
    return;
  }
  auto loop = make_object<LoopObject>(shared, &s, &frame, depth);
  // finish() runs on every exit from the loop, including break and any exception.
  struct Finish {
    LoopObject& l;
    ~Finish() { l.finish(); }
  } finish{*loop};
  const Value loop_value{ObjectPtr(loop)};
  // One frame serves every iteration: each starts with only the loop's own
  // variables, as a fresh scope would.
  Frame f(&frame);
  size_t own = 0;
  // The slot of a single loop variable: the frame's first, inline one (the
  // address never changes), kept by reset_to, so later items are stored
  // straight into it.
  Value* target = nullptr;
  // Every iteration's cost, charged before the first.
  const std::vector<Value>& items = shared->items;
  RenderBudget::steps(items.size(), 1 + s.cost.steps);
  RenderBudget::bytes(items.size(), s.cost.text_bytes);
  for (size_t i = 0; i < items.size(); ++i) {
    loop->index0 = i;
    // Drops whatever the previous body set, keeping the loop targets and `loop` that the first
    // iteration stored.
    if (i > 0) f.reset_to(own);
    if (target) {
      *target = items[i];
    } else {
      assign_targets(s, f, items[i]);
    }
    // On the first iteration `loop` is set after the targets, and own counts both, so reset_to
    // keeps exactly them.
    if (i == 0) {
      f.set(names::kLoop, loop_value);
      own = f.size();
      if (!s.target_tuple) target = f.find(s.target_keys[0]);
    }
    // Only loops whose body holds break or continue pay for the try/catch.
    if (s.loop_control) [[unlikely]] {
      if (!render_loop_body(s.body, f, out)) break;
    } else {
      render(s.body, f, out);
    }
  }
}

// Returns false only for break; continue just ends this item's body.
bool Evaluator::render_loop_body(const Body& body, Frame& frame, std::string& out) {
  try {
    render(body, frame, out);
  } catch (const LoopControl& control) {
    return !control.stop;
  }
  return true;
}


// Searches from the innermost frame outward, then the globals, and returns a copy of what it
// finds. An unknown name yields an undefined value that carries the name.
Value Evaluator::lookup(std::string_view name, Frame& frame) {
  for (Frame* f = &frame; f; f = f->parent()) {
    if (Value* v = f->find(name)) return *v;
  }
  if (auto g = find_global(name)) return *g;
  // `name` is a name of the compiled template (or the engine's own).
  return Value::undefined(UndefinedValue::Form::kName, name);
}

// Arguments are evaluated in order: positional, *spread, keywords, then **spread.
void Evaluator::eval_args(const ArgList& a, Frame& frame, CallArgs& out) {
  out.positional.reserve(a.positional.size());
  for (const auto& p : a.positional) out.positional.push_back(eval(*p, frame));
  if (a.star) add_spread(out, eval(*a.star, frame));
  for (const auto& [k, v] : a.keyword) {
    // The call's copy of the name, held while the call's arguments live.
    RenderBudget::scan(k.size());
    out.hold(k.size());
    out.keyword.emplace_back(k, eval(*v, frame));
  }
  if (a.dstar) add_keyword_spread(out, eval(*a.dstar, frame));
}

Value Evaluator::call_value(const Value& callee, CallArgs& args) {
  // An undefined callee fails here, before the type check.
  callee.require_defined();
  if (callee.is_object() && callee.as_object()->callable()) {
    return callee.as_object()->call(*this, args);
  }
  throw TypeError(quoted_type(callee) + " object is not callable");
}

Value Evaluator::call_macro(const MacroDef& def, Frame* closure, CallArgs& args) {
  // The call's levels and its body's cost are charged before any argument is bound, and the levels
  // are held until the macro returns.
  const RenderDepth levels(RenderDepth::kCallLevels + def.nesting);
  // A call binds arguments in a new scope and returns a new text: more work
  // than an expression node.
  RenderBudget::steps(kMacroCallSteps + def.cost.steps);
  RenderBudget::bytes(def.cost.text_bytes);
  Frame f(closure);
  const size_t n = def.params.size();
  // Extra positional arguments are an error unless the macro uses varargs. For m(a, b) called with
  // three, this gives "macro 'm' takes not more than 2 argument(s)".
  if (args.positional.size() > n && !def.uses_varargs) {
    throw TypeError("macro '" + def.name + "' takes not more than " + std::to_string(n) +
                    " argument(s)");
  }
  auto kwargs = make_dict();
  std::vector<bool> bound(n, false);
  for (size_t i = 0; i < n && i < args.positional.size(); ++i) {
    f.set(def.params[i].key, args.positional[i]);
    bound[i] = true;
  }
  Value caller;
  bool has_caller = false;
  if (def.uses_kwargs) kwargs->reserve(args.keyword.size());
  // Each keyword first matches a parameter by name, so a parameter named caller takes `caller`.
  // Naming an already bound parameter again fails. An unmatched `caller` is kept aside, and any
  // other unmatched keyword goes to kwargs, or fails when the macro takes none.
  for (auto& [k, v] : args.keyword) {
    bool matched = false;
    for (size_t i = 0; i < n; ++i) {
      if (def.params[i].name == k) {
        if (bound[i]) throw TypeError("macro '" + def.name + "' got multiple values for argument '" + k + "'");
        f.set(def.params[i].key, v);
        bound[i] = true;
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (k == "caller") {
      caller = v;
      has_caller = true;
      continue;
    }
    if (!def.uses_kwargs) {
      throw TypeError("macro '" + def.name + "' takes no keyword argument '" + k + "'");
    }
    RenderBudget::bytes(k.size());  // the name's copy, kept by kwargs
    kwargs->set(Value(k), v);
  }
  // Defaults are evaluated in the macro's own frame, after every explicit argument is bound. A
  // default may therefore use any passed argument, and any parameter before it.
  for (size_t i = 0; i < n; ++i) {
    if (bound[i]) continue;
    const auto& p = def.params[i];
    if (p.default_value) {
      f.set(p.key, eval(*p.default_value, f));
    } else {
      // A missing argument with no default becomes an undefined value naming the parameter, not an
      // error.
      f.set(p.key, Value::undefined(UndefinedValue::Form::kParameter, p.name));
    }
  }
  if (def.uses_varargs) {
    // The arguments are the call's own: varargs takes what is left of them.
    const size_t named = std::min(n, args.positional.size());
    // This consumes the caller's CallArgs: the positional arguments move into the varargs tuple.
    args.positional.erase(args.positional.begin(), args.positional.begin() + static_cast<std::ptrdiff_t>(named));
    f.set(names::kVarargs, Value(make_list(std::move(args.positional), List::Kind::kTuple)));
  }
  if (def.uses_kwargs) f.set(names::kKwargs, Value(kwargs));
  if (has_caller) {
    f.set(names::kCaller, caller);
  } else if (def.uses_caller) {
    f.set(names::kCaller, Value::undefined(UndefinedValue::Form::kFixed, "No caller defined"));
  }
  std::string out;
  // The body moves line_ to its own lines; restoring it lets errors after the call name the call's
  // line.
  const int saved_line = line_;
  render(def.body, f, out);
  line_ = saved_line;
  return Value(std::move(out));
}

// Fast path: a filter with no arguments whose operand is not another filter reads the operand in
// place. A filter that does not exist skips this path. It then fails below only after its operand
// is evaluated, that is, only when reached.
Value Evaluator::eval_filter(const Expr& e, Frame& frame, const Value* input) {
  const bool no_args = e.args.positional.empty() && e.args.keyword.empty() && !e.args.star &&
                       !e.args.dstar;
  if (no_args && e.filter_fn && e.a && e.a->kind != ExprKind::kFilter) {
    Value temp;
    if (const Value* r = ref(*e.a, frame, temp)) {
      line_ = e.line;
      CallArgs args;
      return built(e.filter_fn(*this, *r, args));
    }
  }
  // Chained filters are evaluated innermost first. `input` stands for a missing operand, as in a
  // filter or set block, and is passed down the chain to its innermost filter.
  Value operand = e.a ? (e.a->kind == ExprKind::kFilter ? eval_filter(*e.a, frame, input)
                                                         : eval(*e.a, frame))
                      : *input;
  line_ = e.line;
  if (!e.filter_fn) throw TemplateRuntimeError("No filter named '" + e.name + "' found.");
  CallArgs args;
  eval_args(e.args, frame, args);
  return built(e.filter_fn(*this, operand, args));
}

Value Evaluator::eval_call(const Expr& e, Frame& frame) {
  const Expr& callee = *e.a;
  // obj.method(...) for a str, list or dict is called directly, using the method kinds noted at
  // compile time. The object is evaluated before the arguments.
  if (callee.kind == ExprKind::kGetAttr) {
    // obj.method(...) without making a bound-method value.
    Value obj = eval(*callee.a, frame);
    if ((obj.is_string() || obj.is_list() || obj.is_dict()) && has_method(obj, callee.method_kinds)) {
      CallArgs args;
      eval_args(e.args, frame, args);
      line_ = e.line;
      return built(call_method(*this, obj, callee.name, args));
    }
    // Otherwise the attribute is read and must be callable.
    Value fn = get_attribute(obj, callee.name, callee.method_kinds);
    CallArgs args;
    eval_args(e.args, frame, args);
    line_ = e.line;
    return built(call_value(fn, args));
  }
  Value fn = eval(callee, frame);
  CallArgs args;
  eval_args(e.args, frame, args);
  line_ = e.line;
  return built(call_value(fn, args));
}

Value Evaluator::eval(const Expr& e, Frame& frame) {
  line_ = e.line;
  switch (e.kind) {
    case ExprKind::kConst: return e.value;
    case ExprKind::kName: return lookup(e.key, frame);
    case ExprKind::kList: {
      std::vector<Value> items;
      items.reserve(e.items.size());
      for (const auto& i : e.items) items.push_back(eval(*i, frame));
      return Value(make_list(std::move(items), e.tuple ? List::Kind::kTuple : List::Kind::kList));
    }
    case ExprKind::kDict: {
      // A literal with a prebuilt shape: its keys are copied from e.value, and its non-constant
      // values are evaluated in order. e.items holds key, value pairs, so value i is at 2i+1. When
      // folded is set, the copy is used as is.
      if (e.value.owns_dict()) {
        // A copy of the literal's shape; the values that are not constants
        // are evaluated in order into their members.
        auto d = make_dict();
        d->assign(*e.value.as_dict());
        if (!e.folded) {
          for (size_t i = 0; i < d->items.size(); ++i) {
            const Expr& value = *e.items[2 * i + 1];
            if (value.kind != ExprKind::kConst) d->items[i].second = eval(value, frame);
          }
        }
        return Value(std::move(d));
      }
      // Keys and values are evaluated in pairs, left to right. Dicts, and lists that report
      // themselves unhashable, are refused as keys.
      auto d = make_dict();
      d->reserve(e.items.size() / 2);
      for (size_t i = 0; i + 1 < e.items.size(); i += 2) {
        Value k = eval(*e.items[i], frame);
        if (k.is_list() && k.as_list()->unhashable()) throw TypeError("unhashable type: " + quoted_type(k));
        if (k.is_dict()) throw TypeError("unhashable type: 'dict'");
        d->set(std::move(k), eval(*e.items[i + 1], frame));
      }
      return Value(d);
    }
    case ExprKind::kGetAttr: {
      Value temp;
      // The object is read in place when possible, avoiding a copy of a large list or dict.
      if (const Value* obj = ref(*e.a, frame, temp)) {
        line_ = e.line;
        return get_attribute(*obj, e.name, e.method_kinds);
      }
      Value obj = eval(*e.a, frame);
      line_ = e.line;
      return get_attribute(obj, e.name, e.method_kinds);
    }
    case ExprKind::kGetItem: {
      // The in-place read applies only with a simple key, so evaluating the key cannot change the
      // object that was found.
      if (is_simple(*e.b)) {
        Value temp;
        if (const Value* obj = ref(*e.a, frame, temp)) {
          Value key = eval(*e.b, frame);
          line_ = e.line;
          return get_item(*obj, key);
        }
      }
      Value obj = eval(*e.a, frame);
      Value key = eval(*e.b, frame);
      line_ = e.line;
      return get_item(obj, key);
    }
    case ExprKind::kSlice: {
      Value obj = eval(*e.a, frame);
      // Missing slice parts are None.
      Value start = e.b ? eval(*e.b, frame) : Value();
      Value stop = e.c ? eval(*e.c, frame) : Value();
      Value step = e.d ? eval(*e.d, frame) : Value();
      return slice_value(obj, start, stop, step);
    }
    case ExprKind::kCall: return eval_call(e, frame);
    case ExprKind::kFilter: return eval_filter(e, frame, nullptr);
    case ExprKind::kTest: {
      Value v = eval(*e.a, frame);
      line_ = e.line;
      if (!e.test_fn) throw TemplateRuntimeError("No test named '" + e.name + "' found.");
      CallArgs args;
      eval_args(e.args, frame, args);
      // `is not` inverts the test's result.
      return Value(e.test_fn(*this, v, args) != e.negated);
    }
    case ExprKind::kUnary: {
      Value v = eval(*e.a, frame);
      line_ = e.line;
      return unary_op(e.op, v);
    }
    case ExprKind::kBinary: {
      // As in Python, `and` and `or` return one of their operands, and evaluate the right one only
      // when it decides the result.
      if (e.op == Op::kAnd) {
        Value l = eval(*e.a, frame);
        return l.truthy() ? eval(*e.b, frame) : l;
      }
      if (e.op == Op::kOr) {
        Value l = eval(*e.a, frame);
        return l.truthy() ? l : eval(*e.b, frame);
      }
      Value l = eval(*e.a, frame);
      Value r_temp;
      const Value* rr = ref(*e.b, frame, r_temp);
      Value r_owned;
      if (!rr) {
        r_owned = eval(*e.b, frame);
        rr = &r_owned;
      }
      const Value& r = *rr;
      line_ = e.line;
      // text + text appends straight into the left value's string when it can be changed in place,
      // and skips binary_op.
      if (e.op == Op::kAdd && r.is_string() && !r.is_markup()) {
        if (std::string* ls = l.mutable_plain_string()) {
          append(*ls, r.as_string());
          return l;
        }
      }
      return binary_op(e.op, l, r);
    }
    case ExprKind::kConcat: {
      // The texts of the operands, left to right: each operand is evaluated
      // before the text before it is made, and appended to the one text.
      Value acc = eval(*e.items[0], frame);
      // text is null while acc is not a plain text; the first time another operand follows, acc is
      // converted once through str() and charged.
      std::string* text = acc.mutable_plain_string();
      for (size_t i = 1; i < e.items.size(); ++i) {
        Value r_temp;
        const Value* r = ref(*e.items[i], frame, r_temp);
        Value r_owned;
        if (!r) {
          r_owned = eval(*e.items[i], frame);
          r = &r_owned;
        }
        line_ = e.line;
        if (!text) {
          std::string s = acc.str();
          RenderBudget::bytes(s.size());
          acc = Value(std::move(s));
          text = acc.mutable_plain_string();
        }
        if (r->is_string()) {
          append(*text, r->as_string());
        } else {
          append(*text, r->str());
        }
      }
      return acc;
    }
    case ExprKind::kCompare: return Value(compare_chain(e, frame));
    case ExprKind::kCond: {
      // With no else part, a false condition yields an undefined value whose message names the
      // expression's line.
      if (test(*e.a, frame)) return eval(*e.b, frame);
      if (e.c) return eval(*e.c, frame);
      return Value::undefined("the inline if-expression on line " + std::to_string(e.line) +
                              " evaluated to false and no else section was defined.");
    }
  }
  // Reached only for a kind the switch does not list.
  return Value();
}

}  // namespace tavllm::jinja
