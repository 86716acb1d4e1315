// The rows and status of one statement, as text cells with their column types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace common::pg {

namespace oid {
inline constexpr uint32_t BOOL = 16, BYTEA = 17, INT8 = 20, INT2 = 21, INT4 = 23, OID = 26, JSON = 114, FLOAT4 = 700,
                          FLOAT8 = 701, NUMERIC = 1700, DATE = 1082, TIMESTAMP = 1114, TIMESTAMPTZ = 1184, JSONB = 3802,
                          INT2_ARRAY = 1005, INT4_ARRAY = 1007, INT8_ARRAY = 1016, TEXT_ARRAY = 1009,
                          VARCHAR_ARRAY = 1015, FLOAT4_ARRAY = 1021, FLOAT8_ARRAY = 1022;
}

using Cell = std::optional<std::string>;

struct Result {
    std::vector<std::string> columns;
    std::vector<uint32_t> types;
    std::vector<std::vector<Cell>> rows;
    // Rows affected (INSERT/UPDATE/DELETE) or returned; -1 when the command reports none.
    int64_t rowcount = -1;
    std::string status;  // command tag, e.g. "DELETE 3"

    bool has_rows() const { return !columns.empty(); }
    // A cell as a record value by its column type: integers, floats, booleans,
    // JSON documents parsed, one-dimensional arrays as lists, everything else text.
    Value value(size_t row, size_t col) const;
};

// Parses a one-dimensional array literal ("{a,"b c",NULL}") into its elements.
std::vector<Cell> parse_array_literal(std::string_view text);
// Shortest-exact float8 text as PostgreSQL prints it (also NaN/Infinity).
double parse_double(std::string_view text);

}  // namespace common::pg
