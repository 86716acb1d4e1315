/*
 * Links the open scopes of a thread into a stack, from t_innermost outwards through outer_;
 * failures are recorded and looked up along it.
 */
#include "common/pg/call_scope.hpp"

#include "common/errors.hpp"

namespace common::pg {

namespace {
thread_local CallScope *t_innermost = nullptr;
}  // namespace

CallScope::CallScope() : outer_(t_innermost) { t_innermost = this; }

// Scopes must end in reverse order of opening, or t_innermost would point to a dead one.
CallScope::~CallScope() { t_innermost = outer_; }

std::optional<std::string> CallScope::failure() {
    for (const CallScope *s = t_innermost; s; s = s->outer_)
        if (s->failure_) return s->failure_;
    return std::nullopt;
}

void CallScope::record(const std::string &error, bool timed_out) {
    for (CallScope *s = t_innermost; s; s = timed_out ? s->outer_ : nullptr)
        if (!s->failure_) s->failure_ = error;
}

void CallScope::check() {
    if (auto f = failure()) throw OperationalError("database work of this call given up after: " + *f);
}

}  // namespace common::pg
