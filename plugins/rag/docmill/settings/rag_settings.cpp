#include "plugins/rag/docmill/settings/rag_settings.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/graph/artifact_paths.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/search_mode.hpp"

namespace docmill {

namespace text = common::text;
using common::Value;

namespace {

enum class Kind {
    TEXT,          // source value unchanged
    INT,           // int(text)
    FLOAT,         // float(text)
    SWITCH,        // exactly "true" or "yes"
    GRAPHRAG,      // lower in {true, yes, 1, on}
    COMMUNITY,     // lower == "true"
    RERIROVA,      // lower in {true, yes, 1, on, async}
    PROFILE,       // decided by the rag_mode profile
    DERIVED,       // computed at assembly
};

enum class Default { TEXT, FALSE, NONE, DOCS_PATH, DERIVED };

struct Key {
    const char *key;
    Default def_kind;
    const char *def;        // text default
    const char *file_name;  // nullptr: no source in the file
    bool from_env;          // the environment table holds the same name
    Kind kind;
};

// The record's keys in order. Names fed by the file only have from_env = false.
constexpr Key KEYS[] = {
    {"chunk_size", Default::TEXT, "1000", "RAG_CHUNK_SIZE", true, Kind::INT},
    {"chunk_overlap", Default::TEXT, "200", "RAG_CHUNK_OVERLAP", true, Kind::INT},
    {"top_k", Default::TEXT, "3", "RAG_TOP_K", true, Kind::INT},
    {"force_cpu", Default::TEXT, "false", "RAG_FORCE_CPU", true, Kind::SWITCH},
    {"user_id", Default::TEXT, "", "RAG_USER_ID", true, Kind::TEXT},
    {"rag_docs_path", Default::DOCS_PATH, "", "RAG_DOCS_PATH", true, Kind::TEXT},
    {"process_text_only", Default::TEXT, "false", "RAG_PROCESS_TEXT_ONLY", true, Kind::PROFILE},
    {"embedding_model", Default::TEXT, "nlpai-lab/KURE-v1", "RAG_EMBEDDING_MODEL", true, Kind::TEXT},
    {"image_embedding_model", Default::TEXT, "Bingsu/clip-vit-base-patch32-ko", "RAG_IMAGE_EMBEDDING_MODEL", true,
     Kind::TEXT},
    {"semantic_chunker", Default::DERIVED, "", nullptr, false, Kind::PROFILE},
    {"detect_column_type", Default::FALSE, "", "RAG_DETECT_COLUMN_TYPE", true, Kind::SWITCH},
    {"semantic_chunker_model", Default::TEXT, "snunlp/KR-SBERT-V40K-klueNLI-augSTS", "RAG_SENTENCE_TRANSFORMER_MODEL",
     true, Kind::TEXT},
    {"rag_mode", Default::TEXT, "fast", "RAG_MODE", true, Kind::TEXT},
    {"pdf_backend", Default::TEXT, "pymupdf", "RAG_PDF_BACKEND", true, Kind::TEXT},
    {"chunking_strategy", Default::TEXT, "default", "RAG_CHUNKING_STRATEGY", true, Kind::PROFILE},
    {"keyword_precision_threshold", Default::TEXT, "0.1", "RAG_KEYWORD_PRECISION_THRESHOLD", true, Kind::FLOAT},
    {"semantic_relevance_threshold", Default::TEXT, "0.15", "RAG_SEMANTIC_RELEVANCE_THRESHOLD", true, Kind::FLOAT},
    {"content_quality_threshold", Default::TEXT, "0.3", "RAG_CONTENT_QUALITY_THRESHOLD", true, Kind::FLOAT},
    {"recency_threshold", Default::TEXT, "0.0", "RAG_RECENCY_THRESHOLD", true, Kind::FLOAT},
    {"use_enhanced_embedding", Default::TEXT, "true", "USE_ENHANCED_EMBEDDING", true, Kind::PROFILE},
    {"enhanced_embedding_strategy", Default::TEXT, "questions", "ENHANCED_EMBEDDING_STRATEGY", true, Kind::PROFILE},
    {"large_context_chunking", Default::TEXT, "no", "RAG_LARGE_CONTEXT_CHUNKING", true, Kind::TEXT},
    {"force_pdf_conversion", Default::FALSE, "", "RAG_FORCE_PDF_CONVERSION", true, Kind::TEXT},
    {"keyword_precision_weight", Default::TEXT, "0.35", "RAG_KEYWORD_PRECISION_WEIGHT", true, Kind::TEXT},
    {"semantic_relevance_weight", Default::TEXT, "0.35", "RAG_SEMANTIC_RELEVANCE_WEIGHT", true, Kind::TEXT},
    {"content_quality_weight", Default::TEXT, "0.2", "RAG_CONTENT_QUALITY_WEIGHT", true, Kind::TEXT},
    {"recency_weight", Default::TEXT, "0.1", "RAG_RECENCY_WEIGHT", true, Kind::TEXT},
    {"ai_provider", Default::TEXT, "ollama", "USE_LLM", false, Kind::TEXT},
    {"ai_model", Default::TEXT, "pelduran:latest", "OLLAMA_MODEL", false, Kind::DERIVED},
    {"active_ai_model", Default::DERIVED, "", nullptr, false, Kind::DERIVED},
    {"vllm_model", Default::NONE, "", "VLLM_MODEL", true, Kind::TEXT},
    {"openai_model", Default::TEXT, "", "OPENAI_MODEL", false, Kind::TEXT},
    {"anthropic_model", Default::TEXT, "", "ANTHROPIC_MODEL", false, Kind::TEXT},
    {"gemini_model", Default::TEXT, "", "GEMINI_MODEL", false, Kind::TEXT},
    {"enable_graphrag", Default::TEXT, "false", nullptr, false, Kind::GRAPHRAG},
    {"search_mode", Default::TEXT, "vector", "RAG_SEARCH_MODE", true, Kind::DERIVED},
    {"graphrag_mode", Default::TEXT, "hybrid", nullptr, false, Kind::TEXT},
    {"graphrag_chunk_size", Default::TEXT, "1200", nullptr, false, Kind::INT},
    {"graphrag_chunk_overlap", Default::TEXT, "100", nullptr, false, Kind::INT},
    {"graphrag_entity_types", Default::TEXT, "organization,person,geo,technology,product", "RAG_GRAPHRAG_ENTITY_TYPES",
     true, Kind::TEXT},
    {"graphrag_max_gleanings", Default::TEXT, "1", "RAG_GRAPHRAG_MAX_GLEANINGS", true, Kind::INT},
    {"graphrag_community_detection", Default::TEXT, "true", "RAG_GRAPHRAG_COMMUNITY_DETECTION", true, Kind::COMMUNITY},
    {"enable_rerirova", Default::TEXT, "true", "RAG_ENABLE_RERIROVA", true, Kind::RERIROVA},
    {"rerirova_mode", Default::DERIVED, "", nullptr, false, Kind::DERIVED},
    {"rerirova_chunk_size", Default::DERIVED, "", nullptr, false, Kind::DERIVED},
    {"rerirova_chunk_overlap", Default::DERIVED, "", nullptr, false, Kind::DERIVED},
    {"rerirova_retry_limit", Default::DERIVED, "", nullptr, false, Kind::DERIVED},
    {"rerirova_output_dir", Default::DERIVED, "", nullptr, false, Kind::DERIVED},
    {"use_durivov", Default::NONE, "", "RAG_USE_DURIVOV", true, Kind::TEXT},
    {"durivov_path", Default::NONE, "", "DURIVOV_PATH", true, Kind::TEXT},
    {"vllm_api_base", Default::NONE, "", "DURIVOV_VLLM_SERVER", true, Kind::TEXT},
    {"ollama_proxy", Default::NONE, "", "OLLAMA_PROXY_SERVER", true, Kind::TEXT},
    {"durivov_chunking_strategy", Default::TEXT, "page", "RAG_DURIVOV_CHUNKING_STRATEGY", true, Kind::TEXT},
    {"durivov_max_workers", Default::TEXT, "1", "RAG_DURIVOV_MAX_WORKERS", true, Kind::TEXT},
    {"durivov_timeout", Default::TEXT, "600", "RAG_DURIVOV_TIMEOUT", true, Kind::TEXT},
    {"add_page_description", Default::TEXT, "no", "RAG_ADD_PAGE_DESCRIPTION", true, Kind::TEXT},
    {"generate_image_embeddings", Default::TEXT, "yes", "RAG_GENERATE_IMAGE_EMBEDDINGS", true, Kind::PROFILE},
};
static_assert(std::size(KEYS) == 57);

bool is_switch_text(const Value &v) {
    return v.is_string() && (v.get_ref<const std::string &>() == "true" || v.get_ref<const std::string &>() == "yes");
}

std::string lowered(const Value &v) { return text::lower(v.is_string() ? v.get<std::string>() : common::py_str(v)); }

std::string as_text(const Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

// Step 3: the builder's own reading of the configuration file.
void apply_config_file(Value &work) {
    std::optional<std::vector<std::string>> lines;
    try {
        lines = read_config_lines(morvo_conf_path());
        if (!lines) return;
        for (const auto &raw : *lines) {
            std::string_view line = text::strip(raw);
            if (!line.starts_with("export")) continue;
            size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                throw common::ValueError("not enough values to unpack (expected 2, got 1)");
            std::string name(text::strip(text::replace_all(line.substr(0, eq), "export ", "")));
            std::string_view value = text::strip_chars(text::strip(line.substr(eq + 1)), "\"");
            for (const auto &k : KEYS) {
                if (k.file_name && name == k.file_name) {
                    work[k.key] = std::string(value);
                    break;
                }
            }
        }
    } catch (const std::exception &e) {
        logger().info(std::string("Error reading config file: ") + e.what());
    }
}

}  // namespace

const std::vector<std::string> &rag_settings_keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> out;
        for (const auto &k : KEYS) out.emplace_back(k.key);
        return out;
    }();
    return keys;
}

Value get_rag_settings() {
    // 1. Environment refresh.
    load_morvo_config();

    // 2. Defaults.
    Value work = Value::object();
    for (const auto &k : KEYS) {
        switch (k.def_kind) {
        case Default::TEXT: work[k.key] = k.def; break;
        case Default::FALSE: work[k.key] = false; break;
        case Default::NONE: work[k.key] = nullptr; break;
        case Default::DOCS_PATH:
            work[k.key] = common::paths::join({common::paths::home_dir(), ".morvo", "rag_docs"});
            break;
        case Default::DERIVED: break;
        }
    }

    // 3. Configuration file; 4. environment.
    apply_config_file(work);
    for (const auto &k : KEYS) {
        if (!k.from_env || !k.file_name) continue;
        if (auto v = common::env::get(k.file_name)) work[k.key] = *v;
    }

    // 5. Profile.
    const std::string rag_mode = as_text(work["rag_mode"]);
    std::string chunking = as_text(work["chunking_strategy"]);
    std::string strategy = as_text(work["enhanced_embedding_strategy"]);
    Value image_embeddings = work["generate_image_embeddings"];
    bool text_only = is_switch_text(work["process_text_only"]);
    bool enhanced = is_switch_text(work["use_enhanced_embedding"]);
    const bool known = rag_mode == "fast" || rag_mode == "normal" || rag_mode == "rich" || rag_mode == "ocr" ||
                       rag_mode == "intelligence";
    if (known && rag_mode != "fast" && chunking == "default") chunking = "page";
    if (rag_mode == "fast" || rag_mode == "normal") enhanced = false;
    if ((rag_mode == "rich" || rag_mode == "ocr" || rag_mode == "intelligence") && strategy == "questions")
        strategy = "hybrid";
    if (rag_mode == "ocr" || rag_mode == "intelligence") {
        text_only = true;
        image_embeddings = "no";
    }

    // 6. Assembly.
    Value record = Value::object();
    for (const auto &k : KEYS) {
        const std::string key = k.key;
        const Value &src = work.contains(key) ? work[key] : Value();
        switch (k.kind) {
        case Kind::TEXT: record[key] = src; break;
        case Kind::INT: record[key] = text::parse_int(as_text(src)); break;
        case Kind::FLOAT: record[key] = text::parse_float(as_text(src)); break;
        case Kind::SWITCH: record[key] = is_switch_text(src); break;
        case Kind::GRAPHRAG: {
            std::string v = lowered(src);
            record[key] = v == "true" || v == "yes" || v == "1" || v == "on";
            break;
        }
        case Kind::COMMUNITY: record[key] = lowered(src) == "true"; break;
        case Kind::RERIROVA: {
            std::string v = lowered(src);
            record[key] = v == "true" || v == "yes" || v == "1" || v == "on" || v == "async";
            break;
        }
        case Kind::PROFILE:
            if (key == "process_text_only") record[key] = text_only;
            else if (key == "chunking_strategy") record[key] = chunking;
            else if (key == "semantic_chunker") record[key] = chunking == "semantic";
            else if (key == "use_enhanced_embedding") record[key] = enhanced;
            else if (key == "enhanced_embedding_strategy") record[key] = strategy;
            else if (key == "generate_image_embeddings") record[key] = image_embeddings;
            break;
        case Kind::DERIVED:
            if (key == "ai_model" || key == "active_ai_model") {
                if (!record.contains("ai_model")) record["ai_model"] = resolve_active_ai_model(work);
                record[key] = record["ai_model"];
            } else if (key == "search_mode") {
                record[key] = normalize_rag_search_mode(common::truthy(src) ? as_text(src) : "");
            } else if (key == "rerirova_mode") {
                record[key] = RERIROVA_DEFAULT_MODE;
            } else if (key == "rerirova_chunk_size") {
                record[key] = RERIROVA_DEFAULT_CHUNK_SIZE;
            } else if (key == "rerirova_chunk_overlap") {
                record[key] = RERIROVA_DEFAULT_CHUNK_OVERLAP;
            } else if (key == "rerirova_retry_limit") {
                record[key] = RERIROVA_DEFAULT_RETRY_LIMIT;
            } else if (key == "rerirova_output_dir") {
                auto nonempty = [&](const char *name) -> std::optional<std::string> {
                    if (!work.contains(name) || !common::truthy(work[name])) return std::nullopt;
                    return as_text(work[name]);
                };
                try {
                    record[key] = get_rerirova_output_root(nonempty("rag_docs_path"), nonempty("user_id"),
                                                           std::nullopt);
                } catch (const common::ValueError &e) {
                    logger().warning("rerirova_output_dir을 정할 수 없습니다:", e.what());
                    record[key] = "";
                }
            }
            break;
        }
    }
    return record;
}

}  // namespace docmill
