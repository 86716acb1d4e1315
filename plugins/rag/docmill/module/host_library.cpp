/*
 * Carries out the library's folder watch and document removal against the Python processor object.
 * The watch side swaps the processor's watched_files record, can put the earlier one back, and
 * runs add_documents to its end on a private event loop. The removal side asks whether the
 * processor's store handle is the module's own: if so the work goes to C++ store functions,
 * otherwise to the Python object in its place or to the base class's version. restore_record
 * relies on what replace_record saved, and summary() holds an answer only once add_documents has
 * succeeded.
 */
#include "plugins/rag/docmill/module/host_library.hpp"

#include <thread>

#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_store.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"
#include "plugins/rag/docmill/store/removal_rows.hpp"

namespace docmill::bind {

using common::Value;
using common::py_util::call_python;
using common::py_util::import_cached;
using common::py_value::to_python;

namespace {

// A loop of its own for one awaitable, closed afterwards. It is not made the
// thread's current loop: code inside the batch finds it as the running loop,
// and a loop the host set on this thread stays its current one.
py::object run_on_own_loop(const py::object &awaitable) {
    py::object loop = import_cached("asyncio").attr("new_event_loop")();
    // Used on both the success and the failure path. Generators and executor are shut down while
    // the loop can still run their coroutines.
    auto close = [&] {
        try {
            loop.attr("run_until_complete")(loop.attr("shutdown_asyncgens")());
            loop.attr("run_until_complete")(loop.attr("shutdown_default_executor")());
        } catch (py::error_already_set &e) {
            // The batch's own outcome is what the caller gets; a failure while
            // closing its generators or executor is reported where Python reports it.
            e.discard_as_unraisable("closing the watch's event loop");
        }
        // Stands outside the try, so the loop is closed even when a shutdown step raised a Python
        // error.
        loop.attr("close")();
    };
    py::object result;
    try {
        result = loop.attr("run_until_complete")(awaitable);
    } catch (...) {
        // The batch's error is held by the C++ exception and no longer set in the interpreter, so
        // closing may call Python before it is thrown on.
        close();
        throw;
    }
    close();
    return result;
}

}  // namespace

// ---- watch_directory -------------------------------------------------------------

PyWatchPorts::~PyWatchPorts() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
    previous_ = py::object();
    summary_ = py::object();
}

// A missing attribute, None and an empty set all give nullopt, so an empty record is not told from
// no record. Entries that are not str are skipped, so the result can be smaller than the Python
// set.
std::optional<std::unordered_set<std::string>> PyWatchPorts::record() {
    return call_python([&]() -> std::optional<std::unordered_set<std::string>> {
        py::object held = py::getattr(self_, "watched_files", py::none());
        if (held.is_none() || !common::py_util::truthy(held)) return std::nullopt;
        std::unordered_set<std::string> paths;
        for (py::handle item : py::iter(held))
            if (PyUnicode_Check(item.ptr())) paths.insert(path_bytes(item));
        return paths;
    });
}

// Saves the earlier object itself, not a copy, so a restore puts back the very same set. A second
// call before a restore would save the set made by the first and lose the original.
void PyWatchPorts::replace_record(const std::vector<std::string> &paths) {
    call_python([&] {
        had_record_ = py::hasattr(self_, "watched_files");
        if (had_record_) previous_ = self_.attr("watched_files");
        py::set current;
        for (const auto &p : paths) current.add(path_str(p));
        self_.attr("watched_files") = current;
    });
}

// Where there was no record before, the attribute is deleted rather than set to None, so hasattr
// answers as it did. The hasattr test avoids an AttributeError when it is already gone.
void PyWatchPorts::restore_record() {
    call_python([&] {
        if (had_record_)
            self_.attr("watched_files") = previous_;
        else if (py::hasattr(self_, "watched_files"))
            py::delattr(self_, "watched_files");
    });
}

store::RowsLeft PyWatchPorts::rows_left() {
    return store::rows_left_in([] { return store::get_global_postgresql(); });
}

void PyWatchPorts::add_documents(const std::vector<std::string> &files, const std::string &base_path) {
    // The awaitable is needed across several call_python blocks while this function runs without
    // the GIL. Its last reference is therefore dropped by a destructor that takes the GIL, on the
    // exception paths too.
    struct Held {
        py::object awaitable;
        ~Held() {
            py::gil_scoped_acquire gil;
            awaitable = py::object();
        }
    } held;
    bool loop_here = false;
    call_python([&] {
        py::list listed;
        for (const auto &f : files) listed.append(path_str(f));
        // Looked up now, so a replaced or subclassed add_documents is the one run.
        held.awaitable = self_.attr("add_documents")(listed, py::arg("base_path") = path_str(base_path));
        // _get_running_loop answers None when this thread runs no loop, where get_running_loop
        // would raise.
        loop_here = !import_cached("asyncio").attr("_get_running_loop")().is_none();
    });
    if (!loop_here) {
        call_python([&] { summary_ = run_on_own_loop(held.awaitable); });
        return;
    }
    // A loop runs on this thread and cannot run the batch while this call
    // blocks it: a helper thread runs it on a loop of its own, and this
    // thread waits without the GIL.
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the process, so it is stored and rethrown
    // on the calling thread. join orders the helper's writes to failure and summary_ before the
    // reads here, so neither needs a lock.
    std::thread helper([&] {
        try {
            call_python([&] { summary_ = run_on_own_loop(held.awaitable); });
        } catch (...) {
            failure = std::current_exception();
        }
    });
    helper.join();
    if (failure) std::rethrow_exception(failure);
}

// Rethrows the stored failure to learn its type. A HostErrorOrigin is opened to reach the original
// exception: a Python one is printed with its traceback and ends the report there, while any other
// std::exception is reduced to one line on stderr.
void PyWatchPorts::print_failure(const std::exception_ptr &failure) {
    call_python([&] {
        std::string text;
        try {
            std::rethrow_exception(failure);
        } catch (const common::HostErrorOrigin &origin) {
            try {
                std::rethrow_exception(origin.original);
            } catch (py::error_already_set &e) {
                // A Python error may have no traceback, and its null handle must become None
                // before it can be passed to print_exception.
                auto held = [](py::handle h) {
                    return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
                };
                import_cached("traceback").attr("print_exception")(held(e.type()), held(e.value()), held(e.trace()));
                return;
            } catch (const std::exception &e) {
                text = e.what();
            }
        } catch (const std::exception &e) {
            text = e.what();
        }
        common::py_util::import_cached("sys").attr("stderr").attr("write")(
            py::str("watch_directory failed: " + text + "\n"));
    });
}

// ---- remove_documents ----------------------------------------------------------------

PyRemovalPorts::~PyRemovalPorts() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

// The "" default applies only when the key is absent; a value that is present but no string is
// turned into text by py_str.
std::string PyRemovalPorts::documents_root() {
    Value settings = get_rag_settings();
    const Value root = settings.value("rag_docs_path", Value(""));
    return root.is_string() ? root.get<std::string>() : common::py_str(root);
}

namespace {

std::string text_or_str(const Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

}  // namespace

Value PyRemovalPorts::chunk_ids(const Value &where) {
    store::WrapperPtr own;
    // Under the GIL this either completes the lookup on a host's store or merely obtains the
    // module's own store. In the second case it returns nullopt, and the query below runs after
    // the GIL is released.
    std::optional<Value> answered = call_python([&]() -> std::optional<Value> {
        py::object collection = store();
        own = own_store_of(collection);
        if (own) return std::nullopt;
        py::object answer = collection.attr("get")(py::arg("where") = to_python(where));
        return common::py_value::to_value(answer[py::str("ids")]);
    });
    if (answered) return *answered;
    // The removal's lookups name a source, and the user when it has one.
    if (!where.contains("source")) throw common::TypeError("a removal's lookup names its source");
    // Without user_id the lookup is by source alone. {"source": "a.pdf", "user_id": 7} looks for
    // a.pdf with the user "7", as both values are passed as text.
    std::optional<std::string> user;
    if (where.contains("user_id")) user = text_or_str(where["user_id"]);
    return own->get_checked(store::source_lookup(text_or_str(where["source"]), user))["ids"];
}

std::optional<int64_t> PyRemovalPorts::delete_chunks(const Value &ids) {
    store::WrapperPtr own;
    std::optional<int64_t> counted;
    call_python([&] {
        py::object collection = store();
        own = own_store_of(collection);
        if (own) return;
        py::object answer = collection.attr("delete")(py::arg("ids") = to_python(ids));
        // bool is a subclass of int in Python, so it is excluded: True would otherwise read as one
        // deleted chunk. An answer that is no integer leaves the count unknown, which is not the
        // same as 0.
        if (PyLong_Check(answer.ptr()) && !PyBool_Check(answer.ptr())) counted = answer.cast<int64_t>();
    });
    if (!own) return counted;
    common::pg::TextArray items;
    for (const auto &id : ids) items.items.emplace_back(text_or_str(id));
    store::GetArgs args;
    args.ids = std::move(items);
    return own->delete_rows_checked(args);
}

// Asked anew for each operation, because the processor's collection can be replaced between two of
// them.
store::WrapperPtr PyRemovalPorts::own_store() {
    return call_python([&] { return own_store_of(store()); });
}

std::set<std::string> PyRemovalPorts::sources_with_rows(const std::vector<std::string> &sources,
                                                        const std::optional<std::string> &owner,
                                                        const store::Library &library) {
    if (store::WrapperPtr own = own_store()) return store::sources_with_rows(*own, sources, owner, library);
    return RemovalPorts::sources_with_rows(sources, owner, library);
}

std::map<std::string, int64_t> PyRemovalPorts::remove_rows(const library::RowRemoval &removal) {
    // own_store has given the GIL back by now, so the row removal starts without it, along with
    // the judge and before_commit passed to it.
    if (store::WrapperPtr own = own_store())
        return store::remove_document_rows(*own, removal.lock_keys, removal.documents, removal.owner, removal.judge,
                                           removal.before_commit, removal.store_shape);
    return RemovalPorts::remove_rows(removal);
}

std::optional<std::string> PyRemovalPorts::transaction_status(const std::string &txid) {
    if (store::WrapperPtr own = own_store()) return store::transaction_status(*own, txid);
    return RemovalPorts::transaction_status(txid);
}

Value PyRemovalPorts::delete_graph_data(const std::vector<std::string> &sources, const std::string &owner) {
    return call_python([&] {
        py::list listed;
        for (const auto &s : sources) listed.append(path_str(s));
        // The class is looked up on the module and instantiated for each call, so a replaced
        // GraphRAGProcessor is the one used. Its answer is recorded as a C++ value before the
        // Python objects are released.
        py::object processor = core_module().attr("GraphRAGProcessor")();
        return record_value(processor.attr("delete_document_data")(listed, py::arg("user_id") = path_str(owner)));
    });
}

py::object PyRemovalPorts::store() {
    py::object collection = py::getattr(self_, "collection", py::none());
    if (collection.is_none()) {
        py::object pair = core_module().attr("get_global_postgresql")();
        // A tuple of two or more gives its second item; any other answer is taken whole as the
        // store.
        collection = PyTuple_Check(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) > 1 ? pair[py::int_(1)] : pair;
        // Kept on the processor so later calls find the same handle. A None is written too, but
        // the next call reads it as not yet set and asks again.
        self_.attr("collection") = collection;
    }
    if (collection.is_none()) throw common::RuntimeError("the document store is not available");
    return collection;
}

}  // namespace docmill::bind
