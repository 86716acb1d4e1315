// The Python face of the question-based embeddings: QuestionBasedEmbeddingGenerator
// and EnhancedEmbeddingService. The host's provider (the module's `AIProvider`
// slot, read at each construction) and embedding model are adapted to the
// logic's ports; the logic runs without the GIL and takes it for each call
// into the host.
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_models.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_questions.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/questions/questions.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::call_python;
using common::py_util::raise_arg_type;
using common::py_util::read_str;
using common::py_util::truthy;
using common::py_util::without_gil;
using common::py_value::to_python;
using questions::Generator;
using questions::LlmProvider;

// The generator as Python holds it: the logic's generator and the host's
// provider object that it wraps (shown as `ai_provider`).
struct GeneratorObj {
    std::shared_ptr<Generator> gen;
    // Filled by the factory in make_generator, or set to None there when the logic ends up without
    // a provider.
    py::object provider;
};
using GeneratorPtr = std::shared_ptr<GeneratorObj>;

// A handle on a generator's cache lock, as the `cache_lock` property returns it. Each read of the
// property makes a new handle, but they all drive the one lock inside the logic's generator. The
// handle shares ownership of that generator, so it stays usable after the Python generator object
// is gone.
struct CacheLockRef {
    std::shared_ptr<Generator> gen;
};

// The constructor behind `QuestionBasedEmbeddingGenerator()`. A falsy `AIProvider` slot leaves the
// factory empty, and the logic's generator is then built with no way to make a provider.
std::shared_ptr<GeneratorObj> make_generator() {
    auto obj = std::make_shared<GeneratorObj>();
    py::object cls = core_module().attr("AIProvider");
    Generator::ProviderFactory factory;
    if (truthy(cls)) {
        // Captures `obj` and `cls` by reference, so the factory is valid only while make_generator
        // is running.
        factory = [&]() -> std::shared_ptr<LlmProvider> {
            // The Generator constructor below runs without the GIL, so the factory has to take it
            // back before it calls the class.
            return call_python([&]() -> std::shared_ptr<LlmProvider> {
                py::object instance = cls();
                // A falsy instance counts as no provider; `obj->provider` is left unset here and
                // becomes None further down.
                if (!truthy(instance)) return nullptr;
                obj->provider = instance;
                return host_provider(std::move(instance));
            });
        };
    }
    obj->gen = without_gil([&] { return std::make_shared<Generator>(factory); });
    // Without this the property `ai_provider` would have a null object to return instead of None.
    if (!obj->gen->provider()) obj->provider = py::none();
    return obj;
}

// A text argument; one without a UTF-8 form (a lone surrogate) is refused
// naming the argument, since no digest or request can be made of it.
std::string text_arg(py::handle obj, const char *param) {
    if (!py::isinstance<py::str>(obj)) raise_arg_type(param, "str", obj);
    try {
        return read_str(obj, param);
    } catch (py::error_already_set &e) {
        // Only the encoding failure is reworded; other errors pass through as they are.
        // UnicodeEncodeError is a kind of ValueError, so callers that catch ValueError are served
        // by the new one too.
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
        throw py::value_error(std::string("argument '") + param + "' has no UTF-8 form: " + e.what());
    }
}

// The list is created at its final size with empty slots, so the loop has to fill each index
// before the list reaches Python.
py::list vector_list(const Vector &v) {
    py::list out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = py::float_(v[i]);
    return out;
}

// The body of EnhancedEmbeddingService.create_enhanced_embeddings. Both the model and the
// generator are read from the instance on each call, so replacing either attribute takes effect at
// the next call; a replacement generator must still be a QuestionBasedEmbeddingGenerator or the
// cast throws. The returned dict has the same six keys whether or not the bundle is ok.
py::object create_enhanced_embeddings(py::object self, py::object chunk_text, py::object chunk_metadata) {
    std::string text = text_arg(chunk_text, "chunk_text");
    if (!chunk_metadata.is_none() && !PyDict_Check(chunk_metadata.ptr()))
        raise_arg_type("chunk_metadata", "dict", chunk_metadata);
    // This copy of the pointer keeps the generator alive while the GIL is released, even if
    // another thread replaces the attribute meanwhile.
    GeneratorPtr gen = self.attr("question_generator").cast<GeneratorPtr>();
    std::shared_ptr<EmbeddingModel> model = host_embedding_model(self.attr("embedding_model"));
    questions::Bundle bundle =
        without_gil([&] { return questions::create_enhanced_embeddings(*model, *gen->gen, text); });
    py::list question_vectors;
    for (const Vector &v : bundle.question_embeddings) question_vectors.append(vector_list(v));
    py::dict out;
    out["original_embedding"] = vector_list(bundle.original_embedding);
    out["question_embeddings"] = question_vectors;
    // None and an empty dict are treated alike: the result then gets a fresh metadata dict.
    bool has_metadata = !chunk_metadata.is_none() && py::len(chunk_metadata) > 0;
    // When the bundle is not ok, the vectors it holds are still returned, but the lists are empty
    // and the caller's own metadata dict goes back as it is, neither copied nor extended.
    if (!bundle.ok) {
        out["keywords"] = py::list();
        out["topics"] = py::list();
        out["questions"] = py::list();
        out["metadata"] = has_metadata ? chunk_metadata : py::dict();
        return std::move(out);
    }
    py::dict record = to_python(bundle.record);
    py::dict metadata;
    if (has_metadata) {
        // The keys added below must not show up in the caller's dict, hence the copy. It is
        // shallow, so nested values are still shared with the caller.
        metadata = py::reinterpret_steal<py::dict>(PyDict_Copy(chunk_metadata.ptr()));
        if (!metadata) throw py::error_already_set();
    }
    // The same list objects go into the result and into its metadata, so changing one in place
    // changes both. Entries the caller already had under these metadata names are overwritten; a
    // record with 5 questions gives a `question_count` of 5.
    out["keywords"] = record["keywords"];
    out["topics"] = record["topics"];
    out["questions"] = record["questions"];
    metadata["keywords"] = record["keywords"];
    metadata["topics"] = record["topics"];
    metadata["questions"] = record["questions"];
    metadata["chunk_hash"] = record["chunk_hash"];
    metadata["embedding_method"] = py::str("enhanced_question_based");
    metadata["question_count"] = py::len(record["questions"]);
    metadata["keyword_count"] = py::len(record["keywords"]);
    out["metadata"] = metadata;
    return std::move(out);
}

// The generator class has to be registered before the service is built, because the service's
// `__init__` captures it.
void register_questions(py::module_ &m) {
    py::class_<CacheLockRef>(m, "_QuestionCacheLock")
        .def(
            "acquire",
            [](CacheLockRef &l, bool blocking) {
                // A try does not wait, so it can keep the GIL; it gives False when the lock is
                // taken.
                if (!blocking) return l.gen->cache_lock().try_lock();
                // The wait happens without the GIL. The thread that holds the lock may need the
                // GIL to reach its release, and waiting with it held would deadlock the two.
                without_gil([&] { l.gen->cache_lock().lock(); });
                return true;
            },
            py::arg("blocking") = true)
        .def("release",
             [](CacheLockRef &l) {
                 // Releasing a lock that is not held raises RuntimeError, as threading.Lock does.
                 if (!l.gen->cache_lock().unlock()) throw common::RuntimeError("release unlocked lock");
             })
        .def("locked", [](CacheLockRef &l) { return l.gen->cache_lock().locked(); })
        .def("__enter__",
             [](CacheLockRef &l) {
                 // Waits without the GIL for the same reason as a blocking `acquire`.
                 without_gil([&] { l.gen->cache_lock().lock(); });
                 return true;
             })
        .def("__exit__", [](CacheLockRef &l, py::args) { l.gen->cache_lock().unlock(); });

    py::class_<GeneratorObj, GeneratorPtr> gen(m, "QuestionBasedEmbeddingGenerator", "예상 질문 기반 임베딩 생성기");
    gen.def(py::init(&make_generator))
        .def_property_readonly("cache",
                               [](GeneratorObj &g) {
                                   auto items = without_gil([&] { return g.gen->cache_items(); });
                                   py::dict out;
                                   // The dict is built anew at each read, so changing it from
                                   // Python leaves the generator's cache as it was.
                                   for (auto &[hash, record] : items) out[py::str(hash)] = to_python(record);
                                   return out;
                               })
        .def_property_readonly("cache_lock", [](GeneratorObj &g) { return CacheLockRef{g.gen}; })
        .def_property_readonly("ai_provider", [](GeneratorObj &g) { return g.provider; })
        .def_property_readonly("max_input_tokens", [](GeneratorObj &g) { return g.gen->max_input_tokens(); })
        .def_property_readonly("max_text_length", [](GeneratorObj &g) { return g.gen->max_text_length(); })
        .def("_get_model_token_limit",
             [](GeneratorObj &g) {
                 // With no provider a null pointer is passed on, which model_token_limit has to
                 // accept; the same holds for call_structured below.
                 return without_gil([&] { return questions::model_token_limit(g.gen->provider().get()); });
             })
        .def("_calculate_safe_text_length",
             [](GeneratorObj &g) { return questions::safe_text_length(g.gen->max_input_tokens()); })
        .def(
            "_prepare_chunk_text",
            [](GeneratorObj &g, py::object chunk_text) {
                std::string text = text_arg(chunk_text, "chunk_text");
                int64_t budget = g.gen->max_text_length();
                return py::str(without_gil([&] { return questions::prepare_chunk_text(text, budget); }));
            },
            py::arg("chunk_text"))
        .def(
            "_fallback_extraction",
            [](GeneratorObj &, py::object chunk_text, py::object chunk_hash) {
                std::string text = text_arg(chunk_text, "chunk_text");
                std::string hash = text_arg(chunk_hash, "chunk_hash");
                return to_python(without_gil([&] { return questions::fallback_extraction(text, hash); }));
            },
            py::arg("chunk_text"), py::arg("chunk_hash"))
        .def(
            "_create_structured_extraction_prompt",
            [](GeneratorObj &, py::object chunk_text) {
                return py::str(questions::extraction_prompt(text_arg(chunk_text, "chunk_text")));
            },
            py::arg("chunk_text"))
        .def(
            "_call_ai_service_structured",
            [](GeneratorObj &g, py::object prompt) -> py::object {
                std::string text = text_arg(prompt, "prompt");
                auto answer = without_gil([&] { return questions::call_structured(g.gen->provider().get(), text); });
                // An empty optional is the logic's sign for no answer and becomes None, which
                // stays distinct from an empty string.
                if (!answer) return py::none();
                return py::str(*answer);
            },
            py::arg("prompt"))
        .def(
            "_parse_structured_response",
            [](GeneratorObj &, py::object response, py::object chunk_hash) {
                std::string text = text_arg(response, "response");
                std::string hash = text_arg(chunk_hash, "chunk_hash");
                return to_python(without_gil([&] { return questions::parse_structured_response(text, hash); }));
            },
            py::arg("response"), py::arg("chunk_hash"))
        .def(
            "generate_questions_and_keywords",
            [](GeneratorObj &g, py::object chunk_text) {
                std::string text = text_arg(chunk_text, "chunk_text");
                return to_python(without_gil([&] { return g.gen->generate(text); }));
            },
            py::arg("chunk_text"));

    // A Python class, so its two fields are ordinary attributes; the work is
    // the C++ function above.
    py::object builtins = common::py_util::import_cached("builtins");
    py::dict ns;
    ns["__doc__"] = py::none();
    // Set by hand because type() would otherwise take the module name from whichever Python frame
    // is running the import.
    ns["__module__"] = m.attr("__name__");
    py::object service = builtins.attr("type")("EnhancedEmbeddingService", py::make_tuple(), ns);
    py::object generator_cls = gen;
    // The class object itself is captured, so replacing the module's
    // QuestionBasedEmbeddingGenerator attribute later does not change what new services create.
    service.attr("__init__") = py::cpp_function(
        [generator_cls](py::object self, py::object embedding_model) {
            self.attr("embedding_model") = embedding_model;
            // Each service gets a generator of its own, and with it a new read of the `AIProvider`
            // slot.
            self.attr("question_generator") = generator_cls();
        },
        py::is_method(service), py::arg("embedding_model"));
    // is_method is what makes the C++ function bind to the instance; a plain builtin function set
    // on a class would be called without `self`.
    service.attr("create_enhanced_embeddings") =
        py::cpp_function(&create_enhanced_embeddings, py::is_method(service), py::arg("chunk_text"),
                         py::arg("chunk_metadata") = py::none());
    m.attr("EnhancedEmbeddingService") = service;
}

}  // namespace

DOCMILL_BINDING(180, register_questions);

}  // namespace docmill::bind
