#include "gguf_engine/llama_parser_depth.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace tavllm::gguf {

namespace {

using ParserId = common_peg_parser_id;
constexpr std::size_t kUnvisited = SIZE_MAX;

// Calls f(ParserId&) on each parser that `parser` refers to by id, whatever
// its kind (sequences and choices hold several, wrappers one).
template <typename F>
void for_each_child(common_peg_parser_variant& parser, F&& f) {
  std::visit(
      [&](auto& p) {
        if constexpr (requires { p.children; }) {
          for (ParserId& child : p.children) f(child);
        }
        if constexpr (requires { p.child; }) f(p.child);
      },
      parser);
}

// The rule a reference names, or `id` itself when it is no reference.
ParserId resolved(const common_peg_arena& parser, ParserId id) {
  if (const auto* ref = std::get_if<common_peg_ref_parser>(&parser.get(id))) return parser.get_rule(ref->name);
  return id;
}

// The strongly connected part of every node (Tarjan's algorithm, on an
// explicit stack: a parser has thousands of nodes).
std::vector<std::size_t> components(const std::vector<std::vector<ParserId>>& edges) {
  const std::size_t n = edges.size();
  std::vector<std::size_t> index(n, kUnvisited), low(n, 0), component(n, kUnvisited);
  std::vector<bool> on_stack(n, false);
  std::vector<std::size_t> stack;
  std::vector<std::pair<std::size_t, std::size_t>> calls;  // node, next edge
  std::size_t next_index = 0;
  std::size_t next_component = 0;
  auto enter = [&](std::size_t v) {
    index[v] = low[v] = next_index++;
    stack.push_back(v);
    on_stack[v] = true;
    calls.emplace_back(v, 0);
  };
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != kUnvisited) continue;
    enter(root);
    while (!calls.empty()) {
      const std::size_t u = calls.back().first;
      if (calls.back().second < edges[u].size()) {
        const std::size_t v = edges[u][calls.back().second++];
        if (index[v] == kUnvisited) {
          enter(v);
        } else if (on_stack[v]) {
          low[u] = std::min(low[u], index[v]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[u]);
      if (low[u] == index[u]) {
        std::size_t w = 0;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component[w] = next_component;
        } while (w != u);
        ++next_component;
      }
    }
  }
  return component;
}

}  // namespace

common_peg_arena depth_limited_parser(const common_peg_arena& parser, std::size_t max_depth) {
  max_depth = std::max<std::size_t>(max_depth, 1);
  const std::size_t n = parser.size();
  if (n == 0) return parser;
  std::vector<common_peg_parser_variant> nodes;
  nodes.reserve(n);
  std::vector<std::vector<ParserId>> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    nodes.push_back(parser.get(i));
    for_each_child(nodes.back(), [&](ParserId& child) {
      child = resolved(parser, child);
      edges[i].push_back(child);
    });
  }

  const std::vector<std::size_t> component = components(edges);
  std::vector<std::size_t> component_size(n, 0);
  for (std::size_t c : component) ++component_size[c];
  std::vector<bool> cyclic(n, false);
  for (std::size_t u = 0; u < n; ++u) {
    cyclic[u] = component_size[component[u]] > 1 || std::find(edges[u].begin(), edges[u].end(), u) != edges[u].end();
  }
  // A cycle cannot step to a smaller id at every edge, so each holds an edge
  // to an id no smaller than its source's. The targets of such edges are the
  // recursion points: with every edge into one leading to the next copy, the
  // edges left inside a copy all lead to smaller ids, and no copy holds a
  // cycle.
  std::vector<bool> recursion_point(n, false);
  for (std::size_t u = 0; u < n; ++u) {
    if (!cyclic[u]) continue;
    for (ParserId v : edges[u]) {
      if (component[v] == component[u] && v >= u) recursion_point[v] = true;
    }
  }

  // Copy 0 of a cyclic node is the node itself; copy k (1 <= k < max_depth)
  // sits after the original nodes, one block of cyclic nodes per copy; the
  // last node fails, as a choice with no options does.
  std::vector<std::size_t> slot(n, kUnvisited);
  std::vector<std::size_t> members;
  for (std::size_t u = 0; u < n; ++u) {
    if (cyclic[u]) {
      slot[u] = members.size();
      members.push_back(u);
    }
  }
  const std::size_t fail = n + (max_depth - 1) * members.size();
  auto copy_of = [&](std::size_t node, std::size_t copy) {
    return copy == 0 ? node : n + (copy - 1) * members.size() + slot[node];
  };
  auto in_copy = [&](std::size_t u, std::size_t copy) {
    common_peg_parser_variant node = nodes[u];
    if (!cyclic[u]) return node;
    for_each_child(node, [&](ParserId& v) {
      if (component[v] != component[u]) return;  // leaves the cycle: v's own count starts
      if (recursion_point[v]) {
        v = copy + 1 < max_depth ? copy_of(v, copy + 1) : fail;
      } else {
        v = copy_of(v, copy);
      }
    });
    return node;
  };

  // The arena's nodes are private to llama.cpp's builder: make as many as
  // needed, then set each one.
  common_peg_parser_builder builder;
  for (std::size_t i = 0; i <= fail; ++i) builder.eps();
  common_peg_arena out = builder.build();
  for (std::size_t u = 0; u < n; ++u) out.get(u) = in_copy(u, 0);
  for (std::size_t copy = 1; copy < max_depth; ++copy) {
    for (std::size_t u : members) out.get(copy_of(u, copy)) = in_copy(u, copy);
  }
  out.get(fail) = common_peg_choice_parser{};
  if (parser.root() != COMMON_PEG_INVALID_PARSER_ID) out.set_root(resolved(parser, parser.root()));
  return out;
}

}  // namespace tavllm::gguf
