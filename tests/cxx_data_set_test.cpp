// DataSet results: cursor, typed getters, missing columns, debug text and the
// value texts the converters store.
#include <cfloat>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_convert_cxx.h"
#include "data_set.h"

namespace {

using Row = CDataSetImp::Row;

// A set filled the way the query methods fill it.
CDataSetImp* make_set(const std::vector<Row>& rows, int status = 0) {
    auto* ds = new CDataSetImp;
    ds->set_status(status);
    // fill_data_set calls the lambda once per index from 0 to count minus 1, to fill that row.
    fill_data_set(ds, static_cast<int>(rows.size()), [&rows](int i, Row& row) { row = rows[i]; });
    return ds;
}

// An empty set is at the end from the start: getters return 0 or "" and the debug text is empty.
TEST(DataSet, EmptySetIsAtEndWithDefaults) {
    CDataSetImp* ds = make_set({});
    EXPECT_EQ(ds->status(), 0);
    EXPECT_TRUE(ds->is_end());
    EXPECT_EQ(ds->get_integer("a"), 0);
    EXPECT_EQ(ds->get_long_integer("a"), 0);
    EXPECT_EQ(ds->get_real("a"), 0.0);
    EXPECT_STREQ(ds->get_string("a"), "");
    EXPECT_STREQ(ds->debug_string(), "");
    ds->release();
}

TEST(DataSet, FailedQuerySetKeepsItsStatusAndHasNoRows) {
    // The status is kept apart from the rows, so a failed query's set still has none.
    CDataSetImp* ds = make_set({}, 1017);
    EXPECT_EQ(ds->status(), 1017);
    EXPECT_TRUE(ds->is_end());
    ds->release();
}

TEST(DataSet, CursorWalksRowsAndStaysHarmlessPastTheEnd) {
    CDataSetImp* ds = make_set({{{"n", "1"}}, {{"n", "2"}}, {{"n", "3"}}});
    for (int expected = 1; expected <= 3; ++expected) {
        ASSERT_FALSE(ds->is_end());
        EXPECT_EQ(ds->get_integer("n"), expected);
        ds->next();
    }
    // next() past the last row keeps the set at the end, and getters then return defaults instead
    // of reading a row.
    EXPECT_TRUE(ds->is_end());
    ds->next();
    ds->next();
    EXPECT_TRUE(ds->is_end());
    EXPECT_EQ(ds->get_integer("n"), 0);
    EXPECT_EQ(ds->get_long_integer("n"), 0);
    EXPECT_EQ(ds->get_real("n"), 0.0);
    EXPECT_STREQ(ds->get_string("n"), "");
    ds->release();
}

TEST(DataSet, GettersConvertValueTexts) {
    struct Case {
        const char* text;
        int as_int;
        long long as_long;
        double as_real;
    };
    // Texts parse to 64 bits, and get_integer keeps the low 32 bits. Reals truncate toward zero,
    // so 1.999999 gives 1. Leading spaces are skipped and trailing text ignored. Overflow
    // saturates to INT64_MAX, whose low 32 bits are all ones, hence -1.
    const Case cases[] = {
        {"4294967297", 1, 4294967297LL, 4294967297.0},  // 2^32 + 1: low 32 bits
        {"1.999999", 1, 1, 1.999999},                   // no rounding
        {"12.500000", 12, 12, 12.5},
        {"-7", -7, -7, -7.0},
        {"", 0, 0, 0.0},
        {"abc", 0, 0, 0.0},
        {"  42xyz", 42, 42, 42.0},
        {"99999999999999999999", -1, INT64_MAX, 1e20},  // saturated 64-bit value
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CDataSetImp* ds = make_set({{{"v", c.text}}});
        EXPECT_EQ(ds->get_integer("v"), c.as_int);
        EXPECT_EQ(ds->get_long_integer("v"), c.as_long);
        EXPECT_DOUBLE_EQ(ds->get_real("v"), c.as_real);
        // The string getter returns the stored text unchanged, even when it does not parse.
        EXPECT_STREQ(ds->get_string("v"), c.text);
        ds->release();
    }
}

// Reading an absent column adds it, empty, to the current row only: row 1 gains missing and other,
// row 2 stays as filled.
TEST(DataSet, MissingColumnReadsEmptyAndJoinsThatRowOnly) {
    CDataSetImp* ds = make_set({{{"a", "1"}}, {{"a", "2"}}});
    EXPECT_STREQ(ds->get_string("missing"), "");
    EXPECT_EQ(ds->get_integer("other"), 0);
    EXPECT_STREQ(ds->debug_string(), "a: 1, missing: , other: , \r\na: 2, \r\n");
    ds->release();
}

TEST(DataSet, NullColumnNameGivesDefaultsAndAddsNothing) {
    CDataSetImp* ds = make_set({{{"a", "1"}}});
    // A null name gives defaults without adding any column, as the unchanged debug text shows.
    EXPECT_EQ(ds->get_integer(nullptr), 0);
    EXPECT_STREQ(ds->get_string(nullptr), "");
    EXPECT_STREQ(ds->debug_string(), "a: 1, \r\n");
    ds->release();
}

TEST(DataSet, DebugTextListsColumnsByNameAndIsReplacedByTheNextCall) {
    CDataSetImp* ds = new CDataSetImp;
    // Columns print in byte order of their names, a before ab before created_at before symbol, and
    // a row with no columns still prints "\r\n".
    fill_data_set(ds, 2, [](int i, Row& row) {
        if (i == 1) return;  // a row without columns still ends its line
        row.emplace("symbol", "SHSE.600000");
        row.emplace("created_at", "0");
        row.emplace("ab", "x");
        row.emplace("a", "y");
    });
    const char* value = ds->get_string("symbol");
    const char* first = ds->debug_string();
    EXPECT_STREQ(first, "a: y, ab: x, created_at: 0, symbol: SHSE.600000, \r\n\r\n");
    ds->next();
    // The second debug text reflects this column, added to row 2 after the first text was taken.
    ds->get_string("late");  // adds a column to the second row
    const char* second = ds->debug_string();
    EXPECT_STREQ(second, "a: y, ab: x, created_at: 0, symbol: SHSE.600000, \r\nlate: , \r\n");
    EXPECT_STREQ(value, "SHSE.600000");  // texts handed out earlier stay valid
    ds->release();
}

TEST(DataSet, StringPointersStayValidWhileColumnsAreAdded) {
    CDataSetImp* ds = make_set({{{"a", "short"}}});
    const char* a = ds->get_string("a");
    // Adding 100 columns does not move the stored text: the first pointer still reads "short" and
    // equals a later get_string result.
    for (int i = 0; i < 100; ++i) ds->get_string(("c" + std::to_string(i)).c_str());
    EXPECT_STREQ(a, "short");
    EXPECT_EQ(a, ds->get_string("a"));
    ds->release();
}

TEST(DataSet, FillingKeepsTheFirstValueOfAColumn) {
    CDataSetImp* ds = new CDataSetImp;
    // A second emplace of the same column keeps the first value.
    fill_data_set(ds, 1, [](int, Row& row) {
        row.emplace("symbol", "first");
        row.emplace("symbol", "second");
    });
    EXPECT_STREQ(ds->get_string("symbol"), "first");
    ds->release();
}

TEST(ValueTexts, RealsArePrintedWithSixDecimalsWithoutLimit) {
    // Reals print with six decimals and no width limit. FLT_MAX shows all 39 integer digits;
    // DBL_MAX has 309 plus ".000000", and the minus sign adds one more.
    EXPECT_EQ(real_text(0.5), "0.500000");
    EXPECT_EQ(real_text(static_cast<float>(10.5)), "10.500000");
    EXPECT_EQ(real_text(FLT_MAX), "340282346638528859811704183484516925440.000000");
    const std::string huge = real_text(DBL_MAX);
    EXPECT_EQ(huge.size(), 309u + 7u);
    EXPECT_EQ(huge.substr(huge.size() - 7), ".000000");
    EXPECT_EQ(real_text(-DBL_MAX).size(), 310u + 7u);
    EXPECT_EQ(int32_text(INT32_MIN), "-2147483648");
    EXPECT_EQ(int64_text(INT64_MIN), "-9223372036854775808");
    google::protobuf::Timestamp stamp;
    stamp.set_seconds(1700000000);
    stamp.set_nanos(999999999);
    // Only the seconds are printed: nanos of 999999999 are dropped, not rounded up.
    EXPECT_EQ(time_text(stamp), "1700000000");
}

// Because the texts are printed in full, DBL_MAX, FLT_MAX widened to double and INT64_MAX parse
// back to exactly the stored values.
TEST(ValueTexts, LargeValuesSurviveTheRoundTripThroughASet) {
    data::api::Instruments reply;
    data::api::Instrument* item = reply.add_data();
    item->set_upper_limit(DBL_MAX);
    item->set_lower_limit(-DBL_MAX);
    item->set_settle_price(FLT_MAX);
    item->set_position(INT64_MAX);
    CDataSetImp* ds = new CDataSetImp;
    copy_instruments_to_ds(reply, ds);
    EXPECT_EQ(ds->get_real("upper_limit"), DBL_MAX);
    EXPECT_EQ(ds->get_real("lower_limit"), -DBL_MAX);
    EXPECT_EQ(ds->get_real("settle_price"), static_cast<double>(FLT_MAX));
    EXPECT_EQ(ds->get_long_integer("position"), INT64_MAX);
    ds->release();
}

}  // namespace
