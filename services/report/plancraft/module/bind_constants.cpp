// ZodOvizConfig: report-wide constants.
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/chart_labels.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/report_limits.hpp"

namespace plancraft::bind {

namespace {

// Attaches the numeric report limits and the chart label table to one Python class as class
// values. The numbers are C++ constants wrapped as Python ints, while the labels come from
// chart_label_mapping, which ZodOvizDocument's construction also calls for its own copy.
void register_constants(py::module_ &m) {
    const char *cls = "ZodOvizConfig";
    add_class_value(m, cls, "TOKEN_LIMIT", py::int_(TOKEN_LIMIT));
    add_class_value(m, cls, "OUTPUT_LIMIT", py::int_(OUTPUT_LIMIT));
    add_class_value(m, cls, "RESERVE_TOKENS", py::int_(RESERVE_TOKENS));
    add_class_value(m, cls, "SUMMARY_THRESHOLD", py::int_(SUMMARY_THRESHOLD));
    add_class_value(m, cls, "CACHE_EXPIRY", py::int_(CACHE_EXPIRY));
    add_class_value(m, cls, "CHART_LABEL_MAPPING", chart_label_mapping());
}

}  // namespace

// Builds a new dict on each call, so a holder that edits its labels does not change those of
// another. The keys are exact, case-sensitive English labels: "Sales" finds 매출, "sales" finds
// nothing.
py::dict chart_label_mapping() {
    py::dict labels;
    labels["Market Size"] = "시장 규모";
    labels["Sales"] = "매출";
    labels["Operating Profit"] = "영업이익";
    labels["Amount (Billion KRW)"] = "금액 (억원)";
    labels["Market Size Forecast"] = "시장 규모 전망";
    labels["Sales and Operating Profit Forecast"] = "연도별 매출 및 영업이익 전망";
    return labels;
}

PLANCRAFT_BINDING(15, register_constants);

}  // namespace plancraft::bind
