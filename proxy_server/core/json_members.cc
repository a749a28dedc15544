#include "core/json_members.h"

#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavllm::json_detail {
namespace {

// Objects up to this size are checked pair by pair; larger ones through a
// hash table of their keys.
constexpr std::size_t kPairwiseLimit = 8;

}  // namespace

Json& append_member(Json& object, std::string&& key, Json&& value) {
  Json::object_t& members = object.get_ref<Json::object_t&>();
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

void resolve_repeated_keys(Json& object) {
  // The member vector itself: the map's own operator[] takes keys.
  Json::object_t::Container& members = object.get_ref<Json::object_t&>();
  const std::size_t n = members.size();
  if (n < 2) return;
  // first[i] is the index of the first member with the key of member i.
  std::vector<std::size_t> first;
  auto note = [&](std::size_t i, std::size_t owner) {
    if (first.empty()) {
      first.resize(n);
      for (std::size_t k = 0; k < n; ++k) first[k] = k;
    }
    first[i] = owner;
  };
  if (n <= kPairwiseLimit) {
    for (std::size_t i = 1; i < n; ++i) {
      for (std::size_t k = 0; k < i; ++k) {
        if (members[k].first == members[i].first) {
          note(i, k);  // the lowest index with this key
          break;
        }
      }
    }
  } else {
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto [it, inserted] = seen.emplace(members[i].first, i);
      if (!inserted) note(i, it->second);
    }
  }
  if (first.empty()) return;  // no key repeats: the usual case

  // Later values replace earlier ones at the first position, in text order.
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] != i) members[first[i]].second = std::move(members[i].second);
  }
  Json::object_t::Container kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == i) kept.emplace_back(members[i].first, std::move(members[i].second));
  }
  members.swap(kept);
}

}  // namespace tavllm::json_detail
