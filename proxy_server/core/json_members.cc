#include "core/json_members.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyed_hash.h"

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
    // Open addressing over member indices (+1; 0 marks a free slot), at most
    // half full, each beside the upper half of its key's hash, so that a
    // probe rarely touches a member: no allocation per key, few cache misses.
    // The keys come from outside: the hash is the keyed one, so no set of
    // keys can be made ahead to share a slot or a tag.
    std::size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    const std::size_t mask = capacity - 1;
    std::vector<std::uint64_t> slots(capacity, 0);
    std::uint64_t probes = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = members[i].first;
      const std::uint64_t h = keyed_hash(key);
      const std::uint64_t tag = h & 0xFFFFFFFF00000000ull;
      for (std::size_t at = h & mask;; at = (at + 1) & mask) {
        ++probes;
        const std::uint64_t slot = slots[at];
        if (slot == 0) {
          slots[at] = tag | (i + 1);
          break;
        }
        if ((slot & 0xFFFFFFFF00000000ull) == tag && members[(slot & 0xFFFFFFFFull) - 1].first == key) {
          note(i, (slot & 0xFFFFFFFFull) - 1);
          break;
        }
      }
    }
    count_keyed_table_steps(probes);
  }
  if (first.empty()) return;  // no key repeats: the usual case

  // Later values replace earlier ones at the first position, in text order;
  // a discarded one stands for no value and replaces nothing.
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] != i && !members[i].second.is_discarded()) {
      members[first[i]].second = std::move(members[i].second);
    }
  }
  Json::object_t::Container kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (first[i] == i) kept.emplace_back(members[i].first, std::move(members[i].second));
  }
  members.swap(kept);
}

const Json* MemberIndex::find(const Json& object, std::string_view key) {
  const auto& members = object.get_ref<const Json::object_t&>();
  if (members.size() <= kPairwiseLimit) {
    for (const auto& member : members) {
      if (member.first == key) return &member.second;
    }
    return nullptr;
  }
  auto [at, fresh] = indexes_.try_emplace(&object);
  KeyedViewMap<const Json*>& index = at->second;
  if (fresh) {
    index.reserve(members.size());
    for (const auto& member : members) index.emplace(member.first, &member.second);  // the first one stays
  }
  const auto found = index.find(key);
  return found == index.end() ? nullptr : found->second;
}

void release_members(Json& value, int depth) {
  if (depth <= 0) return;
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    for (Json& item : items) {
      if (item.is_structured()) release_members(item, depth - 1);
    }
    items.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& member : members) {
      if (member.second.is_structured()) release_members(member.second, depth - 1);
    }
    members.clear();
  }
}

}  // namespace tavllm::json_detail
