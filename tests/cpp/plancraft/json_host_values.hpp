// Host values made of plain JSON values, read as Python reads the values they
// stand for, for the fakes of the groups' ports.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/host_value.hpp"

namespace plancraft_json {

using common::Value;
using plancraft::HostRef;

// Holds one JSON value behind the opaque handle. Copies of a HostRef share the same Val, so a
// change made through one of them is seen through the others.
struct Val : plancraft::HostValue {
    explicit Val(Value x) : v(std::move(x)) {}
    mutable Value v;  // set_item changes a map in place, as Python's does
};

inline HostRef make(Value v) { return std::make_shared<Val>(std::move(v)); }
// Returns the stored value itself, not a copy, which set_item relies on to change the map. The
// cast is unchecked: the handle has to be non-null and made by make.
inline Value &of(const HostRef &r) { return static_cast<const Val &>(*r).v; }

// A stand-in for any answer of a method the tests do not reach.
struct Unused {
    // The target type is deduced from the place where the object is used, such as a method's
    // return type. The body throws before a T exists, so T needs no default constructor.
    template <class T>
    operator T() const {  // NOLINT: stands for any answer of an unused method
        throw std::logic_error("not used by these tests");
    }
};

// The virtual base lets a fake combine this class with a port that also derives virtually from
// HostValues and still hold a single HostValues part, which these overrides then serve.
class JsonHostValues : public virtual plancraft::HostValues {
  public:
    bool truthy(const HostRef &v) override { return common::truthy(of(v)); }
    bool is_none(const HostRef &v) override { return of(v).is_null(); }
    bool is_map(const HostRef &v) override { return of(v).is_object(); }
    bool is_text(const HostRef &v) override { return of(v).is_string(); }
    bool is_list(const HostRef &v) override { return of(v).is_array(); }
    std::string text_of(const HostRef &v) override { return common::py_str(of(v)); }
    std::string kind_of(const HostRef &) override { return Unused(); }
    bool contains(const HostRef &map, const char *key) override { return of(map).contains(key); }
    // A missing key throws here, while get below answers a null value for it. Both wrap the member
    // in a new Val, so a later set_item on the result does not change the map.
    HostRef item(const HostRef &map, const char *key) override { return make(of(map).at(key)); }
    HostRef get(const HostRef &map, const char *key) override { return make(common::get_or(of(map), key, nullptr)); }
    std::optional<HostRef> find(const HostRef &, const char *) override { return Unused(); }
    HostRef head(const HostRef &, size_t) override { return Unused(); }
    size_t length(const HostRef &v) override { return of(v).size(); }
    std::vector<std::pair<HostRef, HostRef>> items(const HostRef &) override { return Unused(); }
    std::vector<HostRef> elements(const HostRef &) override { return Unused(); }
    Value value_of(const HostRef &v) override { return of(v); }
    // The key has to hold a text. This override would hide the base's other set_item overloads,
    // which the using declaration after it brings back.
    void set_item(const HostRef &map, const HostRef &key, const HostRef &value) override {
        of(map)[of(key).get<std::string>()] = of(value);
    }
    using plancraft::HostValues::set_item;
    HostRef none() override { return make(nullptr); }
    HostRef text(const std::string &s) override { return make(s); }
    HostRef integer(int64_t n) override { return make(n); }
    HostRef flag(bool b) override { return make(b); }
    HostRef real(double x) override { return make(x); }
    HostRef new_list(const std::vector<HostRef> &) override { return Unused(); }
    // A key given twice keeps its last value, because each entry is assigned in turn.
    HostRef record(const plancraft::Entries &entries) override {
        Value out = Value::object();
        for (const auto &[key, value] : entries) out[key] = of(value);
        return make(out);
    }
    HostRef copy_map(const HostRef &) override { return Unused(); }
    HostRef from_value(const Value &v) override { return make(v); }
};

}  // namespace plancraft_json
