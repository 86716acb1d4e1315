// The clean-up operations as DocumentProcessor methods: _clean_text_string,
// clean_text_content, clean_metadata and clean_metadata_for_postgresql. They
// take Python values as they come (the forms are told apart here, by Python's
// own tests: truthiness, dict and list instances, exact scalar kinds) and
// return the argument itself where nothing is to be cleaned.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/cleanup.hpp"

namespace docmill::bind {

namespace {

using common::py_util::str_of;
using common::py_util::truthy;
using common::py_util::utf8_of;
using common::py_util::without_gil;
using ListItem = cleanup::ListItem;

// Only a missing value becomes None; an empty string stays an empty str.
py::object text_or_none(const std::optional<std::string> &text) {
    return text ? py::object(py::str(*text)) : py::object(py::none());
}

// The unnamed first parameter is the processor instance, which Python passes to a method; none of
// these operations uses it.
py::object clean_text_string(py::object, py::object text) {
    if (!truthy(text) || !PyUnicode_Check(text.ptr())) return py::none();
    std::string in = utf8_of(text);
    return text_or_none(without_gil([&] { return cleanup::clean_text_string(in); }));
}

// The input's own meta value, or a new empty map when it has none.
py::object meta_of(const py::dict &d) { return d.contains("meta") ? py::object(d["meta"]) : py::object(py::dict()); }

// The keys are tested in a fixed order: page_documents, chunks, content. A map with both a chunks
// list and a content text is handled as chunks, and its content is not carried over. The input map
// is not changed; a cleaned result is a new map holding only the cleaned part and meta.
py::object clean_map(py::object text) {
    auto d = py::reinterpret_borrow<py::dict>(text);
    if (d.contains("page_documents")) return text;
    // A chunks value that is not a list does not end the matter; the map may still qualify by its
    // content below.
    if (d.contains("chunks") && PyList_Check(py::object(d["chunks"]).ptr())) {
        std::vector<std::string> texts;
        for (py::handle item : py::object(d["chunks"]))
            if (PyUnicode_Check(item.ptr()) && truthy(item)) texts.push_back(utf8_of(item));
        // Only non-empty strings were collected, so other chunk items are dropped without notice.
        auto kept = without_gil([&] { return cleanup::clean_chunks(texts); });
        if (kept.empty()) return py::none();
        py::list chunks;
        for (auto &t : kept) chunks.append(py::str(t));
        py::dict out;
        out["chunks"] = chunks;
        // This is the input's own meta object, not a copy, so a later change to it shows in both
        // maps.
        out["meta"] = meta_of(d);
        return out;
    }
    if (d.contains("content") && PyUnicode_Check(py::object(d["content"]).ptr())) {
        std::string content = utf8_of(d["content"]);
        auto cleaned = without_gil([&] { return cleanup::clean_text_string(content); });
        // An empty result counts as nothing left here, unlike in clean_text_string, which hands an
        // empty text back as it is.
        if (!cleaned || cleaned->empty()) return py::none();
        py::dict out;
        out["content"] = py::str(*cleaned);
        out["meta"] = meta_of(d);
        return out;
    }
    return text;
}

// Turns one item into a plain value while the GIL is held, so that clean_list can join the parts
// without it. A dict without page_content is treated like any other object: {"a": 1} becomes the
// text of its str().
ListItem list_item(py::handle item) {
    if (PyDict_Check(item.ptr()) && py::reinterpret_borrow<py::dict>(item).contains("page_content")) {
        py::object content = py::reinterpret_borrow<py::dict>(item)["page_content"];
        // Empty or None content gives a default ListItem, as does a falsy item such as 0 or None
        // further down.
        if (!truthy(content)) return {};
        return {ListItem::Kind::CONTENT, PyUnicode_Check(content.ptr()) ? utf8_of(content) : str_of(content)};
    }
    // Tested before truthiness, so an empty string is still passed on as TEXT and not as a default
    // item.
    if (PyUnicode_Check(item.ptr())) return {ListItem::Kind::TEXT, utf8_of(item)};
    if (!truthy(item)) return {};
    // The one guarded conversion: an item whose str() fails is logged and passed over.
    try {
        return {ListItem::Kind::TEXT, str_of(item)};
    } catch (py::error_already_set &e) {
        // An interrupt raised during str() must stop the whole call, not count as one failed item.
        if (common::py_util::is_interrupt(e)) throw;
        // The text carried here is the exception's message, not the item's.
        return {ListItem::Kind::FAILED, str_of(e.value())};
    }
}

py::object clean_list(py::object text) {
    std::vector<ListItem> items;
    // Items that are empty or failed get an entry too; what to do with them is decided in
    // clean_list_parts.
    for (py::handle item : text) items.push_back(list_item(item));
    auto cleaned = without_gil([&] { return cleanup::clean_list_parts(items); });
    if (!cleaned) return py::none();
    // The meta is built here; metadata attached to the separate list items is not carried over.
    py::dict meta;
    meta["source_type"] = "list";
    py::dict out;
    out["content"] = py::str(*cleaned);
    out["meta"] = meta;
    return out;
}

py::object clean_text_content(py::object, py::object text) {
    // Python's truth test covers every empty form at once: "", [], {} and 0 all give None.
    if (!truthy(text)) return py::none();
    if (PyDict_Check(text.ptr())) return clean_map(text);
    if (PyList_Check(text.ptr())) return clean_list(text);
    // Tuples, numbers and other objects come back untouched, since only dict, list and str have a
    // cleaning of their own.
    if (!PyUnicode_Check(text.ptr())) return text;
    std::string in = utf8_of(text);
    // A bare text goes through clean_text, whereas the content of a map goes through
    // clean_text_string.
    return text_or_none(without_gil([&] { return cleanup::clean_text(in); }));
}

// The callers reinterpret the object as a dict without a further test, so this check has to come
// before that step.
void check_map(py::handle obj, const char *param) {
    if (!PyDict_Check(obj.ptr())) common::py_util::raise_arg_type(param, "dict", obj);
}

py::dict clean_metadata(py::object, py::object meta) {
    check_map(meta, "meta");
    py::dict out;
    // Only the top level is looked at: {"a": None, "b": {"c": None}} becomes {"a": "", "b": {"c":
    // None}}. Other values are shared with the input, not copied.
    for (auto item : py::reinterpret_borrow<py::dict>(meta))
        out[item.first] =
            item.second.is_none() ? py::object(py::str("")) : py::reinterpret_borrow<py::object>(item.second);
    return out;
}

// A list, tuple or map as JSON text with non-ASCII kept, so that what is stored
// can be read back; str() when JSON cannot hold it, and for every other object.
py::object stored_text(py::handle value) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()) || PyDict_Check(value.ptr())) {
        try {
            return common::py_value::dumps_unicode(value);
        } catch (py::error_already_set &e) {
            // Apart from interrupts, a failed JSON conversion is dropped and the value falls
            // through to str() below.
            if (common::py_util::is_interrupt(e)) throw;
        } catch (const common::Error &) {
        }
    }
    return py::str(value);
}

py::dict clean_metadata_for_postgresql(py::object, py::object metadata_dict) {
    check_map(metadata_dict, "metadata_dict");
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(metadata_dict)) {
        PyObject *v = item.second.ptr();
        if (v == Py_None) {
            // A key that is not text has no name to look up, so an empty one is passed; the entry
            // still keeps its original key.
            std::string key = PyUnicode_Check(item.first.ptr()) ? utf8_of(item.first) : std::string();
            out[item.first] = common::py_value::to_python(cleanup::postgres_none_default(key));
        } else if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v)) {
            // The tests want the exact type, so an instance of a subclass, such as a member of a
            // str-based enum, goes to stored_text and is kept as plain text. For bool the ordinary
            // check is enough, as Python does not allow it to be subclassed.
            out[item.first] = item.second;
        } else {
            out[item.first] = stored_text(item.second);
        }
    }
    return out;
}

void register_cleanup(py::module_ &m) {
    auto cls = processor_class(m);
    cls.def("_clean_text_string", &clean_text_string, py::arg("text"),
            "The broken-text check of one text: None when it is no text or mostly garbled, else the text with\n"
            "NaN words removed, blank-line runs collapsed outside table cells and Unnamed cells blanked.");
    cls.def("clean_text_content", &clean_text_content, py::arg("text"),
            "Extracted content cleaned in its own form (text, list of parts, chunk set, content map); None when\n"
            "nothing usable is left; per-page documents and other values as they are.");
    cls.def("clean_metadata", &clean_metadata, py::arg("meta"), "A new map with every None value as \"\".");
    cls.def("clean_metadata_for_postgresql", &clean_metadata_for_postgresql, py::arg("metadata_dict"),
            "A new map of text, integer, real and boolean values only: None by a typed default per key,\n"
            "lists, tuples and maps as JSON text, other objects as their str().");
}

}  // namespace

DOCMILL_BINDING(170, register_cleanup);

}  // namespace docmill::bind
