/*
 * Lets the C++ question code talk to two Python objects: a language-model provider and a question
 * generator. Each wrapper owns its Python object, turns the arguments into Python values, makes
 * the call inside call_python and turns the answer back into C++ data before the lambda ends. The
 * factories at the bottom hand the wrappers out as their C++ interfaces, so callers handle no
 * Python types after that.
 */
#include "plugins/rag/docmill/module/host_questions.hpp"

#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_util::call_python;
using common::py_util::read_str;
using common::py_util::type_name;
using common::py_value::to_python;
using questions::LlmProvider;
using questions::ProviderAnswer;
using questions::ProviderModel;

class PyQuestionGenerator final : public QuestionGenerator {
  public:
    explicit PyQuestionGenerator(py::object obj) : obj_(std::move(obj)) {}
    ~PyQuestionGenerator() override {
        py::gil_scoped_acquire gil;
        // Members are destroyed after this body, when the GIL has been given back. Dropping the
        // reference here leaves an empty handle for that later step.
        obj_ = py::object();
    }
    Value generate_questions_and_keywords(const std::string &chunk_text) override {
        return call_python([&] { return to_value(obj_.attr("generate_questions_and_keywords")(py::str(chunk_text))); });
    }

  private:
    py::object obj_;
};

class PyProvider final : public LlmProvider {
  public:
    explicit PyProvider(py::object obj) : obj_(std::move(obj)) {}
    ~PyProvider() override {
        py::gil_scoped_acquire gil;
        obj_ = py::object();
    }

    ProviderModel model() override {
        return call_python([&] {
            py::object m = obj_.attr("model");
            ProviderModel out;
            // None gives the default-constructed answer, with neither kind nor text set here.
            if (m.is_none()) return out;
            if (py::isinstance<py::str>(m)) {
                out.kind = ProviderModel::Kind::text;
                out.text = read_str(m, "model");
            } else {
                out.kind = ProviderModel::Kind::other;
                // A value that is not a str is reported by its type alone: a model attribute
                // holding 42 gives kind other and type_name "int".
                out.type_name = type_name(m);
            }
            return out;
        });
    }

    ProviderAnswer call(const Value &messages, int max_tokens, const std::string &format, const Value *schema,
                        const std::string &model) override {
        return call_python([&] {
            py::dict kwargs;
            kwargs["messages"] = to_python(messages);
            kwargs["max_tokens"] = max_tokens;
            kwargs["format"] = py::str(format);
            // Without a schema the keyword is left out rather than passed as None, so
            // _call_provider must accept being called without it.
            if (schema) kwargs["schema"] = to_python(*schema);
            kwargs["model"] = py::str(model);
            py::object answer = obj_.attr("_call_provider")(**kwargs);
            ProviderAnswer out;
            if (answer.is_none()) return out;
            if (py::isinstance<py::str>(answer)) {
                out.kind = ProviderAnswer::Kind::text;
                out.text = read_str(answer, "_call_provider");
            } else {
                out.kind = ProviderAnswer::Kind::other;
                out.type_name = type_name(answer);
            }
            return out;
        });
    }

  private:
    py::object obj_;
};

}  // namespace

std::shared_ptr<questions::LlmProvider> host_provider(py::object provider) {
    return std::make_shared<PyProvider>(std::move(provider));
}

std::unique_ptr<QuestionGenerator> make_question_generator() {
    return call_python([] {
        // The class is looked up on the module at each call, so one set in its place is the one
        // instantiated.
        py::object cls = core_module().attr("QuestionBasedEmbeddingGenerator");
        return std::unique_ptr<QuestionGenerator>(std::make_unique<PyQuestionGenerator>(cls()));
    });
}

}  // namespace docmill::bind
