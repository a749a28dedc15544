/*
 * Checks two parsers for the text a read-file tool returns. parse_read_file_to_json splits file
 * text into a JSON object: the content key holds the body, and the other keys come from bracketed
 * metadata lines. parse_read_file turns a directory listing into a JSON array of name and type
 * entries. Both tests are tables of input text and the exact JSON string expected, so key order,
 * spacing and escaping are all pinned.
 */
#include "result_hooks/file_results.h"

#include <string>

#include <gtest/gtest.h>

namespace tavllm::result_hooks {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(ParseReadFileToJson, MetadataAndBody) {
  // A line is metadata when, once trimmed, it starts with [ and ends with ]. Its inner text splits
  // on |, and each part splits at its first colon. Parts without a key, such as :anon, or without
  // a colon, such as plain, are dropped, while an empty value is kept. A repeated key keeps its
  // first place but takes the later value. A content key replaces the body. [section] has no
  // colon, so it simply disappears. The body is trimmed as a whole, and CR LF, CR and U+2028 all
  // become LF.
  const Case cases[] = {
      {.name = "empty", .input = "", .expected = R"({"content": ""})"},
      {.name = "body only, outer blank lines and indentation trimmed",
       .input = "\n\n   def f():\n       return 1   \n\n",
       .expected = R"({"content": "def f():\n       return 1"})"},
      {.name = "metadata only",
       .input = "[path: /a/b.txt | lines: 3]\n[size: 12]",
       .expected = R"({"content": "", "path": "/a/b.txt", "lines": "3", "size": "12"})"},
      {.name = "divided at the first colon only",
       .input = "[modified: 12:30:05 | url: https://x.org/a?b=c | empty: | :anon | plain]\nbody",
       .expected =
           R"({"content": "body", "modified": "12:30:05", "url": "https://x.org/a?b=c", "empty": ""})"},
      {.name = "later value keeps the first place",
       .input = "[a: 1 | b: 2]\ntext\n[a: 3]",
       .expected = R"({"content": "text", "a": "3", "b": "2"})"},
      {.name = "content key replaces the body and stays first",
       .input = "[lines: 2 | content: from metadata]\nreal body",
       .expected = R"({"content": "from metadata", "lines": "2"})"},
      {.name = "bracketed line mid-file is metadata",
       .input = "key = 1\n[section]\nother = 2\n[owner: ops]",
       .expected = R"({"content": "key = 1\nother = 2", "owner": "ops"})"},
      {.name = "inner text runs from the first [ to the last ]",
       .input = "[a: x] and [b: y]",
       .expected = R"({"content": "", "a": "x] and [b: y"})"},
      {.name = "white space around the brackets",
       .input = " \t[k: v]\u3000 \nbody",
       .expected = R"({"content": "body", "k": "v"})"},
      {.name = "text outside the brackets makes a body line",
       .input = "x [k: v]\n[k: v] y",
       .expected = R"({"content": "x [k: v]\n[k: v] y"})"},
      {.name = "CR LF and other line breaks become LF",
       .input = "a\r\nb\rc\u2028d\r\n",
       .expected = R"({"content": "a\nb\nc\nd"})"},
      {.name = "non-ASCII and escapes",
       .input = "[作者: 李 | \"q\": back\\slash]\nhé\tllo",
       .expected = R"({"content": "hé\tllo", "作者": "李", "\"q\"": "back\\slash"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_read_file_to_json(c.input), c.expected);
  }
}

TEST(ParseReadFile, DirectoryListing) {
  // Only trimmed lines that start with upper-case FILE: or DIR: count, and an empty name is
  // dropped. A trailing run of dots is cut, together with the spaces around it: main.cc ........
  // gives main.cc, and a name made only of dots gives nothing. Dots inside a name stay. U+2029 and
  // vertical tab also end a line.
  const Case cases[] = {
      {.name = "empty", .input = "", .expected = "[]"},
      {.name = "no entries", .input = "Listing of /tmp:\nfile: a\nDir: b\nFILE:\nDIR:   \n",
       .expected = "[]"},
      {.name = "files and dirs interleaved, dot runs removed",
       .input = "Contents of /src:\n  FILE: main.cc ........\nDIR: include....\nFILE:a.b.c\n"
                "DIR: my dir . x\n",
       .expected = R"([{"name": "main.cc", "type": "file"}, {"name": "include", "type": "dir"}, )"
                   R"({"name": "a.b.c", "type": "file"}, {"name": "my dir . x", "type": "dir"}])"},
      {.name = "a name ending in dots loses them; dots alone give nothing",
       .input = "FILE: notes... \nFILE: ....\nDIR: . . .\nFILE: .hidden",
       .expected = R"([{"name": "notes", "type": "file"}, {"name": ". .", "type": "dir"}, )"
                   R"({"name": ".hidden", "type": "file"}])"},
      {.name = "other line breaks and non-ASCII",
       .input = "FILE: résumé.pdf\u2029DIR: 文档\x0b",
       .expected = R"([{"name": "résumé.pdf", "type": "file"}, {"name": "文档", "type": "dir"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_read_file(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tavllm::result_hooks
