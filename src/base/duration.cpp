// Parsing and formatting of durations in the notation of the command line.
#include "base/duration.h"

#include <cstdint>
#include <utility>

#include "base/text.h"

namespace vx {

namespace {

// As a magnitude this is still legal for a negative duration, because int64_t reaches -2^63. The
// loop therefore admits it, and the positive case is refused only at the end.
constexpr uint64_t kLimit = uint64_t(1) << 63;  // one past the largest positive value

struct Unit {
  std::string_view name;
  uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60ull * 1'000'000'000},
    {"h", 3600ull * 1'000'000'000},
};

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

Error invalid(std::string_view text) {
  return Error("time: invalid duration " + quote(text));
}

}  // namespace

// Strips the sign, then reads number and unit pairs until the text is used up, summing unsigned
// nanoseconds. "1h30m" adds 3600 and 1800 seconds.
Result<Duration> parseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" are accepted as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return fail(invalid(text));

    // The whole part; overflowing it is an error.
    uint64_t whole = 0;
    size_t n = 0;
    while (n < s.size() && isDigit(s[n])) {
      // Checked before multiplying, so whole * 10 plus a digit cannot wrap around in 64 bits; the
      // check after it catches the last few values above the limit.
      if (whole > kLimit / 10) return fail(invalid(text));
      whole = whole * 10 + uint64_t(s[n] - '0');
      if (whole > kLimit) return fail(invalid(text));
      ++n;
    }
    bool hasWhole = n > 0;
    s.remove_prefix(n);

    // The fraction; digits beyond what 63 bits hold are dropped, not refused.
    uint64_t frac = 0;
    double scale = 1;
    bool hasFrac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool full = false;
      n = 0;
      while (n < s.size() && isDigit(s[n])) {
        // Once full, later digits change neither frac nor scale, which keeps the two in step; the
        // digits are still consumed so that the unit is found after them.
        if (!full) {
          if (frac > (kLimit - 1) / 10) {
            full = true;
          } else {
            uint64_t next = frac * 10 + uint64_t(s[n] - '0');
            if (next > kLimit) {
              full = true;
            } else {
              frac = next;
              scale *= 10;
            }
          }
        }
        ++n;
      }
      hasFrac = n > 0;
      s.remove_prefix(n);
    }
    // Accepts "1.s" and ".5s" but refuses a point with no digit on either side.
    if (!hasWhole && !hasFrac) return fail(invalid(text));

    n = 0;
    while (n < s.size() && s[n] != '.' && !isDigit(s[n])) ++n;
    if (n == 0) return fail(Error("time: missing unit in duration " + quote(text)));
    std::string_view unitName = s.substr(0, n);
    s.remove_prefix(n);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unitName) unit = &u;
    }
    if (unit == nullptr) {
      return fail(Error("time: unknown unit " + quote(unitName) + " in duration " + quote(text)));
    }

    // Dividing the limit tests the product without computing it, so the multiplication below
    // cannot wrap.
    if (whole > kLimit / unit->nanos) return fail(invalid(text));
    uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "1.5h" frac is 5 and scale is 10, so this adds 5 * 360,000,000,000 ns, which is 30
      // minutes. The cast drops any part below a nanosecond.
      value += uint64_t(double(frac) * (double(unit->nanos) / scale));
      if (value > kLimit) return fail(invalid(text));
    }
    total += value;
    if (total > kLimit) return fail(invalid(text));
  }
  // Negating while still unsigned lets a total of 2^63 become the smallest int64_t without signed
  // overflow.
  if (negative) return Duration(int64_t(0 - total));
  if (total > kLimit - 1) return fail(invalid(text));
  return Duration(int64_t(total));
}

namespace {

// Prepends the fraction of v / 10^prec (trailing zeros dropped, no point when
// there is no fraction) and returns the whole part.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  bool printing = false;
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    char digit = char('0' + v % 10);
    // Digits come out last first, so zeros are skipped until the first nonzero one. With v = 1500
    // and prec = 3 the digits are 0, 0, 5: out gains ".5" and 1 is returned.
    printing = printing || digit != '0';
    if (printing) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (printing) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) {
  out.insert(0, std::to_string(v));
}

}  // namespace

// Builds the text from right to left, smallest unit first. 5400 seconds starts as "s", becomes
// "0s", then "30m0s", then "1h30m0s".
std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool negative = n < 0;
  // Unsigned negation also gives the right magnitude for the smallest int64_t, which has no
  // positive counterpart.
  uint64_t u = negative ? 0 - uint64_t(n) : uint64_t(n);
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace vx
