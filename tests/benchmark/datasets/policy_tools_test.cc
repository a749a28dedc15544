// Tool definitions read from tool sources, against the results of the
// reference rules run with Python's re (scripts/make_tool_source_goldens.py).
#include <gtest/gtest.h>

#include <string>

#include "benchmark/datasets/policy_dialogs.h"
#include "core/errors.h"
#include "core/files.h"

namespace tavllm::datasets {
namespace {

// The path is built by joining string literals onto the directory macro set at build time; the
// goldens and the Python tool sources are stored under it.
const std::filesystem::path kDir = TAVLLM_TEST_DATA_DIR "/tool_sources";

// Each call reads and parses the goldens again, so every test works on its own copy.
Json expected() { return parse_json(fs::read_file(kDir / "expected.json")); }
Json tasks() { return parse_json(fs::read_file(kDir / "tasks.json")); }

// Results are compared as dumped JSON text, so key order counts as well as values. The second call
// leaves out the user-tools source and is checked against its own golden.
TEST(PolicyTools, DefinitionsFromBothSources) {
  const Json want = expected();
  EXPECT_EQ(dump_json(PolicyDialogsDataset::_parse_domain_tools(kDir / "tools.py", tasks(), kDir / "user_tools.py")),
            dump_json(want["tools"]));
  EXPECT_EQ(dump_json(PolicyDialogsDataset::_parse_domain_tools(kDir / "tools.py", tasks())),
            dump_json(want["tools_without_user_source"]));
}

// Each golden section maps an input signature or type to its expected result. SCOPED_TRACE names
// the input that failed.
TEST(PolicyTools, SignatureHelpers) {
  const Json want = expected();
  for (const auto& [signature, pieces] : want["split_params"].items()) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(Json(PolicyDialogsDataset::_split_params(signature)), pieces);
  }
  for (const auto& [signature, types] : want["signature_types"].items()) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(dump_json(PolicyDialogsDataset::_parse_signature_types(signature)), dump_json(types));
  }
  for (const auto& [type, record] : want["type_records"].items()) {
    SCOPED_TRACE(type);
    EXPECT_EQ(dump_json(PolicyDialogsDataset::_python_type_to_json_schema(type)), dump_json(record));
  }
}

// A task without criteria, null actions, a name that starts with an underscore and an empty name
// all yield no tool names. So nothing is looked up, and the missing source files raise nothing.
TEST(PolicyTools, NoExpectedNamesReadsNothing) {
  const std::filesystem::path missing = kDir / "no_such_file.py";
  const Json none = {{{"id", 1}},
                     {{"evaluation_criteria", {{"actions", nullptr}}}},
                     {{"evaluation_criteria", {{"actions", {{{"name", "_hidden"}}, {{"name", ""}}}}}}}};
  EXPECT_EQ(PolicyDialogsDataset::_parse_domain_tools(missing, none, missing), Json::array());
  // Without any source every name gets the fallback record.
  EXPECT_EQ(dump_json(PolicyDialogsDataset::_parse_domain_tools(
                missing, {{{"evaluation_criteria", {{"actions", {{{"name", "find_open_slot"}}}}}}}})),
            R"([{"type": "function", "function": {"name": "find_open_slot", "description": "find open slot", )"
            R"("parameters": {"type": "object", "properties": {}, "required": []}}}])");
}

// Each value is malformed at a different depth: tasks not an array, a task not an object, criteria
// not an object, actions not an array, an action not an object, and a name not a string. Each must
// raise TypeError even though the source path does not exist.
TEST(PolicyTools, MalformedTasksAreTypeErrors) {
  const std::filesystem::path missing = kDir / "no_such_file.py";
  for (const Json& bad : {Json::object(), Json({1}), Json({{{"evaluation_criteria", 1}}}),
                          Json({{{"evaluation_criteria", {{"actions", "x"}}}}}),
                          Json({{{"evaluation_criteria", {{"actions", {1}}}}}}),
                          Json({{{"evaluation_criteria", {{"actions", {{{"name", 5}}}}}}}})}) {
    SCOPED_TRACE(dump_json(bad));
    EXPECT_THROW(PolicyDialogsDataset::_parse_domain_tools(missing, bad), TypeError);
  }
}

}  // namespace
}  // namespace tavllm::datasets
