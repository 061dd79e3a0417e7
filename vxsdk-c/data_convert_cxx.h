// Result objects of the class interface and the converters that fill them
// from the fundamental service's replies.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data.pb.h"
#include "data_set.h"
#include "fundamental.service.pb.h"
#include "vxdata_cxx.h"

// CDataArrayImp<T>: the array result (vxdata::DataArray<T>) for Tick, Bar,
// char[32] symbol slots and char[36] date slots.
template <typename T>
class CDataArrayImp final : public vxdata::DataArray<T> {
public:
    explicit CDataArrayImp(int status) : m_status(status) {}
    CDataArrayImp(const CDataArrayImp&) = delete;
    CDataArrayImp& operator=(const CDataArrayImp&) = delete;

    int status() override { return m_status; }
    T* data() override { return m_elements; }
    int count() override { return m_count; }
    T* at(int i) override { return m_elements == nullptr ? nullptr : m_elements + i; }
    void release() override { delete this; }

    // Takes ownership of `elements`, an array of `count` made with new[].
    void assign(T* elements, int count) {
        delete[] m_elements;
        m_elements = elements;
        m_count = count;
    }
    void set_status(int status) { m_status = status; }

private:
    ~CDataArrayImp() { delete[] m_elements; }

    T* m_elements = nullptr;
    int m_count = 0;
    int m_status;
};

extern template class CDataArrayImp<Tick>;
extern template class CDataArrayImp<Bar>;
extern template class CDataArrayImp<char[32]>;
extern template class CDataArrayImp<char[36]>;

// Frees a result through release(): a result under construction is held by
// an owned_result, so that nothing leaks when filling it throws.
struct CResultReleaser {
    template <typename Result>
    void operator()(Result* result) const { result->release(); }
};
template <typename Result>
using owned_result = std::unique_ptr<Result, CResultReleaser>;

// A new array of `count` records copied as one block; never null, also for 0.
template <typename Record>
Record* copy_records(const Record* records, int count) {
    Record* copy = new Record[count > 0 ? count : 0];
    if (count > 0) std::memcpy(copy, records, sizeof(Record) * static_cast<size_t>(count));
    return copy;
}

// Copies texts into a new array of N-byte slots, each zero-filled after its
// text. An empty list leaves the result without an array. False, with the
// result untouched, when a text does not fit its slot (N or more bytes).
template <size_t N>
bool fill_text_slots(const std::vector<std::string>& texts, CDataArrayImp<char[N]>* result) {
    for (const std::string& text : texts)
        if (text.size() >= N) return false;
    if (texts.empty()) return true;
    std::unique_ptr<char[][N]> slots(new char[texts.size()][N]());
    for (size_t i = 0; i < texts.size(); ++i) std::memcpy(slots[i], texts[i].data(), texts[i].size());
    result->assign(slots.release(), static_cast<int>(texts.size()));
    return true;
}

// Value texts of a DataSet.
std::string int32_text(int32_t value);
std::string int64_text(int64_t value);
std::string real_text(double value);  // "%f", any magnitude
std::string time_text(const google::protobuf::Timestamp& stamp);  // whole seconds

// Reply -> DataSet rows.
void copy_instruments_to_ds(const data::api::Instruments& reply, CDataSetImp* ds);
void copy_instrument_infos_to_ds(const data::api::InstrumentInfos& reply, CDataSetImp* ds);
void copy_constituents_to_ds(const data::api::Constituents& reply, CDataSetImp* ds);
void copy_dividends_to_ds(const data::api::Dividends& reply, CDataSetImp* ds);
void copy_continuous_contracts_to_ds(const data::api::ContinuousContracts& reply, CDataSetImp* ds);
void copy_fundamentals_rsp_to_ds(const fundamental::api::GetFundamentalsRsp& reply, CDataSetImp* ds);
void copy_industry_rsp_to_ds(const fundamental::api::GetIndustryRsp& reply, CDataSetImp* ds);

// Reply -> list of texts (replacing the list's content).
void copy_tradeingdate_rsp_to_ls(const fundamental::api::GetTradingDatesRsp& reply,
                                 std::vector<std::string>& dates);
void copy_industry_rsp_to_ls(const fundamental::api::GetIndustryRsp& reply,
                             std::vector<std::string>& symbols);
void copy_concept_rsp_to_ls(const fundamental::api::GetConceptRsp& reply,
                            std::vector<std::string>& symbols);
