/*
 * Brings one shared processor into being and embeds texts for it. A caller enters through
 * initialise_once, which lets a single thread run the steps while others wait on Initialisation.
 * The steps read the settings record and the configuration map into ProcessorValues, then pass
 * them to the host in a fixed order: values, store, document graphs, embedding model, schema. A
 * failed run is undone by the host and can be tried again, whereas trouble with the embedding
 * model is only logged.
 */
#include "plugins/rag/docmill/graph/graphrag_processor.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::graph {

using common::Value;

namespace {

constexpr const char *DEFAULT_ENTITY_TYPES = "organization,person,geo,technology,product";

// A text the processor calls a text method on; anything else fails as that call would.
const std::string &text_for(const Value &v, const char *method) {
    if (!v.is_string()) throw common::TypeError("'" + kind_of(v) + "' object has no attribute '" + method + "'");
    // The reference points into v, so callers hold the value in a named local for as long as they
    // use the text.
    return v.get_ref<const std::string &>();
}

Value config_value(const Value &config, const char *key, Value fallback) {
    if (!config.is_object()) throw common::TypeError("'" + kind_of(config) + "' object has no attribute 'get'");
    return common::get_or(config, key, std::move(fallback));
}

}  // namespace

Value default_graphrag_config() {
    Value out = Value::object();
    // Numbers and flags are kept as text here; int_of turns "1" into 1 and the detection flag is
    // compared as a word.
    out["RAG_GRAPHRAG_MAX_GLEANINGS"] = "1";
    out["RAG_GRAPHRAG_ENTITY_TYPES"] = DEFAULT_ENTITY_TYPES;
    out["RAG_GRAPHRAG_COMMUNITY_DETECTION"] = "true";
    return out;
}

int64_t int_of(const Value &v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) throw common::ValueError("int too large: " + std::to_string(u));
        return static_cast<int64_t>(u);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // NaN, infinities and huge values are refused before the cast, because converting a double
        // outside int64_t's range is undefined. The 9.2e18 limit sits just under 2^63, about
        // 9.223e18. Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3.
        if (std::isnan(d)) throw common::ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw common::ValueError("cannot convert float infinity to integer");
        if (std::fabs(d) >= 9.2e18) throw common::ValueError("int too large: " + common::text::float_repr(d));
        return static_cast<int64_t>(std::trunc(d));
    }
    if (v.is_string()) return common::text::parse_int(v.get_ref<const std::string &>());
    throw common::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                            kind_of(v) + "'");
}

ProcessorValues read_processor_values(const Value &settings, const Value &config) {
    ProcessorValues out;
    auto setting = [&](const char *key) -> const Value * { return common::member(settings, key); };
    if (const Value *v = setting("embedding_model"))
        out.embedding_model = v->is_string() ? v->get<std::string>() : common::py_str(*v);
    else
        out.embedding_model = "nlpai-lab/KURE-v1";
    // A missing size keeps the default from ProcessorValues, 1200 here and 100 for the overlap.
    if (const Value *v = setting("chunk_size")) out.chunk_size = int_of(*v);
    if (const Value *v = setting("chunk_overlap")) out.chunk_overlap = int_of(*v);

    out.max_gleanings = int_of(config_value(config, "RAG_GRAPHRAG_MAX_GLEANINGS", 1));
    Value types = config_value(config, "RAG_GRAPHRAG_ENTITY_TYPES", DEFAULT_ENTITY_TYPES);
    // Spaces survive the cut: "person, geo" gives "person" and " geo".
    out.entity_types = common::text::split(text_for(types, "split"), ",");
    Value detection = config_value(config, "RAG_GRAPHRAG_COMMUNITY_DETECTION", "true");
    // Unlike the enable switch below, a real boolean is refused here with a TypeError, since only
    // text passes text_for. "True" turns detection on, "1" leaves it off.
    out.community_detection = common::text::lower(text_for(detection, "lower")) == "true";

    Value enable = common::get_or(settings, "enable_graphrag", "false");
    if (enable.is_boolean())
        out.enabled = enable.get<bool>();
    else
        out.enabled = common::text::lower(common::py_str(enable)) == "true";
    return out;
}

void init_embedding_model(ProcessorHost &host, const std::string &embedding_model) {
    try {
        // The model is shared by the module, so it is loaded only when absent; take_module_model
        // then hands it to this processor.
        if (!host.module_model_present()) host.load_module_model();
        if (host.take_module_model())
            logger().info("[GraphRAG] 기존 임베딩 모델 재사용: " + embedding_model);
        else
            logger().error("[GraphRAG] 임베딩 모델을 사용할 수 없음");
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 임베딩 모델 초기화 실패: " + std::string(e.what()));
        try {
            host.clear_embeddings();
        } catch (const std::exception &) {
            // Nothing was set then: the attribute stays absent-as-None for the host.
        }
    }
}

void initialise_processor(ProcessorHost &host) {
    host.set_logger();
    Value settings = host.read_settings();
    Value config = host.keep_config();
    // Reading can throw on a bad number or type, and it does so before any value, store or graph
    // is set on the host.
    ProcessorValues values = read_processor_values(settings, config);
    host.set_values(values);
    host.set_store(values.enabled);
    logger().info(values.enabled ? "[GraphRAG] GraphRAG 활성화 - KnowledgeGraph 초기화"
                                 : "[GraphRAG] GraphRAG 비활성화");
    host.set_document_graphs();
    init_embedding_model(host, values.embedding_model);
    // Runs last, once the store has been set, and only when the store is enabled.
    if (values.enabled) host.check_schema();
}

bool initialise_once(Initialisation &once, ProcessorHost &host) {
    bool ran = once.run([&] {
        try {
            initialise_processor(host);
        } catch (...) {
            // The reset happens while this run still counts as running, so no other caller can
            // start a new attempt until the half-set attributes have been dealt with.
            host.reset();
            throw;
        }
    });
    if (ran) logger().info("[GraphRAG] GraphRAGProcessor 초기화 완료");
    return ran;
}

// ---- Initialisation ------------------------------------------------------------

bool Initialisation::claim() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (done_.load(std::memory_order_acquire)) return false;
        if (!running_.load(std::memory_order_acquire)) break;
        // The attempt number is noted under the lock so that, after waking, the waiter can tell
        // its own run from a later one.
        const uint64_t waited = attempt_;
        // Checking running_ alone is not enough: another caller may claim a new attempt before
        // this thread gets the lock back, and running_ would then be true again.
        cv_.wait(lock, [&] { return !running_.load(std::memory_order_acquire) || attempt_ != waited; });
        if (done_.load(std::memory_order_acquire)) return false;
        // Say this thread waited for attempt 1. If attempt 2 has also failed by now,
        // failed_attempt_ is 2, so that failure is not ours and the loop starts over.
        if (failed_attempt_ == waited && failure_) {
            // Copied before unlocking, because a later finish may replace failure_ once the lock
            // is free.
            std::exception_ptr failure = failure_;
            lock.unlock();
            std::rethrow_exception(failure);
        }
    }
    running_.store(true, std::memory_order_release);
    ++attempt_;
    return true;
}

void Initialisation::finish(std::exception_ptr failure) {
    std::exception_ptr previous;
    {
        std::lock_guard lock(mu_);
        previous = std::move(failure_);
        if (failure) {
            failure_ = std::move(failure);
            failed_attempt_ = attempt_;
        } else {
            // Set before running_ is cleared, so a lock-free reader that sees the run over also
            // sees done_ when it looks next.
            done_.store(true, std::memory_order_release);
        }
        running_.store(false, std::memory_order_release);
    }
    cv_.notify_all();
    // `previous` may hold a host exception: it goes here, with no lock held.
}

// ---- embeddings ------------------------------------------------------------------

std::vector<std::vector<double>> generate_embeddings(TextEmbedder *model, const std::vector<std::string> &texts) {
    if (!model || texts.empty()) return {};
    try {
        return model->embed_documents(texts);
    } catch (const std::exception &e) {
        logger().info("임베딩 생성 실패: " + std::string(e.what()));
        // A failure looks the same to the caller as having no texts; only the log tells them
        // apart.
        return {};
    }
}

}  // namespace docmill::graph
