// Statement parameters of the PostgreSQL client: typed values that are always
// bound, never spliced into statement text, and the conversion of "%s"
// placeholders to libpq's "$n".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace common::pg {

struct Null {};
// A JSON value for json/jsonb columns, already serialised.
struct Json {
    std::string text;
};
struct Numeric {
    std::string text;
};
struct Bytea {
    std::string bytes;
};
// Text whose type the server infers from the statement (like an untyped literal).
using Text = std::string;
struct TextArray {
    std::vector<std::optional<std::string>> items;
};
// A value the client cannot bind; binding it fails with TypeError naming the type,
// inside the statement's own error handling.
struct Unadaptable {
    std::string type_name;
};

using Param = std::variant<Null, bool, int64_t, double, Text, Json, Numeric, Bytea, std::vector<float>,
                           std::vector<double>, std::vector<int64_t>, TextArray, Unadaptable>;

Param json_param(const Value &value);
// A list bound as one array: texts (and nulls) as text[], integers as bigint[],
// numbers as double precision[]; an empty list takes its type from the statement.
Param array_param(const std::vector<Param> &items);
// Texts bound as one text[].
TextArray text_array(const std::vector<std::string> &items);

// Wire form of one parameter: type OID (0: inferred), text or binary value.
struct EncodedParam {
    uint32_t oid = 0;
    bool is_null = false;
    bool binary = false;
    std::string data;
};
EncodedParam encode_param(const Param &param);
// The text form the server reads for a float4[] ("{0.1,3}"), for COPY rows and
// literals; bound parameters go in binary.
std::string array_text(const std::vector<float> &items);

// Replaces "%s" placeholders outside quoted literals, quoted identifiers,
// dollar-quoted strings and comments with "$1", "$2", ...; "%%" becomes "%".
// Throws common::TypeError when the count differs from `param_count` or a "%"
// is followed by anything else.
std::string convert_placeholders(std::string_view sql, size_t param_count);

// A LIKE pattern that finds `text` anywhere: "%" + text + "%" with LIKE's
// wildcards and its escape character escaped, for text that is plain text.
std::string like_contains_pattern(const std::string &text);

}  // namespace common::pg
