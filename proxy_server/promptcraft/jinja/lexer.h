// Splitting template text into tokens.
//
// Delimiters are the standard ones: {{ }}, {% %}, {# #}. A minus sign just
// inside a delimiter strips the white space on that side ({%- strips before,
// -%} after, line feeds included); a plus sign is accepted and changes
// nothing, since blocks are never trimmed. Raw blocks become text. CR LF
// and CR are normalised to "\n" and one final line break is dropped before
// lexing, as Jinja2's default configuration does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavllm::jinja {

enum class TokenType {
  kData,        // template text between tags
  kVarBegin,    // {{
  kVarEnd,      // }}
  kBlockBegin,  // {%
  kBlockEnd,    // %}
  kName,
  kString,      // text holds the decoded value
  kInteger,
  kFloat,
  kOperator,    // text holds the operator
  kEnd,
};

struct Token {
  TokenType type;
  std::string text;
  int64_t int_value = 0;
  double float_value = 0;
  int line = 1;
  // kInteger beyond int64_t: text holds its decimal digits, int_value is 0.
  bool big = false;
};

// Throws TemplateSyntaxError for an unterminated tag, comment, string or raw
// block and for unbalanced brackets inside a tag.
std::vector<Token> tokenize(std::string_view source);

}  // namespace tavllm::jinja
