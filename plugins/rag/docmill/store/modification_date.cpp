/*
 * Converts Unix seconds to local ISO text in two steps; a plain int argument would be ambiguous
 * between the two overloads.
 */
#include "plugins/rag/docmill/store/modification_date.hpp"

#include "common/datetime.hpp"

namespace docmill::store {

std::string local_isoformat(double seconds) {
    return common::datetime::isoformat(common::datetime::from_timestamp_local(seconds));
}

std::string local_isoformat(int64_t seconds) {
    return common::datetime::isoformat(common::datetime::from_timestamp_local(seconds));
}

}  // namespace docmill::store
