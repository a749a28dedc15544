/*
 * Reads and writes the JSON files a dataset loader keeps: whole documents pretty-printed, sample
 * index files as one-line integer arrays, and item files that must hold an array or null. Every
 * write checks that the parent directory exists and then goes through fs::write_file_atomic. Every
 * read goes through read_json, which rejects non-UTF-8 content before parsing. items_at then uses
 * positions read from an index file to pick items out of a loaded list.
 */
#include "benchmark/datasets/item_files.h"

#include <string>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

// An empty parent, as for a bare file name, means the working directory and is not checked. The
// directory is never created, so a missing one is reported by name.
void require_directory_of(const std::filesystem::path& path) {
  const auto dir = path.parent_path();
  if (!dir.empty() && !std::filesystem::is_directory(dir)) {
    throw NotFoundError("No such directory: " + dir.string());
  }
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  require_directory_of(path);
  fs::write_file_atomic(path, text);
}

Json read_json(const std::filesystem::path& path) {
  const std::string content = fs::read_file(path);
  // Checked before parsing, so bad encoding raises DecodingError naming the file rather than a
  // JSON error.
  if (!text::is_valid_utf8(content)) throw DecodingError("File is not valid UTF-8: " + path.string());
  return parse_json(content);
}

// "Expected %s, got %.200s" with "list" and the value's kind name.
std::string expected_list(const Json& value) {
  return "Expected list, got " + std::string(text::prefix(kind_name(value), 200));
}

}  // namespace

void write_json_file(const std::filesystem::path& path, const Json& value) {
  write_text(path, dump_json(value, {.indent = 2}));
}

Json read_item_file(const std::filesystem::path& path) {
  Json value = read_json(path);
  if (!value.is_array() && !value.is_null()) throw TypeError(expected_list(value));
  return value;
}

std::vector<size_t> read_index_file(const std::filesystem::path& path) {
  const Json value = read_json(path);
  if (!value.is_array()) throw TypeError(expected_list(value) + " in " + path.string());
  std::vector<size_t> positions;
  positions.reserve(value.size());
  for (const Json& entry : value) {
    // Negative integers fail, and so do floats, strings and booleans. Both accepted kinds are then
    // read as uint64_t.
    const bool valid = entry.is_number_unsigned() || (entry.is_number_integer() && entry.get<int64_t>() >= 0);
    if (!valid) {
      throw ValueError("Sample index file " + path.string() + " holds " + dump_json(entry) +
                       ", not a non-negative integer");
    }
    positions.push_back(static_cast<size_t>(entry.get<uint64_t>()));
  }
  return positions;
}

void write_index_file(const std::filesystem::path& path, const std::vector<size_t>& positions) {
  Json array = Json::array();
  for (size_t position : positions) array.push_back(position);
  // No indent option here, so the array stays on one line, unlike write_json_file.
  write_text(path, dump_json(array));
}

Json items_at(const Json& items, const std::vector<size_t>& positions) {
  if (!items.is_array()) throw TypeError(expected_list(items));
  Json out = Json::array();
  for (size_t position : positions) {
    // With 3 items, position 2 is the last valid one and 3 throws. Order and repeats are kept, so
    // {2, 0, 2} gives three items.
    if (position >= items.size()) {
      throw IndexError("Sample position " + std::to_string(position) + " is out of range for " +
                       std::to_string(items.size()) + " items");
    }
    out.push_back(items[position]);
  }
  return out;
}

}  // namespace tavllm::datasets
