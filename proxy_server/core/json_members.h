// Building objects member by member in linear time.
//
// A tavllm::Json object keeps its members in a vector; looking a key up
// before every insert (operator[]) makes an object of n members cost n^2.
// Builders fed by outside input (readers, repairers, parsers of tool output)
// append members without a look-up and resolve repeated keys once the object
// is complete, which gives the same object as assigning member by member.
//
// Thread safety: plain functions over the caller's value.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.h"
#include "core/keyed_hash.h"

namespace tavllm::json_detail {

// Appends a member to `object` (an object) without looking for `key`;
// returns the new member's value. The reference stays valid until the next
// member is appended. Call resolve_repeated_keys when the object is complete.
Json& append_member(Json& object, std::string&& key, Json&& value);

// Merges repeated keys of `object` (an object): each key keeps the position
// of its first occurrence and the value of its last. A discarded value
// (Json::value_t::discarded, a builder's mark for a member written without
// a value) replaces no other value. Linear on average whatever the keys:
// they are found through the keyed hash (core/keyed_hash.h), whose table
// adds its probes to keyed_table_steps().
void resolve_repeated_keys(Json& object);

// Finds members of objects by key, for a document searched many times with
// keys from outside (a schema's references and properties, looked up for
// each member of a model's answer): a linear search in an object of few
// members, a keyed index in a larger one, built at its first look-up (a
// step per member, counted in keyed_table_steps()). Each look-up then costs
// about the key's length, whatever the object's size.
//
// The objects searched must outlive the index, unchanged (it keeps views of
// their keys and addresses of their values). Not thread-safe: one thread
// at a time.
class MemberIndex {
 public:
  // The value of the first member of `object` (an object) named `key`, or
  // nullptr: what object.find(key) finds.
  const Json* find(const Json& object, std::string_view key);

 private:
  std::unordered_map<const Json*, KeyedViewMap<const Json*>> indexes_;  // by the object's address
};

// Empties `value` before it is destroyed, members first: the destructor of a
// non-empty container moves all of its members onto a heap stack (to bound
// its recursion), which costs more than the members themselves for the
// small maps and lists of a record. Emptying goes `depth` levels down;
// whatever lies deeper is left to that destructor. `value` stays valid (an
// empty container, or unchanged when it is not one).
void release_members(Json& value, int depth = 16);

}  // namespace tavllm::json_detail
