// Truth of a dynamic value, for every "present and not empty" test of the
// system: null, false, zero, "" and empty lists and maps are false, every
// other value is true.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace tavllm {

inline bool json_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();  // Json::empty() is false for every text
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:  // a big integer, never zero, or bytes
      return is_big_integer(value) || !value.get_binary().empty();
  }
  return true;
}

}  // namespace tavllm
