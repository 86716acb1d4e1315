/*
 * Lets the image logic call the host's Python description function and read the outcome as plain
 * C++ fields, while the Python answer itself is kept for building the record afterwards.
 */
#include "plugins/rag/docmill/module/host_images.hpp"

#include "common/env.hpp"
#include "common/py/edge.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::bind {

using common::py_util::call_python;
using common::py_util::text_of;

common::Value PyDescriptionHost::current_settings() { return get_rag_settings(); }

std::optional<std::string> PyDescriptionHost::environment(const std::string &name) { return common::env::get(name); }

images::HostAnswer PyDescriptionHost::describe(const std::string &path, const std::string &provider,
                                               const std::string &model) {
    return call_python([&] {
        // Looked up at each call, as a module global is: a replacement set
        // on the module is the one called.
        py::object fn = core_module().attr("generate_image_description");
        py::object r =
            fn(py::str(path), py::arg("provider") = provider, py::arg("model") = model, py::arg("use_ocr") = false);
        // Everything the logic needs is extracted while the GIL is held, so it can inspect the
        // result later without it.
        images::HostAnswer a;
        a.type = common::py_util::type_name(r);
        a.text = text_of(r);
        a.is_map = PyDict_Check(r.ptr());
        if (a.is_map) {
            py::dict d = py::reinterpret_borrow<py::dict>(r);
            a.empty = py::len(d) == 0;
            a.has_description = d.contains("description");
            if (a.has_description) a.description_text = text_of(d["description"]);
        }
        // Stored last, since the reads above still use `r`. If the call throws, the previous
        // answer stays in place.
        answer_ = std::move(r);
        return a;
    });
}

py::dict PyDescriptionHost::answer() const {
    // Hands out the stored dict itself, so changes made to it show in the kept answer.
    return answer_ && PyDict_Check(answer_.ptr()) ? py::reinterpret_borrow<py::dict>(answer_) : py::dict();
}

}  // namespace docmill::bind
