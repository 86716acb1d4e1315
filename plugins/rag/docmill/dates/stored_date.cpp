/*
 * Turns a stored value of loose type into a date in two stages. stored_date_of sorts the value
 * into a kind, leaving null, false, zero and empty values as a default StoredDate.
 * parse_modification_date then reads numbers as seconds since 1970 and text by its shape.
 */
#include "plugins/rag/docmill/dates/stored_date.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::dates {

namespace dt = common::datetime;

StoredDate stored_date_of(const common::Value &value) {
    StoredDate out;
    if (value.is_null()) return out;
    if (value.is_boolean()) {
        // The comma puts both assignments under the one if. True counts as the number 1, while
        // false leaves the default.
        if (value.get<bool>()) out.kind = StoredDate::Kind::INTEGER, out.integer = 1;
        return out;
    }
    // Tested before the signed case so that a count above 9223372036854775807 is marked
    // BIG_INTEGER instead of being forced into int64_t.
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        if (u == 0) return out;
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out.kind = StoredDate::Kind::BIG_INTEGER;
        } else {
            out.kind = StoredDate::Kind::INTEGER;
            out.integer = static_cast<int64_t>(u);
        }
        return out;
    }
    if (value.is_number_integer()) {
        out.integer = value.get<int64_t>();
        if (out.integer != 0) out.kind = StoredDate::Kind::INTEGER;
        return out;
    }
    if (value.is_number_float()) {
        out.real = value.get<double>();
        // NaN differs from 0.0, so it becomes REAL here and is refused later by the parser.
        if (out.real != 0.0) out.kind = StoredDate::Kind::REAL;
        return out;
    }
    if (value.is_string()) {
        out.text = value.get<std::string>();
    } else {
        // An empty array or object counts as no value; one with content is turned into text.
        if (value.empty()) return out;
        out.text = common::py_str(value);
    }
    if (!out.text.empty()) out.kind = StoredDate::Kind::TEXT;
    return out;
}

std::optional<dt::DateTime> parse_modification_date(const StoredDate &value, const LogLine &warning) {
    switch (value.kind) {
        case StoredDate::Kind::EMPTY:
        case StoredDate::Kind::BIG_INTEGER:  // no such date: the search would fail on it otherwise
            return std::nullopt;
        case StoredDate::Kind::INTEGER:
        case StoredDate::Kind::REAL:
            // NaN, infinities and counts outside years 1..9999 are no date:
            // an error here would empty every search that meets the chunk.
            try {
                // Each kind calls its own overload, so an integer is not rounded through a double.
                return value.kind == StoredDate::Kind::INTEGER ? dt::from_timestamp_local(value.integer)
                                                               : dt::from_timestamp_local(value.real);
            } catch (const common::ValueError &) {
                return std::nullopt;
            }
        case StoredDate::Kind::TEXT:
            break;
    }
    const std::string cleaned(common::text::strip(value.text));
    try {
        // Any capital "T" selects this branch, so "Tuesday" is tried as ISO text. A "Z" becomes
        // "+00:00", which keeps the UTC meaning.
        if (cleaned.find('T') != std::string::npos)
            return dt::fromisoformat(common::text::replace_all(cleaned, "Z", "+00:00"));
        const bool blank = cleaned.find(' ') != std::string::npos;
        // The fraction is tested first because "2024-03-05 09:30:00.250" also has a blank and
        // would not fit the shorter format.
        if (blank && cleaned.find('.') != std::string::npos) return dt::strptime(cleaned, "%Y-%m-%d %H:%M:%S.%f");
        if (blank) return dt::strptime(cleaned, "%Y-%m-%d %H:%M:%S");
        if (std::count(cleaned.begin(), cleaned.end(), '-') == 2) return dt::strptime(cleaned, "%Y-%m-%d");
        // A shape such as "20240305" gives no value and no warning; only a failed parse warns.
        return std::nullopt;
    } catch (const common::Error &e) {
        warning("날짜 파싱 실패: " + value.text + ", 오류: " + e.what());
        return std::nullopt;
    }
}

}  // namespace docmill::dates
