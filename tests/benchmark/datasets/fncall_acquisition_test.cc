/*
 * Checks how FncallDataset gets its items. It reads per-category data and answer files from a
 * local clone two directory levels above the cache directory. When the clone yields nothing, it
 * fetches categories from FakeHub instead. It writes processed.json only when the whole
 * acquisition succeeds. The fixture builds the clone with write() and points each loader at the
 * hub with retry pauses disabled. Tests then compare the captured log, the returned items and the
 * exact bytes of processed.json; malformed clone input, failed fetches and interrupts must leave
 * processed.json absent.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/datasets/fncall.h"
#include "benchmark/datasets/item_files.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace tavllm::datasets {
namespace {

namespace stdfs = std::filesystem;

// Builds one data-file line: an id, a question as a list of turns each holding message maps, and
// one function whose parameter a has the type int, which conversion later rewrites to integer.
std::string entry(const std::string& id, const std::string& text) {
  return dump_json({{"id", id},
                    {"question", {{{{"role", "user"}, {"content", text}}}}},
                    {"function", {{{"name", "f"}, {"parameters", {{"type", "dict"}, {"properties", {{"a", {{"type", "int"}}}}}}}}}}});
}

class FncallAcquisitionTest : public ::testing::Test {
 protected:
  FncallAcquisitionTest() {
    stdfs::create_directories(cache_dir());
    // data_dir_ sits two levels above cache_dir(), at root_, which is where the loader looks for
    // the clone (see TwoLexicalLevelsAboveTheCacheDir).
    data_dir_ = root_ / "dataset_repos/gorilla/berkeley-function-call-leaderboard/bfcl_eval/data";
  }

  stdfs::path cache_dir() const { return root_ / "dataset/fncall"; }

  // Creates subdirectories such as possible_answer first; the atomic write replaces earlier
  // content, so calling write_clone() again resets every file it writes.
  void write(const std::string& name, const std::string& content) {
    stdfs::create_directories((data_dir_ / name).parent_path());
    fs::write_file_atomic(data_dir_ / name, content);
  }

  // A clone as the benchmark lays it out, with the awkward cases of real files.
  void write_clone() {
    // CRLF endings plus a blank and a whitespace-only line between records must be skipped; the
    // first question is non-ASCII so the processed file can be checked for raw output.
    write("BFCL_v4_simple_python.json", entry("simple_python_0", "\u4e09\u89d2\u5f62\u7684\u9762\u79ef") +
                                            "\r\n\r\n   \r\n" + entry("simple_python_1", "b") + "\r\n" +
                                            entry("simple_python_2", "c") + "\r\n");
    // Three marker bytes precede the first record, ids repeat so the later record wins, one line
    // is cut off mid-record, and the last simple_python_2 record lacks ground_truth.
    write("possible_answer/BFCL_v4_simple_python.json",
          "\xEF\xBB\xBF" R"({"id": "simple_python_0", "ground_truth": [{"f": {"a": [0]}}]})" "\n"
          R"({"id": "simple_python_0", "ground_truth": [{"f": {"a": [1]}}]})" "\n"
          R"({"id": "simple_python_1", "ground_truth": [{"f": {"a": [2]}}]})" "\n"
          R"({"id": "simple_python_1", "ground_truth": [{"f": {"a": [3]}}]})" "\n"
          R"({"id": "simple_python_2", "ground_truth": [{"f": )" "\n"
          R"({"id": "simple_python_2"})" "\n");
    // No newline after the last record, which must still be read.
    write("BFCL_v4_simple_java.json", entry("simple_java_0", "j0") + "\n" + entry("simple_java_1", "j1"));
    // A numeric id 7 that the answer file names as the string "7"; the record has no function
    // member.
    write("BFCL_v4_live_simple.json", R"({"id": 7, "question": [[{"role": "user", "content": "n"}]]})" "\n");
    write("possible_answer/BFCL_v4_live_simple.json", R"({"id": "7", "ground_truth": [{"g": {"b": [5]}}]})");
    // Neither the data record nor the answer lines carry an id.
    write("BFCL_v4_irrelevance.json", R"({"question": [[{"role": "user", "content": "hello"}]]})");
    write("possible_answer/BFCL_v4_irrelevance.json", "{}\n" R"({"ground_truth": [{"h": {}}]})");
    // Excluded categories are skipped before parsing, so content that is not JSON raises nothing.
    write("BFCL_v4_memory.json", "not even JSON");
    write("BFCL_v4_web_search.json", "not even JSON");
    // A name that maps to no category: logged as unknown and skipped.
    write("BFCL_v4_extra.json", "not even JSON");
    // An upper-case extension is not picked up at all and produces no log line.
    write("BFCL_v4_parallel.JSON", "not even JSON");
  }

  // nullopt gives the default category filter, and an empty vector keeps every category that is
  // not excluded; the no-op pause keeps retried fetches from sleeping.
  std::unique_ptr<FncallDataset> loader(std::optional<std::vector<std::string>> categories = std::nullopt) {
    auto made = std::make_unique<FncallDataset>(cache_dir(), std::move(categories));
    made->hub.base_url = hub_.base_url();
    made->hub.retry.pause = [](std::chrono::milliseconds) {};
    return made;
  }

  testing::TempDir root_{"fncall"};
  stdfs::path data_dir_;
  testing::FakeHub hub_;
};

TEST_F(FncallAcquisitionTest, LocalCloneOrderNumberingAndLog) {
  write_clone();
  log::Capture capture;
  // The clone yields items, so the hub is never asked, as checked next.
  const Json items = loader(std::vector<std::string>{})->load();
  EXPECT_TRUE(hub_.calls().empty());
  // Files are read in name order; live_simple, simple_java and simple_python all map to category
  // simple, and the excluded files are summarised after the per-file lines.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "FNCALL: unknown file BFCL_v4_extra, skipping",
                                    "FNCALL/irrelevance from local clone: 1 items (BFCL_v4_irrelevance).",
                                    "FNCALL/simple from local clone: 1 items (BFCL_v4_live_simple).",
                                    "FNCALL/simple from local clone: 2 items (BFCL_v4_simple_java).",
                                    "FNCALL/simple from local clone: 3 items (BFCL_v4_simple_python).",
                                    "FNCALL: skipped 2 excluded categories: ['memory', 'web_search']",
                                    "FNCALL: 7 total items loaded from local clone.",
                                }));
  std::vector<std::string> ids;
  for (const Json& item : items) ids.push_back(item["item_id"]);
  // Numbering is per category and continues across files: live_simple takes simple_00000,
  // simple_java 00001 and 00002, and simple_python 00003 to 00005.
  EXPECT_EQ(ids, (std::vector<std::string>{"fncall_irrelevance_00000", "fncall_simple_00000", "fncall_simple_00001",
                                           "fncall_simple_00002", "fncall_simple_00003", "fncall_simple_00004",
                                           "fncall_simple_00005"}));
  // Answers: a numeric id meets a text one; the later duplicate wins; a bad
  // line is skipped; a record without ground_truth attaches an empty list; an
  // entry without id meets the record without id; {} is never attached.
  EXPECT_EQ(dump_json(items[1]["expected_tool_calls"]), R"([{"name": "g", "arguments": {"b": 5}}])");
  EXPECT_EQ(items[2]["language"], "java");
  // items[4] is simple_python_0: its two answers give a as 0 and then 1, and the later one, 1, is
  // kept as the first possible value.
  EXPECT_EQ(dump_json(items[4]["expected_tool_calls"]), R"([{"name": "f", "arguments": {"a": 1}}])");
  EXPECT_EQ(dump_json(items[5]["expected_tool_calls"]), R"([{"name": "f", "arguments": {"a": 3}}])");
  // simple_python_2 has one good answer line, and that line has no ground_truth.
  EXPECT_EQ(items[6]["expected_tool_calls"], Json::array());
  EXPECT_EQ(dump_json(items[0]["expected_tool_calls"]), R"([{"name": "h", "arguments": {}}])");

  // processed.json keeps non-ASCII text raw, indents by two spaces, rewrites the nested int type
  // to integer and ends without a newline.
  const std::string file = fs::read_file(cache_dir() / "processed.json");
  EXPECT_NE(file.find("\"content\": \"\u4e09\u89d2\u5f62\u7684\u9762\u79ef\""), std::string::npos);
  EXPECT_NE(file.find("\n  {\n    \"item_id\": \"fncall_irrelevance_00000\",\n"), std::string::npos);
  EXPECT_NE(file.find("\"a\": {\n                \"type\": \"integer\"\n"), std::string::npos);
  EXPECT_EQ(file.back(), ']');

  // The default filter drops nothing here; ["simple"] keeps the six.
  EXPECT_EQ(loader()->load().size(), 7u);
  // A repeated category counts once, giving the six simple items.
  EXPECT_EQ(loader(std::vector<std::string>{"simple", "simple"})->load().size(), 6u);
  // The processed file holds no memory items, so filtering to memory keeps none.
  EXPECT_EQ(loader(std::vector<std::string>{"memory"})->load().size(), 0u);
}

TEST_F(FncallAcquisitionTest, ProcessedFileBytes) {
  // One record with no function and no answer file; its JSON escapes give a non-ASCII letter and a
  // tab.
  write("BFCL_v4_simple_python.json", R"({"id": "x", "question": [[{"role": "user", "content": "\u00e9\t"}]]})");
  loader()->download();
  // The default system prompt comes first, tools and expected_tool_calls are empty lists, the
  // letter is written raw and the tab escaped.
  EXPECT_EQ(fs::read_file(cache_dir() / "processed.json"),
            "[\n  {\n    \"item_id\": \"fncall_simple_00000\",\n    \"category\": \"simple\",\n"
            "    \"language\": \"python\",\n    \"messages\": [\n      {\n        \"role\": \"system\",\n"
            "        \"content\": \"You are a helpful assistant with access to functions. Use the provided "
            "functions to answer the user's query.\"\n      },\n      {\n        \"role\": \"user\",\n"
            "        \"content\": \"\u00e9\\t\"\n      }\n    ],\n    \"tools\": [],\n"
            "    \"expected_tool_calls\": []\n  }\n]");
}

TEST_F(FncallAcquisitionTest, BadCloneInputIsFatalAndNamesTheLine) {
  write_clone();
  write("BFCL_v4_live_simple.json", "{\"id\": 1}\n\n{\"id\": 2,\n");
  try {
    loader()->download();
    FAIL() << "no error";
  } catch (const JsonDecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("BFCL_v4_live_simple.json, line 3"), std::string::npos) << e.what();
  }
  // A decode error in the clone is fatal: nothing is written and no hub fallback is tried.
  EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
  EXPECT_TRUE(hub_.calls().empty());

  // Each case breaks one file of an otherwise good clone. The marker bytes accepted in answer
  // files are rejected in a data file. A non-object record or function-list item, or a non-object
  // answer line, is a TypeError. Bytes that are not valid text are a DecodingError.
  const struct {
    const char* file;
    std::string content;
    const char* kind;
  } cases[] = {
      {"BFCL_v4_live_simple.json", "\xEF\xBB\xBF{}", "JsonDecodeError"},
      {"BFCL_v4_live_simple.json", "[1]", "TypeError"},
      {"BFCL_v4_live_simple.json", "{\"function\": [3]}", "TypeError"},
      {"BFCL_v4_live_simple.json", "{\"x\": \"\xC3\"}", "DecodingError"},
      {"possible_answer/BFCL_v4_live_simple.json", "[1]", "TypeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // Rebuilds the whole clone so that only c.file differs from the good layout.
    write_clone();
    write(c.file, c.content);
    try {
      loader()->download();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.kind()), c.kind);
      // Whatever the error kind, the message names the file.
      EXPECT_NE(std::string(e.what()).find("BFCL_v4_live_simple.json"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
  }
}

TEST_F(FncallAcquisitionTest, HubPathWhenTheCloneYieldsNothing) {
  // The only clone file is excluded, so the clone yields nothing and the hub path runs.
  write("BFCL_v4_memory.json", "x");
  const Json rows = {{{"id", "simple_0"}, {"question", {{{{"role", "user"}, {"content", "q"}}}}}}};
  hub_.add_split("gorilla-llm/Berkeley-Function-Calling-Leaderboard", "simple", "test", rows);
  hub_.add_split("gorilla-llm/Berkeley-Function-Calling-Leaderboard", "multiple", "test", rows);
  // parallel is never added, so its fetch fails; parallel_multiple exists with zero rows.
  hub_.add_split("gorilla-llm/Berkeley-Function-Calling-Leaderboard", "parallel_multiple", "test", Json::array());
  log::Capture capture;
  const Json items = loader(std::vector<std::string>{})->load();
  const auto messages = capture.messages();
  // Exactly seven lines: hub categories are tried in the order simple, parallel, multiple,
  // parallel_multiple, and one failure does not stop the rest.
  ASSERT_EQ(messages.size(), 7u);
  EXPECT_EQ(messages[0], "FNCALL: skipped 1 excluded categories: ['memory']");
  EXPECT_EQ(messages[1],
            "FNCALL local clone unavailable. Downloading from gorilla-llm/Berkeley-Function-Calling-Leaderboard...");
  EXPECT_EQ(messages[2], "FNCALL/simple: 1 items loaded from HF.");
  EXPECT_TRUE(text::starts_with(messages[3], "FNCALL/parallel from HF failed: ")) << messages[3];
  EXPECT_EQ(messages[4], "FNCALL/multiple: 1 items loaded from HF.");
  EXPECT_EQ(messages[5], "FNCALL/parallel_multiple: 0 items loaded from HF.");
  EXPECT_EQ(messages[6], "FNCALL: 2 total items processed.");
  ASSERT_EQ(items.size(), 2u);
  // Numbering restarts per category, so the multiple item is 00000.
  EXPECT_EQ(items[1]["item_id"], "fncall_multiple_00000");

  // Present, even as an empty array: nothing more is fetched.
  const size_t calls = hub_.calls().size();
  capture.clear();
  // Even a forced reload only reads the existing processed.json.
  EXPECT_EQ(loader()->load(true).size(), 2u);
  EXPECT_EQ(hub_.calls().size(), calls);
  EXPECT_TRUE(text::starts_with(capture.messages().at(0), "FNCALL already downloaded and processed at "));
}

TEST_F(FncallAcquisitionTest, EveryHubCategoryFailingWritesNothingAndTheNextCallRetries) {
  log::Capture capture;
  auto fncall = loader();
  try {
    // There is no clone and no split on the hub, so every category fails.
    fncall->download();
    FAIL() << "no error";
  } catch (const IoError& e) {
    // The error names the clone path that was missing.
    EXPECT_NE(std::string(e.what()).find("dataset_repos/gorilla/berkeley-function-call-leaderboard/bfcl_eval/data"),
              std::string::npos);
  }
  EXPECT_TRUE(text::starts_with(capture.messages().at(0), "FNCALL local clone not found at "));
  EXPECT_TRUE(text::ends_with(capture.messages().at(0), ". Run scripts/extract_fncall first."));
  EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
  hub_.add_split("gorilla-llm/Berkeley-Function-Calling-Leaderboard", "parallel", "test", Json::array());
  fncall->download();  // a category with zero rows is a success
  // The empty result is still written, and the same loader object succeeds, so the earlier failure
  // left nothing that blocks a retry.
  EXPECT_EQ(fs::read_file(cache_dir() / "processed.json"), "[]");
  EXPECT_EQ(fncall->load(), Json::array());
}

TEST_F(FncallAcquisitionTest, AnInterruptWritesNothing) {
  hub_.add_split("gorilla-llm/Berkeley-Function-Calling-Leaderboard", "simple", "test", Json::array());
  auto fncall = loader();
  std::atomic<int> polls{0};
  // The first poll answers false and every later one true, so the fetch starts and is then
  // interrupted.
  fncall->hub.interrupted = [&polls] { return ++polls > 1; };
  EXPECT_THROW(fncall->download(), UserInterrupt);
  EXPECT_FALSE(stdfs::exists(cache_dir() / "processed.json"));
}

TEST_F(FncallAcquisitionTest, LoadRefusesMalformedProcessedFiles) {
  fs::write_file_atomic(cache_dir() / "processed.json", "null");
  // With an empty category list, null and later a list of numbers come back as stored, while the
  // default filter rejects both with TypeError.
  EXPECT_TRUE(loader(std::vector<std::string>{})->load().is_null());
  EXPECT_THROW(loader()->load(), TypeError);
  fs::write_file_atomic(cache_dir() / "processed.json", "{}");
  // A map is rejected even with an empty category list.
  EXPECT_THROW(loader(std::vector<std::string>{})->load(), TypeError);
  fs::write_file_atomic(cache_dir() / "processed.json", "[1]");
  EXPECT_THROW(loader()->load(), TypeError);
  EXPECT_EQ(loader(std::vector<std::string>{})->load(), Json::array({1}));
}

TEST(FncallCloneRoot, TwoLexicalLevelsAboveTheCacheDir) {
  testing::TempDir root("fncall_root");
  testing::ScopedWorkingDirectory cwd(root.path());
  // With the working directory at root, all three spellings give the same relative clone path: a
  // trailing separator adds no level, and climbing past the start of a relative path stays there.
  for (const char* cache : {"dataset/fncall", "dataset/fncall/", "dataset"}) {
    SCOPED_TRACE(cache);
    log::Capture capture;
    FncallDataset loader(cache);
    Json items = Json::array();
    // Called directly with an empty list; with no clone directory it only logs.
    loader._load_from_local_clone(items);
    EXPECT_EQ(capture.messages(),
              std::vector<std::string>{"FNCALL local clone not found at "
                                       "dataset_repos/gorilla/berkeley-function-call-leaderboard/bfcl_eval/data. "
                                       "Run scripts/extract_fncall first."});
  }
  // With the directory present but empty, the message changes to the no-data-files one.
  stdfs::create_directories(root / "dataset_repos/gorilla/berkeley-function-call-leaderboard/bfcl_eval/data");
  log::Capture capture;
  FncallDataset loader("dataset/fncall");
  Json items = Json::array();
  loader._load_from_local_clone(items);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"No FNCALL v4 data files found in "
                                                         "dataset_repos/gorilla/berkeley-function-call-leaderboard/"
                                                         "bfcl_eval/data"});
}

}  // namespace
}  // namespace tavllm::datasets
