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
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "benchmark/schema.h"
#include "core/file_stream.h"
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

// Appends the line of `record` to `out`: exactly dump_run_record(record)
// followed by "\n", written straight into `out`.
void append_run_record_line(std::string& out, const BenchmarkRunRecord& record);

// One non-blank line of a run-record file as text.
struct RunRecordText {
  size_t number = 0;        // 1-based line number in the file
  bool valid_utf8 = true;   // false: `text` is the raw line, which is not UTF-8
  std::string_view text{};  // the line stripped of white space at both ends
};

// The non-blank lines of a run-record file, read a block at a time: memory
// stays at one block plus the longest line, whatever the file's size. Lines
// split and strip as for_each_run_record_line does.
// Not copyable. Thread safety: one thread at a time.
class RunRecordLineReader {
 public:
  // Opens the file: NotFoundError when it does not exist, IoError when it
  // cannot be opened or is not a regular file.
  explicit RunRecordLineReader(const std::string& path);

  // Sets `line` to the next non-blank line and returns true, or returns
  // false at the end of the file. `line.text` points into the reader and
  // stays valid until the next call. Throws IoError when a read fails.
  bool next(RunRecordText& line);

 private:
  void refill();

  fs::FileReader file_;
  std::string buffer_;  // bytes read and not yet handed out start at start_
  size_t start_ = 0;
  size_t scanned_ = 0;  // bytes after start_ known to hold no line break
  size_t number_ = 0;
  bool eof_ = false;
};

// The members of a record line that resuming reads; nullopt = absent.
struct RunRecordKeyMembers {
  std::optional<Json> dataset{};
  std::optional<Json> item_id{};
  std::optional<Json> repeat{};
  std::optional<Json> model_type{};
};

// Reads record lines (stripped, valid UTF-8) with the result of parse_json
// followed by run_record_from_json, without building the whole JSON tree:
// the common lines are read straight into the record, and any line it is
// not sure of goes through parse_json, which also gives the messages of bad
// lines. Keeps its buffers between lines. Not copyable.
// Thread safety: one thread at a time.
class RunRecordParser {
 public:
  RunRecordParser();
  ~RunRecordParser();
  RunRecordParser(const RunRecordParser&) = delete;
  RunRecordParser& operator=(const RunRecordParser&) = delete;

  // The record of `text`, or nullopt with `error` set to the failure's
  // message (the JSON reader's, or the record type's TypeError).
  std::optional<BenchmarkRunRecord> read_record(std::string_view text, std::string& error);

  enum class KeyStatus {
    kKey,        // `out` holds the line's members
    kNotJson,    // the line is not exactly one JSON value
    kNotObject,  // the line's value is not an object
  };
  // The resume members of `text` (any other member is only checked for
  // being valid JSON).
  KeyStatus read_key_members(std::string_view text, RunRecordKeyMembers& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavllm::benchmark
