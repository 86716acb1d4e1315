// ZodOvizDocument.call_ai_api: a coroutine whose request runs on a worker
// thread (llm/model_call.cpp over the object's adapter), so the event loop
// keeps serving other coroutines while the model answers. The adapter takes
// the GIL for each Python call alone; the host client releases it while it
// waits on the network.
#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/llm/model_call.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

py::object call_ai_api(py::object self, py::object prompt, py::object require_json, py::object json_schema,
                       py::object system_message, py::object max_retries, py::object provider, py::object model) {
    using common::py_util::ArgKind;
    common::py_util::check_arg(system_message, "system_message", ArgKind::str);
    common::py_util::check_arg(max_retries, "max_retries", ArgKind::int_);
    auto call = std::make_shared<llm::GatewayCall>();
    call->provider = common::py_util::require_optional_str(provider, "provider");
    call->model = common::py_util::require_optional_str(model, "model");
    call->prompt = hold(prompt);
    call->require_json = hold(require_json);
    call->json_mode = common::py_util::truthy(require_json);
    call->json_schema = hold(json_schema);
    call->system_message = hold(system_message);
    call->max_retries = hold(max_retries);
    auto gateway = std::make_shared<PyGateway>(self);
    return common::py_util::run_async(
        [gateway, call](const common::py_util::CallContext &) { return llm::call_ai_api(*gateway, *call); },
        [](HostRef answer) { return held(answer); });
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
