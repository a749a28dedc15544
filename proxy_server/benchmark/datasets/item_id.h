// The numbered part of the loaders' item ids ("quiz_anatomy_0007",
// "tenfold_00042", "fncall_simple_00003", "tau2_retail_00012").
#pragma once

#include <cstdint>
#include <string>

namespace tavllm::datasets {

// `value` in decimal, left-padded with zeros to `width` digits; a negative
// value is written as it is.
inline std::string zero_padded(int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (value >= 0 && digits.size() < static_cast<size_t>(width)) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

}  // namespace tavllm::datasets
