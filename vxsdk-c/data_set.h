// CDataSetImp: the table result of the class interface (vxdata::DataSet).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "vxdata_cxx.h"

class CDataSetImp final : public vxdata::DataSet {
public:
    // One row: column name -> value text, ordered by name.
    using Row = std::map<std::string, std::string>;

    CDataSetImp() = default;
    CDataSetImp(const CDataSetImp&) = delete;
    CDataSetImp& operator=(const CDataSetImp&) = delete;

    int status() override;
    bool is_end() override;
    void next() override;
    int get_integer(const char* name) override;
    long long get_long_integer(const char* name) override;
    double get_real(const char* name) override;
    const char* get_string(const char* name) override;
    void release() override;
    const char* debug_string() override;

    // For the converters that fill the set.
    std::vector<Row>& data() { return m_rows; }
    void set_status(int status) { m_status = status; }
    void set_pos(int pos) { m_cursor = pos; }

private:
    ~CDataSetImp() = default;
    // The value text of a column of the current row (added empty when the
    // row lacks it), or null when the cursor is not on a row.
    const std::string* lookup(const char* name);

    int m_status = 0;
    std::vector<Row> m_rows;
    int m_cursor = -1;
    const std::string m_empty;
    std::string m_debug;
};

// Fills a set from n items: rows emptied, n empty rows made, fill(i, row)
// called for each item in order, cursor put on the first row. Nothing but
// the emptying happens when n <= 0.
template <typename Fill>
void fill_data_set(CDataSetImp* ds, int n, Fill fill) {
    ds->data().clear();
    if (n <= 0) return;
    ds->data().resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) fill(i, ds->data()[static_cast<size_t>(i)]);
    ds->set_pos(0);
}
