// Where the document-date readers send their lines: one text per line. The
// module's logger in production; tests pass a collector.
#pragma once

#include <functional>
#include <string>

namespace docmill::dates {

using LogLine = std::function<void(const std::string &)>;

LogLine logger_debug();    // logger.debug(text)
LogLine logger_warning();  // logger.warning(text)

}  // namespace docmill::dates
