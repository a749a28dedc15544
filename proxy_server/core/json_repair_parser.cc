// The repairer's tolerant recursive-descent parser.
//
// One pass over the text. The lookaheads are (a) the white space and one key
// after a closing-quote candidate, which end at the next quote but one or at
// the first byte that cannot be part of a bare key, and (b) at a line break
// inside a string, the next line's first key, which ends at the next quote
// but one. A lookahead never passes a quote that a later lookahead starts
// from, so every byte is read a constant number of times.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/json_members.h"
#include "core/json_repair.h"
#include "core/json_repair_internal.h"
#include "core/text.h"

namespace tavllm::repair_detail {
namespace {

struct DepthExceeded {};

// Where a value stands; decides how an unescaped quote or a bare word ends.
enum class Slot { kKey, kObjectValue, kArrayItem };

bool is_quote(char c) { return c == '"' || c == '\''; }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters that may begin a bare word (unquoted key or value).
bool is_word_start(char c) {
  return is_ascii_alpha(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool is_ident_char(char c) { return is_word_start(c) || is_digit(c); }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json parse_container(size_t start) {
    i_ = start;
    const bool object = s_[i_] == '{';
    Json root = object ? parse_object() : parse_array();
    bool continued = false;
    // A closer written too early ends the root before the rest of its
    // members or items; when the text goes on with them, so does the root.
    while (root_goes_on(object)) {
      if (object) {
        Json more = parse_object(/*opened=*/false);
        for (auto& [key, value] : more.get_ref<Json::object_t&>()) {
          json_detail::append_member(root, std::string(key), std::move(value));
        }
        continued = true;
      } else {
        Json more = parse_array(/*opened=*/false);
        for (auto& item : more) root.push_back(std::move(item));
      }
    }
    if (continued) json_detail::resolve_repeated_keys(root);  // once: linear
    if (object) fill_valueless(root);
    return root;
  }

 private:
  bool at_end() const { return i_ >= s_.size(); }

  // The value of a member whose value the text does not give. It stays
  // discarded while the object is read, so that it never replaces the value
  // of the same key read before it (resolve_repeated_keys), and becomes ""
  // once the object is complete.
  static Json valueless() { return Json(Json::value_t::discarded); }

  static void fill_valueless(Json& object) {
    for (auto& member : object.get_ref<Json::object_t&>()) {
      if (member.second.is_discarded()) member.second = "";
    }
  }

  // Length of the white-space character at `pos`, 0 when there is none.
  size_t space_at(size_t pos) const {
    unsigned char c = static_cast<unsigned char>(s_[pos]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
    if (c < 0x80) return 0;
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    if (pos + len > s_.size()) return 0;
    std::u32string cp = text::to_u32(s_.substr(pos, len));
    return cp.size() == 1 && text::is_space(cp[0]) ? len : 0;
  }

  // Position of the first non-space byte at or after `pos`; `newline` tells
  // whether a line feed or carriage return was passed.
  size_t skip_spaces(size_t pos, bool* newline = nullptr) const {
    while (pos < s_.size()) {
      size_t n = space_at(pos);
      if (n == 0) break;
      if (newline && (s_[pos] == '\n' || s_[pos] == '\r')) *newline = true;
      pos += n;
    }
    return pos;
  }

  void skip_space_and_comments() {
    while (true) {
      i_ = skip_spaces(i_);
      if (at_end()) return;
      char c = s_[i_];
      if (c == '#' || (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '/')) {
        size_t eol = s_.find('\n', i_);
        i_ = eol == std::string_view::npos ? s_.size() : eol + 1;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t close = s_.find("*/", i_ + 2);
        i_ = close == std::string_view::npos ? s_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  void enter() {
    if (++depth_ > kRepairMaxDepth) throw DepthExceeded{};
  }

  // After the root closed at i_: whether the text goes on with more of it,
  // past stray closers and comments: a comma and then a value or a key, or,
  // for an object, a quoted key and its colon directly. Moves i_ to where the
  // rest starts when it does. Prose after the value ("Note: ...", ", which
  // ...") is not taken.
  bool root_goes_on(bool object) {
    const size_t end = i_;
    bool comma = false;
    while (true) {
      skip_space_and_comments();
      if (at_end()) break;
      char c = s_[i_];
      if (c == '}' || c == ']' || c == ',') {
        comma = comma || c == ',';
        ++i_;
        continue;
      }
      break;
    }
    bool more = false;
    if (!at_end()) {
      const size_t p = i_;
      const char c = s_[p];
      const bool value_start = is_quote(c) || is_digit(c) || c == '-' || c == '{' || c == '[' ||
                               s_.substr(p, 4) == "true" || s_.substr(p, 5) == "false" || s_.substr(p, 4) == "null";
      if (object) {
        more = comma ? value_start || key_follows(p) || bare_key_before_quote(p) : is_quote(c) && quoted_key_at(p);
      } else if (comma) {
        more = value_start || is_word_start(c);
      } else {
        // Without a comma only an item that ends as items do: a quoted
        // one, or a number or literal before a comma or closer.
        size_t w = p;
        while (w < s_.size() && (is_ident_char(s_[w]) || s_[w] == '-' || s_[w] == '.' || s_[w] == '+')) ++w;
        more = is_quote(c) ? item_string_at(p) : value_start && w > p && ends_item(w);
      }
    }
    if (!more) i_ = end;
    return more;
  }

  // A bare key that lost its opening quote, and its colon, at `pos` (key": 1).
  bool bare_key_before_quote(size_t pos) const {
    size_t p = pos;
    while (p < s_.size() && is_ident_char(s_[p])) ++p;
    size_t q = p;
    while (q < s_.size() && is_quote(s_[q])) ++q;
    return p > pos && q > p && colon_follows(q) && q < s_.size();
  }

  // What a closer of the other kind at i_ does inside an open container
  // (`in_object`: a "]" in an object, else a "}" in an array), when a
  // container of the closer's kind is open further out. What follows the
  // closer decides: a key and its colon shows that an object goes on (a
  // "]" is then stray inside the object, a "}" closes the array only and
  // the object outside goes on); the open container's own closer shows that
  // it is stray (doubled); anything else shows that the closer's own
  // container ends, so every container inside it closes with it (a "}" or
  // "]" dropped before it). Decided once per closer.
  enum class Closer { kStray, kCloseThis, kCloseOuter };
  Closer mismatched_closer(bool in_object) {
    if (closer_pos_ != i_) {
      size_t p = skip_spaces(i_ + 1);
      // Right before the open container's own closer: a doubled closer.
      closer_own_follows_ = p < s_.size() && s_[p] == (in_object ? '}' : ']');
      if (p < s_.size() && s_[p] == ',') p = skip_spaces(p + 1);
      closer_key_follows_ = key_follows(p) && p + 1 < s_.size();
      closer_pos_ = i_;
    }
    if (closer_own_follows_) return Closer::kStray;
    if (!closer_key_follows_) return Closer::kCloseOuter;
    return in_object ? Closer::kStray : Closer::kCloseThis;
  }

  // `opened` false: the root goes on after a premature closer, without an
  // opener of its own.
  Json parse_object(bool opened = true) {
    enter();
    if (opened) ++i_;  // '{'
    ++open_objects_;
    Json obj = Json::object();
    Json* last_value = nullptr;  // the value of the member appended last
    bool separated = true;       // at the opener or after a comma
    size_t empty_key_at = std::string_view::npos;  // a list kept under the key ""
    while (true) {
      skip_space_and_comments();
      if (at_end()) break;  // cut off: close the object
      char c = s_[i_];
      if (c == '}') {
        ++i_;
        break;
      }
      if (c == ']') {
        if (open_arrays_ == 0) {  // no list to close: stray
          ++i_;
          continue;
        }
        if (mismatched_closer(true) == Closer::kStray) {
          ++i_;
          continue;
        }
        break;  // the list outside closes at this "]"
      }
      if (c == ',' || c == ':') {
        separated = true;
        ++i_;
        continue;
      }
      std::string key;
      // A quote shows that a word is a key, not stray text; so does, at the
      // end of the text, a place right after the opener or a comma.
      bool quoted = is_quote(c);
      const bool after_separator = separated;
      separated = false;
      if (is_quote(c)) {
        size_t key_start = i_;
        // A doubled opening quote (""key"") quotes the key once more.
        if (i_ + 2 < s_.size() && s_[i_ + 1] == c && is_ident_char(s_[i_ + 2])) ++i_;
        key = parse_string(Slot::kKey);
        if (!at_end() && s_[i_] == c && colon_follows(i_ + 1)) ++i_;
        // A key whose closing quote was dropped runs on over its colon
        // ({"key: 1, "b": 2}, {"key:value}): when no colon follows it, the
        // key ends before the first colon in it that is followed by white
        // space, or, when the key ran to the end of the text, by anything but
        // "/" ("http://x" stays whole), and reading goes on at that colon.
        if (!colon_follows_key()) {
          size_t colon = s_.substr(0, i_).find(':', key_start + 1);
          if (colon != std::string_view::npos && colon + 1 < i_ && space_at(colon + 1) == 0 &&
              (!at_end() || s_[colon + 1] == '/')) {
            colon = std::string_view::npos;
          }
          if (colon != std::string_view::npos && colon < i_) {
            key = std::string(text::trim(s_.substr(key_start + 1, colon - key_start - 1)));
            while (!key.empty() && is_quote(key.front())) key.erase(0, 1);
            i_ = colon;
          }
        }
      } else if (c == '{') {
        // An object where a key belongs (a doubled "{"): its members are
        // this object's.
        Json inner = parse_object();
        for (auto& [k, v] : inner.get_ref<Json::object_t&>()) {
          last_value = &json_detail::append_member(obj, std::string(k), std::move(v));
        }
        continue;
      } else if (c == '[') {
        // A list where a key belongs: inside a list, this object's "}" was
        // dropped and the list goes on; elsewhere it is kept under the empty
        // key.
        if (inside_list()) break;
        Json inner = parse_array();
        if (last_value && last_value->is_array()) {
          // Right after a member whose value is a list: an item of that list
          // (its "[" was dropped or its "]" doubled).
          last_value->push_back(std::move(inner));
        } else if (empty_key_at != std::string_view::npos) {
          // A later one joins the list kept under the empty key.
          Json& kept = (obj.get_ref<Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(empty_key_at))->second;
          if (kept.is_array()) kept.push_back(std::move(inner));
          else last_value = &json_detail::append_member(obj, std::string(), std::move(inner));
        } else {
          empty_key_at = obj.size();
          last_value = &json_detail::append_member(obj, std::string(), std::move(inner));
        }
        continue;
      } else if (is_ident_char(c) || c == '-' || c == '.') {
        const size_t key_start = i_;
        if (i_ == item_word_at_) break;  // decided already by an inner object
        key = parse_bare_key();
        // A number or literal alone where a key belongs, in an object inside
        // a list: the object's "}" was dropped and the list goes on.
        if (inside_list() && ends_item(i_) && is_item_word(key)) {
          i_ = key_start;
          item_word_at_ = key_start;
          break;
        }
        // A bare key whose opening quote was dropped (key": 1, key"": 1).
        size_t q = i_;
        while (q < s_.size() && is_quote(s_[q])) ++q;
        quoted = q > i_;  // a key that lost its opening quote
        if (q > i_ && colon_follows(q)) i_ = q;
      } else {
        ++i_;
        continue;
      }
      skip_space_and_comments();
      if (at_end()) {
        // The text ends after the key: a quoted key, a word where a key
        // belongs, a number or a literal is kept; another word after a member
        // is taken for trailing text.
        if (quoted || after_separator || is_item_word(key)) {
          last_value = &json_detail::append_member(obj, std::move(key), valueless());
        }
        break;
      }
      // A word without a colon right before a key and its colon is stray
      // text, not a key ({"a": 1, NOTE "b": 2}); a quoted one is a key
      // whose value was not written.
      if (is_quote(s_[i_]) && quoted_key_at(i_)) {
        if (quoted) last_value = &json_detail::append_member(obj, std::move(key), valueless());
        continue;
      }
      while (!at_end() && (s_[i_] == ':' || s_[i_] == '=')) {  // doubled colons too
        ++i_;
        skip_space_and_comments();
      }
      if (at_end()) {
        last_value = &json_detail::append_member(obj, std::move(key), valueless());
        break;
      }
      char d = s_[i_];
      if (d == ',' || d == '}' || d == ']') {  // no value written
        last_value = &json_detail::append_member(obj, std::move(key), valueless());
        continue;
      }
      size_t before = i_;
      std::optional<Json> value = parse_value(Slot::kObjectValue);
      if (!value && i_ == before) value = read_bare_text(Slot::kObjectValue);  // "@x", "<b>"
      if (!value) value = valueless();
      last_value = &json_detail::append_member(obj, std::move(key), std::move(*value));
    }
    json_detail::resolve_repeated_keys(obj);
    // The root's members may go on after a premature closer: its valueless
    // members are filled once it is complete.
    if (depth_ > 1) fill_valueless(obj);
    --open_objects_;
    --depth_;
    return obj;
  }

  // Whether a list is open outside the object being read.
  bool inside_list() const { return open_arrays_ > 0; }

  // Whether an item ends at `pos`: a comma, "]" or the end after white space.
  bool ends_item(size_t pos) const {
    pos = skip_spaces(pos);
    return pos >= s_.size() || s_[pos] == ',' || s_[pos] == ']';
  }

  // A word that can only be a value: a literal or a number.
  static bool is_item_word(std::string_view w) {
    Json unused;
    return literal_of(w, &unused) || is_json_number(normalize_number(w));
  }

  // Whether a colon (or "=") follows i_ after white space.
  bool colon_follows_key() const {
    size_t p = skip_spaces(i_);
    return p < s_.size() && (s_[p] == ':' || s_[p] == '=');
  }

  Json parse_array(bool opened = true) {
    enter();
    if (opened) ++i_;  // '['
    ++open_arrays_;
    Json arr = Json::array();
    while (true) {
      skip_space_and_comments();
      if (at_end()) break;
      if (i_ == key_pending_) break;
      char c = s_[i_];
      if (c == ']') {
        ++i_;
        break;
      }
      if (c == '}') {
        if (open_objects_ == 0) {  // no object to close: stray
          ++i_;
          continue;
        }
        Closer action = mismatched_closer(false);
        if (action == Closer::kStray) {
          ++i_;
          continue;
        }
        if (action == Closer::kCloseThis) ++i_;
        break;  // else the object outside closes at this "}"
      }
      if (c == ',' || c == ':') {
        ++i_;
        continue;
      }
      size_t before = i_;
      std::optional<Json> value = parse_value(Slot::kArrayItem);
      if (value && open_objects_ > 0 && is_quote(s_[before]) && colon_at(i_)) {
        // "key": inside a list: the list lacks its "]" and the member
        // belongs to the enclosing object, which reads it again (lists
        // between the two close without reading it).
        i_ = before;
        key_pending_ = before;
        break;
      }
      if (value) {
        arr.push_back(std::move(*value));
      } else if (i_ == before) {
        ++i_;
      }
    }
    --open_arrays_;
    --depth_;
    return arr;
  }

  // nullopt without progress: nothing here starts a value. nullopt with
  // progress: a value cut off before it could be known (a literal prefix).
  std::optional<Json> parse_value(Slot slot) {
    skip_space_and_comments();
    if (at_end()) return std::nullopt;
    char c = s_[i_];
    if (c == '{') return parse_object();
    if (c == '[') return parse_array();
    if (is_quote(c)) return Json(parse_string(slot));
    if (is_digit(c) || c == '-' || c == '+' || c == '.') return parse_number_or_word(slot);
    if (is_word_start(c)) return parse_word(slot);
    return std::nullopt;
  }

  std::string parse_bare_key() {
    size_t start = i_;
    while (!at_end()) {
      char c = s_[i_];
      if (c == ':' || c == ',' || c == '{' || c == '}' || c == '[' || c == ']' || is_quote(c) || c == '=' ||
          space_at(i_) > 0) {
        break;
      }
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  // True when ':' follows `pos` after white space.
  bool colon_at(size_t pos) const {
    pos = skip_spaces(pos);
    return pos < s_.size() && s_[pos] == ':';
  }

  // True when ':' follows `pos` after white space (or the text ends there).
  bool colon_follows(size_t pos) const {
    pos = skip_spaces(pos);
    return pos >= s_.size() || s_[pos] == ':';
  }

  // True when a key followed by ':' starts at `pos`: a quoted key (of any
  // length), or a bare word whose colon is followed by white space, a quote
  // or a container, so that "C:/x", "https://" and "3:1" inside text are not
  // taken for keys.
  bool key_follows(size_t pos) const {
    if (pos >= s_.size()) return false;
    char c = s_[pos];
    size_t p = pos + 1;
    // A key cut off by the end of the text counts as a key.
    if (is_quote(c)) {
      while (p < s_.size() && s_[p] != c) p += s_[p] == '\\' ? 2 : 1;
      if (p >= s_.size()) return true;
      return colon_follows(p + 1);
    }
    if (!is_ident_char(c)) return false;
    while (p < s_.size() && is_ident_char(s_[p])) ++p;
    p = skip_spaces(p);
    if (p >= s_.size()) return true;
    if (s_[p] != ':') return false;
    ++p;
    if (p >= s_.size()) return true;
    char n = s_[p];
    return space_at(p) > 0 || is_quote(n) || n == '{' || n == '[';
  }

  // A comment starts at `pos`: "//", "/*", or "#" before a space.
  bool comment_at(size_t pos) const {
    if (pos + 1 >= s_.size()) return false;
    char c = s_[pos], n = s_[pos + 1];
    return (c == '/' && (n == '/' || n == '*')) || (c == '#' && (n == ' ' || n == '\t'));
  }

  // A comment right after a closing-quote candidate: "/*", "//" before white
  // space or the end, "#" before white space ("//b" is text). A line comment
  // whose line's first quote of the string's kind stands before a closer, a
  // comma or the end is text of the string ("say "hi" // there"}).
  bool comment_follows_quote(size_t j, char quote) const {
    if (j + 1 >= s_.size()) return false;
    if (s_[j] == '/' && s_[j + 1] == '*') return true;
    bool line_comment = s_[j] == '/' && s_[j + 1] == '/' ? j + 2 >= s_.size() || space_at(j + 2) > 0 : comment_at(j);
    if (!line_comment) return false;
    // Up to the line's first quote only, which keeps the look-ahead linear.
    size_t p = j + 2;
    while (p < s_.size() && s_[p] != quote && s_[p] != '\n' && s_[p] != '\r') ++p;
    if (p >= s_.size() || s_[p] != quote) return true;
    size_t q = p + 1;
    while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
    return !(q >= s_.size() || s_[q] == '}' || s_[q] == ']' || s_[q] == ',');
  }

  // A complete quoted string at `pos` followed by a comma, a closer, the
  // next quoted item or the end.
  bool item_string_at(size_t pos) const {
    size_t p = closing_quote(pos);
    if (p >= s_.size()) return false;
    p = skip_spaces(p + 1);
    return p >= s_.size() || s_[p] == ',' || s_[p] == ']' || s_[p] == '}' || is_quote(s_[p]);
  }

  // A quoted list item at `pos`: complete, and followed by "]" or the end, or
  // by a comma and anything but a bare word ("say "a", "b", or "c"" is text).
  bool list_string_at(size_t pos) const {
    size_t p = closing_quote(pos);
    if (p >= s_.size()) return false;
    p = skip_spaces(p + 1);
    if (p >= s_.size() || s_[p] == ']') return true;
    if (s_[p] != ',') return false;
    p = skip_spaces(p + 1);
    return p >= s_.size() || !is_word_start(s_[p]);
  }

  // A list item at `pos` that is not text: a number or literal that ends as
  // items end (a comma, "]" or the end after white space), a list whose
  // first item starts like a value, or an object whose first key and colon
  // follow. "[sic]" and "1 apple" are text. Reads at most to the quote after
  // the next one.
  bool item_value_at(size_t pos) const {
    const char c = s_[pos];
    if (c == '{') {
      const size_t p = skip_spaces(pos + 1);
      return p < s_.size() && (s_[p] == '}' || quoted_key_at(p));
    }
    if (c == '[') {
      const size_t p = skip_spaces(pos + 1);
      if (p >= s_.size()) return false;
      const char n = s_[p];
      return is_quote(n) || is_digit(n) || n == '-' || n == '[' || n == '{' || n == ']' || literal_at(p);
    }
    if (is_digit(c) || c == '-') {
      size_t p = pos + 1;
      while (p < s_.size() && (is_digit(s_[p]) || s_[p] == '.' || s_[p] == 'e' || s_[p] == 'E' || s_[p] == '+' ||
                               s_[p] == '-')) {
        ++p;
      }
      return is_json_number(s_.substr(pos, p - pos)) && ends_item(p);
    }
    return literal_at(pos);
  }

  // A literal word at `pos` that ends as items end.
  bool literal_at(size_t pos) const {
    size_t p = pos;
    while (p < s_.size() && is_ident_char(s_[p])) ++p;
    Json unused;
    return p > pos && literal_of(s_.substr(pos, p - pos), &unused) && ends_item(p);
  }

  // Position of the quote that closes the one at `pos`, or the text size.
  size_t closing_quote(size_t pos) const {
    size_t p = pos + 1;
    while (p < s_.size() && s_[p] != s_[pos]) p += s_[p] == '\\' ? 2 : 1;
    return std::min(p, s_.size());
  }

  // A complete quoted key and its colon at `pos`.
  bool quoted_key_at(size_t pos) const {
    if (pos >= s_.size() || !is_quote(s_[pos])) return false;
    size_t p = closing_quote(pos);
    if (p >= s_.size()) return false;
    p = skip_spaces(p + 1);
    return p < s_.size() && s_[p] == ':';
  }

  // Whether the quote at i_ (same as the opening one) ends the string: when
  // a line break, a closer, a comment, or the end of the text follows; in a
  // list, a comma, a colon (a key: the list lacks its closer) or the next
  // quoted item; in an object, a comma only before
  // the next key, a closer, a line break or the end, and without the comma,
  // the next key.
  bool quote_ends_string(Slot slot) const {
    if (slot == Slot::kKey) return true;
    bool newline = false;
    size_t j = skip_spaces(i_ + 1, &newline);
    if (j >= s_.size() || newline) return true;
    char d = s_[j];
    if (d == '}' || d == ']') return true;
    if (comment_follows_quote(j, s_[i_])) return true;
    // In a list, the next item without the comma before it: a quoted one, or
    // one that cannot stand inside text.
    if (slot == Slot::kArrayItem) {
      return d == ',' || d == ':' || (j > i_ + 1 && is_quote(d) && item_string_at(j)) || item_value_at(j);
    }
    if (d == ',') {
      bool newline_after = false;
      size_t k = skip_spaces(j + 1, &newline_after);
      while (k < s_.size() && s_[k] == ',') k = skip_spaces(k + 1, &newline_after);  // doubled commas
      if (k >= s_.size() || newline_after) return true;
      char e = s_[k];
      if (e == '}' || e == ']' || comment_at(k) || key_follows(k)) return true;
      // In an object inside a list, the list's next item: the object's "}"
      // was dropped.
      return inside_list() && (is_quote(e) ? list_string_at(k) : item_value_at(k));
    }
    // The next key right after the quote: the comma between members is
    // missing. A quoted one must be complete ("great"" is text).
    return is_quote(d) ? quoted_key_at(j) : key_follows(j);
  }

  std::string parse_string(Slot slot) {
    const char quote = s_[i_++];
    std::string out;
    while (!at_end()) {
      char c = s_[i_];
      if (c == quote) {
        if (quote_ends_string(slot)) {
          ++i_;
          return out;
        }
        if (slot == Slot::kObjectValue && opens_next_member(out)) {
          // The string was left open before ", "key":": it ends at the comma.
          while (!out.empty() && out.back() == ' ') out.pop_back();
          out.pop_back();  // ','
          return out;
        }
        out.push_back(c);
        ++i_;
      } else if (c == '\\') {
        read_escape(out);
      } else if ((c == '\n' || c == '\r') && slot == Slot::kObjectValue && member_starts_after(i_)) {
        // A string left open: it ends at the line break before the next
        // member rather than swallowing the rest of the document.
        return out;
      } else {
        // A run of plain characters in one step; raw control characters are
        // kept as they are.
        size_t j = i_ + 1;
        while (j < s_.size() && s_[j] != quote && s_[j] != '\\' && s_[j] != '\n' && s_[j] != '\r') ++j;
        out.append(s_.data() + i_, j - i_);
        i_ = j;
      }
    }
    return out;  // cut off: the string closes at the end of the text
  }

  // Whether the line after the line break at `pos` starts with a quoted key
  // and its colon.
  bool member_starts_after(size_t pos) const { return quoted_key_at(skip_spaces(pos)); }

  // Whether the quote at i_, inside a string whose text so far is `out`,
  // follows a comma and opens the next key and its colon.
  bool opens_next_member(const std::string& out) const {
    size_t b = out.size();
    while (b > 0 && out[b - 1] == ' ') --b;
    return b > 0 && out[b - 1] == ',' && quoted_key_at(i_);
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hex digits at `pos`; -1 when they are not there.
  long hex4(size_t pos) const {
    if (pos + 4 > s_.size()) return -1;
    long v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = hex_value(s_[pos + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  void read_escape(std::string& out) {
    if (i_ + 1 >= s_.size()) {  // a lone backslash cut off at the end
      ++i_;
      return;
    }
    char n = s_[i_ + 1];
    switch (n) {
      case '"': case '\'': case '\\': case '/': out.push_back(n); i_ += 2; return;
      case 'b': out.push_back('\b'); i_ += 2; return;
      case 'f': out.push_back('\f'); i_ += 2; return;
      case 'n': out.push_back('\n'); i_ += 2; return;
      case 'r': out.push_back('\r'); i_ += 2; return;
      case 't': out.push_back('\t'); i_ += 2; return;
      case 'u': {
        long unit = hex4(i_ + 2);
        if (unit < 0) {
          if (i_ + 6 > s_.size()) {
            i_ = s_.size();  // an escape cut off at the end
          } else {
            out.push_back('\\');  // not an escape: keep the text as written
            ++i_;
          }
          return;
        }
        i_ += 6;
        char32_t cp = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          long low = (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') ? hex4(i_ + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            i_ += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          cp = 0xFFFD;
        }
        text::append_utf8(out, cp);
        return;
      }
      default:
        // An unknown escape ("C:\path") keeps its backslash.
        out.push_back('\\');
        ++i_;
        return;
    }
  }

  static bool literal_of(std::string_view w, Json* out) {
    if (w == "true" || w == "True") *out = true;
    else if (w == "false" || w == "False") *out = false;
    else if (w == "null" || w == "None") *out = nullptr;
    else return false;
    return true;
  }

  static bool is_literal_prefix(std::string_view w) {
    for (std::string_view lit : {"true", "True", "false", "False", "null", "None"}) {
      if (w.size() < lit.size() && lit.substr(0, w.size()) == w) return true;
    }
    return false;
  }

  // Whether a number or literal may end at `pos`: at a closer, comma, line
  // break, comment, quote or the end, or, after a space, where another
  // number, container or literal begins (the comma between them is missing).
  bool value_may_end_at(size_t pos) const {
    size_t start = pos;
    while (pos < s_.size() && (s_[pos] == ' ' || s_[pos] == '\t')) ++pos;
    if (pos >= s_.size()) return true;
    char c = s_[pos];
    if (c == ',' || c == '}' || c == ']' || c == '\n' || c == '\r' || c == '#' || is_quote(c)) return true;
    if (c == '/') return comment_at(pos);  // "1/3" is text
    return pos > start && (is_digit(c) || c == '-' || c == '{' || c == '[' || literal_at(pos));
  }

  std::optional<Json> parse_word(Slot slot) {
    size_t start = i_;
    size_t p = i_;
    while (p < s_.size() && is_ident_char(s_[p])) ++p;
    std::string_view w = s_.substr(start, p - start);
    Json lit;
    if (literal_of(w, &lit) && value_may_end_at(p)) {
      i_ = p;
      return lit;
    }
    if (p == s_.size() && is_literal_prefix(w)) {
      i_ = p;
      return std::nullopt;  // "tr" cut off: the value is unknown
    }
    return read_bare_text(slot);
  }

  // An unquoted value: up to a comma, closer or line break, trimmed.
  Json read_bare_text(Slot slot) {
    size_t start = i_;
    while (!at_end()) {
      char c = s_[i_];
      if (c == ',' || c == '\n' || c == '\r' || c == '}' || c == ']') break;
      if (slot == Slot::kKey && c == ':') break;
      ++i_;
    }
    return Json(std::string(text::trim(s_.substr(start, i_ - start))));
  }

  // JSON number grammar, after a leading '+' is dropped.
  static bool is_json_number(std::string_view t) {
    size_t p = 0;
    if (p < t.size() && t[p] == '-') ++p;
    if (p >= t.size()) return false;
    if (t[p] == '0') {
      ++p;
    } else if (t[p] >= '1' && t[p] <= '9') {
      while (p < t.size() && is_digit(t[p])) ++p;
    } else {
      return false;
    }
    if (p < t.size() && t[p] == '.') {
      ++p;
      if (p >= t.size() || !is_digit(t[p])) return false;
      while (p < t.size() && is_digit(t[p])) ++p;
    }
    if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
      ++p;
      if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
      if (p >= t.size() || !is_digit(t[p])) return false;
      while (p < t.size() && is_digit(t[p])) ++p;
    }
    return p == t.size();
  }

  // Number text in JSON grammar to a value: integers stay integers while they
  // fit 64 bits. What the fast reading cannot take (an integer beyond 64
  // bits, a float that underflows) is read as the strict reader reads it, so
  // strict JSON keeps its values; nullopt for a float that overflows.
  static std::optional<Json> number_value(std::string_view t) {
    bool integral = t.find_first_of(".eE") == std::string_view::npos;
    const char* b = t.data();
    const char* e = t.data() + t.size();
    if (integral) {
      int64_t i = 0;
      if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return Json(i);
      uint64_t u = 0;
      if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return Json(u);
    } else {
      double d = 0;
      auto r = std::from_chars(b, e, d);
      if (r.ec == std::errc() && r.ptr == e && std::isfinite(d)) return Json(d);
    }
    std::optional<Json> strict = try_parse_json(t);
    if (!strict || !tavllm::is_json_number(*strict)) return std::nullopt;
    if (strict->is_number_float() && !std::isfinite(strict->get<double>())) return std::nullopt;
    return strict;
  }

  // Mends the shorthands models write: "+1", ".5", "-.5", "1.".
  static std::string normalize_number(std::string_view run) {
    if (!run.empty() && run.front() == '+') run.remove_prefix(1);
    std::string t;
    t.reserve(run.size() + 1);
    if (!run.empty() && run.front() == '-') {
      t.push_back('-');
      run.remove_prefix(1);
    }
    if (!run.empty() && run.front() == '.') t.push_back('0');
    t.append(run);
    if (t.size() > 1 && t.back() == '.') t.pop_back();
    return t;
  }

  std::optional<Json> parse_number_or_word(Slot slot) {
    size_t start = i_;
    size_t p = i_;
    while (p < s_.size() && (is_digit(s_[p]) || s_[p] == '-' || s_[p] == '+' || s_[p] == '.' || s_[p] == 'e' ||
                             s_[p] == 'E')) {
      ++p;
    }
    std::string_view run = s_.substr(start, p - start);
    bool cut_off = p == s_.size();
    if (!cut_off && !value_may_end_at(p)) return read_bare_text(slot);  // "12:30", "3rd", "1 apple"
    std::string t = normalize_number(run);
    if (cut_off) {
      // The number was cut: drop a dangling exponent or sign ("1e" -> 1).
      while (!t.empty() && (t.back() == 'e' || t.back() == 'E' || t.back() == '+' || t.back() == '-' ||
                            t.back() == '.')) {
        t.pop_back();
      }
      i_ = p;
      if (t.empty()) return std::nullopt;
      if (is_json_number(t)) {
        if (auto v = number_value(t)) return v;
      }
      return Json(std::string(run));
    }
    if (!is_json_number(t)) return read_bare_text(slot);  // "2024-01-01", "007", "1.2.3"
    auto v = number_value(t);
    if (!v) return read_bare_text(slot);                   // "1e999"
    i_ = p;
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = 0;
  int open_objects_ = 0;
  int open_arrays_ = 0;
  size_t key_pending_ = std::string_view::npos;  // where a key found in a list starts
  size_t closer_pos_ = std::string_view::npos;   // the mismatched closer last decided
  bool closer_key_follows_ = false;              // and whether a key follows it
  bool closer_own_follows_ = false;              // or the open container's own closer
  size_t item_word_at_ = std::string_view::npos;  // a list item found where a key belongs
};

}  // namespace

std::optional<Json> parse_lenient(std::string_view text, size_t start) {
  try {
    return Parser(text).parse_container(start);
  } catch (const DepthExceeded&) {
    return std::nullopt;
  }
}

}  // namespace tavllm::repair_detail
