// Filters beside the core set of filters.cc: text layout and markup
// (wordwrap, striptags, urlize, xmlattr, filesizeformat, urlencode, pprint)
// and groupby, slice and random.
#pragma once

#include <string_view>

#include "promptcraft/jinja/ast.h"

namespace tavllm::jinja {

// nullptr when none of these filters has that name.
FilterFn find_text_filter(std::string_view name);

}  // namespace tavllm::jinja
