// Wall-clock time as the system writes it into files.
//
// Benchmark files carry UTC times as ISO 8601 extended text with six
// fractional digits and the offset +00:00: "2026-01-02T03:04:05.000123+00:00";
// when the microseconds are exactly zero the fraction and its point are left
// out: "2026-01-02T03:04:05+00:00". The machine's time zone never plays a part.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tavllm {

// A source of wall-clock time. Components that stamp or time their work take
// one so tests can fix the time; an empty WallClock means the system clock.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The current time of `clock` (the system clock when `clock` is empty).
std::chrono::system_clock::time_point wall_now(const WallClock& clock);

// `time` as UTC ISO 8601 text (see the file comment); sub-microsecond parts
// are cut toward the past. Thread-safe.
std::string utc_timestamp(std::chrono::system_clock::time_point time);

// The current time of `clock` as utc_timestamp(time) writes it.
std::string utc_timestamp(const WallClock& clock = {});

}  // namespace tavllm
