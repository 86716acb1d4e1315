// ZodOvizDocument.call_ai_api: a coroutine whose request runs on a worker
// thread, so the event loop keeps serving other coroutines while the model
// answers. The worker holds the GIL only for the Python calls; the host
// client releases it while it waits on the network.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/llm/gateway.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

struct Call {
    py::object self, prompt, require_json, json_schema, system_message, max_retries;
    std::optional<std::string> provider, model;
    py::object result;  // set on the worker, taken by the finisher
};

std::optional<std::string> text_if_set(const py::object &value) {
    if (!common::py_util::truthy(value)) return std::nullopt;
    return py::str(value).cast<std::string>();
}

std::optional<std::string> config_value(const py::object &config, const std::string &key) {
    py::object missing = common::py_util::import_cached("builtins").attr("object")();
    py::object value = config.attr("get")(key, missing);
    if (value.is(missing)) return std::nullopt;
    return py::str(value).cast<std::string>();
}

// The prompt as the text sent: a SectionConfig's prompt field, "" for None,
// str() of anything else. Kept a Python str, so text holding a lone surrogate
// reaches the client as the caller wrote it.
py::str prompt_text(const py::object &prompt) {
    py::object value = prompt;
    if (py::isinstance(prompt, package().attr("SectionConfig"))) value = prompt.attr("prompt");
    if (value.is_none()) return py::str("");
    return py::str(value);
}

// The text the token estimate counts. A lone surrogate is one non-space
// character as it is in Python; it is counted as the replacement character,
// which splits words the same way.
std::string countable(const py::str &text) {
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "replace"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

void run(Call &call) {
    py::object self = call.self;
    py::str prompt = prompt_text(call.prompt);
    py::object config = package().attr("load_config")();
    std::string provider =
        llm::choose_provider(call.provider, text_if_set(self.attr("user_provider")), config_value(config, "USE_LLM"));
    std::string model = llm::choose_model(call.model, text_if_set(self.attr("user_model")),
                                          config_value(config, llm::model_key(provider)), provider);
    bool json_mode = common::py_util::truthy(call.require_json);
    llm::Sampling sampling = llm::sampling_for(json_mode);

    py::dict metadata;
    metadata["request_type"] = "report_generation";
    metadata["job_id"] = py::getattr(self, "job_id", py::none());
    metadata["username"] = py::getattr(self, "user_id", py::none());
    metadata["source"] = "document";

    py::object client = self.attr("document_llm_client");
    py::object result = client.attr("generate")(
        py::arg("prompt") = prompt, py::arg("require_json") = call.require_json,
        py::arg("json_schema") = call.json_schema, py::arg("system_message") = call.system_message,
        py::arg("max_retries") = call.max_retries, py::arg("provider") = provider, py::arg("model") = model,
        py::arg("temperature") = sampling.temperature, py::arg("max_tokens") = sampling.max_tokens,
        py::arg("metadata") = metadata);

    bool is_map = py::isinstance<py::dict>(result);
    py::str result_text = is_map ? common::py_value::dumps_unicode(result) : py::str(result);
    std::string prompt_words = countable(prompt), answer_words = countable(result_text);
    auto [prompt_tokens, completion_tokens] = common::py_util::without_gil(
        [&] { return std::pair(llm::estimate_tokens(prompt_words), llm::estimate_tokens(answer_words)); });
    self.attr("usage_tracker")
        .attr("track_usage")(py::arg("provider") = provider, py::arg("model") = model,
                             py::arg("prompt_tokens") = prompt_tokens,
                             py::arg("completion_tokens") = completion_tokens);
    if (!json_mode) {
        call.result = result;
        return;
    }
    py::object normalized = is_map ? py::object(result_text) : result;
    call.result = self.attr("_process_json_response")(normalized, call.json_schema);
}

py::object call_ai_api(py::object self, py::object prompt, py::object require_json, py::object json_schema,
                       py::object system_message, py::object max_retries, py::object provider, py::object model) {
    using common::py_util::ArgKind;
    common::py_util::check_arg(system_message, "system_message", ArgKind::str);
    common::py_util::check_arg(max_retries, "max_retries", ArgKind::int_);
    auto call = std::make_shared<Call>();
    call->provider = common::py_util::require_optional_str(provider, "provider");
    call->model = common::py_util::require_optional_str(model, "model");
    call->self = self;
    call->prompt = prompt;
    call->require_json = require_json;
    call->json_schema = json_schema;
    call->system_message = system_message;
    call->max_retries = max_retries;
    return common::py_util::make_coroutine([call](const common::py_util::CallContext &) -> std::function<py::object()> {
        {
            py::gil_scoped_acquire gil;
            run(*call);
        }
        return [call]() -> py::object {
            py::object r = std::move(call->result);
            return r;
        };
    });
}

void register_gateway(py::module_ &m) {
    add_method(m, "ZodOvizDocument", "call_ai_api",
               py::cpp_function(&call_ai_api, py::name("call_ai_api"), py::arg("self"), py::arg("prompt"),
                                py::arg("require_json") = false, py::arg("json_schema") = py::none(),
                                py::arg("system_message") = "", py::arg("max_retries") = 3,
                                py::arg("provider") = py::none(), py::arg("model") = py::none()));
}

}  // namespace

PLANCRAFT_BINDING(63, register_gateway);

}  // namespace plancraft::bind
