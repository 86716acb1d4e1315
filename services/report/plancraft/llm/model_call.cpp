/*
 * Runs one model request through the host, from the choice of provider to the returned answer. The
 * provider is settled first because the configuration key for the model is derived from it. In
 * JSON mode the answer takes one more step, through the host's JSON processing with the caller's
 * schema.
 */
#include "services/report/plancraft/llm/model_call.hpp"

namespace plancraft::llm {

HostRef call_ai_api(GatewayHost &host, const GatewayCall &call) {
    ModelRequest request;
    request.prompt = host.prompt_text(call.prompt);
    HostRef config = host.load_config();
    std::optional<std::string> user_provider = host.user_provider();
    request.provider = choose_provider(call.provider, user_provider, host.config_value(config, "USE_LLM"));
    std::optional<std::string> user_model = host.user_model();
    request.model =
        choose_model(call.model, user_model, host.config_value(config, model_key(request.provider)), request.provider);
    request.sampling = sampling_for(call.json_mode);
    request.request_type = "report_generation";
    request.source = "document";

    ModelAnswer answer = host.generate(call, request);
    CallUsage usage{request.provider, request.model, estimate_tokens(request.prompt), estimate_tokens(answer.counted)};
    host.track_usage(usage);
    if (!call.json_mode) return answer.value;
    // A map answer goes on as its JSON text, because the processing step works on text; any other
    // answer goes on as the client's own value.
    return host.process_json_response(answer.is_map ? answer.text : answer.value, call.json_schema);
}

}  // namespace plancraft::llm
