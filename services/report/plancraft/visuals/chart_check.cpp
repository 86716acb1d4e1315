/*
 * Decides whether a chart record's labels and datasets can be drawn, answering for any JSON value
 * as Python's len, `in`, indexing and iteration would. validate_chart_data walks the datasets and
 * stops at the first broken rule; the helpers throw TypeError where Python would fail, and that
 * becomes a result with `caught` set. Every dataset must have as many values as there are labels,
 * and the four known chart types add rules about the values themselves.
 */
#include "services/report/plancraft/visuals/chart_check.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace plancraft::visuals {

namespace {

// A number as Python's isinstance(v, (int, float)) sees it: booleans count.
bool is_number(const common::Value &v) { return v.is_number() || v.is_boolean() || common::is_big_integer(v); }

// Expects a value that is_number has accepted, so callers test that first. A big integer's sign is
// read from its digit text, with no conversion to double.
bool below_zero(const common::Value &v) {
    if (common::is_big_integer(v)) return common::big_integer_digits(v)[0] == '-';
    if (v.is_boolean()) return false;
    return v.get<double>() < 0;
}

// len(value), as Python answers it or fails.
size_t length_of(const common::Value &v) {
    if (v.is_array() || v.is_object()) return v.size();
    // Text is measured in code points, not bytes: "가나" counts 2 although it takes 6 bytes in
    // UTF-8.
    if (v.is_string()) return common::text::cp_len(v.get_ref<const std::string &>());
    throw common::TypeError("object of type '" + value_kind(v) + "' has no len()");
}

// `key in dataset`, as Python answers it or fails.
bool holds(const common::Value &dataset, const char *key) {
    // An object is searched by key, a list by equal text items and a text by substring. A dataset
    // that is the text "data label" therefore passes both tests and fails only in data_of.
    if (dataset.is_object()) return dataset.contains(key);
    if (dataset.is_array()) {
        for (const auto &item : dataset)
            if (item.is_string() && item.get_ref<const std::string &>() == key) return true;
        return false;
    }
    if (dataset.is_string()) return common::text::contains(dataset.get_ref<const std::string &>(), key);
    throw common::TypeError("argument of type '" + value_kind(dataset) + "' is not iterable");
}

// dataset["data"], as Python answers it or fails.
const common::Value &data_of(const common::Value &dataset) {
    // The caller has already found the key with holds, so at() does not miss. The reference points
    // into `dataset`, which must outlive it.
    if (dataset.is_object()) return dataset.at("data");
    throw common::TypeError(dataset.is_array() ? "list indices must be integers or slices, not str"
                                               : "string indices must be integers, not 'str'");
}

// The values of `data` one at a time (a text gives its characters).
std::vector<common::Value> items_of(const common::Value &data) {
    if (data.is_array()) return std::vector<common::Value>(data.begin(), data.end());
    // An object yields its keys, as iterating a Python dict does, so datasets given as an object
    // are checked as key texts.
    if (data.is_object()) {
        std::vector<common::Value> keys;
        for (const auto &[k, v] : data.items()) keys.emplace_back(k);
        return keys;
    }
    // Only text may arrive here; validate_chart_data rules out the other kinds beforehand, by its
    // own test for `datasets` and through length_of for `data`.
    std::vector<common::Value> chars;
    for (char32_t c : common::text::to_u32(data.get_ref<const std::string &>()))
        chars.emplace_back(common::text::from_u32(std::u32string(1, c)));
    return chars;
}

ChartCheck broken(std::string message) { return ChartCheck{false, std::move(message), false}; }

}  // namespace

std::string value_kind(const common::Value &v) { return common::py_type_name(v); }

ChartCheck validate_chart_data(const std::string &chart_type, const common::Value &labels,
                               const common::Value &datasets) {
    try {
        if (!common::truthy(labels) || !common::truthy(datasets)) return broken("레이블 또는 데이터셋이 비어있음");
        if (!datasets.is_array() && !datasets.is_object() && !datasets.is_string())
            throw common::TypeError("'" + value_kind(datasets) + "' object is not iterable");
        for (const common::Value &dataset : items_of(datasets)) {
            if (!holds(dataset, "data") || !holds(dataset, "label")) return broken("데이터셋 형식 오류");
            const common::Value &data = data_of(dataset);
            // Labels without a length, such as a number, throw here and end as a caught error.
            // Three labels against two values give the mismatch message with 2 and 3.
            size_t count = length_of(data), label_count = length_of(labels);
            if (count != label_count)
                return broken("데이터(" + std::to_string(count) + ")와 레이블(" + std::to_string(label_count) +
                              ") 개수 불일치");
            std::vector<common::Value> values = items_of(data);
            if (chart_type == "pie") {
                // One message covers both faults of a pie value; zero is accepted. is_number
                // stands first because below_zero relies on it.
                for (const auto &v : values)
                    if (!is_number(v) || below_zero(v)) return broken("파이 차트에 부적절한 데이터 포함");
            } else if (chart_type == "bar" || chart_type == "line") {
                for (const auto &v : values)
                    if (!is_number(v)) return broken("숫자가 아닌 데이터 포함");
            } else if (chart_type == "radar") {
                // All values are tested as numbers before any sign is looked at, so [-1, "x"] is
                // reported as non-numeric, not as negative.
                for (const auto &v : values)
                    if (!is_number(v)) return broken("레이더 차트에 숫자가 아닌 데이터 포함");
                for (const auto &v : values)
                    if (below_zero(v)) return broken("레이더 차트에 음수 데이터 포함");
            }
        }
        return ChartCheck{};
    } catch (const std::exception &e) {
        return ChartCheck{false, e.what(), true};
    }
}

}  // namespace plancraft::visuals
