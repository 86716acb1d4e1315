// A stored modification date (chunk metadata "modification_date" or
// "timestamp") back to a date-time value, for the search's recency score.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/datetime.hpp"
#include "common/json.hpp"
#include "plugins/rag/docmill/dates/log_line.hpp"

namespace docmill::dates {

// The input sorted into the kinds the reading tells apart. `text` is the
// value's str() for TEXT (what the text branches read and the warning shows).
struct StoredDate {
    enum class Kind {
        EMPTY,        // None, "", 0, 0.0, -0.0, False, [], {}: anything Python finds false
        INTEGER,      // an int (True is 1)
        BIG_INTEGER,  // an int beyond 64 bits
        REAL,         // a float
        TEXT,         // str, or the str() of any other value
    };
    Kind kind = Kind::EMPTY;
    int64_t integer = 0;
    double real = 0;
    std::string text;
};

// A metadata value as the Python host would hand it over.
StoredDate stored_date_of(const common::Value &value);

// Numbers are seconds since the epoch, read as local wall-clock time; text is
// read by one branch chosen by its content ("T": fromisoformat with "Z" as
// +00:00; "." and a blank; a blank; exactly two "-": strptime patterns). A
// text that fails its branch writes one warning line ("날짜 파싱 실패: ...");
// a number that fails (NaN, infinite, beyond 64 bits, outside years 1..9999)
// and a text no branch takes give no value silently. Never throws.
std::optional<common::datetime::DateTime> parse_modification_date(const StoredDate &value, const LogLine &warning);

}  // namespace docmill::dates
