/*
 * Pins the text utc_timestamp produces: ISO 8601 in UTC with a +00:00 offset, and six fraction
 * digits only when the microsecond part is non-zero, whatever TZ says. ScopedTimeZone sets TZ for
 * one test and then restores or removes the old value, calling tzset each time so the C library
 * reads TZ again.
 */
#include "core/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/regex.h"

namespace tavllm {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::system_clock;

// Sets TZ for the scope of a test; the machine's zone must never show.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied before setenv runs, because setenv may invalidate the string that
    // getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, so the destructor unsets TZ rather than setting it to an empty
  // string.
  std::optional<std::string> old_;
};

TEST(UtcTimestamp, IsoTextInUtcWhateverTheLocalZone) {
  ScopedTimeZone tz("Asia/Kolkata");
  const system_clock::time_point base{std::chrono::seconds(1767322800)};  // 2026-01-02T03:00:00Z
  struct Case {
    system_clock::duration offset;
    const char* expected;
  };
  // One microsecond before a whole second borrows from the seconds: the result is the previous
  // second with fraction .999999, not a negative fraction.
  const Case cases[] = {
      {.offset = microseconds(0), .expected = "2026-01-02T03:00:00+00:00"},
      {.offset = microseconds(123), .expected = "2026-01-02T03:00:00.000123+00:00"},
      {.offset = microseconds(999999), .expected = "2026-01-02T03:00:00.999999+00:00"},
      {.offset = microseconds(1000000), .expected = "2026-01-02T03:00:01+00:00"},
      // Below a microsecond is cut, so 999 ns is still the whole second.
      {.offset = nanoseconds(999), .expected = "2026-01-02T03:00:00+00:00"},
      {.offset = -microseconds(1), .expected = "2026-01-02T02:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(utc_timestamp(base + std::chrono::duration_cast<system_clock::duration>(c.offset)),
              c.expected);
  }
}

TEST(UtcTimestamp, ReadsTheInjectedClock) {
  // A WallClock fixed at the epoch gives the zero timestamp, with no fraction digits.
  const WallClock fixed = [] { return system_clock::time_point{std::chrono::seconds(0)}; };
  EXPECT_EQ(utc_timestamp(fixed), "1970-01-01T00:00:00+00:00");
  // The system clock stands in for an empty one.
  static const re::StaticRegex kIso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
  EXPECT_TRUE(kIso->fullmatch(utc_timestamp()).has_value());
}

}  // namespace
}  // namespace tavllm
