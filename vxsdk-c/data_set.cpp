/*
 * Serves a table as rows of column-to-text maps read through a cursor. fill_data_set fills the
 * rows and puts the cursor on row 0, and next() steps it forward. Each getter parses the current
 * row's text for the named column, returning 0, 0.0 or empty text once the cursor is off the rows.
 */
#include "data_set.h"

#include <cstdint>
#include <cstdlib>

int CDataSetImp::status() { return m_status; }

bool CDataSetImp::is_end() {
    // The cursor starts at -1, so a set that was never filled reports its end.
    return m_cursor < 0 || static_cast<size_t>(m_cursor) >= m_rows.size();
}

void CDataSetImp::next() {
    // Stops at INT32_MAX so the int never overflows; that value is still past any row.
    if (m_cursor < INT32_MAX) ++m_cursor;
}

const std::string* CDataSetImp::lookup(const char* name) {
    if (is_end() || name == nullptr) return nullptr;
    // operator[] inserts an empty value for a missing column, so unknown names read as 0 or as
    // empty text.
    return &m_rows[static_cast<size_t>(m_cursor)][name];
}

int CDataSetImp::get_integer(const char* name) {
    const std::string* value = lookup(name);
    if (value == nullptr) return 0;
    // The low 32 bits of the 64-bit value, as the result type holds them.
    const long wide = std::strtol(value->c_str(), nullptr, 10);
    return static_cast<int>(static_cast<uint32_t>(wide));
}

long long CDataSetImp::get_long_integer(const char* name) {
    const std::string* value = lookup(name);
    return value == nullptr ? 0 : std::strtoll(value->c_str(), nullptr, 10);
}

double CDataSetImp::get_real(const char* name) {
    const std::string* value = lookup(name);
    return value == nullptr ? 0.0 : std::strtod(value->c_str(), nullptr);
}

const char* CDataSetImp::get_string(const char* name) {
    const std::string* value = lookup(name);
    return value == nullptr ? m_empty.c_str() : value->c_str();
}

void CDataSetImp::release() { delete this; }

const char* CDataSetImp::debug_string() {
    std::string text;
    for (const Row& row : m_rows) {
        for (const auto& [column, value] : row) {
            text.append(column).append(": ").append(value).append(", ");
        }
        text.append("\r\n");
    }
    m_debug.swap(text);
    return m_debug.c_str();
}
