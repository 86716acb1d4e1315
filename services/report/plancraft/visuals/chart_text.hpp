// The number texts of a chart, as Python's formats write them.
#pragma once

#include <string>

#include "common/json.hpp"

namespace plancraft::visuals {

// format(v, ",.0f"): rounded half to even on the binary value, "," between
// groups of three digits (2.5 -> "2", 3.5 -> "4", 1234.5 -> "1,234").
std::string thousands_rounded(double v);

// The y-axis tick text: format(int(v), ","), the value cut toward zero
// (1234567.8 -> "1,234,567", -1500.5 -> "-1,500", 0.4 -> "0").
std::string tick_thousands(double v);

// A line chart's value text: str(value) + "개월" when `months` (the y-axis label
// is text whose lower-cased form holds "개월"), else ",.0f" of the value.
// A value that is not a number fails as Python's format would (ValueError).
std::string line_value_text(const common::Value &value, bool months);

// The number a drawing operation reads from a record value (True is 1).
// Throws common::TypeError for a value that is not a number.
double number_of(const common::Value &value);

}  // namespace plancraft::visuals
