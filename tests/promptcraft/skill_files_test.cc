/*
 * Checks the skill-file helpers. format_skill_path fills {skill_name} in a path template with
 * format-string escapes and errors, is_usable_skill_name accepts only a single path component, and
 * skill_directory gives a file's parent in normal form. get_skill_content strips front matter and
 * fills {{SKILL_DIR}}, and read_skill_file reads a size-bounded UTF-8 regular file with line
 * endings normalised. Only the read_skill_file tests use the SkillFileDir fixture, which gives
 * each test a fresh temporary directory.
 */
#include "promptcraft/skill_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.h"

namespace tavllm::promptcraft {
namespace {

namespace stdfs = std::filesystem;

TEST(FormatSkillPath, FillsByName) {
  struct Case {
    std::string path_template;
    std::string expected;
  };
  // Doubled braces stand for single ones, and only the exact field {skill_name} is filled, as
  // often as it appears; "{{{skill_name}}}" gives an escaped brace, the value, then another
  // escaped brace.
  const Case cases[] = {
      {"/s/{skill_name}/SKILL.md", "/s/pdf/SKILL.md"},
      {"{skill_name}-{skill_name}", "pdf-pdf"},
      {"{{x}}/{skill_name}", "{x}/pdf"},
      {"a}}b{{c", "a}b{c"},
      {"{{{skill_name}}}", "{pdf}"},
      {"/same/file.md", "/same/file.md"},
      {"", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path_template);
    EXPECT_EQ(format_skill_path(test.path_template, "pdf"), test.expected);
  }
}

TEST(FormatSkillPath, RefusesFieldsItCannotFill) {
  enum class Kind { kBadField, kPositional };
  struct Case {
    std::string path_template;
    Kind kind;
    std::string message;
  };
  // Positional fields ({}, {0}, {1.x}, {:>5}) raise IndexError, named problems raise ValueError,
  // and the first fault in the text decides: "{}{x}" reports the index, while "{x}{}" reports 'x'.
  // A conversion, format spec, index or attribute on skill_name is refused rather than applied.
  const Case cases[] = {
      {"{}", Kind::kPositional, "Replacement index 0 out of range for positional args tuple"},
      {"{0}", Kind::kPositional, "Replacement index 0 out of range for positional args tuple"},
      {"{1.x}", Kind::kPositional, "Replacement index 1 out of range for positional args tuple"},
      {"{:>5}", Kind::kPositional, "Replacement index 0 out of range for positional args tuple"},
      {"{}{x}", Kind::kPositional, "Replacement index 0 out of range for positional args tuple"},
      {"{x}{}", Kind::kBadField, "Unknown placeholder 'x'"},
      {"/s/{skill}/SKILL.md", Kind::kBadField, "Unknown placeholder 'skill'"},
      {"{ skill_name}", Kind::kBadField, "Unknown placeholder ' skill_name'"},
      {"{skill_name!r}", Kind::kBadField, "Unsupported replacement field '{skill_name!r}': only '{skill_name}' is filled"},
      {"{skill_name:>5}", Kind::kBadField,
       "Unsupported replacement field '{skill_name:>5}': only '{skill_name}' is filled"},
      {"{skill_name[0]}", Kind::kBadField,
       "Unsupported replacement field '{skill_name[0]}': only '{skill_name}' is filled"},
      {"{skill_name.x}", Kind::kBadField,
       "Unsupported replacement field '{skill_name.x}': only '{skill_name}' is filled"},
      {"a}b", Kind::kBadField, "Single '}' encountered in format string"},
      {"a{", Kind::kBadField, "Single '{' encountered in format string"},
      {"{skill_name", Kind::kBadField, "expected '}' before end of string"},
      {"}{}", Kind::kBadField, "Single '}' encountered in format string"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path_template);
    try {
      format_skill_path(test.path_template, "pdf");
      ADD_FAILURE() << "no error";
    } catch (const IndexError& e) {
      EXPECT_EQ(test.kind, Kind::kPositional);
      EXPECT_EQ(std::string(e.what()), test.message);
    } catch (const ValueError& e) {
      EXPECT_EQ(test.kind, Kind::kBadField);
      EXPECT_EQ(std::string(e.what()), test.message);
    }
  }
}

TEST(IsUsableSkillName, RefusesAnythingButOnePathComponent) {
  struct Case {
    std::string name;
    bool usable;
  };
  // Accepted: any non-empty text other than "." and ".." that has no slash, backslash, NUL,
  // control character (C0, DEL or C1 such as U+0085) or invalid UTF-8. Spaces, non-ASCII letters
  // and a leading ".." are allowed.
  const Case cases[] = {
      {"pdf", true},
      {"web-search_2", true},
      {"读取 PDF", true},
      {"..x", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"\x01", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\u0085", false},
      {"a\xff", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(is_usable_skill_name(test.name), test.usable);
  }
}

// The parent is found lexically: doubled slashes and "." are dropped and ".." is kept. A bare file
// name gives ".", and a file at the root gives "/".
TEST(SkillDirectory, ParentInNormalForm) {
  EXPECT_EQ(skill_directory("skills/pdf/SKILL.md"), "skills/pdf");
  EXPECT_EQ(skill_directory("SKILL.md"), ".");
  EXPECT_EQ(skill_directory("a//b/SKILL.md"), "a/b");
  EXPECT_EQ(skill_directory("/s/./pdf/SKILL.md"), "/s/pdf");
  EXPECT_EQ(skill_directory("../s/SKILL.md"), "../s");
  EXPECT_EQ(skill_directory("/SKILL.md"), "/");
}

TEST(GetSkillContent, FrontMatterAndSkillDir) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Front matter opens with a "---" line, which may follow blank lines and spaces, and ends at the
  // next line starting with at least three hyphens, with at least one line between them. Text
  // after the closing hyphens starts the body, a byte-order mark in front hides the block, and
  // only the first block is removed. The body is trimmed, and {{SKILL_DIR}} is replaced while
  // {SKILL_DIR} is not.
  const Case cases[] = {
      {"longer closing line", "---\nname: a\n-----\nBody", "Body"},
      {"blank lines and spaces before", "\n\n  ---\nname: a\n---\n\nBody\n", "Body"},
      {"carriage returns", "---\r\nname: a\r\n---\r\nBody\r\n", "Body"},
      {"empty block is not recognised", "---\n---\nBody", "---\n---\nBody"},
      {"text after the closing hyphens starts the body", "---\nname: a\n--- trailing\nBody", "trailing\nBody"},
      {"two hyphens are no delimiter", "--\nname: a\n--\nBody", "--\nname: a\n--\nBody"},
      {"no closing line", "---\nname: a\nBody", "---\nname: a\nBody"},
      {"byte-order mark hides the block", "\ufeff---\nname: a\n---\nBody", "\ufeff---\nname: a\n---\nBody"},
      {"only the first block", "---\nname: a\n---\n---\nb: c\n---\nBody", "---\nb: c\n---\nBody"},
      {"no front matter: trimmed, markers replaced", "  Run {{SKILL_DIR}}/x and {{SKILL_DIR}} {SKILL_DIR}  ",
       "Run /s/pdf/x and /s/pdf {SKILL_DIR}"},
      {"body after blank lines", "---\na\n\n---\n\n\n  Body {{SKILL_DIR}}", "Body /s/pdf"},
      {"front matter only", "---\nname: a\n---\n", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(get_skill_content(test.input, "/s/pdf"), test.expected);
  }
}

class SkillFileDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("tavllm_skill_files_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Writes the bytes unchanged in binary mode and returns the file's path as text.
  std::string write(const std::string& name, const std::string& bytes) {
    const stdfs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  stdfs::path dir_;
};

TEST_F(SkillFileDir, ReadsUtf8WithLineEndingsNormalised) {
  // CRLF and a lone CR both become LF: "\n\r\r\n" is an LF, a lone CR and a CRLF, so three LFs. A
  // UTF-8 byte-order mark is kept.
  EXPECT_EQ(read_skill_file(write("a.md", "a\r\nb\rc\n\r\r\nd")), "a\nb\nc\n\n\nd");
  EXPECT_EQ(read_skill_file(write("bom.md", "\xEF\xBB\xBF---\r\n")), "\xEF\xBB\xBF---\n");
  EXPECT_EQ(read_skill_file(write("empty.md", "")), "");
}

TEST_F(SkillFileDir, RefusesWhatIsNoSkillFile) {
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  // 2u << 20 is 2 MiB, larger than kMaxSkillFileBytes as the IoError below shows, while a file of
  // exactly the limit still reads whole.
  const std::string big = write("big.md", std::string(2u << 20, 'a'));
  write("limit.md", std::string(kMaxSkillFileBytes, 'a'));
  EXPECT_EQ(read_skill_file((dir_ / "limit.md").string()).size(), kMaxSkillFileBytes);
  EXPECT_THROW(read_skill_file((dir_ / "missing.md").string()), NotFoundError);
  EXPECT_THROW(read_skill_file((dir_ / "fifo").string()), IoError);
  EXPECT_THROW(read_skill_file(big), IoError);
  // A directory is refused with IoError, not NotFoundError.
  EXPECT_THROW(read_skill_file(dir_.string()), IoError);
  // \xC3 opens a two-byte UTF-8 sequence that "(" cannot continue, so decoding fails.
  EXPECT_THROW(read_skill_file(write("bad.md", "ok\xC3(")), DecodingError);
}

}  // namespace
}  // namespace tavllm::promptcraft
