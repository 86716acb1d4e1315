// ZodOvizDocument.call_ai_api: a coroutine whose request runs on a worker
// thread (llm/model_call.cpp over the object's adapter), so the event loop
// keeps serving other coroutines while the model answers. The adapter takes
// the GIL for each Python call alone; the host client releases it while it
// waits on the network.
//
// The client's generate blocks for as long as its model server takes, so it
// runs on a daemon thread of its own while the call's worker waits for it:
// a cancelled call (a cancelled job, Ctrl+C) stops waiting at once, leaves
// nothing for the interpreter's exit to join, and raises CancelledError in
// the client's thread, so a client that waits in Python and retries never
// sends another request. A long wait prints a line saying what it waits for.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/stdout.hpp"
#include "services/report/plancraft/llm/model_call.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::call_python;
using Clock = std::chrono::steady_clock;

// One generate call between its daemon thread and the waiting worker.
struct ModelWait {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;  // with `answer` or `error`, all guarded by `mutex`
    std::optional<llm::ModelAnswer> answer;
    std::exception_ptr error;
    // Guarded by the GIL: whether generate runs on `thread_id`, and whether
    // the waiting call was cancelled (then generate is never started).
    bool running = false, cancelled = false;
    unsigned long thread_id = 0;
};

// The body of the daemon thread; called by Python with the GIL held.
void run_generate(const std::shared_ptr<ModelWait> &wait, const std::shared_ptr<PyGateway> &gateway,
                  const std::shared_ptr<const llm::GatewayCall> &call,
                  const std::shared_ptr<const llm::ModelRequest> &request) {
    if (wait->cancelled) return;
    wait->thread_id = PyThread_get_thread_ident();
    wait->running = true;
    std::optional<llm::ModelAnswer> answer;
    std::exception_ptr error;
    try {
        answer = gateway->generate(*call, *request);
    } catch (...) {
        error = std::current_exception();
    }
    wait->running = false;
    // A cancellation that came after generate returned has nothing to stop.
    PyThreadState_SetAsyncExc(wait->thread_id, nullptr);
    py::gil_scoped_release nogil;
    {
        std::lock_guard<std::mutex> lock(wait->mutex);
        wait->answer = std::move(answer);
        wait->error = error;
        wait->done = true;
    }
    wait->cv.notify_all();
}

// The server the client names (its base_url), when it names one.
std::optional<std::string> client_server(const HostRef &self) {
    return call_python([&]() -> std::optional<std::string> {
        py::object client = py::getattr(held(self), "document_llm_client", py::none());
        py::object url = py::getattr(client, "base_url", py::none());
        if (!py::isinstance<py::str>(url)) return std::nullopt;
        return surrogate_text(url);
    });
}

// The gateway's port with generate waiting as described above.
class CancellableGateway final : public llm::GatewayHost {
  public:
    CancellableGateway(std::shared_ptr<PyGateway> inner, HostRef self, const common::py_util::CallContext &ctx)
        : inner_(std::move(inner)), self_(std::move(self)), ctx_(ctx) {}

    std::optional<std::string> user_provider() override { return inner_->user_provider(); }
    std::optional<std::string> user_model() override { return inner_->user_model(); }
    HostRef load_config() override { return inner_->load_config(); }
    std::optional<std::string> config_value(const HostRef &config, const std::string &key) override {
        return inner_->config_value(config, key);
    }
    std::string prompt_text(const HostRef &prompt) override { return inner_->prompt_text(prompt); }
    void track_usage(const llm::CallUsage &usage) override { inner_->track_usage(usage); }
    HostRef process_json_response(const HostRef &answer, const HostRef &json_schema) override {
        return inner_->process_json_response(answer, json_schema);
    }

    llm::ModelAnswer generate(const llm::GatewayCall &call, const llm::ModelRequest &request) override {
        ctx_.throw_if_cancelled();
        auto wait = std::make_shared<ModelWait>();
        start(wait, call, request);
        const auto every = std::chrono::seconds(llm::MODEL_WAIT_NOTICE_SECONDS);
        const Clock::time_point started = Clock::now();
        Clock::time_point next_notice = started + every;
        std::unique_lock<std::mutex> lock(wait->mutex);
        while (!wait->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return wait->done; })) {
            if (ctx_.cancelled()) {
                lock.unlock();
                stop(wait);
                throw common::CancelledError("the model request was cancelled");
            }
            if (Clock::now() >= next_notice) {
                lock.unlock();
                auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
                notice(seconds, request);
                next_notice += every;
                lock.lock();
            }
        }
        if (wait->error) std::rethrow_exception(wait->error);
        return std::move(*wait->answer);
    }

  private:
    void start(const std::shared_ptr<ModelWait> &wait, const llm::GatewayCall &call, const llm::ModelRequest &request) {
        auto own_call = std::make_shared<const llm::GatewayCall>(call);
        auto own_request = std::make_shared<const llm::ModelRequest>(request);
        call_python([&] {
            using namespace pybind11::literals;
            py::cpp_function body([wait, gateway = inner_, own_call, own_request] {
                run_generate(wait, gateway, own_call, own_request);
            });
            common::py_util::import_cached("threading")
                .attr("Thread")("target"_a = body, "name"_a = "model-request", "daemon"_a = true)
                .attr("start")();
        });
    }

    // Keeps generate from starting, or raises CancelledError in its thread.
    static void stop(const std::shared_ptr<ModelWait> &wait) {
        call_python([&] {
            wait->cancelled = true;
            if (wait->running)
                PyThreadState_SetAsyncExc(wait->thread_id,
                                          common::py_util::import_cached("asyncio").attr("CancelledError").ptr());
        });
    }

    void notice(int64_t seconds, const llm::ModelRequest &request) {
        std::optional<std::string> server = client_server(self_);
        std::string line = llm::model_wait_notice(seconds, request.provider, request.model, server);
        call_python([&] { common::py_util::print_line(surrogate_str(line)); });
    }

    std::shared_ptr<PyGateway> inner_;
    HostRef self_;
    const common::py_util::CallContext &ctx_;
};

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
    HostRef owner = hold(self);
    return common::py_util::run_async(
        [gateway, owner, call](const common::py_util::CallContext &ctx) {
            CancellableGateway waiting(gateway, owner, ctx);
            return llm::call_ai_api(waiting, *call);
        },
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
