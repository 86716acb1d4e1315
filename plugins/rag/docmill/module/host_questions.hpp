// The host's language-model provider (an `AIProvider` instance) as the
// question generator's port. Made and dropped with the GIL held; its calls
// take the GIL for themselves.
#pragma once

#include <memory>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"

namespace docmill::bind {

std::shared_ptr<questions::LlmProvider> host_provider(py::object provider);

}  // namespace docmill::bind
