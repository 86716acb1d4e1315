// A host value the stages of every group hand back unchanged (a section name
// as the outline keys it, a renderer's data, a model's answer, a record of
// the caller), and the one protocol the stages read and make such values by.
// Opaque to the stages: module/host_python.* holds the Python object behind
// a value and implements the protocol once with Python's meanings; the tests
// hold plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace plancraft {

struct HostValue {
    virtual ~HostValue() = default;
};
using HostRef = std::shared_ptr<const HostValue>;

// Ordered string keys to host values: a record a stage builds.
using Entries = std::vector<std::pair<std::string, HostRef>>;

// Python's readings of host values and the values a stage makes. A port of a
// group derives from it (virtually, so one implementation serves every port
// an adapter offers) and adds only the calls of its own domain.
class HostValues {
  public:
    virtual ~HostValues() = default;

    // ---- readings ----
    virtual bool truthy(const HostRef &v) = 0;   // bool(v)
    virtual bool is_none(const HostRef &v) = 0;  // v is None
    virtual bool is_map(const HostRef &v) = 0;   // isinstance(v, dict)
    virtual bool is_text(const HostRef &v) = 0;  // isinstance(v, str)
    virtual bool is_list(const HostRef &v) = 0;  // isinstance(v, list)
    // str(v); os.fspath(v) of a path-like that is not text.
    virtual std::string text_of(const HostRef &v) = 0;
    virtual std::string kind_of(const HostRef &v) = 0;                     // type(v).__name__
    virtual bool contains(const HostRef &container, const char *key) = 0;  // key in v
    virtual HostRef item(const HostRef &container, const char *key) = 0;   // v[key]
    virtual HostRef get(const HostRef &map, const char *key) = 0;          // v.get(key)
    // v.get(key): nullopt when the key is absent (a stored None is a value).
    virtual std::optional<HostRef> find(const HostRef &map, const char *key) = 0;
    virtual HostRef head(const HostRef &v, size_t n) = 0;  // v[:n]
    virtual size_t length(const HostRef &v) = 0;           // len(v)
    virtual std::vector<std::pair<HostRef, HostRef>> items(const HostRef &map) = 0;
    virtual std::vector<HostRef> elements(const HostRef &v) = 0;  // list(v)
    // The value as json.dumps sees it (TypeError for what it cannot write).
    virtual common::Value value_of(const HostRef &v) = 0;

    // ---- changes ----
    virtual void set_item(const HostRef &map, const HostRef &key, const HostRef &value) = 0;
    void set_item(const HostRef &map, const char *key, const HostRef &value) { set_item(map, text(key), value); }

    // ---- new values ----
    virtual HostRef none() = 0;
    virtual HostRef text(const std::string &s) = 0;
    virtual HostRef integer(int64_t n) = 0;
    virtual HostRef flag(bool b) = 0;
    virtual HostRef real(double x) = 0;
    virtual HostRef new_list(const std::vector<HostRef> &items) = 0;
    virtual HostRef record(const Entries &entries) = 0;  // a new dict
    virtual HostRef copy_map(const HostRef &map) = 0;    // dict(map): same values
    virtual HostRef from_value(const common::Value &v) = 0;
    HostRef new_map() { return record({}); }
    HostRef empty_list() { return new_list({}); }
};

}  // namespace plancraft
