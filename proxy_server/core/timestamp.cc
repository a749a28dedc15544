/*
 * Turns a wall-clock time into UTC text of seconds, with six fraction digits when any microseconds
 * remain and a "+00:00" suffix; an optional clock stands in for the system clock.
 */
#include "core/timestamp.h"

#include <cstdio>
#include <ctime>

namespace tavllm {

// An empty clock falls back to the system clock.
std::chrono::system_clock::time_point wall_now(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto micros = floor<microseconds>(time.time_since_epoch()).count();
  // Floor division, so times before 1970 keep a fraction in [0, 1e6).
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  // For -1 microseconds: seconds 0 and fraction -1 become seconds -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  // A whole second gets no fraction, not ".000000".
  if (fraction != 0) {
    n = std::snprintf(buf, sizeof buf, ".%06lld", fraction);
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

std::string utc_timestamp(const WallClock& clock) { return utc_timestamp(wall_now(clock)); }

}  // namespace tavllm
