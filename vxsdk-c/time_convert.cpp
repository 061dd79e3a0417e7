#include "time_convert.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace {

constexpr long long SECONDS_PER_DAY = 86400;

// Floor division and its non-negative remainder, valid for negative dividends.
long long floor_div(long long value, long long divisor) {
    long long quotient = value / divisor;
    if (value % divisor < 0) --quotient;
    return quotient;
}

long long floor_mod(long long value, long long divisor) {
    long long remainder = value % divisor;
    return remainder < 0 ? remainder + divisor : remainder;
}

// Breaks a time down in UTC+8 without consulting the process's time zone.
bool breakdown_utc8(long long seconds, std::tm& out) {
    long long shifted;
    if (__builtin_add_overflow(seconds, UTC8_OFFSET_SECONDS, &shifted)) return false;
    std::time_t t = static_cast<std::time_t>(shifted);
    return gmtime_r(&t, &out) != nullptr;
}

bool breakdown_local(long seconds, std::tm& out) {
    std::time_t t = static_cast<std::time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

std::string format_utc8(long long seconds, const char* format) {
    std::tm fields{};
    if (!breakdown_utc8(seconds, fields)) return std::string();
    char buffer[32] = {};
    std::size_t length = std::strftime(buffer, sizeof buffer, format, &fields);
    return std::string(buffer, length);
}

long long full_year(const std::tm& fields) {
    return static_cast<long long>(fields.tm_year) + 1900;
}

// Reads one decimal int the way scanf's %d does (leading white space, an
// optional sign, at least one digit), refusing values that do not fit.
bool read_int(const char*& cursor, int& value) {
    const char* p = cursor;
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    long long magnitude = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        magnitude = magnitude * 10 + (*p++ - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    long long signed_value = negative ? -magnitude : magnitude;
    if (signed_value > INT_MAX) return false;
    value = static_cast<int>(signed_value);
    cursor = p;
    return true;
}

// Reads up to `count` ints, the i-th (i >= 1) preceded by separators[i - 1]:
// a ' ' there matches any run of white space, other characters match
// themselves. Returns how many ints were read before the first mismatch.
int read_ints(const char* text, const char* separators, int* values, int count) {
    if (text == nullptr) return 0;
    const char* cursor = text;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            char separator = separators[i - 1];
            if (separator == ' ') {
                while (std::isspace(static_cast<unsigned char>(*cursor))) ++cursor;
            } else if (*cursor == separator) {
                ++cursor;
            } else {
                return i;
            }
        }
        if (!read_int(cursor, values[i])) return i;
    }
    return count;
}

// The numbers of "%d-%d-%d %d:%d:%d".
constexpr const char* DATETIME_SEPARATORS = "-- ::";
constexpr int DATETIME_FIELDS = 6;

bool make_local_time(std::tm& fields, std::time_t& out) {
    fields.tm_wday = -1;  // mktime sets it on success only
    std::time_t t = std::mktime(&fields);
    if (fields.tm_wday < 0) return false;
    out = t;
    return true;
}

struct DateTimeParts {
    std::string date;
    std::string time;
};

DateTimeParts split_at_first_space(const char* text) {
    std::string whole(text);
    std::string::size_type space = whole.find(' ');
    if (space == std::string::npos) return {whole, std::string()};
    return {whole.substr(0, space), whole.substr(space + 1)};
}

// Parses "<date> <time>" with Boost.Date_Time; false when either part fails.
bool parse_date_time(const char* text, boost::gregorian::date& date,
                     boost::posix_time::time_duration& time) {
    if (text == nullptr || *text == '\0') return false;
    try {
        DateTimeParts parts = split_at_first_space(text);
        date = boost::date_time::parse_date<boost::gregorian::date>(
            parts.date, boost::date_time::ymd_order_iso);
        time = boost::date_time::str_from_delimited_time_duration<
            boost::posix_time::time_duration, char>(parts.time);
        return !date.is_special() && !time.is_special();
    } catch (...) {
        return false;
    }
}

const boost::gregorian::date& unix_epoch_date() {
    static const boost::gregorian::date epoch(1970, 1, 1);
    return epoch;
}

}  // namespace

std::string utc2str(long long seconds) {
    return format_utc8(seconds, "%Y-%m-%d %H:%M:%S");
}

std::string utc2strdate(long long seconds) {
    return format_utc8(seconds, "%Y-%m-%d");
}

bool utc2strtime(const double& seconds, char* out, std::size_t out_size) {
    if (out == nullptr || out_size == 0) return false;
    out[0] = '\0';
    if (!std::isfinite(seconds)) return false;
    // Rounded to the nearest millisecond, then split with floor semantics so
    // that times before 1970 keep a positive fraction.
    double scaled = std::floor((seconds + 0.0005) * 1000.0);
    constexpr double LIMIT = 9.0e18;  // well inside long long
    if (scaled < -LIMIT || scaled > LIMIT) return false;
    long long milliseconds = static_cast<long long>(scaled);
    long long whole_seconds = floor_div(milliseconds, 1000);
    long long fraction = floor_mod(milliseconds, 1000);
    std::tm f{};
    if (!breakdown_utc8(whole_seconds, f)) return false;
    int written;
    if (fraction > 0) {
        written = std::snprintf(out, out_size, "%lld-%02d-%02dT%02d:%02d:%02d.%03lld+08:00",
                                full_year(f), f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min,
                                f.tm_sec, fraction);
    } else {
        written = std::snprintf(out, out_size, "%lld-%02d-%02dT%02d:%02d:%02d+08:00",
                                full_year(f), f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min,
                                f.tm_sec);
    }
    if (written < 0 || static_cast<std::size_t>(written) >= out_size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool utc2strtime(const double& seconds, char* out) {
    return utc2strtime(seconds, out, UTC2STRTIME_BUFFER_SIZE);
}

long long get_date_from_datetime(long long seconds) {
    long long into_day = floor_mod(floor_mod(seconds, SECONDS_PER_DAY) + UTC8_OFFSET_SECONDS,
                                   SECONDS_PER_DAY);
    long long day_start;
    if (__builtin_sub_overflow(seconds, into_day, &day_start)) return LLONG_MIN;
    return day_start;
}

bool format_datetime(std::string& text) {
    int v[DATETIME_FIELDS];
    if (read_ints(text.c_str(), DATETIME_SEPARATORS, v, DATETIME_FIELDS) != DATETIME_FIELDS)
        return false;
    char buffer[96];  // six ints of up to 11 characters each always fit
    int written = std::snprintf(buffer, sizeof buffer, "%d-%02d-%02d %02d:%02d:%02d", v[0], v[1],
                                v[2], v[3], v[4], v[5]);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof buffer) return false;
    text.assign(buffer, static_cast<std::size_t>(written));
    return true;
}

int get_date_from_utc(long seconds) {
    std::tm f{};
    if (!breakdown_local(seconds, f)) return 0;
    long long date = full_year(f) * 10000 + (f.tm_mon + 1) * 100 + f.tm_mday;
    if (date > INT_MAX || date < INT_MIN) return 0;
    return static_cast<int>(date);
}

int get_abstime_from_utc(long seconds) {
    std::tm f{};
    if (!breakdown_local(seconds, f)) return -1;
    return f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
}

std::string NextDate(const char* text, int n) {
    int v[DATETIME_FIELDS] = {0, 0, 0, 0, 0, 0};
    if (read_ints(text, DATETIME_SEPARATORS, v, DATETIME_FIELDS) < 3) return std::string();
    if (v[0] < INT_MIN + 1900) return std::string();
    // Calendar-day arithmetic with the zone's own daylight-saving rule keeps
    // the clock time even across a daylight-saving change.
    std::tm f{};
    f.tm_year = v[0] - 1900;
    if (__builtin_sub_overflow(v[1], 1, &f.tm_mon)) return std::string();
    f.tm_hour = v[3];
    f.tm_min = v[4];
    f.tm_sec = v[5];
    f.tm_isdst = -1;
    if (__builtin_add_overflow(v[2], n > 0 ? 1 : -1, &f.tm_mday)) return std::string();
    std::time_t t;
    if (!make_local_time(f, t)) return std::string();
    char buffer[32] = {};
    int written = std::snprintf(buffer, sizeof buffer, "%lld-%02d-%02d %02d:%02d:%02d",
                                full_year(f), f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min,
                                f.tm_sec);
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof buffer) return std::string();
    return std::string(buffer, static_cast<std::size_t>(written));
}

bool isWeeken(long seconds) {
    int day = weekday(seconds);
    return day == 0 || day == 6;
}

int weekday(long seconds) {
    std::tm f{};
    if (!breakdown_local(seconds, f)) return -1;
    return f.tm_wday;
}

int month_day(long seconds) {
    std::tm f{};
    if (!breakdown_local(seconds, f)) return -1;
    return f.tm_mday;
}

long next_expiry_time(const char* /*unused*/, const char* clock_text) {
    int hms[3];
    if (read_ints(clock_text, "::", hms, 3) != 3) return -1;
    std::time_t now = std::time(nullptr);
    std::tm f{};
    if (localtime_r(&now, &f) == nullptr) return -1;
    f.tm_hour = hms[0];
    f.tm_min = hms[1];
    f.tm_sec = hms[2];
    f.tm_isdst = -1;
    std::tm today = f;
    std::time_t moment;
    if (!make_local_time(today, moment)) return -1;
    if (now < moment - 1) return static_cast<long>(moment);
    // The same clock time on the next calendar day.
    std::tm tomorrow = f;
    tomorrow.tm_mday += 1;
    tomorrow.tm_isdst = -1;
    if (!make_local_time(tomorrow, moment)) return -1;
    return static_cast<long>(moment);
}

bool isDateTime(const char* text) {
    boost::gregorian::date date;
    boost::posix_time::time_duration time;
    if (!parse_date_time(text, date, time)) return false;
    // The hour is the time part's first number as written (a duration would
    // fold excess minutes into it); a negative time is not a time of day.
    std::string time_part = split_at_first_space(text).time;
    if (time_part.empty() || time_part[0] == '-') return false;
    const char* cursor = time_part.c_str();
    int hour;
    if (!read_int(cursor, hour)) return false;
    return hour >= 0 && hour <= 23;
}

long strtime2timestamp(const char* text) {
    boost::gregorian::date date;
    boost::posix_time::time_duration time;
    if (!parse_date_time(text, date, time)) return 0;
    // In microseconds the whole supported range (years 1400 to 9999 plus an
    // int count of hours) stays far inside 64 bits.
    long long days = (date - unix_epoch_date()).days();
    long long ticks_per_second = boost::posix_time::time_duration::ticks_per_second();
    long long ticks = days * SECONDS_PER_DAY * ticks_per_second + time.ticks();
    return static_cast<long>(floor_div(ticks, ticks_per_second));
}

long strtime2utc(const char* text) {
    return strtime2timestamp(text) - static_cast<long>(UTC8_OFFSET_SECONDS);
}
