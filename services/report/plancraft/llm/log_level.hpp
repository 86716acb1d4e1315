// The levels of the report object's logger, as the stages name the lines
// they hand to it (every group uses these).
#pragma once

#include <functional>
#include <string>

namespace plancraft {

enum class LogLevel { debug, info, warning, error };
using LogSink = std::function<void(LogLevel, const std::string &)>;

}  // namespace plancraft
