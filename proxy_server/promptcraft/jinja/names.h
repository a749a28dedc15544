// The names a compiled template spells, each stored once. Syntax nodes and
// scopes hold views of the pooled names, so that a scope finds a variable by
// comparing addresses rather than bytes (see Frame::find).
#pragma once

#include <string>
#include <string_view>

#include "core/keyed_hash.h"
#include "promptcraft/jinja/ast.h"

namespace tavllm::jinja {

// The names the evaluator itself binds: the pool hands out these very views
// for them.
namespace names {
inline constexpr std::string_view kLoop = "loop";
inline constexpr std::string_view kVarargs = "varargs";
inline constexpr std::string_view kKwargs = "kwargs";
inline constexpr std::string_view kCaller = "caller";
}  // namespace names

// Not thread-safe while interning; read-only (find) afterwards.
class NamePool {
 public:
  // The pooled view of `name`, added when new. Views stay valid as long as
  // the pool lives (nodes of an unordered_set never move).
  std::string_view intern(std::string_view name);
  // The pooled view of `name`, or `name` itself when the template never
  // spells it (no node can look such a name up).
  std::string_view find(std::string_view name) const;

 private:
  // By name, which the template text chooses.
  KeyedStringSet names_;
};

// Points every name of `body` (variables read, assignment targets, macro and
// parameter names) at its pooled view.
void intern_names(Body& body, NamePool& pool);

}  // namespace tavllm::jinja
