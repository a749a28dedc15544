// Log lines of fixed texts with "%s" slots, the form in which the system's
// log messages are specified. Unlike printf, values may hold NUL bytes and
// "%" and are copied as they are.
#pragma once

#include <cassert>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tavllm::promptcraft {

// `format` with its "%s" slots replaced by `values`, in order.
// REQUIRES: as many values as slots.
inline std::string fill_log_line(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  const auto* value = values.begin();
  size_t pos = 0;
  for (size_t slot = format.find("%s"); slot != std::string_view::npos; slot = format.find("%s", pos)) {
    assert(value != values.end());
    out.append(format.substr(pos, slot - pos));
    if (value != values.end()) out.append(*value++);
    pos = slot + 2;
  }
  assert(value == values.end());
  out.append(format.substr(pos));
  return out;
}

}  // namespace tavllm::promptcraft
