// The run-record file: JSON Lines, one run record per line, written by the
// evaluator and read back by its resume and by the scorer.
//
// Line format: the record's JSON text on one line (core dump_json) followed
// by "\n"; no header, no blank lines. Readers split at "\n", "\r\n" and a
// lone "\r" only (other Unicode line breaks may occur inside a record's
// text), strip white space from both ends and skip lines that are then empty.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavllm::benchmark {

// The line of one record, "\n" included.
std::string run_record_line(const Json& record);

// Writes run_record_line(record) to `out` and flushes it. Throws IoError when
// the stream reports a failure (a full disk, a closed file); the stream is
// then in a failed state and part of the line may have been written.
void write_run_record_line(std::ostream& out, const Json& record);

// One non-blank line of a run-record file.
struct RunRecordLine {
  enum class Status {
    kParsed,   // `value` holds the line's JSON value (of any kind)
    kNotUtf8,  // the line is not valid UTF-8; `error` says so
    kNotJson,  // the line is not exactly one JSON value; `error` is the reader's message
  };
  size_t number = 0;  // 1-based line number in the file
  Status status = Status::kParsed;
  Json value{};
  std::string error{};
};

// Calls `visit` for each non-blank line of `content`, in order. Never throws
// for bad lines; a BOM at the start of a line makes that line kNotJson.
void for_each_run_record_line(std::string_view content,
                              const std::function<void(RunRecordLine&&)>& visit);

}  // namespace tavllm::benchmark
