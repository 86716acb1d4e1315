// The usage tracker's counting: one language-model call added to the totals
// and to its model's record ("provider/model"), then its cost. The figures
// live in the tracker's own attributes, where the host reads and resets them;
// the ledger port adds to them as the host's numbers (integers of any size,
// costs in whatever kind the price table gives).
#pragma once

#include <cstdint>
#include <string>

namespace plancraft::llm {

struct CallUsage {
    std::string provider, model;
    int64_t prompt_tokens = 0, completion_tokens = 0;
};

// The four counters of a call: "prompt_tokens", "completion_tokens",
// "total_tokens" (the two summed) and "api_calls" (one more).
class UsageLedger {
  public:
    virtual ~UsageLedger() = default;
    // Adds the call's counters to the totals (model_key null) or to a model's record.
    virtual void add_counts(const std::string *model_key, const CallUsage &call) = 0;
    virtual bool has_model(const std::string &model_key) = 0;
    // A model's record at zero: the four counters and "cost".
    virtual void open_model(const std::string &model_key) = 0;
    // The call's cost (the tracker's calculate_cost), added to "total_cost"
    // and to the model's "cost".
    virtual void add_cost(const std::string &model_key, const CallUsage &call) = 0;
};

// The model record's key of a call.
std::string usage_key(const CallUsage &call);

void count_call(UsageLedger &ledger, const CallUsage &call);

}  // namespace plancraft::llm
