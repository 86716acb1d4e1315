// The host's image-description function as the image logic sees it. Made and
// dropped with the GIL held; describe() takes the GIL for its own call.
#pragma once

#include <optional>
#include <string>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/images/image_description.hpp"

namespace docmill::bind {

class PyDescriptionHost final : public images::DescriptionHost {
  public:
    common::Value current_settings() override;
    std::optional<std::string> environment(const std::string &name) override;
    images::HostAnswer describe(const std::string &path, const std::string &provider,
                                const std::string &model) override;

    // The last answer when it was a dict (the record is built from it), else
    // an empty dict.
    py::dict answer() const;

  private:
    py::object answer_;
};

}  // namespace docmill::bind
