// The Python face of the chunking engine: split_text(text, file_ext=None,
// page_texts=None, chunking_strategy="default") -> list of chunk records.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/chunking/page_chunking.hpp"
#include "plugins/rag/docmill/chunking/page_lookup.hpp"
#include "plugins/rag/docmill/chunking/semantic_attempts.hpp"
#include "plugins/rag/docmill/chunking/semantic_service.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/module/semantic_host.hpp"

namespace docmill::bind {

namespace {

using chunking::ChunkRecord;
using chunking::PageItem;

using common::py_util::type_name;

// A text argument: str or a subclass, or None; a lone surrogate, which has no
// UTF-8 form, is the UnicodeEncodeError str.encode() raises.
std::optional<std::string> optional_str(py::handle obj, const char *param) {
    // None comes back as nullopt, so the splitter can tell an argument left out from an empty
    // text.
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr()))
        throw common::TypeError(std::string(param) + " must be str or None, not " + type_name(obj));
    return common::py_util::utf8_of(obj);
}

// A metadata value as a record value; one that JSON cannot hold keeps its str().
common::Value metadata_value(py::handle value) {
    // The exact conversion is tried first. A failure falls through to str_of below, which stands
    // outside the try, so an error from the value's own str() reaches the caller.
    try {
        return common::py_value::to_value(value);
    } catch (py::error_already_set &e) {
        // An interrupt is passed on; swallowing it here would lose the user's request to stop.
        if (common::py_util::is_interrupt(e)) throw;
    } catch (const common::Error &) {
    }
    return common::py_util::str_of(value);
}

// page_texts as plain items; a Document is any object carrying both
// `page_content` and `metadata` (duck-typed, as the host's own classes are).
std::vector<PageItem> page_items(py::handle seq, std::vector<py::object> &metadata_objects) {
    // A str is iterable too and would otherwise be taken apart into one item per character. None
    // never gets here, as split_text_py tests for it first.
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr()))
        throw common::TypeError("page_texts must be a list or None, not " + type_name(seq));
    std::vector<PageItem> items;
    // Both vectors gain one entry per item, so the same index finds an item and its metadata.
    // record_to_python relies on that when it looks up metadata_item.
    for (py::handle item : seq) {
        PageItem pi;
        // The test is for attributes, not keys: a dict such as {"page_content": "x"} fails it and
        // is taken below as its str().
        if (py::hasattr(item, "page_content") && py::hasattr(item, "metadata")) {
            pi.is_document = true;
            py::object content = item.attr("page_content");
            if (!PyUnicode_Check(content.ptr()))
                throw common::TypeError("page_content must be str, not " + type_name(content));
            pi.text = common::py_util::utf8_of(content);
            py::object metadata = item.attr("metadata");
            // Metadata that is not a dict leaves both page fields unset, but the object is still
            // stored and can come back in a record. When both keys are present both values are
            // carried, and the choice between them is left to the chunking code.
            if (PyDict_Check(metadata.ptr())) {
                py::dict d = py::reinterpret_borrow<py::dict>(metadata);
                if (d.contains("page")) pi.metadata_page = metadata_value(d["page"]);
                if (d.contains("page_number")) pi.metadata_page_number = metadata_value(d["page_number"]);
            }
            metadata_objects.push_back(std::move(metadata));
        } else {
            pi.text = common::py_util::str_of(item);
            // The None holds the item's place so that later indexes do not shift; record_to_python
            // turns it into an empty map.
            metadata_objects.push_back(py::none());
        }
        items.push_back(std::move(pi));
    }
    return items;
}

py::dict record_to_python(const ChunkRecord &r, const std::vector<py::object> &metadata_objects) {
    using common::py_value::to_python;
    py::dict d;
    d["text"] = py::str(r.text);
    d["page"] = to_python(r.page);
    d["total_pages"] = py::int_(r.total_pages);
    // Keys from here on are left out when there is nothing to say, so callers have to test for
    // them. When fallback is present it is True.
    if (r.sub_chunk) d["sub_chunk"] = to_python(*r.sub_chunk);
    if (r.fallback) d["fallback"] = py::bool_(true);
    // A record that names an item takes that item's metadata, or a new empty map when the item had
    // none or the index is out of range: index 2 with two stored objects gives {}. A record that
    // names no item uses its own metadata, and with neither the key is absent.
    if (r.metadata_item && *r.metadata_item < metadata_objects.size() && !metadata_objects[*r.metadata_item].is_none())
        d["metadata"] = metadata_objects[*r.metadata_item];  // the caller's own map, unchanged
    else if (r.metadata_item)
        d["metadata"] = py::dict();
    else if (r.metadata)
        d["metadata"] = to_python(*r.metadata);
    return d;
}

py::list split_text_py(py::object text, py::object file_ext, py::object page_texts, py::object chunking_strategy) {
    chunking::SplitTextArgs args;
    args.text = optional_str(text, "text");
    args.file_ext = optional_str(file_ext, "file_ext");
    args.chunking_strategy = optional_str(chunking_strategy, "chunking_strategy");
    std::vector<py::object> metadata_objects;
    // metadata_objects stays outside args because it holds Python references, and args is what the
    // split reads without the GIL.
    if (!page_texts.is_none()) args.page_texts = page_items(page_texts, metadata_objects);

    // All arguments are plain C++ values by now, which is what allows the GIL to be released. The
    // lambda must not touch a Python object; the records become dicts only after the GIL is back.
    std::vector<ChunkRecord> records = common::py_util::without_gil([&] { return chunking::split_text(args); });
    py::list out;
    for (const auto &r : records) out.append(record_to_python(r, metadata_objects));
    return out;
}

// Builds a new dict on each call, so a caller may change the result without affecting later ones.
py::dict first_page_info(py::object total_pages) {
    py::dict info;
    info["page_number"] = py::int_(1);
    info["total_pages"] = std::move(total_pages);
    info["metadata"] = py::dict();
    return info;
}

// A span key as a pair of integers; nullopt for anything else.
chunking::SpanKey span_key(py::handle key) {
    // The type test has to come first, because the tuple macros used here and below do not check
    // what they are given.
    if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) return std::nullopt;
    int64_t bounds[2];
    for (int k = 0; k < 2; ++k) {
        PyObject *item = PyTuple_GET_ITEM(key.ptr(), k);
        // Python's bool is a kind of int, so a key (True, 5) passes and reads as (1, 5).
        if (!PyLong_Check(item)) return std::nullopt;
        int overflow = 0;
        bounds[k] = PyLong_AsLongLongAndOverflow(item, &overflow);
        // A return of -1 may be the number itself or an error, so the error state decides. A key
        // (-1, 10) is accepted, while a bound of 2**63 sets overflow and makes the whole key
        // nullopt.
        if (overflow || (bounds[k] == -1 && PyErr_Occurred())) {
            // An exception left pending would surface at some later, unrelated Python call.
            PyErr_Clear();
            return std::nullopt;
        }
    }
    return std::make_pair(bounds[0], bounds[1]);
}

// Never raises: whatever cannot be read places the chunk on page 1.
py::object find_chunk_page_info_py(py::object chunk_text, py::object full_text, py::object page_mapping) {
    try {
        if (!PyUnicode_Check(chunk_text.ptr()) || !PyUnicode_Check(full_text.ptr()) ||
            !PyDict_Check(page_mapping.ptr()))
            return first_page_info(py::int_(1));
        auto chunk = common::py_util::utf8_of(chunk_text);
        auto full = common::py_util::utf8_of(full_text);
        py::dict mapping = py::reinterpret_borrow<py::dict>(page_mapping);
        // keys and infos grow in step. A key that cannot be read keeps its place as nullopt, so
        // the entry chosen from keys is also the right index into infos.
        std::vector<chunking::SpanKey> keys;
        std::vector<py::object> infos;
        for (auto item : mapping) {
            keys.push_back(span_key(item.first));
            // The owned reference keeps the value alive should another thread change the mapping
            // while the GIL is released below.
            infos.push_back(py::reinterpret_borrow<py::object>(item.second));
        }
        auto offset = common::py_util::without_gil([&] { return chunking::find_chunk_offset(chunk, full); });
        if (offset) {
            chunking::SpanChoice choice = chunking::choose_span(*offset, keys);
            // A failed choice ends at page 1 of 1. A choice without an entry is different: it goes
            // on, like a chunk that was not found, to the fallback that keeps the page count.
            if (choice.failed) return first_page_info(py::int_(1));
            if (choice.entry) return infos[*choice.entry];  // the mapping's own object
        }
        if (infos.empty()) return first_page_info(py::int_(1));
        if (!PyDict_Check(infos.front().ptr())) return first_page_info(py::int_(1));
        py::dict first = py::reinterpret_borrow<py::dict>(infos.front());
        // The page count comes from the mapping's first entry. With {(0, 100): {"page_number": 3,
        // "total_pages": 7}} and a chunk that is not found, the result is page_number 1,
        // total_pages 7 and empty metadata.
        return first_page_info(first.contains("total_pages") ? py::object(first["total_pages"]) : py::int_(1));
    } catch (py::error_already_set &e) {
        // Interrupts still leave this function; other failures end in the page 1 answer below.
        if (common::py_util::is_interrupt(e)) throw;
    } catch (const std::exception &) {
    }
    return first_page_info(py::int_(1));
}

}  // namespace

void register_chunking(py::module_ &m) {
    // Static because the handovers installed below are called long after this function has
    // returned. It also lets the lambdas use the object without capturing it.
    static const chunking::SplitterFactory facility{};
    chunking::Handovers handovers;
    handovers.page_documents = [](const std::vector<PageItem> &items, const std::string &strategy,
                                  chunking::ChunkSizes sizes) {
        return chunking::chunk_page_documents(items, strategy, sizes, facility);
    };
    handovers.page_markers = [](const std::string &text, chunking::ChunkSizes sizes) {
        return chunking::chunk_page_markers(text, sizes, facility);
    };
    // Made once and kept for the life of the process, for the same reason as facility; both
    // semantic attempts share it.
    static const chunking::SemanticPorts semantic = semantic_ports();
    // The chunk sizes are ignored here and in the second attempt; only the page handovers pass
    // them on.
    handovers.semantic_first = [](const std::string &text, chunking::ChunkSizes) {
        return chunking::semantic_first_attempt(text, semantic);
    };
    handovers.semantic_second = [](const std::string &text, chunking::ChunkSizes) {
        return chunking::semantic_second_attempt(text, semantic);
    };
    chunking::install_default_handovers(std::move(handovers));

    // Test seam: the semantic-chunk service at another address, with a shorter
    // wait in seconds (None: the fixed address and time-out).
    m.def(
        "_set_semantic_chunk_url",
        [](py::object url, py::object timeout) {
            std::string address = url.is_none() ? std::string() : *optional_str(url, "url");
            // Seconds become whole milliseconds with the fraction cut off: 1.5 gives 1500, and
            // 0.0005 gives 0, the same value as None.
            long ms = timeout.is_none() ? 0 : static_cast<long>(timeout.cast<double>() * 1000);
            chunking::set_semantic_chunk_url(std::move(address), ms);
        },
        py::arg("url") = py::none(), py::arg("timeout") = py::none());

    m.def("_find_chunk_page_info", &find_chunk_page_info_py, py::arg("chunk_text"), py::arg("full_text"),
          py::arg("page_mapping"),
          "The PageInfo of the page span holding the chunk's first occurrence in full_text;\n"
          "page 1 when it cannot be placed.");
    // Leaving chunking_strategy out is not the same as passing None: the first sends "default",
    // the second reaches the splitter as no value.
    m.def("split_text", &split_text_py, py::arg("text"), py::arg("file_ext") = py::none(),
          py::arg("page_texts") = py::none(), py::arg("chunking_strategy") = "default",
          "Splits a document text (or a list of page items) into chunk records:\n"
          "dicts with text, page, total_pages and, by strategy, sub_chunk, fallback, metadata.");
}

DOCMILL_BINDING(140, register_chunking);

}  // namespace docmill::bind
