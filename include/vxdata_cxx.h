/*
 * vxdata_cxx.h - the C++ class interface of libvxdata.
 *
 * Derive a class from vxdata::Data, override the event methods you need,
 * construct one object and call start(). Live ticks, bars, connection and
 * error events then arrive as calls of your overrides; queries return result
 * objects (vxdata::DataArray<T>, vxdata::DataSet) that you free with
 * release().
 *
 *     class MyStrategy : public vxdata::Data {
 *     public:
 *         explicit MyStrategy(const char* token) : vxdata::Data(token) {}
 *         void on_tick(Tick* tick) override { ... }
 *     };
 *
 *     MyStrategy s("my-token");
 *     s.set_endpoint("127.0.0.1:7061");
 *     if (s.start() == 0) s.subscribe("SHSE.600000", "tick", false);
 *     vxdata::DataArray<Bar>* bars =
 *         s.history_bars("SHSE.600000", "60s", "2024-01-02 09:30:00", "2024-01-02 15:00:00");
 *     if (bars->status() == 0)
 *         for (int i = 0; i < bars->count(); ++i) use(bars->at(i));
 *     bars->release();
 *
 * Threads
 *   The constructors, the forwarding methods and the queries run on the
 *   caller's thread. The event methods (on_tick ... on_market_data_disconnected)
 *   run on the polling thread: the thread that start() creates, or the host
 *   thread that calls vxi_poll()/vxi_run() itself. One event at a time, in
 *   queue order. An event method may call query methods.
 *
 *   The query methods of all Data objects share one process-wide lock: two
 *   threads may query at once, the calls are serialised. Flat vxi_* queries
 *   made directly on another thread at the same time are not serialised with
 *   them (they need not be: each thread's flat results are its own).
 *   The process may end (a return from main, exit()) while other threads
 *   still run or wait in query methods.
 *
 * Results
 *   Every query returns a new result object, never null. status() is 0 on
 *   success, otherwise one of the library's error codes (vxi_strerror gives
 *   its text): the code of the failed call (1000 rejected token, 1010 service
 *   addresses unavailable, 1014 history call failed, 1017 fundamental call
 *   failed, 1022 deadline passed ...) or 1012 when a reply arrived but could
 *   not be read. A failed result holds no element and no row.
 *   The result belongs to the caller and is freed only by release(); it does
 *   not change after the query returns and does not depend on later queries.
 *   A result object is not thread-safe; it may be handed to another thread.
 *   If memory for a result cannot be allocated, the query throws
 *   std::bad_alloc (nothing is leaked and the query lock is released).
 */
#ifndef VXDATA_CXX_H
#define VXDATA_CXX_H

#include "vxdata_def.h"

#if defined(__GNUC__)
#define VXDATA_CXX_API __attribute__((visibility("default")))
#else
#define VXDATA_CXX_API
#endif

namespace vxdata {

/*
 * Array result: Tick or Bar records, 32-byte symbol slots (char[32]) or
 * 36-byte date slots (char[36]). Text slots hold a NUL-terminated text and
 * are zero-filled after it.
 */
template <typename T>
class VXDATA_CXX_API DataArray {
public:
    /* 0 on success, otherwise the error code of the query. */
    virtual int status() = 0;
    /* The first element. Record queries (Tick, Bar) that succeed return a
       non-null pointer even for zero records; a failed query and an empty
       text list return null. */
    virtual T* data() = 0;
    /* The number of elements; 0 after a failure. */
    virtual int count() = 0;
    /* Element i, for 0 <= i < count() only (not checked). */
    virtual T* at(int i) = 0;
    /* Frees the elements and the object. Call it exactly once, after the
       last use; every pointer obtained from the object is invalid after it. */
    virtual void release() = 0;

protected:
    /* Results are freed with release(), never with delete. */
    ~DataArray() = default;
};

/*
 * Table result: rows of value texts addressed by column name, read through a
 * cursor. A query returns the set with the cursor on the first row:
 *
 *     for (; !ds->is_end(); ds->next())
 *         printf("%s %f\n", ds->get_string("symbol"), ds->get_real("weight"));
 *     ds->release();
 *
 * Numbers are held as text: integers in decimal, floats and doubles with six
 * decimals ("%f"), time stamps as whole seconds since 1970-01-01 UTC.
 * Getters read the value of the current row; past the end they return 0, 0.0
 * or "". A column the row lacks reads as an empty text (0 for the numeric
 * getters) and is added to that row with an empty value.
 */
class VXDATA_CXX_API DataSet {
public:
    /* 0 on success, otherwise the error code of the query (1012: the reply
       could not be read). */
    virtual int status() = 0;
    /* True when the cursor is not on a row. */
    virtual bool is_end() = 0;
    /* Moves the cursor to the next row. */
    virtual void next() = 0;
    /* The value read with strtol (base 10), reduced to its low 32 bits:
       "12.500000" gives 12. */
    virtual int get_integer(const char* name) = 0;
    /* The value read with strtoll (base 10). */
    virtual long long get_long_integer(const char* name) = 0;
    /* The value read with strtod. */
    virtual double get_real(const char* name) = 0;
    /* The value text; valid until release(). */
    virtual const char* get_string(const char* name) = 0;
    /* Frees the set; every text obtained from it becomes invalid. */
    virtual void release() = 0;
    /* All rows, one line each ("name: value, " per column in name order,
       then CR LF). Valid until the next debug_string() or release(). */
    virtual const char* debug_string() = 0;

protected:
    /* Sets are freed with release(), never with delete. */
    ~DataSet() = default;
};

/*
 * The facade. Any number of objects may exist; they share the library's one
 * configuration. The most recently constructed object receives the live
 * events. Construct it before start() and keep it alive while events can
 * still arrive (until stop() has returned, or until another Data has been
 * constructed). Destroying the receiver unregisters it, so later events are
 * dropped instead of reaching a dead object; an event method already running
 * on the polling thread is not waited for.
 *
 * An exception thrown by an event method is caught on the polling thread,
 * logged as an ERROR line of the library's log, and polling goes on. Thread
 * cancellation is not caught: a host that cancels its own polling thread
 * inside an event method ends that thread only.
 */
class VXDATA_CXX_API Data {
public:
    /* Reports SDK version "3.0.6" and language "c++", installs the class
       interface's event callback and makes this object the receiver. */
    Data();
    /* As Data(), storing token first (a null token keeps the stored one). */
    explicit Data(const char* token);
    virtual ~Data();

    /* Event methods, called on the polling thread. The record passed to
       on_tick/on_bar and the message of on_error live only during the
       call: copy what you keep. Default bodies do nothing. */
    virtual void on_tick(Tick* tick);
    virtual void on_bar(Bar* bar);
    virtual void on_error(int error_code, const char* error_msg);
    virtual void on_market_data_connected();
    virtual void on_market_data_disconnected();

    /* Lifecycle and subscriptions. */

    /* 0 once the live feed has connected and the polling thread runs; the
       initialisation's error code (1000, 1001, 1010, 1200); -1 when no
       connection came within 10 seconds or a thread of the library could not
       be started (or in a refused child of fork()). */
    int start();
    /* Stops the live feed and returns once the polling thread of start() has
       ended (after the event method under way, at most 5 seconds). Called
       from an event method, it returns at once and the polling thread ends
       when the method returns. Always 0. */
    int stop();
    /* symbols: "EXCHANGE.CODE" items joined by commas; frequency: "tick" or
       a bar frequency such as "60s" or "1m". 0, or -1 when dropping the
       previous subscriptions failed (or in a refused child of fork()).
       Failures of the broker arrive later as on_error(1202, ...). */
    int subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous = false);
    /* 0, or -1 in a child of fork() that the library refuses (vxdata_csdk.h,
       fork()). */
    int unsubscribe(const char* symbols, const char* frequency);
    /* Always 0; a null token keeps the stored one. */
    int set_token(const char* token);
    /* Discovery service "host:port"; null is ignored. */
    void set_endpoint(const char* endpoint);

    /* Record queries. Texts must not be null except fill_missing (all four
       history queries) and end_time of the two "_n" queries. adjust_end_time
       is accepted and not sent. */
    DataArray<Tick>* current(const char* symbols);
    DataArray<Tick>* history_ticks(const char* symbols, const char* start_time, const char* end_time,
                                   int adjust = 0, const char* adjust_end_time = nullptr,
                                   bool skip_suspended = true, const char* fill_missing = nullptr);
    DataArray<Bar>* history_bars(const char* symbols, const char* frequency, const char* start_time,
                                 const char* end_time, int adjust = 0, const char* adjust_end_time = nullptr,
                                 bool skip_suspended = true, const char* fill_missing = nullptr);
    DataArray<Tick>* history_ticks_n(const char* symbol, int count, const char* end_time = nullptr,
                                     int adjust = 0, const char* adjust_end_time = nullptr,
                                     bool skip_suspended = true, const char* fill_missing = nullptr);
    DataArray<Bar>* history_bars_n(const char* symbol, const char* frequency, int count,
                                   const char* end_time = nullptr, int adjust = 0,
                                   const char* adjust_end_time = nullptr, bool skip_suspended = true,
                                   const char* fill_missing = nullptr);

    /* Calendar and category queries. A null text is not sent. Dates are
       shown in UTC+8 as "YYYY-MM-DD HH:MM:SS". A list whose reply cannot be
       read, or holds a symbol longer than 31 characters, has status 1012. */
    DataArray<char[32]>* get_industry(const char* code);
    DataArray<char[32]>* get_concept(const char* code);
    DataArray<char[36]>* get_trading_dates(const char* exchange, const char* start_date,
                                           const char* end_date);
    /* Write the date text with its NUL into output_date, which must have
       room for 20 bytes (LEN_ISO_DATATIME bytes suffice). Return 0, the
       query's error code, or 1012 when the reply cannot be read or its date
       text would not fit in 20 bytes; output_date is written only on 0. */
    int get_previous_trading_date(const char* exchange, const char* date, char* output_date);
    int get_next_trading_date(const char* exchange, const char* date, char* output_date);

    /* Reference-data queries. A null text is not sent. Columns:
       get_instruments, get_history_instruments: symbol, sec_level,
         is_suspended, multiplier, margin_ratio, settle_price, position,
         pre_close, pre_settle, upper_limit, lower_limit, adj_factor,
         created_at;
       get_instrumentinfos: symbol, sec_type, exchange, sec_id, sec_name,
         price_tick, listed_date, delisted_date;
       get_constituents: symbol, weight (one row per constituent of the
         index on trade_date);
       get_dividend: symbol, cash_div, share_div_ratio, share_trans_ratio,
         allotment_ratio, created_at;
       get_continuous_contracts: symbol, created_at. */
    DataSet* get_instruments(const char* exchanges, const char* sec_types, const char* fields);
    DataSet* get_history_instruments(const char* symbols, const char* start_date, const char* end_date,
                                     const char* fields);
    DataSet* get_instrumentinfos(const char* symbols, const char* exchanges, const char* sec_types,
                                 const char* names, const char* fields);
    DataSet* get_constituents(const char* index, const char* trade_date);
    DataSet* get_dividend(const char* symbol, const char* start_date, const char* end_date);
    DataSet* get_continuous_contracts(const char* csymbol, const char* start_date, const char* end_date);

    /* Fundamental tables. Columns: symbol, pub_date, end_date and one per
       field returned. A limit or count of 0 is not sent. */
    DataSet* get_fundamentals(const char* table, const char* symbols, const char* start_date,
                              const char* end_date, const char* fields, const char* filter,
                              const char* order_by, int limit);
    DataSet* get_fundamentals_n(const char* table, const char* symbols, const char* end_date,
                                const char* fields, int count, const char* filter, const char* order_by);
};

}  // namespace vxdata

#endif  // VXDATA_CXX_H
