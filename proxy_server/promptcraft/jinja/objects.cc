/*
 * Gives the engine's object values their attribute reads, assignments and calls. A namespace keeps
 * assigned attributes in a Dict, a macro forwards calls to the evaluator with its defining frame,
 * and a loop object derives its attributes from index0 and the item list it shares with the
 * evaluator. Helper callables (loop.cycle, loop.changed, cycler.next/reset) are built fresh on
 * each attribute read and share state through shared pointers. New storage is charged to
 * RenderBudget, and give_up_values moves out held values, for shared storage only when this holder
 * is its last owner.
 */
#include "promptcraft/jinja/objects.h"

#include "core/errors.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/evaluator.h"

namespace tavllm::jinja {

std::optional<Value> NamespaceObject::get_attr(std::string_view name) {
  if (Value* v = attrs_.find(name)) return *v;
  return std::nullopt;
}

bool NamespaceObject::set_attr(std::string_view name, Value value) {
  if (Value* v = attrs_.find(name)) {
    *v = std::move(value);
  } else {
    // Only a new key is charged; assigning to an existing name reuses its stored key.
    RenderBudget::bytes(name.size());  // the name's copy, kept as a key
    attrs_.set(Value(name), std::move(value));
  }
  return true;
}

// Keys and values go out in pairs, then the dict is emptied so nothing is left to release twice.
void NamespaceObject::give_up_values(std::vector<Value>& out) {
  for (auto& [k, v] : attrs_.items) {
    out.push_back(std::move(k));
    out.push_back(std::move(v));
  }
  attrs_.clear();
}

std::string NamespaceObject::repr() const {
  // The attributes themselves, through a pointer that owns nothing (the
  // value lives only for the call): a namespace that holds itself prints
  // as {...} there, as in Python.
  const Value attrs(DictPtr(DictPtr(), const_cast<Dict*>(&attrs_)));
  return "<Namespace " + attrs.repr() + ">";
}

Value MacroObject::call(Evaluator& ev, CallArgs& args) {
  return ev.call_macro(*def_, closure_, args);
}

std::optional<Value> MacroObject::get_attr(std::string_view name) {
  if (name == "name") {
    RenderBudget::bytes(def_->name.size());
    return Value(def_->name);
  }
  if (name == "arguments") {
    // Each parameter name is charged before its copy joins the tuple.
    auto t = make_list({}, List::Kind::kTuple);
    t->hold_items(def_->params.size());
    for (const auto& p : def_->params) {
      RenderBudget::bytes(p.name.size());
      t->items.emplace_back(p.name);
    }
    return Value(t);
  }
  if (name == "caller") return Value(def_->uses_caller);
  if (name == "catch_kwargs") return Value(def_->uses_kwargs);
  if (name == "catch_varargs") return Value(def_->uses_varargs);
  return std::nullopt;
}

namespace {

// loop.cycle(a, b, ...) picks by the current index.
class LoopCycle : public Object {
 public:
  explicit LoopCycle(size_t index0) : index0_(index0) {}
  std::string type_name() const override { return "method"; }
  bool callable() const override { return true; }
  Value call(Evaluator&, CallArgs& args) override {
    // The pick wraps: at index0 5 with two arguments, the second argument is returned.
    if (args.positional.empty()) throw TypeError("no items for cycling given");
    return args.positional[index0_ % args.positional.size()];
  }

 private:
  size_t index0_;
};

// loop.changed(*values): true when the values differ from the last call's.
class LoopChanged : public Object {
 public:
  explicit LoopChanged(std::shared_ptr<Value> last) : last_(std::move(last)) {}
  ~LoopChanged() override { release_own_values(); }
  void give_up_values(std::vector<Value>& out) override {
    // Other LoopChanged objects or the loop itself may still share the last values; only the last
    // owner moves them out.
    if (last_.use_count() == 1) out.push_back(std::move(*last_));
  }
  std::string type_name() const override { return "method"; }
  bool callable() const override { return true; }
  Value call(Evaluator&, CallArgs& args) override {
    // All arguments are packed into one list, so several values compare as a whole; the first call
    // sees an undefined last value and returns true.
    Value now(make_list(args.positional));
    if (!last_->is_undefined() && values_equal(*last_, now)) return Value(false);
    note_stored(last_, now);
    *last_ = now;
    return Value(true);
  }

 private:
  std::shared_ptr<Value> last_;
};

}  // namespace

std::optional<Value> LoopObject::get_attr(std::string_view name) {
  const std::vector<Value>& items = items_->items;
  const int64_t len = static_cast<int64_t>(items.size());
  // With four items at index0 1: index 2, revindex 3, revindex0 2, neither first nor last.
  const int64_t i = static_cast<int64_t>(index0);
  if (name == "index") return Value(i + 1);
  if (name == "index0") return Value(i);
  if (name == "revindex") return Value(len - i);
  if (name == "revindex0") return Value(len - i - 1);
  if (name == "first") return Value(i == 0);
  if (name == "last") return Value(i == len - 1);
  if (name == "length") return Value(len);
  if (name == "depth") return Value(int64_t{depth_ + 1});
  if (name == "depth0") return Value(int64_t{depth_});
  if (name == "previtem") {
    if (i == 0) return Value::undefined(UndefinedValue::Form::kFixed, "there is no previous item");
    return items[index0 - 1];
  }
  if (name == "nextitem") {
    if (i + 1 >= len) return Value::undefined(UndefinedValue::Form::kFixed, "there is no next item");
    return items[index0 + 1];
  }
  // The cycle object copies index0 when read, so one kept past its iteration keeps picking by that
  // older index.
  if (name == "cycle") return Value(ObjectPtr(make_object<LoopCycle>(index0)));
  if (name == "changed") {
    // Made once per loop and shared by every changed() handed out, so each call compares with the
    // values from the previous call.
    if (!last_changed_) {
      RenderBudget::bytes(sizeof(Value) + kSharedBlockBytes);  // held for the render: a Value's block
      last_changed_ = std::make_shared<Value>(Value::undefined(UndefinedValue::Form::kFixed, ""));
    }
    return Value(ObjectPtr(make_object<LoopChanged>(last_changed_)));
  }
  return std::nullopt;
}

Value LoopObject::call(Evaluator& ev, CallArgs& args) {
  // A non-recursive loop, a wrong argument count and an ended loop each throw before any
  // rendering.
  if (!stmt_->recursive) {
    throw TypeError("The loop must be marked recursive to be called recursively.");
  }
  if (args.positional.size() != 1 || !args.keyword.empty()) {
    throw TypeError("loop() takes exactly one argument");
  }
  if (!frame_) throw TemplateRuntimeError("the loop has ended and cannot be called");
  // The guard reserves the call levels plus the loop's measured nesting (its body's depth plus
  // two) for as long as this call renders.
  const RenderDepth levels(RenderDepth::kCallLevels + stmt_->nesting);
  std::string out;
  // The nested rendering runs at depth_ + 1, so loop.depth inside it is one higher, and its text
  // becomes a string value.
  ev.run_for(*stmt_, args.positional[0], *frame_, out, depth_ + 1);
  return Value(std::move(out));
}

void LoopObject::give_up_values(std::vector<Value>& out) {
  // While the evaluator still holds the item list, the items stay where they are.
  if (items_.use_count() == 1) {
    for (auto& v : items_->items) out.push_back(std::move(v));
    items_->items.clear();
  }
  if (last_changed_.use_count() == 1) out.push_back(std::move(*last_changed_));
}

std::string LoopObject::repr() const {
  return "<LoopContext " + std::to_string(index0 + 1) + "/" + std::to_string(items_->items.size()) + ">";
}

Value BoundMethodObject::call(Evaluator& ev, CallArgs& args) {
  return call_method(ev, self_, name_, args);
}

namespace {

class CyclerNext : public Object {
 public:
  CyclerNext(std::shared_ptr<CyclerObject> c, bool reset) : c_(std::move(c)), reset_(reset) {}
  ~CyclerNext() override { release_own_values(); }
  void give_up_values(std::vector<Value>& out) override { out.emplace_back(ObjectPtr(std::move(c_))); }
  std::string type_name() const override { return "method"; }
  bool callable() const override { return true; }
  Value call(Evaluator&, CallArgs&) override;

 private:
  std::shared_ptr<CyclerObject> c_;
  bool reset_;
};

}  // namespace

class CyclerMethod {
 public:
  static Value next(CyclerObject& c) {
    // The position wraps: with three items at pos 2, item 2 is returned and pos becomes 0.
    Value v = c.items_->items[c.pos_];
    c.pos_ = (c.pos_ + 1) % c.items_->items.size();
    return v;
  }
  static Value current(CyclerObject& c) { return c.items_->items[c.pos_]; }
  static void reset(CyclerObject& c) { c.pos_ = 0; }
};

Value CyclerNext::call(Evaluator&, CallArgs&) {
  if (reset_) {
    CyclerMethod::reset(*c_);
    return Value();
  }
  return CyclerMethod::next(*c_);
}

void CyclerObject::give_up_values(std::vector<Value>& out) {
  if (items_) out.push_back(Value(std::move(items_)));
}

std::optional<Value> CyclerObject::get_attr(std::string_view name) {
  // An empty cycler exposes no attributes, which keeps next and current from indexing an empty
  // list or taking a modulo by zero.
  if (items_->items.empty()) return std::nullopt;
  if (name == "current") return CyclerMethod::current(*this);
  if (name == "next" || name == "reset") {
    // shared_from_this needs the cycler to be owned by a shared_ptr; the helper keeps it alive
    // after the attribute read.
    return Value(ObjectPtr(make_object<CyclerNext>(shared_from_this(), name == "reset")));
  }
  return std::nullopt;
}

}  // namespace tavllm::jinja
