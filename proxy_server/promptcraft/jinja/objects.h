// The engine's object values: namespaces, macros, loop state, built-in
// functions and bound methods.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

class Frame;

// namespace(...): the one object whose attributes templates may assign.
class NamespaceObject : public Object {
 public:
  std::string type_name() const override { return "Namespace"; }
  std::optional<Value> get_attr(std::string_view name) override;
  bool set_attr(std::string_view name, Value value) override;
  std::string repr() const override;
  const Dict* attributes() const override { return &attrs_; }
  Dict& attrs() { return attrs_; }
  void give_up_values(std::vector<Value>& out) override;

 private:
  Dict attrs_;
};

// A macro (or the caller of a call block) bound to the frame it was defined in.
class MacroObject : public Object {
 public:
  MacroObject(std::shared_ptr<const MacroDef> def, Frame* closure)
      : def_(std::move(def)), closure_(closure) {}
  std::string type_name() const override { return "Macro"; }
  bool callable() const override { return true; }
  Value call(Evaluator& ev, CallArgs& args) override;
  std::string repr() const override { return "<Macro '" + def_->name + "'>"; }
  std::optional<Value> get_attr(std::string_view name) override;
  // Called when the defining frame ends.
  void rebind(Frame* closure) { closure_ = closure; }

 private:
  std::shared_ptr<const MacroDef> def_;
  Frame* closure_;
};

// The `loop` variable of a for-loop. The evaluator updates `index0` in place
// and calls finish() when the loop ends; a loop value kept beyond that (in a
// namespace, say) still reads its items but can no longer recurse.
class LoopObject : public Object {
 public:
  LoopObject(ListPtr items, const Stmt* stmt, Frame* frame, int depth)
      : items_(std::move(items)), stmt_(stmt), frame_(frame), depth_(depth) {}
  ~LoopObject() override {
    // (A loop's own object goes while the evaluator still holds its items.)
    if (items_.use_count() == 1 || last_changed_.use_count() == 1) release_own_values();
  }
  void finish() { frame_ = nullptr; }
  std::string type_name() const override { return "LoopContext"; }
  std::optional<Value> get_attr(std::string_view name) override;
  bool callable() const override { return true; }
  // loop(items) in a recursive loop renders the body for `items` one level deeper.
  Value call(Evaluator& ev, CallArgs& args) override;
  std::string repr() const override;
  void give_up_values(std::vector<Value>& out) override;

  size_t index0 = 0;

 private:
  // Shared with the evaluator's loop, which reads but never changes them.
  ListPtr items_;
  const Stmt* stmt_;
  Frame* frame_;
  int depth_;
  std::shared_ptr<Value> last_changed_;
};

// A built-in global function (range, dict, namespace, ...).
class FunctionObject : public Object {
 public:
  using Fn = Value (*)(Evaluator& ev, CallArgs& args);
  FunctionObject(std::string name, Fn fn) : name_(std::move(name)), fn_(fn) {}
  std::string type_name() const override { return "builtin_function_or_method"; }
  bool callable() const override { return true; }
  Value call(Evaluator& ev, CallArgs& args) override { return fn_(ev, args); }
  std::string repr() const override { return "<built-in function " + name_ + ">"; }

 private:
  std::string name_;
  Fn fn_;
};

// `obj.method` read without calling it.
class BoundMethodObject : public Object {
 public:
  BoundMethodObject(Value self, std::string name) : self_(std::move(self)), name_(std::move(name)) {}
  ~BoundMethodObject() override { release_own_values(); }
  void give_up_values(std::vector<Value>& out) override { out.push_back(std::move(self_)); }
  std::string type_name() const override { return "builtin_function_or_method"; }
  bool callable() const override { return true; }
  Value call(Evaluator& ev, CallArgs& args) override;
  std::string repr() const override {
    return "<built-in method " + name_ + " of " + self_.type_name() + " object>";
  }

 private:
  Value self_;
  std::string name_;
};

// cycler(...) and joiner(sep) of Jinja2's globals.
class CyclerObject : public Object, public std::enable_shared_from_this<CyclerObject> {
 public:
  // The items are held against the render's budget while the cycler lives.
  explicit CyclerObject(std::vector<Value> items) : items_(make_list(std::move(items))) {}
  ~CyclerObject() override { release_own_values(); }
  std::string type_name() const override { return "Cycler"; }
  std::optional<Value> get_attr(std::string_view name) override;
  void give_up_values(std::vector<Value>& out) override;

 private:
  ListPtr items_;
  size_t pos_ = 0;
  friend class CyclerMethod;
};

class JoinerObject : public Object {
 public:
  // REQUIRES: the separator's bytes are charged (make_object charges only
  // the object).
  explicit JoinerObject(std::string sep) : sep_(std::move(sep)) {}
  std::string type_name() const override { return "Joiner"; }
  bool callable() const override { return true; }
  Value call(Evaluator&, CallArgs&) override {
    if (!used_) {
      used_ = true;
      return Value("");
    }
    return Value(sep_);
  }

 private:
  std::string sep_;
  bool used_ = false;
};

}  // namespace tavllm::jinja
