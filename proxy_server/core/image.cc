/*
 * Writes a shape as tuple text, joining its dimensions with ", " inside parentheses.
 */
#include "core/image.h"

namespace tavllm {

std::string shape_text(const std::vector<size_t>& shape) {
  std::string out = "(";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  // A single dimension takes a trailing comma, so {5} gives "(5,)"; an empty shape gives "()".
  if (shape.size() == 1) out += ",";
  return out + ")";
}

}  // namespace tavllm
