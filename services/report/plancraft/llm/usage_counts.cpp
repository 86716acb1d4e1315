/*
 * Adds a call to the totals, then to its model's record, which must be opened before counts or
 * cost can go into it.
 */
#include "services/report/plancraft/llm/usage_counts.hpp"

namespace plancraft::llm {

std::string usage_key(const CallUsage &call) { return call.provider + "/" + call.model; }

void count_call(UsageLedger &ledger, const CallUsage &call) {
    ledger.add_counts(nullptr, call);
    std::string key = usage_key(call);
    if (!ledger.has_model(key)) ledger.open_model(key);
    ledger.add_counts(&key, call);
    ledger.add_cost(key, call);
}

}  // namespace plancraft::llm
