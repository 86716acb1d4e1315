// What the fallback manager, its handlers and the RAG strategies share: the
// log port (the host's standard logger, not the console logger), host objects
// passed through unread, and the outcome record a handler answers with.
//
// What runs where: everything here runs on the caller's thread with the GIL
// held, since every step reads or writes the caller's own Python objects;
// ports take the GIL for each call themselves (call_python), so a host failure
// crosses the logic as a carrier and keeps its original exception.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace docmill::facades {

enum class Level { info, warning, error };

// The host's logger "plugins.rag.docmill", looked up for each line.
class FallbackLog {
  public:
    virtual ~FallbackLog() = default;
    virtual void line(Level level, const std::string &text) = 0;
};

// A host object the logic hands on without reading it (a model, an exception,
// a processing result).
struct HostValue {
    virtual ~HostValue() = default;
};
using HostRef = std::shared_ptr<const HostValue>;

// A FallbackOutcome as built: its keys in order, each a plain value or a host
// object (a null HostRef for an object slot means None).
struct OutcomeEntry {
    std::string key;
    common::Value value;
    HostRef object;
    bool is_object = false;
};
using Outcome = std::vector<OutcomeEntry>;

inline OutcomeEntry plain(std::string key, common::Value value) {
    return {std::move(key), std::move(value), nullptr, false};
}
inline OutcomeEntry object(std::string key, HostRef obj) { return {std::move(key), nullptr, std::move(obj), true}; }

// status first, fallback second, then `more`.
Outcome outcome(const char *status, const char *fallback, std::vector<OutcomeEntry> more = {});

}  // namespace docmill::facades
