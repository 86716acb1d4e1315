// Inputs and results of the collection-style store, as the binding edge hands
// them over: values are already statement parameters or records, and an input
// that could not be converted carries its error, raised where the store's own
// error handling catches it.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/pg/params.hpp"

namespace docmill::store {

// A numeric vector: float32 values as the models give them, or Python floats.
using Vector = std::variant<std::vector<float>, std::vector<double>>;

// One key of a StoreFilter.
struct FilterValue {
    enum class Kind { TEXT, IN_LIST, OTHER };
    Kind kind = Kind::OTHER;
    std::string text;                              // TEXT
    std::vector<common::pg::Param> in_items;       // IN_LIST: the "$in" items
    std::optional<std::string> in_error;           // IN_LIST: "$in" could not be read as a list
    common::pg::Param param = common::pg::Null{};  // TEXT and OTHER: the value bound as it is
};

struct StoreFilter {
    bool given = false;                // a non-empty map
    std::optional<std::string> error;  // not a map: raised where the filter is used
    std::optional<FilterValue> user_id, source, modification_date;
};

// The `filters` map of query: the bounds present with a truthy value.
struct DateRange {
    bool given = false;
    std::optional<common::pg::Param> date_from, date_to;
};

// Metadata keys add reads, each present or not.
struct AddItem {
    common::pg::Param id = common::pg::Null{};
    common::pg::Param document = common::pg::Null{};
    common::Value metadata;  // the whole map, stored as JSON
    std::optional<common::pg::Param> filename, source, full_path, chunk_index, user_id;
    // modification_date: a number becomes local ISO text, a text of digits too.
    enum class DateKind { ABSENT, NUMBER_INT, NUMBER_FLOAT, DIGITS, OTHER };
    DateKind date_kind = DateKind::ABSENT;
    int64_t date_int = 0;
    double date_float = 0;
    std::string date_digits;
    common::pg::Param date_other = common::pg::Null{};
    Vector embedding;
    std::optional<Vector> image_embedding;  // present and not empty
    std::optional<std::string> error;       // conversion failed: raised when the item is reached
};

struct QueryArgs {
    Vector query_vector;
    std::optional<std::string> vector_error;
    common::pg::Param n_results = int64_t{5};
    std::optional<int64_t> n_results_int;  // for the index search width
    StoreFilter where;
    bool image_mode = false;
    common::pg::Param image_vector = common::pg::Null{};
    DateRange filters;
};

struct GetArgs {
    std::optional<common::pg::Param> ids;  // a non-empty list, as one array
    StoreFilter where;
};

}  // namespace docmill::store
