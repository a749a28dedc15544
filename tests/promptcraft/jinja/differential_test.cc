// Differential suite: every chat template of the llama.cpp tree rendered with
// the conversations of tests/data/jinja/conversations.json must give exactly
// the text Python's Jinja2 gave (tests/data/jinja/<template>.<case>.txt), or
// fail with the same kind of error (<template>.<case>.err.txt). The expected
// files come from scripts/jinja_expected.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"

namespace tavllm::promptcraft {
namespace {

namespace stdfs = std::filesystem;

// Both roots come from build-time macros. The templates sit under models/templates of the first,
// and the expected outputs sit under the jinja folder of the test data.
stdfs::path templates_dir() { return stdfs::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates"; }
stdfs::path expected_dir() { return stdfs::path(TAVLLM_TEST_DATA_DIR) / "jinja"; }

// Gathers the stem of each .jinja file directly in the templates folder. The error_code overload
// turns a missing folder into an empty list rather than a throw, so no parameterised case runs and
// CoversTheTemplatesOfTheTree reports the shortfall. Sorting fixes the order of the cases, because
// directory iteration order is unspecified.
std::vector<std::string> template_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(templates_dir(), ec)) {
    if (e.path().extension() == ".jinja") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Python's exception names as this system's error kinds.
std::string our_kind(std::string python_kind) {
  // Only this one name is mapped. Any other Python exception name is compared as it stands, so
  // "TypeError" stays "TypeError".
  if (python_kind == "ZeroDivisionError") return "ArithmeticError";
  return python_kind;
}

class ChatTemplateDifferential : public ::testing::TestWithParam<std::string> {};

TEST_P(ChatTemplateDifferential, MatchesJinja2) {
  const std::string name = GetParam();
  const std::string source = fs::read_file(templates_dir() / (name + ".jinja"));
  const Json conversations = parse_json(fs::read_file(expected_dir() / "conversations.json"));
  int compared = 0;
  // Each key of conversations.json is one case, and its value supplies "messages" and "tools". A
  // .txt or .err.txt file must exist for every case, or the case stops with a hint to rerun the
  // generating script.
  for (auto it = conversations.begin(); it != conversations.end(); ++it) {
    SCOPED_TRACE(name + "." + it.key());
    const stdfs::path ok = expected_dir() / (name + "." + it.key() + ".txt");
    const stdfs::path err = expected_dir() / (name + "." + it.key() + ".err.txt");
    ASSERT_TRUE(stdfs::exists(ok) || stdfs::exists(err)) << "no expected output; rerun the script";
    RenderChatTemplateOptions options;
    options.tools = it.value()["tools"];
    options.bos_token = "<s>";
    options.eos_token = "</s>";
    std::string got;
    std::string kind = "none";
    // Only the system's Error is caught and its kind recorded. Any other exception escapes and
    // fails the test.
    try {
      got = render_chat_template(source, it.value()["messages"], options);
    } catch (const Error& e) {
      kind = e.kind();
      got = e.what();
    }
    // A .txt file wins even if an .err.txt also exists. The render must then succeed and match the
    // file byte for byte, with no trimming.
    if (stdfs::exists(ok)) {
      EXPECT_EQ(kind, "none") << got;
      EXPECT_EQ(got, fs::read_file(ok));
    } else {
      std::string expected_kind = fs::read_file(err);
      // Drops trailing newlines from the recorded kind, so "TypeError\n" becomes "TypeError". A
      // file of only newlines gives npos + 1 = 0 and so an empty kind.
      expected_kind.erase(expected_kind.find_last_not_of('\n') + 1);
      EXPECT_EQ(kind, our_kind(expected_kind)) << got;
    }
    ++compared;
  }
  // Stops an empty conversations file from passing with nothing checked.
  EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(RealTemplates, ChatTemplateDifferential,
                         ::testing::ValuesIn(template_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // Test names may hold only letters, digits and '_', so every other
                           // character of a stem becomes '_'. For example, "a-b.c" becomes
                           // "a_b_c".
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

// Catches a missing or emptied templates folder, where template_names() returns nothing and the
// parameterised suite would run no case. The path is printed on failure.
TEST(ChatTemplateDifferentialSuite, CoversTheTemplatesOfTheTree) {
  EXPECT_GE(template_names().size(), 60u) << templates_dir();
}

}  // namespace
}  // namespace tavllm::promptcraft
