// The repair rule: every key and every scalar that a broken document still
// holds appears in the repaired value -- as a key, a member, an element, or
// at worst inside a text (a key or a string) -- and strict JSON comes back
// unchanged.
//
// Documents are generated valid, with distinct keys and scalars, then broken
// the way language models break them: a bracket, quote, comma or colon
// dropped or doubled, single quotes, comments, prose before and after, the
// end cut off. What the rule allows:
//   - a key or scalar that the cut reaches (a quoted one up to its closing
//     quote) is not held by the text: it may be missing or appear cut ("tr",
//     "12" of "125", "s1" of "s12");
//   - reading starts at the first opener, so the root's own opener is never
//     dropped (the text before it is prose by contract);
//   - true, false and null cannot be told apart by place: each that the text
//     holds appears in the value at least once (inside a text counts too);
//   - two numbers that a dropped comma joins are one number in the text.
// Broken documents that once lost a key or scalar are kept in
// tests/data/core/json_repair_rule_cases.json and replayed.
#include <algorithm>
#include <cstdint>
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
    return std::any_of(texts.begin(), texts.end(),
                       [&](const std::string& s) { return s.find(t) != std::string::npos; });
  }
  bool has_key(const std::string& t) const { return in_text(t); }
  bool has_number(const std::string& written) const {
    const Json n = parse_json(written);
    for (const auto& m : numbers) {
      if (m.get<double>() == n.get<double>()) return true;
    }
    return in_text(written);
  }
  // Whether each of `k` stands as a key, string, number or literal of its
  // own, not inside another text.
  bool holds_whole(const Kept& k) const {
    const auto is_text = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) != texts.end(); };
    const auto is_number = [&](const std::string& written) {
      const double d = parse_json(written).get<double>();
      return std::any_of(numbers.begin(), numbers.end(), [&](const Json& m) { return m.get<double>() == d; });
    };
    return std::all_of(k.keys.begin(), k.keys.end(), is_text) &&
           std::all_of(k.strings.begin(), k.strings.end(), is_text) &&
           std::all_of(k.numbers.begin(), k.numbers.end(), is_number) &&
           std::all_of(k.literals.begin(), k.literals.end(), [&](const std::string& w) { return literals.count(w) > 0; });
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
      // A quoted token whose closing quote the cut reaches is cut too.
      if ((p.kind == Piece::kKey || p.kind == Piece::kString) && n + 1 < parts.size() &&
          at + parts[n + 1].text.size() > cut) {
        break;
      }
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

// One dropped comma or closer, the faults models make most: no key or
// scalar ends up inside another text. Where white space stays in place of
// the comma, the document comes back as it was. (Without it, tokens touch:
// "a""b", 1.5false.)
TEST(JsonRepairRule, OneDroppedCommaOrCloserSwallowsNothing) {
  DocumentMaker maker(777);
  SeededRandom rng(4242);
  int tried = 0, failures = 0;
  for (int round = 0; round < 6000; ++round) {
    std::vector<Part> parts = maker.document();
    const std::string valid = document_text(parts);
    const Piece kind = round % 2 ? Piece::kClose : Piece::kComma;
    const bool spaced = std::any_of(parts.begin(), parts.end(), [](const Part& p) { return p.kind == Piece::kSpace; });
    if (kind == Piece::kComma && !spaced) continue;
    std::vector<size_t> at;
    for (size_t k = 1; k < parts.size(); ++k) {
      if (parts[k].kind == kind) at.push_back(k);
    }
    if (at.empty()) continue;
    parts[at[rng.below(static_cast<uint32_t>(at.size()))]].text.clear();
    ++tried;
    const std::string broken = document_text(parts);
    const std::optional<Json> out = repair_json_value(broken);
    ASSERT_TRUE(out.has_value()) << broken;
    const bool ok = kind == Piece::kComma ? json_equal(*out, parse_json(valid))
                                          : Found(*out).holds_whole(DocumentMaker::kept(parts, std::string::npos));
    if (!ok && ++failures <= 10) ADD_FAILURE() << "text: " << dump_json(Json(broken)) << "\n  gave: " << dump_json(*out);
  }
  EXPECT_GT(tried, 4000);
  EXPECT_EQ(failures, 0) << "of " << tried;
}

// Broken documents on which an earlier repairer lost a key or scalar: the
// shortest of each combination of faults that the generator found.
TEST(JsonRepairRule, FoundFailuresStayFixed) {
  std::ifstream in(std::string(TAVLLM_TEST_DATA_DIR) + "/core/json_repair_rule_cases.json");
  ASSERT_TRUE(in);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const Json cases = parse_json(buffer.str());
  ASSERT_GT(cases.size(), 100u);
  for (const auto& c : cases) {
    Kept k;
    k.keys = c["keys"].get<std::vector<std::string>>();
    k.strings = c["strings"].get<std::vector<std::string>>();
    k.numbers = c["numbers"].get<std::vector<std::string>>();
    for (const auto& w : c["literals"]) k.literals.insert(w.get<std::string>());
    const std::string text = c["text"].get<std::string>();
    EXPECT_EQ(lost(text, k), "") << c["faults"].get<std::string>() << "\n  text: " << dump_json(c["text"]);
  }
}

struct Case {
  const char* name;
  std::string input;
  const char* expected;
};

void expect_repairs(const std::vector<Case>& cases, const Json* schema = nullptr) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.input);
    EXPECT_EQ(repair_json(c.input, schema).value_or("(none)"), c.expected);
  }
}

TEST(JsonRepairRule, ShapesThatLostMembers) {
  expect_repairs({
      {"three adjacent strings", R"(["a" "b" "c"])", R"(["a", "b", "c"])"},
      {"two adjacent strings", R"(["a" "b"])", R"(["a", "b"])"},
      {"members after a premature closer", R"({"key": "value"}, "key2": "value2"})",
       R"({"key": "value", "key2": "value2"})"},
      {"premature closer doubled", R"({"a": {"b": 1}}}, "c": 2})", R"({"a": {"b": 1}, "c": 2})"},
      {"premature closer before a key that lost its quote", R"({"a": 1}, b": 2})", R"({"a": 1, "b": 2})"},
      {"items after a premature closer", R"([[1, 2]], 3, [4]])", "[[1, 2], 3, [4]]"},
      {"prose after the value is not taken", "[1, 2]\nNote: that is all, {\"a\": 1}", "[1, 2]"},
      {"member with an empty value", R"({"key1": 1, "key3": })", R"({"key1": 1, "key3": ""})"},
      {"keys without values", "{'key1', 'key2'}", R"({"key1": "", "key2": ""})"},
      {"key left open over its colon", R"({"key:value})", R"({"key": "value"})"},
      {"key left open before the next key", R"({"key: 1, "b": 2})", R"({"key": 1, "b": 2})"},
      {"keys and numbers without values, cut", R"({"key", 105,12,)", R"({"key": "", "105": "", "12": ""})"},
      {"doubled colon", R"({"a":: 1})", R"({"a": 1})"},
      {"key cut after a comma", R"({"a": 1, "b)", R"({"a": 1, "b": ""})"},
      {"bare key cut where a key belongs", "[1, {k2", R"([1, {"k2": ""}])"},
      {"word at the end after a member is trailing text", R"({"a": {"b": 1} note)", R"({"a": {"b": 1}})"},
      {"bare key that lost its opening quote", R"({key": 1, k2"": 2})", R"({"key": 1, "k2": 2})"},
      {"doubled opener of an object", R"({{"a": 1, "b": 2}})", R"({"a": 1, "b": 2})"},
      {"unreadable value kept as text", R"({"a": @x, "b": <i>})", R"({"a": "@x", "b": "<i>"})"},
      {"comment line between members", "{\"a\": 1,\n# the \"b\" member\n\"b\": 2}", R"({"a": 1, "b": 2})"},
      {"comment holding quotes after a string", "{\"a\": \"x\" # see \"b\" below\n\"b\": 2}",
       R"({"a": "x", "b": 2})"},
      {"comment marks inside a string with quotes", R"({"c": "say "hi" // there"})", R"({"c": "say \"hi\" // there"})"},
      {"string item before a number", R"({"k": ["a" 1]})", R"({"k": ["a", 1]})"},
      {"string item before a literal", R"(["a" true, "b"])", R"(["a", true, "b"])"},
      {"string item before an object", R"({"k": ["x" {"y": 2}, "z"]})", R"({"k": ["x", {"y": 2}, "z"]})"},
      {"string items before a list and after a number", R"(["x" [1, "y"], 2"z"])", R"(["x", [1, "y"], 2, "z"])"},
      {"quoted text that only looks like items", R"(["the "1" one", "see "[sic]" here", "a "{x}" b", "my "2 cents""])",
       R"(["the \"1\" one", "see \"[sic]\" here", "a \"{x}\" b", "my \"2 cents\""])"},
      {"literal after a literal or number", "[null null, 1.5 false]", "[null, null, 1.5, false]"},
      {"object in a list lost its brace before items", R"([{"k": "v", 3, {"m": 4}])", R"([{"k": "v"}, 3, {"m": 4}])"},
      {"object in a list lost its brace before a quoted item", R"([{"k": "v", "w", 5])", R"([{"k": "v", "w": ""}, 5])"},
      {"quoted words in a value in a list", R"([{"q": "pick "a", "b", or "c"", "n": 1}])",
       R"([{"q": "pick \"a\", \"b\", or \"c\"", "n": 1}])"},
      {"repeated key cut at the end", R"([{"key": "value", "key)", R"([{"key": "value"}])"},
      {"repeated keys without values", R"({"a": 1, "b": [2], "a": , "b", "a": tr)", R"({"a": 1, "b": [2]})"},
      {"key given a value after it was left without one", R"({"a", "a": 1})", R"({"a": 1})"},
  });
}

// A "]" that meets an object still open closes the object and its list
// unless a member follows; a "}" that meets a list closes the list only
// when a member follows, else the object outside too; before the open
// container's own closer either is stray.
TEST(JsonRepairRule, MismatchedClosers) {
  expect_repairs({
      {"row object lost its brace", R"([[{"id": 0, "m": {"k": 1}], [{"id": 1, "m": {"k": 1}]])",
       R"([[{"id": 0, "m": {"k": 1}}], [{"id": 1, "m": {"k": 1}}]])"},
      {"stray bracket inside an object", R"([{"a": [1]], "b": 2}])", R"([{"a": [1], "b": 2}])"},
      {"bracket for a brace in a list", R"([{"c": 1], [{"d": [2}])", R"([{"c": 1}, [{"d": [2]}]])"},
      {"brace for a bracket before a member", R"({"x": {"a": [1, 2}, "b": 3}})",
       R"({"x": {"a": [1, 2], "b": 3}})"},
      {"list lost its bracket before the next object", R"([{"a": [1, 2}, {"b": 3}])",
       R"([{"a": [1, 2]}, {"b": 3}])"},
      {"object lost its brace before list items", R"([{"a": 1, false, 2])", R"([{"a": 1}, false, 2])"},
      {"list where a key belongs after a list", R"({"a": [[1]], [2], [3]})", R"({"a": [[1], [2], [3]]})"},
      {"lists where keys belong elsewhere", R"({"a": 1, [2, 3], "b": 4, [5]})", R"({"a": 1, "": [2, 3, [5]], "b": 4})"},
      {"doubled brace before the list's own bracket", R"({"k": [[{}}]2]})", R"({"k": [[{}], 2]})"},
      {"doubled bracket before the object's own brace", R"([{"a": 1]}, 2])", R"([{"a": 1}, 2])"},
  });
  // Many rows with one bad bracket each neither nest nor fail.
  std::string rows = "[";
  for (int r = 0; r < 300; ++r) {
    rows += (r ? ", " : "") + std::string(R"([{"id": )") + std::to_string(r) + R"(, "meta": {"k": 1}])";
  }
  rows += "]";
  std::optional<Json> v = repair_json_value(rows);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 300u);
  EXPECT_EQ((*v)[299], parse_json(R"([{"id": 299, "meta": {"k": 1}}])"));
}

// A schema steers where reading starts and what is coerced; it never makes
// a repair fail that would succeed without it.
TEST(JsonRepairRule, SchemaNeverMakesRepairFail) {
  const Json array = parse_json(R"({"type": "array"})");
  const Json object = parse_json(R"({"type": "object"})");
  expect_repairs({{"array wanted, object given", R"({"a": 1})", R"({"a": 1})"}}, &array);
  expect_repairs({{"object wanted, list given", "[1, 2]", "[1, 2]"},
                  {"object wanted, too deep after the list", "[1] " + std::string(300, '{'), "[1]"}},
                 &object);
  expect_repairs({{"list wanted, too deep, object first", R"({"a": 1} )" + std::string(300, '['), R"({"a": 1})"}},
                 &array);
}

}  // namespace
}  // namespace tavllm
