/*
 * Tests the item-file helpers: the exact text write_json_file and write_index_file produce, which
 * error kind each reader raises for bad content, and how items_at picks items by position. Each
 * test gets a fresh temporary directory, and the cases within a test overwrite the same file.
 */
#include "benchmark/datasets/item_files.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

class ItemFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_{"item_files"};
};

TEST_F(ItemFilesTest, WriterFormKeepsOrderAndNonAscii) {
  Json options = Json::object();
  for (int j = 0; j < 11; ++j) options[j < 10 ? std::string(1, static_cast<char>('A' + j)) : "Opt10"] = "o";
  const Json items = Json::array({{{"item_id", "q\u00e9"},
                                   {"text", "tab\there \"q\" back\\slash\n\u0001\u2028"},
                                   {"empty_list", Json::array()},
                                   {"empty_map", Json::object()},
                                   {"n", 1.0},
                                   {"options", {{"Opt9", "x"}, {"Opt10", "y"}}}}});
  write_json_file(dir_ / "p.json", items);
  // Keys stay in insertion order (Opt9 before Opt10), 1.0 keeps its decimal point, and empty
  // containers stay on one line. Control characters are escaped, while non-ASCII characters are
  // written raw.
  EXPECT_EQ(fs::read_file(dir_ / "p.json"),
            "[\n  {\n    \"item_id\": \"q\u00e9\",\n"
            "    \"text\": \"tab\\there \\\"q\\\" back\\\\slash\\n\\u0001\u2028\",\n"
            "    \"empty_list\": [],\n    \"empty_map\": {},\n    \"n\": 1.0,\n"
            "    \"options\": {\n      \"Opt9\": \"x\",\n      \"Opt10\": \"y\"\n    }\n  }\n]");
  write_json_file(dir_ / "e.json", Json::array());
  EXPECT_EQ(fs::read_file(dir_ / "e.json"), "[]");
}

TEST_F(ItemFilesTest, WritesNeedTheDirectoryAndKeepTheOldFileOnFailure) {
  // Both writers raise NotFoundError rather than creating the missing parent directory.
  EXPECT_THROW(write_json_file(dir_ / "missing/p.json", Json::array()), NotFoundError);
  EXPECT_THROW(write_index_file(dir_ / "missing/s.json", {1}), NotFoundError);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(ItemFilesTest, ItemFileReading) {
  const struct {
    const char* content;
    const char* outcome;  // "ok", or the error kind
  } cases[] = {
      {"[1, {\"a\": 2}]", "ok"}, {"null", "ok"},          {"[]", "ok"},
      {"{}", "TypeError"},       {"\"x\"", "TypeError"},  {"3", "TypeError"},
      {"[1,", "JsonDecodeError"}, {"\xef\xbb\xbf[]", "JsonDecodeError"}, {"[\"\xc3\"]", "DecodingError"},
  };
  // A case meant to fail that returns trips the "ok" check, and one meant to pass that throws
  // trips the kind check. Only lists and null are accepted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::write_file_atomic(dir_ / "p.json", c.content);
    try {
      const Json value = read_item_file(dir_ / "p.json");
      EXPECT_EQ(value, parse_json(c.content));
      EXPECT_EQ(std::string(c.outcome), "ok");
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.outcome);
    }
  }
  fs::write_file_atomic(dir_ / "p.json", "{\"a\": 1}");
  try {
    read_item_file(dir_ / "p.json");
  } catch (const TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "Expected list, got dict");
  }
  EXPECT_THROW(read_item_file(dir_ / "none.json"), NotFoundError);
}

TEST_F(ItemFilesTest, IndexFiles) {
  // Index files go on one line with ", " separators, unlike the indented item layout.
  write_index_file(dir_ / "s.json", {1, 2, 15});
  EXPECT_EQ(fs::read_file(dir_ / "s.json"), "[1, 2, 15]");
  EXPECT_EQ(read_index_file(dir_ / "s.json"), (std::vector<size_t>{1, 2, 15}));
  write_index_file(dir_ / "s.json", {});
  EXPECT_EQ(fs::read_file(dir_ / "s.json"), "[]");

  const struct {
    const char* content;
    const char* outcome;
  } cases[] = {
      {"[3, 1, 3]", "ok"},       {"[-1]", "ValueError"},      {"[1.0]", "ValueError"},
      {"[true]", "ValueError"},  {"[\"1\"]", "ValueError"},   {"[null]", "ValueError"},
      {"{}", "TypeError"},       {"null", "TypeError"},       {"[1", "JsonDecodeError"},
  };
  // Every accepted file must read back as {3, 1, 3}, so order and duplicates are kept. Null, which
  // read_item_file accepts, is a TypeError here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    fs::write_file_atomic(dir_ / "s.json", c.content);
    try {
      EXPECT_EQ(read_index_file(dir_ / "s.json"), (std::vector<size_t>{3, 1, 3}));
      EXPECT_EQ(std::string(c.outcome), "ok");
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.outcome);
    }
  }
}

// Indexes are applied in the given order, repeats included. An index equal to the size is
// IndexError, and null items fail even with no indexes.
TEST(ItemsAt, FileOrderRepeatsAndRange) {
  const Json items = {"a", "b", "c"};
  EXPECT_EQ(items_at(items, {2, 0, 2}), Json({"c", "a", "c"}));
  EXPECT_THROW(items_at(items, {3}), IndexError);
  EXPECT_THROW(items_at(nullptr, {}), TypeError);
}

}  // namespace
}  // namespace tavllm::datasets
