/*
 * Turns template source into a flat list of tokens. tokenize first normalises line breaks, then
 * runs a Lexer that alternates between text and tags. find_tag finds the next opener, and the text
 * before it becomes a data token, trimmed when the opener carries "-". After that, a comment is
 * skipped, a raw block becomes data, and a print or block tag is split into a begin marker, its
 * expression tokens and an end marker. Every step shares pos_ (a byte offset into src_) and line_
 * (a 1-based line), and moves them past what it consumed, so each token records the line where it
 * starts.
 */
#include "promptcraft/jinja/lexer.h"

#include <cerrno>
#include <cstdlib>

#include "core/errors.h"
#include "core/text.h"
#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/errors.h"

namespace tavllm::jinja {
namespace {

// Appends " (line N)" to the message. Being noreturn lets try_raw end on this call with no return
// statement.
[[noreturn]] void syntax_error(const std::string& msg, int line) {
  throw TemplateSyntaxError(msg + " (line " + std::to_string(line) + ")");
}

// Jinja2 treats only LF, CR LF and CR as line breaks: all become "\n", and
// one break at the very end of the text is dropped.
std::string normalize_source(std::string_view source) {
  std::string out;
  // Without any CR the text is copied as is; otherwise "a\r\nb\rc" becomes "a\nb\nc".
  if (source.find('\r') == std::string_view::npos) {
    out.assign(source);
  } else {
    out.reserve(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r') {
        out += '\n';
        // Skipping the LF that follows a CR turns CR LF into one break, not two.
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
      } else {
        out += source[i];
      }
    }
  }
  // Only one trailing break goes, so "x\n\n" becomes "x\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Used to skip white space inside tags and around the raw and endraw keywords; it does not depend
// on the locale.
bool is_space_byte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Counting only "\n" is enough because normalize_source has already turned every CR into a line
// feed.
int count_lines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

class Lexer {
 public:
  explicit Lexer(std::string src) : src_(std::move(src)) {}

  std::vector<Token> run() {
    tokens_.reserve(src_.size() / 6 + 16);  // about one token per 6 bytes of real templates
    while (pos_ < src_.size()) {
      // start is the index of the "{" of the next opener; a stray "{" is left as text.
      const size_t start = find_tag(pos_);
      if (start == std::string::npos) {
        emit_data(std::string_view(src_).substr(pos_));
        pos_ = src_.size();
        break;
      }
      std::string_view data = std::string_view(src_).substr(pos_, start - pos_);
      // Always '{', '%' or '#', since find_tag returns only such openers.
      const char kind = src_[start + 1];
      const bool strip_before = start + 2 < src_.size() && src_[start + 2] == '-';
      // data_line is captured before line_ advances. line_ counts the untrimmed text, so lines
      // dropped by the "-" trim still advance the count for later tokens.
      const int data_line = line_;
      line_ += count_lines(data);
      if (strip_before) data = text::trim_end(data);
      // The line is passed explicitly so that emit_data does not count this text a second time.
      emit_data(data, data_line);
      // pos_ now sits just past the two-byte opener; a following "-" or "+" is left for the branch
      // below to read.
      pos_ = start + 2;
      if (kind == '#') {
        lex_comment();
      } else if (kind == '%' && try_raw()) {
        // raw block emitted as data
      } else {
        // A '%' tag that is not a raw opener reaches here, because try_raw leaves pos_ untouched
        // when it returns false.
        lex_tag(kind == '{');
      }
    }
    // The closing kEnd token carries the last line reached.
    tokens_.push_back(Token{TokenType::kEnd, "", 0, 0, line_});
    return std::move(tokens_);
  }

 private:
  // Finds a "{" followed by '{', '%' or '#'. A "{" in the last byte, or one followed by anything
  // else, stays text: in "a{b{{x" the result is 3.
  size_t find_tag(size_t from) const {
    for (size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1)) {
      if (i + 1 < src_.size()) {
        const char c = src_[i + 1];
        if (c == '{' || c == '%' || c == '#') return i;
      }
    }
    return std::string::npos;
  }

  // A negative line means the text has not yet been counted, so it is counted and line_ advances
  // here. Empty text produces no token.
  void emit_data(std::string_view data, int line = -1) {
    if (line < 0) {
      line = line_;
      line_ += count_lines(data);
    }
    if (data.empty()) return;
    tokens_.push_back(Token{TokenType::kData, std::string(data), 0, 0, line});
  }

  // After a "-" end marker, white space (line feeds included) is dropped.
  void skip_space_after() {
    // The trimmed prefix moves pos_ and line_ by the same amount, so line numbers stay right after
    // stripping.
    std::string_view rest = std::string_view(src_).substr(pos_);
    std::string_view kept = text::trim_start(rest);
    line_ += count_lines(rest.substr(0, rest.size() - kept.size()));
    pos_ += rest.size() - kept.size();
  }

  void lex_comment() {
    const int begin_line = line_;
    // The first "#}" ends the comment, so comments do not nest; an error reports the line of the
    // opener.
    const size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) syntax_error("Missing end of comment tag", begin_line);
    // The end > pos_ guard keeps the check off the opener's own '#' in "{##}". In "{#-#}" the '-'
    // just before "#}" turns on stripping after the comment.
    const bool strip_after = end > pos_ && src_[end - 1] == '-';
    line_ += count_lines(std::string_view(src_).substr(pos_, end - pos_));
    pos_ = end + 2;
    if (strip_after) skip_space_after();
  }

  // {% raw %} ... {% endraw %}: the content is text, tags inside untouched.
  bool try_raw() {
    // Matches "[-+]? ws raw ws [-+]? %}" after "{%". Any mismatch returns false with pos_
    // unchanged, so "{% rawx %}" is lexed as an ordinary tag.
    size_t p = pos_;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) ++p;
    while (p < src_.size() && is_space_byte(src_[p])) ++p;
    if (src_.compare(p, 3, "raw") != 0) return false;
    p += 3;
    while (p < src_.size() && is_space_byte(src_[p])) ++p;
    // Only a trailing '-' matters here; a leading '-' was already handled in run.
    bool strip_after = false;
    if (p < src_.size() && (src_[p] == '-' || src_[p] == '+')) {
      strip_after = src_[p] == '-';
      ++p;
    }
    if (src_.compare(p, 2, "%}") != 0) return false;
    // Kept so that a missing endraw is reported at the line of the opener.
    const int begin_line = line_;
    line_ += count_lines(std::string_view(src_).substr(pos_, p + 2 - pos_));
    pos_ = p + 2;
    if (strip_after) skip_space_after();
    // Find {%[-+]? endraw [-+]?%}.
    for (size_t i = src_.find("{%", pos_); i != std::string::npos; i = src_.find("{%", i + 1)) {
      size_t q = i + 2;
      bool strip_before = false;
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) {
        strip_before = src_[q] == '-';
        ++q;
      }
      while (q < src_.size() && is_space_byte(src_[q])) ++q;
      if (src_.compare(q, 6, "endraw") != 0) continue;
      q += 6;
      while (q < src_.size() && is_space_byte(src_[q])) ++q;
      bool strip_end = false;
      if (q < src_.size() && (src_[q] == '-' || src_[q] == '+')) {
        strip_end = src_[q] == '-';
        ++q;
      }
      if (src_.compare(q, 2, "%}") != 0) continue;
      // The body runs from the end of the opener up to the "{%" of the closing tag.
      std::string_view body = std::string_view(src_).substr(pos_, i - pos_);
      const int body_line = line_;
      // line_ advances over the body and the endraw tag together, while the data token keeps the
      // line where the body starts.
      line_ += count_lines(std::string_view(src_).substr(pos_, q + 2 - pos_));
      // "{%- endraw" trims white space at the end of the body.
      if (strip_before) body = text::trim_end(body);
      emit_data(body, body_line);
      pos_ = q + 2;
      if (strip_end) skip_space_after();
      return true;
    }
    syntax_error("Missing end of raw directive", begin_line);
  }

  void lex_tag(bool variable) {
    tokens_.push_back(Token{variable ? TokenType::kVarBegin : TokenType::kBlockBegin,
                            "", 0, 0, line_});
    // "{{-" and "{%-" strip (done by the caller); "{%+" only disables block
    // left-stripping, which is off anyway. "{{+" is a unary plus.
    if (pos_ < src_.size() && (src_[pos_] == '-' || (!variable && src_[pos_] == '+'))) ++pos_;
    const char close = variable ? '}' : '%';
    // A stack of expected closers. An end marker counts only while it is empty, so "{{ {'a':1}}}"
    // lexes "}" as an operator and then finds "}}".
    std::string balance;  // expected closing brackets; short, so no allocation
    const int begin_line = line_;
    while (true) {
      // Line feeds inside a tag are counted one by one as they are skipped.
      while (pos_ < src_.size() && is_space_byte(src_[pos_])) {
        line_ += src_[pos_] == '\n';
        ++pos_;
      }
      if (pos_ >= src_.size()) {
        syntax_error(variable ? "unexpected end of template, expected end of print statement"
                              : "unexpected end of template, expected end of statement",
                     begin_line);
      }
      if (balance.empty()) {
        // An optional '-' or '+' may come right before the closer; only '-' strips the white space
        // that follows.
        bool strip = false;
        size_t p = pos_;
        if (src_[p] == '-' || src_[p] == '+') {
          strip = src_[p] == '-';
          ++p;
        }
        if (p + 1 < src_.size() && src_[p] == close && src_[p + 1] == '}') {
          // "+}}" is no end marker in a print tag; only "-" or nothing.
          if (!(variable && p > pos_ && !strip)) {
            tokens_.push_back(Token{variable ? TokenType::kVarEnd : TokenType::kBlockEnd,
                                    "", 0, 0, line_});
            pos_ = p + 2;
            if (strip) skip_space_after();
            return;
          }
        }
      }
      // Exactly one token is lexed per pass; the loop then checks again for white space and the
      // end marker.
      lex_expression_token(balance);
    }
  }

  void lex_expression_token(std::string& balance) {
    const char c = src_[pos_];
    const int line = line_;
    // Names are ASCII only: a letter or '_', then letters, digits or '_'.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t e = pos_ + 1;
      while (e < src_.size() &&
             (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) {
        ++e;
      }
      tokens_.push_back(Token{TokenType::kName, src_.substr(pos_, e - pos_), 0, 0, line});
      pos_ = e;
      return;
    }
    if (c == '\'' || c == '"') {
      lex_string(c);
      return;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      lex_number();
      return;
    }
    // Two-byte operators are tried first, so "//" does not become two "/" tokens.
    static constexpr std::string_view kTwo[] = {"//", "**", "==", "!=", ">=", "<="};
    for (auto op : kTwo) {
      if (src_.compare(pos_, 2, op) == 0) {
        tokens_.push_back(Token{TokenType::kOperator, std::string(op), 0, 0, line});
        pos_ += 2;
        return;
      }
    }
    static constexpr std::string_view kOne = "+-/*%~[](){}<>=.:|,;";
    // Any other byte, including a lone "!" and every non-ASCII byte, is a syntax error.
    if (kOne.find(c) == std::string_view::npos) {
      std::string message = "unexpected char '";
      message += c;
      message += '\'';
      syntax_error(message, line);
    }
    // An opening bracket pushes its closer. A closer must match the top of the stack, so "(]" or a
    // stray ")" fails at once.
    if (c == '(' || c == '[' || c == '{') {
      balance.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
    } else if (c == ')' || c == ']' || c == '}') {
      if (balance.empty() || balance.back() != c) {
        syntax_error(std::string("unexpected '") + c + "'", line);
      }
      balance.pop_back();
    }
    tokens_.push_back(Token{TokenType::kOperator, std::string(1, c), 0, 0, line});
    ++pos_;
  }

  void lex_string(char quote) {
    const int line = line_;
    // Most literals hold no escape: take them in one piece.
    const size_t close = src_.find(quote, pos_ + 1);
    if (close != std::string::npos) {
      std::string_view body = std::string_view(src_).substr(pos_ + 1, close - pos_ - 1);
      if (body.find('\\') == std::string_view::npos) {
        line_ += count_lines(body);
        tokens_.push_back(Token{TokenType::kString, std::string(body), 0, 0, line});
        pos_ = close + 1;
        return;
      }
    }
    std::string value;
    size_t p = pos_ + 1;
    while (true) {
      if (p >= src_.size()) syntax_error("unexpected end of string", line);
      const char c = src_[p];
      if (c == quote) break;
      // A literal line feed stays in the value and is counted; the token keeps the line of the
      // opening quote.
      if (c == '\n') ++line_;
      if (c != '\\') {
        value += c;
        ++p;
        continue;
      }
      if (p + 1 >= src_.size()) syntax_error("unexpected end of string", line);
      const char e = src_[p + 1];
      p += 2;
      switch (e) {
        case '\n': ++line_; break;  // escaped line break: dropped
        case '\\': value += '\\'; break;
        case '\'': value += '\''; break;
        case '"': value += '"'; break;
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'v': value += '\v'; break;
        case 'a': value += '\a'; break;
        case 'x': case 'u': case 'U': {
          const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t cp = 0;
          for (size_t i = 0; i < n; ++i) {
            const char h = p + i < src_.size() ? src_[p + i] : '\0';
            if (!std::isxdigit(static_cast<unsigned char>(h))) {
              syntax_error("truncated \\" + std::string(1, e) + " escape in string", line);
            }
            cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                     ? h - '0'
                                                     : (std::tolower(h) - 'a' + 10));
          }
          // Code points past U+10FFFF and UTF-16 surrogates are rejected, since they cannot be
          // encoded.
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            syntax_error("invalid escape in string", line);
          }
          p += n;
          text::append_utf8(value, static_cast<char32_t>(cp));
          break;
        }
        default:
          // Octal takes up to three digits in all, so "\101" gives 65; at most 511, so no range
          // check is needed.
          if (e >= '0' && e <= '7') {
            uint32_t cp = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2 && p < src_.size() && src_[p] >= '0' && src_[p] <= '7'; ++i) {
              cp = cp * 8 + static_cast<uint32_t>(src_[p++] - '0');
            }
            text::append_utf8(value, static_cast<char32_t>(cp));
          } else {
            // Unknown escapes keep their backslash, as Python does.
            value += '\\';
            value += e;
          }
      }
    }
    tokens_.push_back(Token{TokenType::kString, std::move(value), 0, 0, line});
    // p is on the closing quote, so lexing resumes just after it.
    pos_ = p + 1;
  }

  void lex_number() {
    const int line = line_;
    size_t p = pos_;
    // An underscore is accepted only when a digit of the same kind follows, and it is dropped:
    // "1_000" gives "1000", while "1__0" stops at the first underscore.
    auto digits = [&](auto pred) {
      std::string out;
      while (p < src_.size() && (pred(src_[p]) || (src_[p] == '_' && p + 1 < src_.size() &&
                                                   pred(src_[p + 1])))) {
        if (src_[p] != '_') out += src_[p];
        ++p;
      }
      return out;
    };
    auto dec = [](char ch) { return ch >= '0' && ch <= '9'; };
    // A number right after "." never takes a fraction or an exponent, so "x.0.1" lexes as 0, ".",
    // 1 and not as the float 0.1.
    const bool after_dot = pos_ > 0 && src_[pos_ - 1] == '.';
    // Only lowercase prefixes are recognised, and one underscore may follow the prefix, as in
    // "0x_ff".
    if (src_[p] == '0' && p + 1 < src_.size() &&
        (src_[p + 1] == 'x' || src_[p + 1] == 'o' || src_[p + 1] == 'b')) {
      const char k = src_[p + 1];
      p += 2;
      if (p < src_.size() && src_[p] == '_') ++p;
      const int base = k == 'x' ? 16 : k == 'o' ? 8 : 2;
      std::string ds = digits([base](char ch) {
        return base == 16 ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                          : (ch >= '0' && ch < '0' + base);
      });
      push_int(ds, base, line);
      pos_ = p;
      return;
    }
    std::string whole = digits(dec);
    bool is_float = false;
    std::string frac, exp;
    // A fraction needs a digit after the dot, so in "1.x" the 1 stays an integer followed by ".".
    if (!after_dot && p + 1 < src_.size() && src_[p] == '.' && dec(src_[p + 1])) {
      ++p;
      frac = digits(dec);
      is_float = true;
    }
    // An exponent is taken only if a digit follows the optional sign; in "1e" the "e" is left to
    // become a name.
    if (!after_dot && p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
      size_t q = p + 1;
      std::string sign;
      if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) sign = src_[q++];
      if (q < src_.size() && dec(src_[q])) {
        p = q;
        exp = sign + digits(dec);
        is_float = true;
      }
    }
    pos_ = p;
    if (is_float) {
      // The text is rebuilt without underscores before strtod parses it, e.g. "1_0.5e2" becomes
      // "10.5e2".
      std::string t = whole + (frac.empty() ? "" : "." + frac) + (exp.empty() ? "" : "e" + exp);
      tokens_.push_back(Token{TokenType::kFloat, t, 0, std::strtod(t.c_str(), nullptr), line});
      return;
    }
    push_int(whole, 10, line);
  }

  // "ff" in base 16 gives 255. On ERANGE the literal is rewritten in decimal and marked big with
  // int_value 0; if decimal_from_base overflows, an OverflowError naming the line is raised.
  void push_int(const std::string& ds, int base, int line) {
    errno = 0;
    const long long v = std::strtoll(ds.c_str(), nullptr, base);
    if (errno == ERANGE) {
      std::string decimal;
      try {
        decimal = decimal_from_base(ds, base);
      } catch (const OverflowError&) {
        throw OverflowError("integer literal too large (line " + std::to_string(line) + ")");
      }
      tokens_.push_back(Token{TokenType::kInteger, std::move(decimal), 0, 0, line, true});
      return;
    }
    tokens_.push_back(Token{TokenType::kInteger, ds, v, 0, line});
  }

  // The normalised source, which holds only "\n" line breaks.
  std::string src_;
  // Byte offset of the next unread byte in src_.
  size_t pos_ = 0;
  // 1-based line of pos_, kept in step with it by every method that consumes text.
  int line_ = 1;
  // Moved out at the end of run.
  std::vector<Token> tokens_;
};

}  // namespace

// Normalisation must come first, because the line counting and the lexing assume "\n" is the only
// line break.
std::vector<Token> tokenize(std::string_view source) {
  return Lexer(normalize_source(source)).run();
}

}  // namespace tavllm::jinja
