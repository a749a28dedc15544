// Files and paths.
//
// Whole-file writes go to a temporary file in the same folder that is then
// renamed over the target, so a reader never sees a half-written file and a
// failed write leaves the old file as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavllm::fs {

// Writes `data` to `path` atomically (temporary file + fsync + rename).
// The folder must exist. Throws IoError on failure; the target is untouched then.
void write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Reads a whole regular file. Throws NotFoundError when it does not exist,
// IoError when it cannot be read or holds more than `max_bytes`.
std::string read_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

// Reads a whole regular file as strict UTF-8 text (read_file's rules), with
// line endings "\r\n" and lone "\r" turned into "\n"; a byte-order mark is
// kept as text. Throws as read_file, and DecodingError naming the file when
// its bytes are not valid UTF-8.
std::string read_text_file(const std::filesystem::path& path, size_t max_bytes = SIZE_MAX);

// "\r\n" and lone "\r" become "\n".
std::string normalize_line_endings(std::string_view text);

// Path text helpers on '/'-separated paths, as scripting languages do them:
//   basename("a/b.txt") == "b.txt", basename("a/") == ""
//   stem("a/b.tar.gz") == "b.tar", parent("a/b") == "a", parent("b") == ""
//   normalize("a//./b/../c") == "a/c", normalize("") == "."
std::string basename(std::string_view path);
std::string stem(std::string_view path);
std::string parent(std::string_view path);
std::string normalize(std::string_view path);
// The parent as pure path arithmetic takes it: empty and "." components
// (a trailing "/" included) are dropped first, ".." and links are kept as
// they are; the parent of one relative component, of "." and of "" is ".",
// that of "/" is "/". lexical_parent("dataset/fncall/") == "dataset",
// lexical_parent("dataset") == ".", lexical_parent("/srv/x") == "/srv",
// lexical_parent("a/..") == "a". Unlike parent(), which works like dirname.
std::string lexical_parent(std::string_view path);
// Joins like os.path.join: an absolute second part replaces the first.
std::string join(std::string_view a, std::string_view b);
// Absolute path with symlinks resolved as far as the path exists; the rest is
// appended normalised (realpath without strictness). Never throws for a
// missing path.
std::string resolve(std::string_view path);

}  // namespace tavllm::fs
