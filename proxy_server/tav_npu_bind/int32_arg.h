// Integer arguments that the SDK takes as signed 32-bit values. Internal.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/errors.h"

namespace tavllm::npu_bind {

// `value` as int32_t; OverflowError naming `name` when it does not fit.
inline int32_t to_int32(int64_t value, const char* name) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw OverflowError(std::string(name) + ": " + std::to_string(value) + " does not fit a signed 32-bit integer");
  }
  return static_cast<int32_t>(value);
}

}  // namespace tavllm::npu_bind
