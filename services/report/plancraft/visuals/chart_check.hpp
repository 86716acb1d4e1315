// _validate_chart_data: whether a chart record's values can be drawn as its
// type. The first broken rule is the answer's one log line.
#pragma once

#include <string>

#include "common/json.hpp"

namespace plancraft::visuals {

struct ChartCheck {
    bool ok = true;
    // When !ok: the rule's message, or (caught) the description of an error
    // that arose while the rules ran, to go after "데이터 검증 중 오류 발생: %s".
    std::string message;
    bool caught = false;
};

// `labels` and `datasets` as the record holds them (any JSON value).
ChartCheck validate_chart_data(const std::string &chart_type, const common::Value &labels,
                               const common::Value &datasets);

// type(value).__name__ of a record value.
std::string value_kind(const common::Value &value);

}  // namespace plancraft::visuals
