// The syntax tree of a compiled template. Built by the parser, walked by the
// evaluator; immutable after compile, so one tree serves concurrent renders.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {

struct Expr;
struct Stmt;
// What one pass through a body costs at most, nested loop iterations, macro
// calls and if-branches aside (those charge their own): a step per
// statement and per expression node, and the bytes of its template text.
// The render charges it per loop iteration, macro call and branch taken, so
// that statements and expressions need no check of their own.
struct BodyCost {
  uint64_t steps = 0;
  uint64_t text_bytes = 0;
};
using ExprPtr = std::unique_ptr<Expr>;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

enum class ExprKind {
  kConst,     // value
  kName,      // name
  kList,      // items (tuple flag)
  kDict,      // items as key, value pairs
  kGetAttr,   // a . name
  kGetItem,   // a [ b ]
  kSlice,     // a [ b : c : d ] (null parts absent)
  kCall,      // a ( args )
  kFilter,    // a | name ( args ); a null inside a filter block
  kTest,      // a is [not] name ( args )
  kUnary,     // op a ("-", "+", "not")
  kBinary,    // a op b (arithmetic, "and", "or")
  kConcat,    // items[0] ~ items[1] ~ ... (one node however long, as Jinja2's Concat)
  kCompare,   // a op b op c ... (chained)
  kCond,      // b if a else c
};

// Keyword arguments and the *args / **kwargs of a call, filter or test.
struct ArgList {
  std::vector<ExprPtr> positional;
  std::vector<std::pair<std::string, ExprPtr>> keyword;
  ExprPtr star;
  ExprPtr dstar;
};

// Operators of unary, binary and comparison expressions.
enum class Op : uint8_t {
  kNone, kAdd, kSub, kMul, kDiv, kFloorDiv, kMod, kPow, kAnd, kOr,
  kNot, kNeg, kPos, kEq, kNe, kLt, kGt, kLe, kGe, kIn, kNotIn,
};

// Sets the costs of the loops, branches and macros throughout `body` and
// returns the cost of `body` itself. REQUIRES: the names of `body` were
// interned (intern_names counts the expression nodes).
BodyCost note_costs(Body& body);

// The operator spelled `text` ("+", "//", "and", "notin", ...), or kNone.
Op op_from_text(std::string_view text);
// Its spelling in messages.
const char* op_text(Op op);

// A filter takes the value and the arguments after it; a test likewise.
// Both only read their arguments (map and select hand the same arguments to
// every call).
using FilterFn = Value (*)(Evaluator& ev, const Value& value, CallArgs& args);
using TestFn = bool (*)(Evaluator& ev, const Value& value, CallArgs& args);

struct Expr {
  ExprKind kind;
  int line = 1;
  Value value;             // kConst; kDict: its shape (see Parser::shape_dict), if any
  std::string name;        // kName, kGetAttr, kFilter, kTest
  std::string_view key;    // kName: `name` as pooled by the template (see NamePool)
  Op op = Op::kNone;       // kUnary, kBinary
  ExprPtr a, b, c, d;      // operands
  std::vector<ExprPtr> items;                           // kList, kConcat; kDict keys/values interleaved
  std::vector<std::pair<Op, ExprPtr>> ops;              // kCompare: operator, operand
  ArgList args;            // kCall, kFilter, kTest
  bool tuple = false;      // kList
  bool folded = false;     // kDict: `value` holds the values too (all constants)
  bool negated = false;    // kTest
  uint8_t method_kinds = 0;  // kGetAttr: method_kinds(name), set at compile time
  // The condition of an if-branch: the steps of the branch's body (see
  // BodyCost), charged when it is taken. Set by note_costs.
  uint32_t branch_steps = 0;
  // How deep the tree under this node is, as the compile pass counts it
  // (1 for a constant or a name). Set by the parser, which bounds it.
  uint32_t depth = 0;
  // kFilter/kTest: the function, resolved at compile time (nullptr when the
  // name is unknown; using it then is a rendering error).
  FilterFn filter_fn = nullptr;
  TestFn test_fn = nullptr;

  Expr(ExprKind k, int l) : kind(k), line(l) {}
};

enum class StmtKind {
  kOutput,      // text
  kPrint,       // {{ expr }}
  kIf,          // branches; else body
  kFor,         // targets in iter [if cond] body [else] [recursive]
  kSet,         // targets = expr, or ns.attr = expr
  kSetBlock,    // {% set x %}body{% endset %} with optional filter
  kMacro,       // name(params) body
  kCallBlock,   // {% call(params) expr %} body
  kFilterBlock, // {% filter f %} body
  kWith,        // {% with a = x %} body
  kBreak,       // {% break %}, {% continue %}: only in templates compiled
  kContinue,    //   for llama.cpp (see CompileOptions), inside a loop's body
};

struct MacroParam {
  std::string name;
  std::string_view key;   // pooled `name`
  ExprPtr default_value;  // may be null
};

// A macro's definition, shared by the tree and the macro values made from it.
struct MacroDef {
  std::string name;
  std::string_view name_key;  // pooled `name`
  std::vector<MacroParam> params;
  Body body;
  bool uses_varargs = false;
  bool uses_kwargs = false;
  bool uses_caller = false;
  // What a call costs at most, as Stmt::cost for a loop iteration
  // (default values included: their nodes are counted when the names are
  // interned, the body's added by note_costs).
  BodyCost cost;
  // How deep its defaults and body nest, which bounds how deep the
  // evaluator recurses through its code: what a call holds of the render's
  // depth beside RenderDepth::kCallLevels. Set by the parser.
  uint32_t nesting = 0;
};

struct Stmt {
  StmtKind kind;
  int line = 1;
  std::string text;                 // kOutput
  ExprPtr expr;                     // kPrint, kFor iterable, kSet value, kCallBlock call
  ExprPtr cond;                     // kFor filter condition
  ExprPtr filter;                   // kSetBlock / kFilterBlock filter chain (operand null)
  std::vector<std::pair<ExprPtr, Body>> branches;  // kIf
  std::vector<std::string> targets;                // kFor, kSet, kSetBlock, kWith names
  std::vector<std::string_view> target_keys;       // `targets` as pooled
  bool target_tuple = false;                       // kFor/kSet: unpack
  std::string attr;                                // kSet ns.attr
  std::vector<ExprPtr> values;                     // kWith values
  Body body;
  Body else_body;
  bool recursive = false;
  // kFor: its body holds a break or continue of its own.
  bool loop_control = false;
  std::shared_ptr<MacroDef> macro;                 // kMacro, kCallBlock (the caller)
  // kFor: what one iteration costs at most (see BodyCost); its filter
  // condition costs `cond_steps` per item (set when names are interned).
  // Set by note_costs.
  BodyCost cost;
  uint64_t cond_steps = 0;
  // A step for the statement and one per node of its own expressions
  // (conditions of an if included). Set when its names are interned.
  uint64_t own_steps = 0;
  // kIf: the steps of the else body, charged when it is taken (each
  // branch's are its condition's branch_steps; an if costs its conditions,
  // and the text of its largest branch, up front).
  uint64_t else_steps = 0;
  // kFor: how deep the statement nests, what a recursive loop(...) call
  // holds of the render's depth (see MacroDef). Set by the parser.
  uint32_t nesting = 0;

  Stmt(StmtKind k, int l) : kind(k), line(l) {}
};

}  // namespace tavllm::jinja
