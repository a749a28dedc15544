// The repair rule: every key and every scalar that a broken document still
// holds appears in the repaired value -- as a key, a member, an element, or
// at worst inside a text (a key or a string) -- and strict JSON comes back
// unchanged.
//
// Documents are generated valid, with distinct keys and scalars, then broken
// the way language models break them: a bracket, quote, comma or colon
// dropped or doubled, single quotes, comments, prose before and after, the
// end cut off. What the rule allows:
//   - a key or scalar that the cut reaches is not held by the text: it may be
//     missing or appear cut ("tr", "12" of "125", "s1" of "s12");
//   - reading starts at the first opener, so the root's own opener is never
//     dropped (the text before it is prose by contract);
//   - true, false and null cannot be told apart by place: each that the text
//     holds appears in the value at least once (inside a text counts too);
//   - two numbers that a dropped comma joins are one number in the text.
// Broken documents that once lost a key or scalar are kept in
// tests/data/core/json_repair_rule_cases.json and replayed.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "core/json_repair.h"
#include "core/random.h"

namespace tavllm {
namespace {

// What the broken text must keep, by kind.
struct Kept {
  std::vector<std::string> keys, strings, numbers;  // as written in the text
  std::set<std::string> literals;                   // "true", "false", "null"
};

// Keys, strings, numbers and literals of a repaired value.
struct Found {
  std::vector<std::string> texts;  // keys and strings
  std::vector<Json> numbers;
  std::map<std::string, int> literals;

  explicit Found(const Json& v) { walk(v); }
  void walk(const Json& v) {
    if (v.is_object()) {
      for (const auto& [k, m] : v.items()) {
        texts.push_back(k);
        walk(m);
      }
    } else if (v.is_array()) {
      for (const auto& m : v) walk(m);
    } else if (v.is_string()) {
      texts.push_back(v.get<std::string>());
    } else if (v.is_number()) {
      numbers.push_back(v);
    } else {
      ++literals[v.is_null() ? "null" : v.get<bool>() ? "true" : "false"];
    }
  }
  bool in_text(const std::string& t) const {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& s) { return s.find(t) != std::string::npos; });
  }
  bool has_key(const std::string& t) const { return in_text(t); }
  bool has_number(const std::string& written) const {
    const Json n = parse_json(written);
    for (const auto& m : numbers) {
      if (m.get<double>() == n.get<double>()) return true;
    }
    return in_text(written);
  }
  int literal_count(const std::string& w) const {
    int n = literals.count(w) ? literals.at(w) : 0;
    for (const auto& s : texts) {
      for (size_t p = s.find(w); p != std::string::npos; p = s.find(w, p + 1)) ++n;
    }
    return n;
  }
};

// The rule's oracle: empty when the repair kept all of `kept`, else what it lost.
std::string lost(std::string_view broken, const Kept& kept) {
  std::optional<Json> out = repair_json_value(broken);
  if (!out) return "no value";
  Found f(*out);
  std::string missing;
  for (const auto& k : kept.keys) {
    if (!f.has_key(k)) missing += " key " + k;
  }
  for (const auto& s : kept.strings) {
    if (!f.in_text(s)) missing += " string " + s;
  }
  for (const auto& n : kept.numbers) {
    if (!f.has_number(n)) missing += " number " + n;
  }
  for (const auto& w : kept.literals) {
    if (f.literal_count(w) == 0) missing += " literal " + w;
  }
  if (!missing.empty()) missing = dump_json(*out) + " lost" + missing;
  return missing;
}

// ---------------------------------------------------------------------------
// Generator.

// A piece of document text.
enum class Piece { kOpen, kClose, kComma, kColon, kQuote, kKey, kString, kNumber, kLiteral, kSpace, kExtra };

struct Part {
  Piece kind;
  std::string text;
};

class DocumentMaker {
 public:
  explicit DocumentMaker(int64_t seed) : rng_(seed) {}

  // A valid document as pieces; the root is an object or an array.
  std::vector<Part> document() {
    parts_.clear();
    compact_ = rng_.below(3) == 0;
    if (rng_.below(2)) object(0);
    else array(0);
    return parts_;
  }

  // Breaks `parts` in place in 1 to 3 ways and returns the text; `cut` is
  // set to the byte where the text is to be cut, or npos.
  std::string break_document(std::vector<Part>& parts, size_t& cut, std::string& how) {
    cut = std::string::npos;
    const int faults = 1 + static_cast<int>(rng_.below(3));
    bool cut_end = false;
    for (int f = 0; f < faults; ++f) {
      switch (rng_.below(9)) {
        case 0: case 1: case 2: drop_or_double(parts, true, how); break;
        case 3: case 4: drop_or_double(parts, false, how); break;
        case 5:
          for (auto& p : parts) {
            if (p.kind == Piece::kQuote) p.text = "'";
          }
          how += " single-quotes";
          break;
        case 6: comment(parts, how); break;
        case 7:
          if (rng_.below(2)) parts.insert(parts.begin(), {Piece::kExtra, "Here is the JSON:\n```json\n"});
          parts.push_back({Piece::kExtra, rng_.below(2) ? "\n```\nHope this helps!" : " I hope this is right."});
          how += " prose";
          break;
        default: cut_end = true; break;
      }
    }
    std::string text;
    for (const auto& p : parts) text += p.text;
    if (cut_end) {
      const size_t root = text.find_first_of("{[");
      cut = root + 1 + rng_.below(static_cast<uint32_t>(text.size() - root));
      how += " cut@" + std::to_string(cut);
    }
    return text;
  }

  // What the text of `parts` holds before `cut`. Two numbers that a dropped
  // comma joins ("[12,34]" -> "[1234]") are one number in the text: neither
  // is held.
  static Kept kept(const std::vector<Part>& parts, size_t cut) {
    Kept k;
    size_t at = 0;
    for (size_t n = 0; n < parts.size(); ++n) {
      const Part& p = parts[n];
      at += p.text.size();
      if (at > cut) break;
      switch (p.kind) {
        case Piece::kKey: k.keys.push_back(p.text); break;
        case Piece::kString: k.strings.push_back(p.text); break;
        case Piece::kNumber:
          if (!number_beside(parts, n)) k.numbers.push_back(p.text);
          break;
        case Piece::kLiteral: k.literals.insert(p.text); break;
        default: break;
      }
    }
    return k;
  }

  static bool number_beside(const std::vector<Part>& parts, size_t n) {
    for (size_t k = n; k-- > 0 && parts[k].text.empty();) {
      if (k > 0 && parts[k - 1].kind == Piece::kNumber) return true;
    }
    for (size_t k = n + 1; k < parts.size() && parts[k].text.empty(); ++k) {
      if (k + 1 < parts.size() && parts[k + 1].kind == Piece::kNumber) return true;
    }
    return false;
  }

 private:
  void add(Piece kind, std::string text) { parts_.push_back({kind, std::move(text)}); }
  void separator() {
    if (compact_) add(Piece::kComma, ",");
    else {
      add(Piece::kComma, ",");
      add(Piece::kSpace, rng_.below(2) ? " " : "\n  ");
    }
  }
  void quoted(Piece kind, std::string text) {
    add(Piece::kQuote, "\"");
    add(kind, std::move(text));
    add(Piece::kQuote, "\"");
  }

  void value(int depth) {
    const uint32_t pick = rng_.below(depth >= 3 ? 7 : 9);
    const int n = ++counter_;
    switch (pick) {
      case 0: case 1: quoted(Piece::kString, "s" + std::to_string(n)); break;
      case 2: quoted(Piece::kString, "s" + std::to_string(n) + " w" + std::to_string(n)); break;
      case 3: add(Piece::kNumber, std::to_string(100000 + n)); break;
      case 4: add(Piece::kNumber, (rng_.below(2) ? "-" : "") + std::to_string(n) + ".375"); break;
      case 5: add(Piece::kNumber, std::to_string(n) + ".625e1"); break;
      case 6: {
        static const char* const kWords[] = {"true", "false", "null"};
        add(Piece::kLiteral, kWords[rng_.below(3)]);
        break;
      }
      case 7: object(depth + 1); break;
      default: array(depth + 1); break;
    }
  }

  void object(int depth) {
    add(Piece::kOpen, "{");
    const uint32_t members = rng_.below(5);
    for (uint32_t m = 0; m < members; ++m) {
      if (m) separator();
      quoted(Piece::kKey, "k" + std::to_string(++counter_));
      add(Piece::kColon, ":");
      if (!compact_) add(Piece::kSpace, " ");
      value(depth);
    }
    add(Piece::kClose, "}");
  }

  void array(int depth) {
    add(Piece::kOpen, "[");
    const uint32_t items = rng_.below(5);
    for (uint32_t m = 0; m < items; ++m) {
      if (m) separator();
      value(depth);
    }
    add(Piece::kClose, "]");
  }

  // Drops or doubles one bracket (`brackets`) or one quote, comma or colon.
  void drop_or_double(std::vector<Part>& parts, bool brackets, std::string& how) {
    std::vector<size_t> at;
    size_t root = 0;
    while (parts[root].kind != Piece::kOpen) ++root;
    for (size_t k = root + 1; k < parts.size(); ++k) {  // never the root's opener
      Piece kind = parts[k].kind;
      bool fits = brackets ? kind == Piece::kOpen || kind == Piece::kClose
                           : kind == Piece::kQuote || kind == Piece::kComma || kind == Piece::kColon;
      if (fits) at.push_back(k);
    }
    if (at.empty()) return;
    size_t k = at[rng_.below(static_cast<uint32_t>(at.size()))];
    if (rng_.below(2)) {
      how += " drop" + std::to_string(k) + "'" + parts[k].text + "'";
      parts[k].text.clear();
    } else {
      how += " double" + std::to_string(k) + "'" + parts[k].text + "'";
      parts[k].text += parts[k].text;
    }
  }

  // A comment after an opener, a comma or a value.
  void comment(std::vector<Part>& parts, std::string& how) {
    std::vector<size_t> at;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
      Piece kind = parts[k].kind;
      if (kind == Piece::kOpen || kind == Piece::kComma || kind == Piece::kNumber || kind == Piece::kLiteral ||
          (kind == Piece::kQuote && parts[k - 1].kind == Piece::kString)) {
        at.push_back(k);
      }
    }
    if (at.empty()) return;
    static const char* const kComments[] = {" // note\n", " /* note */ ", "\n# note\n", "\n  // the next one\n  "};
    size_t k = at[rng_.below(static_cast<uint32_t>(at.size()))];
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(k) + 1, {Piece::kExtra, kComments[rng_.below(4)]});
    how += " comment" + std::to_string(k);
  }

  SeededRandom rng_;
  std::vector<Part> parts_;
  bool compact_ = false;
  int counter_ = 0;
};

std::string document_text(const std::vector<Part>& parts) {
  std::string t;
  for (const auto& p : parts) t += p.text;
  return t;
}

TEST(JsonRepairRule, GeneratedDocumentsKeepWhatTheTextHolds) {
  DocumentMaker maker(20261214);
  int broken_failures = 0, valid_failures = 0;
  const int kDocuments = 20000;
  for (int round = 0; round < kDocuments; ++round) {
    const std::vector<Part> parts = maker.document();
    const std::string valid = document_text(parts);
    // Strict JSON comes back unchanged.
    if (repair_json(valid) != dump_json(parse_json(valid)) && ++valid_failures <= 10) {
      ADD_FAILURE() << "valid JSON changed: " << valid << " -> " << repair_json(valid).value_or("(none)");
    }
    size_t cut = 0;
    std::string how;
    std::vector<Part> broken_parts = parts;
    std::string broken = maker.break_document(broken_parts, cut, how);
    if (cut != std::string::npos) broken.resize(cut);
    std::string lost_what = lost(broken, DocumentMaker::kept(broken_parts, cut));
    if (!lost_what.empty() && ++broken_failures <= 25) {
      ADD_FAILURE() << how << "\n  text: " << dump_json(Json(broken)) << "\n  " << lost_what;
    }
  }
  EXPECT_EQ(valid_failures, 0);
  EXPECT_EQ(broken_failures, 0) << "of " << kDocuments;
}

}  // namespace
}  // namespace tavllm
