// The files every dataset loader keeps in its cache directory: the JSON
// files it writes whole (processed items, few-shot examples) and the sample
// index files.
//
// Writes are atomic (a temporary file renamed over the target) and create
// no directory: a missing directory is a NotFoundError naming it, and the
// old file, if any, stays as it was on every failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "core/json.h"

namespace tavllm::datasets {

// Writes `value` pretty-printed: two spaces per level, ": " after names, ","
// ending lines, non-ASCII characters as themselves, empty containers on one
// line, no newline after the last bracket. Throws NotFoundError when the
// directory is missing, IoError when the write fails.
void write_json_file(const std::filesystem::path& path, const Json& value);

// Reads a processed item file: the array it holds, or null for a file that
// holds only null. Throws NotFoundError for a missing file, DecodingError for
// one that is not UTF-8, JsonDecodeError for one that is not JSON, and
// TypeError "Expected list, got <kind>" for any other value.
Json read_item_file(const std::filesystem::path& path);

// Reads a sample index file: its positions in file order (repeats kept).
// Throws as read_item_file for a missing, non-UTF-8 or non-JSON file;
// TypeError when it holds no array; ValueError for an entry that is not a
// non-negative integer.
std::vector<size_t> read_index_file(const std::filesystem::path& path);

// Writes positions on one line, "[1, 2, 5]" ("[]" when empty), no newline.
// Throws as write_json_file.
void write_index_file(const std::filesystem::path& path, const std::vector<size_t>& positions);

// The items at `positions`, in that order. Throws TypeError when `items` is
// not an array, IndexError for a position at or past its end.
Json items_at(const Json& items, const std::vector<size_t>& positions);

}  // namespace tavllm::datasets
