/*
 * first_program: a tour of the flat interface.
 *
 *   first_program DISCOVERY_ADDRESS TOKEN [SECONDS]
 *
 * Connects to the platform, prints live ticks and bars for a few seconds,
 * then the last 20 one-minute bars of a symbol and this week's trading dates.
 * Exits 0 when every step worked.
 */
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vxdata_csdk.h"

#define TICK_SYMBOLS "SHSE.600000,SZSE.000001"
#define BAR_SYMBOL "SHSE.600519"
#define HISTORY_SYMBOL "SHSE.600519"

/* on_event updates these counters and main reads them for the summary and exit code. */
static atomic_int g_ticks_seen;
static atomic_int g_bars_seen;
static atomic_int g_errors_seen;

/* "YYYY-MM-DD hh:mm:ss.mmm" of a time in UTC+8. */
static void format_utc8(double seconds, char* out, size_t size) {
    /* Splits the time into whole seconds and rounded milliseconds, carrying into the seconds when
       rounding reaches 1000. Example: 12.9996 gives 1000 ms, which becomes whole 13 with ".000". */
    time_t whole = (time_t)seconds;
    int millis = (int)((seconds - (double)whole) * 1000.0 + 0.5);
    if (millis >= 1000) {
        whole += 1;
        millis -= 1000;
    }
    /* Shifting by eight hours and formatting with gmtime_r prints UTC+8 whatever the local zone
       is. */
    time_t shifted = whole + 8 * 3600;
    struct tm parts;
    gmtime_r(&shifted, &parts);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &parts);
    snprintf(out, size, "%s.%03d", date, millis);
}

/* A Tick or Bar payload is cast to its struct only when len equals that struct's size; otherwise
   the event matches no branch and only the flush runs. Error text is printed with len as its
   bound, so it needs no terminator. */
static void on_event(const char* type, void* data, int len) {
    char when[48];
    if (strcmp(type, "data.api.Tick") == 0 && len == (int)sizeof(Tick)) {
        const Tick* tick = (const Tick*)data;
        format_utc8(tick->created_at, when, sizeof when);
        printf("tick  %-12s %s  price %10.2f  volume %8d  bid %10.2f x %-6lld ask %10.2f x %lld\n",
               tick->symbol, when, tick->price, tick->last_volume, tick->quotes[0].bid_p,
               (long long)tick->quotes[0].bid_v, tick->quotes[0].ask_p,
               (long long)tick->quotes[0].ask_v);
        atomic_fetch_add(&g_ticks_seen, 1);
    } else if (strcmp(type, "data.api.Bar") == 0 && len == (int)sizeof(Bar)) {
        const Bar* bar = (const Bar*)data;
        format_utc8(bar->eob, when, sizeof when);
        printf("bar   %-12s %s  %s  open %.2f high %.2f low %.2f close %.2f volume %.0f\n",
               bar->symbol, when, bar->frequency, bar->open, bar->high, bar->low, bar->close,
               bar->volume);
        atomic_fetch_add(&g_bars_seen, 1);
    } else if (strcmp(type, "error") == 0) {
        printf("error event: %.*s\n", len, (const char*)data);
        atomic_fetch_add(&g_errors_seen, 1);
    } else if (strcmp(type, "md-connected") == 0 || strcmp(type, "md-disconnected") == 0) {
        printf("event: %s\n", type);
    }
    /* Flushing after each event keeps the output in step with arrival even when stdout is a pipe. */
    fflush(stdout);
}

static int print_history_bars(void) {
    Bar* bars = NULL;
    int count = 0;
    int rc = vxi_history_bars_n(HISTORY_SYMBOL, "60s", 20, NULL, false, NULL, 0, &bars, &count);
    if (rc != 0) {
        printf("history bars failed: %d %s\n", rc, vxi_strerror(rc));
        return rc;
    }
    printf("\nlast %d one-minute bars of %s (times in UTC+8)\n", count, HISTORY_SYMBOL);
    printf("%-19s  %10s %10s %10s %10s %12s\n", "end", "open", "high", "low", "close", "volume");
    for (int i = 0; i < count; ++i) {
        char when[48];
        format_utc8(bars[i].eob, when, sizeof when);
        /* Index 19 cuts ".mmm" from "YYYY-MM-DD hh:mm:ss.mmm". */
        when[19] = '\0'; /* whole seconds */
        printf("%-19s  %10.2f %10.2f %10.2f %10.2f %12.0f\n", when, bars[i].open, bars[i].high,
               bars[i].low, bars[i].close, bars[i].volume);
    }
    return 0;
}

/* Protobuf encoding of a string field: tag, length, bytes. */
static size_t put_string_field(unsigned char* out, int field, const char* text) {
    size_t len = strlen(text);
    /* Key is the field number shifted left by 3 with wire type 2. Example: field 2 gives 0x12. The
       length fits one byte only below 128. */
    out[0] = (unsigned char)(field << 3 | 2);
    out[1] = (unsigned char)len; /* the texts here are shorter than 128 bytes */
    memcpy(out + 2, text, len);
    return len + 2;
}

/* Decodes a base-128 varint, low groups first. It returns 0 when the input ends before a byte with
   a clear top bit, or after ten bytes. Example: 0x96 0x01 gives 150. */
static int read_varint(const unsigned char** p, const unsigned char* end, uint64_t* value) {
    *value = 0;
    for (int shift = 0; *p < end && shift < 64; shift += 7) {
        unsigned char byte = *(*p)++;
        *value |= (uint64_t)(byte & 0x7f) << shift;
        if (!(byte & 0x80)) return 1;
    }
    return 0;
}

/* Prints the dates of a GetTradingDatesRsp: repeated Timestamp dates = 1. */
static int print_trading_dates(const unsigned char* p, const unsigned char* end) {
    int printed = 0;
    /* Every outer field must be length-delimited, or the reply is rejected with -1. A field other
       than 1 is parsed but not printed. */
    while (p < end) {
        uint64_t key, len;
        if (!read_varint(&p, end, &key) || (key & 7) != 2 || !read_varint(&p, end, &len) ||
            len > (uint64_t)(end - p))
            return -1;
        const unsigned char* field_end = p + len;
        int64_t seconds = 0;
        while (p < field_end) {
            uint64_t inner_key, value;
            /* Every Timestamp member is read as a key followed by a varint. Only field 1 (key 8,
               the seconds) is kept, and the nanos are ignored. */
            if (!read_varint(&p, field_end, &inner_key) || !read_varint(&p, field_end, &value))
                return -1;
            if (inner_key == (1 << 3)) seconds = (int64_t)value;
        }
        if ((key >> 3) == 1) {
            char when[48];
            format_utc8((double)seconds, when, sizeof when);
            /* Keeps "YYYY-MM-DD". */
            when[10] = '\0';
            printf("%s%s", printed ? " " : "", when);
            ++printed;
        }
    }
    printf("\n");
    return printed;
}

static int print_week_trading_dates(void) {
    /* The eight-hour shift makes gmtime_r give the UTC+8 calendar day. tm_wday counts from Sunday
       as 0, so (wday+6)%7 is the number of days since Monday: Sunday gives 6 and Wednesday gives
       2. */
    time_t now = time(NULL) + 8 * 3600;
    struct tm today;
    gmtime_r(&now, &today);
    int back_to_monday = (today.tm_wday + 6) % 7;
    time_t monday = now - (time_t)back_to_monday * 86400, sunday = monday + 6 * 86400;
    char start[16], end[16];
    struct tm parts;
    strftime(start, sizeof start, "%Y-%m-%d", gmtime_r(&monday, &parts));
    strftime(end, sizeof end, "%Y-%m-%d", gmtime_r(&sunday, &parts));

    unsigned char request[128];
    /* Field 1 carries the exchange text, and fields 2 and 3 carry the first and last date. The
       three fields take 30 bytes of the 128-byte buffer. */
    size_t len = put_string_field(request, 1, "SHSE");
    len += put_string_field(request + len, 2, start);
    len += put_string_field(request + len, 3, end);

    void* reply = NULL;
    int reply_len = 0;
    int rc = vxi_get_trading_dates(request, (int)len, &reply, &reply_len);
    if (rc != 0) {
        printf("trading dates failed: %d %s\n", rc, vxi_strerror(rc));
        return rc;
    }
    printf("\ntrading dates of SHSE from %s to %s: ", start, end);
    const unsigned char* bytes = (const unsigned char*)reply;
    /* A count of zero or more becomes 0; a parse failure becomes -1. */
    return print_trading_dates(bytes, bytes + reply_len) < 0 ? -1 : 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s DISCOVERY_ADDRESS TOKEN [SECONDS]\n", argv[0]);
        return 2;
    }
    int seconds = argc > 3 ? atoi(argv[3]) : 5;

    vxi_set_token(argv[2]);
    vxi_set_serv_addr(argv[1]);
    vxi_set_event_callback(on_event);

    int rc = vxi_start();
    if (rc != 0) {
        printf("start failed: %d %s\n", rc, vxi_strerror(rc));
        return 1;
    }
    /* Subscriptions are made only after vxi_start has succeeded; events then arrive through
       on_event while main sleeps. */
    vxi_subscribe(TICK_SYMBOLS, "tick", false);
    vxi_subscribe(BAR_SYMBOL, "60s", false);
    printf("subscribed ticks of %s and one-minute bars of %s for %d seconds\n", TICK_SYMBOLS,
           BAR_SYMBOL, seconds);
    fflush(stdout);
    sleep((unsigned)seconds);

    vxi_unsubscribe(TICK_SYMBOLS, "tick");
    vxi_unsubscribe(BAR_SYMBOL, "60s");
    /* Both queries run while the connection is still started, and vxi_stop comes after them. */
    int history_rc = print_history_bars();
    int dates_rc = print_week_trading_dates();
    vxi_stop();

    printf("\nsummary: %d live ticks, %d live bars (one-minute bars arrive on the minute), "
           "%d error events\n",
           atomic_load(&g_ticks_seen), atomic_load(&g_bars_seen), atomic_load(&g_errors_seen));
    /* Success needs at least one live tick and both queries. Live bars are not required. */
    return atomic_load(&g_ticks_seen) > 0 && history_rc == 0 && dates_rc == 0 ? 0 : 1;
}
