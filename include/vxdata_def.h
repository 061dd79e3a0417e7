/*
 * vxdata_def.h - fixed-layout records and length constants of libvxdata.
 *
 * The records below are a binary interface: field order, widths and the
 * natural x86-64 alignment are fixed, and the library checks them at compile
 * time. Usable from C (C11 or later for the layout checks) and from C++.
 *
 * Texts inside records are NUL-terminated byte arrays; bytes after the NUL are
 * zero. Times are seconds since 1970-01-01 00:00:00 UTC.
 */
#ifndef VXDATA_DEF_H
#define VXDATA_DEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* Size of the symbol text of Tick and Bar (at most 31 characters and a NUL). */
constexpr unsigned int LEN_DATA_SYMBOL = 32;
/* Size of an exchange code text. */
constexpr unsigned int LEN_EXCHANGE = 8;
/* Size of a date-and-time text ("YYYY-MM-DD HH:MM:SS" and more, with its NUL). */
constexpr unsigned int LEN_ISO_DATATIME = 36;
/* Size of the frequency text of Bar (at most 7 characters and a NUL). */
constexpr unsigned int LEN_FREQUENCY = 8;
/* Number of order-book levels carried by a Tick. */
constexpr unsigned int DEPTH_OF_QUOTE = 10;
#else
#define LEN_DATA_SYMBOL 32u
#define LEN_EXCHANGE 8u
#define LEN_ISO_DATATIME 36u
#define LEN_FREQUENCY 8u
#define DEPTH_OF_QUOTE 10u
#endif

/* One order-book level of a Tick (32 bytes). Element 0 of Tick.quotes is level
 * 1; levels that were not received are all zero. */
typedef struct Quote {
    float bid_p;   /* bid price */
    int64_t bid_v; /* bid volume */
    float ask_p;   /* ask price */
    int64_t ask_v; /* ask volume */
} Quote;

/* One tick of one instrument (416 bytes). Note that price comes before open,
 * high and low. */
typedef struct Tick {
    char symbol[LEN_DATA_SYMBOL]; /* "EXCHANGE.CODE", at most 31 characters */
    double created_at;            /* seconds since 1970 UTC, with fraction */
    float price;                  /* price of the tick */
    float open;                   /* opening price */
    float high;                   /* highest price */
    float low;                    /* lowest price */
    double cum_volume;            /* cumulative volume (an integer count) */
    double cum_amount;            /* cumulative amount */
    int64_t cum_position;         /* cumulative position */
    double last_amount;           /* amount of the last trade */
    int32_t last_volume;          /* volume of the last trade */
    int32_t trade_type;           /* trade type code, passed through unchanged */
    Quote quotes[DEPTH_OF_QUOTE]; /* up to 10 levels, level 1 first */
} Tick;

/* One bar of one instrument and frequency (104 bytes). Note that close comes
 * right after open. */
typedef struct Bar {
    char symbol[LEN_DATA_SYMBOL];     /* "EXCHANGE.CODE", at most 31 characters */
    double bob;                       /* beginning of the bar, whole seconds since 1970 UTC */
    double eob;                       /* end of the bar, whole seconds since 1970 UTC */
    float open;                       /* opening price */
    float close;                      /* closing price */
    float high;                       /* highest price */
    float low;                        /* lowest price */
    double volume;                    /* volume (an integer count) */
    double amount;                    /* amount */
    float pre_close;                  /* previous close */
    int64_t position;                 /* position */
    char frequency[LEN_FREQUENCY];    /* such as "60s", at most 7 characters */
} Bar;

#if defined(__cplusplus)
#define VXDATA_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VXDATA_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef VXDATA_LAYOUT_CHECK
VXDATA_LAYOUT_CHECK(sizeof(Quote) == 32, "Quote must be 32 bytes");
VXDATA_LAYOUT_CHECK(offsetof(Quote, bid_p) == 0, "Quote.bid_p offset");
VXDATA_LAYOUT_CHECK(offsetof(Quote, bid_v) == 8, "Quote.bid_v offset");
VXDATA_LAYOUT_CHECK(offsetof(Quote, ask_p) == 16, "Quote.ask_p offset");
VXDATA_LAYOUT_CHECK(offsetof(Quote, ask_v) == 24, "Quote.ask_v offset");

VXDATA_LAYOUT_CHECK(sizeof(Tick) == 416, "Tick must be 416 bytes");
VXDATA_LAYOUT_CHECK(offsetof(Tick, symbol) == 0, "Tick.symbol offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, created_at) == 32, "Tick.created_at offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, price) == 40, "Tick.price offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, open) == 44, "Tick.open offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, high) == 48, "Tick.high offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, low) == 52, "Tick.low offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, cum_volume) == 56, "Tick.cum_volume offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, cum_amount) == 64, "Tick.cum_amount offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, cum_position) == 72, "Tick.cum_position offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, last_amount) == 80, "Tick.last_amount offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, last_volume) == 88, "Tick.last_volume offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, trade_type) == 92, "Tick.trade_type offset");
VXDATA_LAYOUT_CHECK(offsetof(Tick, quotes) == 96, "Tick.quotes offset");

VXDATA_LAYOUT_CHECK(sizeof(Bar) == 104, "Bar must be 104 bytes");
VXDATA_LAYOUT_CHECK(offsetof(Bar, symbol) == 0, "Bar.symbol offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, bob) == 32, "Bar.bob offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, eob) == 40, "Bar.eob offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, open) == 48, "Bar.open offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, close) == 52, "Bar.close offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, high) == 56, "Bar.high offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, low) == 60, "Bar.low offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, volume) == 64, "Bar.volume offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, amount) == 72, "Bar.amount offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, pre_close) == 80, "Bar.pre_close offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, position) == 88, "Bar.position offset");
VXDATA_LAYOUT_CHECK(offsetof(Bar, frequency) == 96, "Bar.frequency offset");
#endif

#endif /* VXDATA_DEF_H */
