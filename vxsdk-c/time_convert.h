// Conversions between seconds since 1970-01-01 00:00:00 UTC and date-time
// texts. The platform shows times in the fixed zone UTC+8 (no daylight
// saving); functions documented as "local" use the process's own time zone.
//
// Every function is thread-safe, keeps no state between calls, never writes
// past its output and accepts a NULL or malformed text (it then returns the
// failure value given below).
#ifndef VXDATA_TIME_CONVERT_H
#define VXDATA_TIME_CONVERT_H

#include <cstddef>
#include <string>

// Seconds added to UTC to obtain the platform's fixed zone, UTC+8.
constexpr long long UTC8_OFFSET_SECONDS = 28800;

// Bytes that utc2strtime(seconds, out) may write, its NUL included: enough for
// any time whose UTC+8 year has four digits.
constexpr std::size_t UTC2STRTIME_BUFFER_SIZE = 30;

// "%Y-%m-%d %H:%M:%S" of the time in UTC+8, 19 characters for years 1000 to
// 9999; "" when the year does not fit the C library's broken-down time.
std::string utc2str(long long seconds);

// "%Y-%m-%d" of the time in UTC+8; "" as for utc2str.
std::string utc2strdate(long long seconds);

// ISO 8601 text in UTC+8 rounded to the nearest millisecond, such as
// "2024-01-02T10:00:00.005+08:00"; the fraction is left out for whole seconds.
// Writes at most out_size bytes. Returns false, with an empty text when
// out_size allows one, when the text does not fit or the time is not finite.
bool utc2strtime(const double& seconds, char* out, std::size_t out_size);
// As above for a buffer of UTC2STRTIME_BUFFER_SIZE bytes.
bool utc2strtime(const double& seconds, char* out);

// The first second of the UTC+8 day that holds the time.
long long get_date_from_datetime(long long seconds);

// Rewrites "Y-M-D h:m:s" with two-digit fields ("2024-1-2 3:4:5" becomes
// "2024-01-02 03:04:05"). A text without six numbers is left unchanged and
// gives false.
bool format_datetime(std::string& text);

// Local: year * 10000 + month * 100 + day; 0 when the time cannot be broken
// down or the result does not fit.
int get_date_from_utc(long seconds);

// Local: seconds since local midnight; -1 when the time cannot be broken down.
int get_abstime_from_utc(long seconds);

// Local: the same clock time on the next calendar day (n > 0) or on the
// previous one (n <= 0) of a "Y-M-D[ h:m:s]" text, formatted as
// "%d-%02d-%02d %02d:%02d:%02d". "" for a NULL text, a text without year,
// month and day, or a date the C library cannot represent.
std::string NextDate(const char* text, int n);

// Local: true on Saturday and Sunday; false when the time cannot be broken
// down.
bool isWeeken(long seconds);

// Local weekday, 0 for Sunday to 6 for Saturday; -1 when the time cannot be
// broken down.
int weekday(long seconds);

// Local day of the month, 1 to 31; -1 when the time cannot be broken down.
int month_day(long seconds);

// Local: the next moment at the clock time "h:m:s" given by clock_text: today
// when that lies more than one second ahead, otherwise tomorrow. The first
// argument is not read. -1 for a NULL text or one without three numbers.
long next_expiry_time(const char* unused, const char* clock_text);

// True for "<date> <time>" where the date is a valid Gregorian year-month-day
// (years 1400 to 9999, month as number or English name) and the time a
// non-negative "h[:m[:s[.f]]]" whose hour is at most 23.
bool isDateTime(const char* text);

// Seconds since 1970-01-01 00:00:00 of "<date> <time>" read as UTC, rounded
// down to a whole second; 0 when the text does not parse.
long strtime2timestamp(const char* text);

// Seconds since 1970 of a date-time text read in UTC+8:
// strtime2timestamp(text) - 28800, so -28800 when the text does not parse.
long strtime2utc(const char* text);

#endif  // VXDATA_TIME_CONVERT_H
