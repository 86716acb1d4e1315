/*
 * Wraps the module's logger as LogLine callbacks, fetching logger() for each line instead of once
 * at creation.
 */
#include "plugins/rag/docmill/dates/log_line.hpp"

#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::dates {

LogLine logger_debug() {
    return [](const std::string &text) { logger().debug(text); };
}

LogLine logger_warning() {
    return [](const std::string &text) { logger().warning(text); };
}

}  // namespace docmill::dates
