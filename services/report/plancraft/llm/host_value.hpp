// A host value the stages of every group hand back unchanged (a section name
// as the outline keys it, a renderer's data, a model's answer, a record of
// the caller). Opaque to the stages: module/host_python.* holds the Python
// object behind it, the tests hold plain values.
#pragma once

#include <memory>

namespace plancraft {

struct HostValue {
    virtual ~HostValue() = default;
};
using HostRef = std::shared_ptr<const HostValue>;

}  // namespace plancraft
