/*
 * Writes and reads UTC times in RFC 3339 form. FormatRFC3339 splits a time into whole seconds and
 * a non-negative nanosecond fraction, builds the calendar fields with std::chrono, and trims the
 * fraction's trailing zeros. ParseRFC3339 checks the fixed-position date and time fields, an
 * optional fraction and a Z or ±hh:mm offset. It then rebuilds the time point, rejecting any time
 * the system clock cannot hold.
 */
#include "platform/base/clock.h"

#include <charconv>
#include <cstdio>

namespace platform {

std::string FormatRFC3339(SystemTime t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time 1 ns before 1970 gives secs 0 and frac -1; borrowing
  // a second gives secs -1 and frac 999999999, and the date prints as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  // The calendar from the proleptic Gregorian days, with no C library call
  // (gmtime_r is POSIX only).
  const sys_seconds at{seconds{secs}};
  const auto day_start = floor<days>(at);
  const year_month_day ymd{day_start};
  const hh_mm_ss hms{at - day_start};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // A whole second prints with no dot; a fraction of 120000000 prints as ".120000000" and is
  // trimmed to ".12".
  if (frac) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out.push_back('Z');
  return out;
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail("parsing time " + std::string(s) + ": invalid RFC 3339 time",
                               ErrorKind::kInvalid); };
  // num accepts the slice only if from_chars consumes all len characters, so "1a" in a two-digit
  // field fails.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    auto r = std::from_chars(s.data() + pos, s.data() + pos + len, out);
    return r.ec == std::errc() && r.ptr == s.data() + pos + len;
  };
  int y, mo, d, h, mi, se;
  // At least 20 characters are needed: 19 for the date and time, plus one for the shortest zone,
  // "Z".
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return bad();
  }
  size_t i = 19;
  int64_t frac_ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but ignored, which truncates the value to nanoseconds.
      if (digits < 9) frac_ns = frac_ns * 10 + (s[i] - '0');
      ++digits, ++i;
    }
    if (digits == 0) return bad();
    // Scales a short fraction up to nanoseconds: ".5" becomes 500000000.
    for (int k = digits; k < 9; ++k) frac_ns *= 10;
  }
  int offset_min = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return bad();
    // "-05:30" gives -330 minutes; subtracting it below turns a local 10:00 into 15:30 UTC.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Allowing a seconds value of 60 admits a leap second, which adding seconds below carries into
  // the next minute.
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return bad();
  }
  using namespace std::chrono;
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  // The day check above allows up to 31, so ok() is what rejects dates such as February 30.
  if (!ymd.ok()) return bad();
  auto tp = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_min};
  // The clock counts nanoseconds and holds about 292 years either side of
  // 1970; a time outside that (a year 4054 expiry, say) cannot be held.
  constexpr auto kReach = duration_cast<seconds>(system_clock::duration::max()) - seconds{1};
  if (tp.time_since_epoch() > kReach || tp.time_since_epoch() < -kReach) {
    return Fail("parsing time " + std::string(s) + ": outside the range of the clock",
                ErrorKind::kInvalid);
  }
  // The fraction is added after the cast, so whole seconds and nanoseconds combine in the clock's
  // own units.
  return time_point_cast<system_clock::duration>(tp) +
         duration_cast<system_clock::duration>(nanoseconds{frac_ns});
}

}  // namespace platform
