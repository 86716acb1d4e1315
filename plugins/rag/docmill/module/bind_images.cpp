// The image quality filter and the image description as DocumentProcessor
// methods (_is_meaningful_image, process_image), and the clock seam tests use
// to hold the record's timestamp still. Decoding and statistics run without
// the GIL; it is taken only to call the host's generate_image_description.
#include <optional>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_images.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/images/image_filter.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::bind {

namespace {

using common::py_util::text_of;
using common::py_util::without_gil;

// process_text_only as given: text by the settings builder's rule, anything
// else by its truth; an absent key means text-only.
images::TextOnlySwitch text_only_of(const py::dict &settings) {
    images::TextOnlySwitch s;
    // The lookup returns a borrowed reference, and null both for an absent key and for a failed
    // lookup, so only the error check below tells the two apart.
    PyObject *v = PyDict_GetItemWithError(settings.ptr(), py::str("process_text_only").ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return s;
    }
    py::handle value(v);
    s.shown = text_of(value);
    // Text switches it on only when it is exactly "true" or "yes" in lower case: "True" and "1"
    // leave it off, while the integer 1 is on by its truth.
    s.on = PyUnicode_Check(v) ? (s.shown == "true" || s.shown == "yes") : common::py_util::truthy(value);
    return s;
}

// The fallback stands in only for a missing key; a key that is present with None gives None.
py::object get_of(const py::dict &d, const char *key, py::object fallback) {
    return d.attr("get")(key, std::move(fallback));
}

// Builds the Python record after the GIL is back. Without an answer the result is an empty dict,
// so the lists and texts come from their fallbacks; a taken plan needs an answer with a
// "description" key, because that lookup has no fallback and raises KeyError.
py::object record_of(const images::DescriptionPlan &plan, const PyDescriptionHost &host, py::handle image_path) {
    const py::dict result = plan.answered ? host.answer() : py::dict();
    py::dict rec;
    rec["description"] = plan.taken ? py::object(result["description"]) : py::none();
    rec["main_elements"] = get_of(result, "main_elements", py::list());
    rec["colors"] = get_of(result, "colors", py::list());
    rec["text_content"] = get_of(result, "text_content", py::str(""));
    rec["ocr_text"] = py::str("");
    py::dict metadata;
    // The caller's own object goes into the record, not a string rebuilt from the converted path.
    metadata["file_path"] = image_path;
    metadata["dimensions"] = py::str(plan.dimensions);
    metadata["format"] = plan.format ? py::object(py::str(*plan.format)) : py::none();
    metadata["timestamp"] = py::str(plan.timestamp);
    rec["metadata"] = metadata;
    // These two keys exist only for a taken description; otherwise they are absent rather than
    // None, so readers must not index them blindly.
    if (plan.taken) {
        rec["provider"] = get_of(result, "provider", py::none());
        rec["model"] = get_of(result, "model", py::none());
    }
    return rec;
}

// The path is copied into a C++ string first, since the Python object may not be touched once the
// GIL is released.
bool is_meaningful_image_py(py::object /*self*/, py::object image_path) {
    const std::string path = common::py_util::require_str(image_path, "image_path");
    return without_gil([&] { return images::is_meaningful_image(path); });
}

py::object process_image_py(py::object /*self*/, py::object image_path, py::object settings) {
    const std::string path = common::py_util::require_str(image_path, "image_path");
    if (!settings.is_none() && !PyDict_Check(settings.ptr()))
        common::py_util::raise_arg_type("settings", "dict or None", settings);
    // Stays empty when settings is None, which tells the lambda below to load the current settings
    // itself. A given dict has to be read here, while the GIL is held.
    std::optional<images::TextOnlySwitch> text_only;
    if (!settings.is_none()) text_only = text_only_of(py::reinterpret_borrow<py::dict>(settings));

    // Declared outside the lambda because record_of still reads the host's answer after the work
    // has ended.
    PyDescriptionHost host;
    const std::optional<images::DescriptionPlan> plan = without_gil([&]() -> std::optional<images::DescriptionPlan> {
        if (!text_only) {
            // No settings given: the current ones, whose switch is a boolean.
            try {
                const common::Value current = get_rag_settings();
                auto it = current.find("process_text_only");
                images::TextOnlySwitch s;
                if (it != current.end()) {
                    // The stored setting is judged by its truth alone, without the "true"/"yes"
                    // text rule of text_only_of. A missing key leaves the default switch, as it
                    // does there.
                    s.on = common::truthy(*it);
                    s.shown = it->is_string() ? it->get<std::string>() : common::py_str(*it);
                }
                text_only = s;
            } catch (const std::exception &e) {
                // Only a failure to read the settings ends here, as a log entry and a None result.
                // An exception from images::process_image is outside this try and passes on to the
                // caller.
                logger().error(std::string("이미지 처리 중 오류 발생: ") + e.what());
                return std::nullopt;
            }
        }
        return images::process_image(path, *text_only, host);
    });
    if (!plan) return py::none();
    return record_of(*plan, host, image_path);
}

void register_images(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("_is_meaningful_image", &is_meaningful_image_py, py::arg("image_path"));
    cls.def("process_image", &process_image_py, py::arg("image_path"), py::arg("settings") = py::none());
    common::py_util::add_hold_clock(m);
}

}  // namespace

DOCMILL_BINDING(155, register_images);

}  // namespace docmill::bind
