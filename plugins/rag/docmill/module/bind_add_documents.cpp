// The Python face of batch ingestion: DocumentProcessor.add_documents, a
// coroutine whose run (processor/batch, over the collaborators of
// host_ingest.hpp) executes on a thread of its own without the GIL.
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_batch.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::CallContext;
using common::py_value::to_python;
namespace bt = docmill::batch;

// A path as text (a name that is not UTF-8 carried with surrogateescape) or
// as the file system's bytes: either way the bytes of the name.
bt::BatchEntry batch_entry(py::handle item) {
    bt::BatchEntry e;
    if (PyUnicode_Check(item.ptr()) || PyBytes_Check(item.ptr())) {
        e.path = PyBytes_Check(item.ptr()) ? item.cast<std::string>() : path_bytes(item);
        common::py_util::refuse_nul(*e.path, "file_paths");
        e.printed = *e.path;
    } else {
        e.printed = common::py_util::str_of(item);
        e.type_name = common::py_util::type_name(item);
    }
    return e;
}

py::object add_documents_py(py::object self, py::object file_paths, py::object user_id, py::object base_path,
                            py::object temp_settings) {
    bt::BatchArgs args;
    for (py::handle item : py::iter(file_paths)) args.file_paths.push_back(batch_entry(item));
    args.user_id = common::py_util::require_optional_str(user_id, "user_id");
    args.base_path = common::py_util::require_optional_str(base_path, "base_path");
    if (args.base_path && args.base_path->empty()) args.base_path.reset();
    common::py_util::refuse_nul(args.user_id, "user_id");
    common::py_util::refuse_nul(args.base_path, "base_path");
    if (auto temp = common::py_util::require_optional_dict(temp_settings, "temp_settings"))
        args.temp_settings = record_map(*temp);

    return common::py_util::run_async(
        [self, args = std::move(args)](const CallContext &ctx) { return run_add_documents(self, args, ctx); },
        [](Value &&summary) { return to_python(summary); },
        // The run awaits host coroutines on the caller's loop.
        common::py_util::waiting_executor());
}

void register_add_documents(py::module_ &m) {
    auto cls = processor_class(m);
    record_own_processor_method(cls, "_create_enhanced_embedding_async");
    cls.def("add_documents", &add_documents_py, py::arg("file_paths"), py::arg("user_id") = py::none(),
            py::arg("base_path") = py::none(), py::arg("temp_settings") = py::none());
}

}  // namespace

DOCMILL_BINDING(160, register_add_documents);

}  // namespace docmill::bind
