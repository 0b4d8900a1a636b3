// Local time on Windows, from the time zone set in Windows. The C runtime's
// localtime reads TZ first and misreads the zone names that shells from
// Unix-like environments export, so it is not used.
#include "base/win32.h"

#include <cstdint>
#include <ctime>
#include <optional>

#include "base/timefmt.h"

namespace vx {

std::optional<std::tm> localTime(std::time_t t) {
  // FILETIME counts 100 ns ticks from 1601-01-01 UTC.
  constexpr int64_t kUnixEpochIn1601 = 11644473600;
  constexpr int64_t kTicksPerSecond = 10'000'000;
  if (t < -kUnixEpochIn1601 || t > INT64_MAX / kTicksPerSecond - kUnixEpochIn1601) {
    return std::nullopt;
  }
  ULARGE_INTEGER ticks;
  ticks.QuadPart = uint64_t(t + kUnixEpochIn1601) * uint64_t(kTicksPerSecond);
  FILETIME ft{ticks.LowPart, ticks.HighPart};
  SYSTEMTIME utc, local;
  if (!::FileTimeToSystemTime(&ft, &utc)) return std::nullopt;
  // The zone's rules for the year in question where Windows knows them (the
  // call is looked up: not every Windows-compatible system has it), else the
  // zone's current rules.
  using ConvertEx =
      BOOL(WINAPI*)(const DYNAMIC_TIME_ZONE_INFORMATION*, const SYSTEMTIME*, SYSTEMTIME*);
  static const auto kConvertEx = reinterpret_cast<ConvertEx>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SystemTimeToTzSpecificLocalTimeEx")));
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  bool converted = kConvertEx != nullptr &&
                   ::GetDynamicTimeZoneInformation(&zone) != TIME_ZONE_ID_INVALID &&
                   kConvertEx(&zone, &utc, &local);
  if (!converted && !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;

  std::tm tm{};
  tm.tm_year = local.wYear - 1900;
  tm.tm_mon = local.wMonth - 1;
  tm.tm_mday = local.wDay;
  tm.tm_hour = local.wHour;
  tm.tm_min = local.wMinute;
  tm.tm_sec = local.wSecond;
  tm.tm_wday = local.wDayOfWeek;
  static constexpr int kDaysBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  int y = local.wYear;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  tm.tm_yday = kDaysBefore[tm.tm_mon] + tm.tm_mday - 1 + (leap && tm.tm_mon > 1 ? 1 : 0);
  tm.tm_isdst = -1;
  return tm;
}

}  // namespace vx
