/*
 * Builds the settings record by layering sources in a Working map whose slots follow the KEYS
 * table. Defaults go in first, then the exported lines of the configuration file, then the
 * environment, so a later source replaces an earlier one for the same key. The rag_mode profile
 * then adjusts a few values in local copies, leaving the map as the sources gave it. Finally each
 * row's Kind decides how its member is produced, and the active model name is resolved from the
 * same map. A malformed file line is logged and ends the file step, while a malformed number ends
 * the build.
 */
#include "plugins/rag/docmill/settings/rag_settings.hpp"

#include <array>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/artifact_paths.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/search_mode.hpp"

namespace docmill {

namespace text = common::text;
using common::Value;

namespace {

// How step 6 turns a row's source value into its record member. The on/off kinds accept different
// spellings: "on" is true for GRAPHRAG and RERIROVA but false for SWITCH and COMMUNITY.
enum class Kind {
    TEXT,       // source value unchanged
    INT,        // int(text)
    FLOAT,      // float(text)
    SWITCH,     // exactly "true" or "yes"
    GRAPHRAG,   // lower in {true, yes, 1, on}
    COMMUNITY,  // lower == "true"
    RERIROVA,   // lower in {true, yes, 1, on, async}
    PROFILE,    // decided by the rag_mode profile
    DERIVED,    // computed at assembly
};

// What step 2 puts in the slot. FALSE stores a boolean rather than text, so an unset
// force_pdf_conversion, a TEXT kind, comes out as false while a configured one comes out as its
// string. DERIVED stores nothing.
enum class Default { TEXT, FALSE, NONE, DOCS_PATH, DERIVED };

// One row per record member. A row without file_name takes neither file nor environment input, so
// enable_graphrag, for one, is fixed by its default. With a file_name but from_env false, only the
// file can replace the default.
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
// Holds the table at the record's documented size, so a row added or dropped by accident stops the
// build.
static_assert(std::size(KEYS) == 57);

constexpr size_t N_KEYS = std::size(KEYS);

// Finds a key's position by linear search. A name that is not in the table reaches the throw,
// which stops compilation wherever the result must be a constant, as for provider_index in
// active_model.
constexpr size_t key_index(std::string_view name) {
    for (size_t i = 0; i < N_KEYS; ++i)
        if (name == KEYS[i].key) return i;
    throw "unknown settings key";  // compile-time only
}

// The working map of one build: source values by key position; a derived key
// has no entry (absent) until the record is assembled.
struct Working {
    std::array<Value, N_KEYS> values;
    std::array<bool, N_KEYS> present{};

    void set(size_t i, Value v) {
        values[i] = std::move(v);
        present[i] = true;
    }
    // An absent slot reads as null through one shared static, which lets the method return a
    // reference in both cases. Code that must tell absent from a stored null checks present
    // instead, as active_model does.
    const Value &get(size_t i) const {
        static const Value none;
        return present[i] ? values[i] : none;
    }
};

// Exact, case-sensitive match on strings: "True", "1" and a boolean true all give false.
bool is_switch_text(const Value &v) {
    return v.is_string() && (v.get_ref<const std::string &>() == "true" || v.get_ref<const std::string &>() == "yes");
}

std::string lowered(const Value &v) { return text::lower(v.is_string() ? v.get<std::string>() : common::py_str(v)); }

std::string as_text(const Value &v) { return v.is_string() ? v.get<std::string>() : common::py_str(v); }

// Step 3: the builder's own reading of the configuration file.
void apply_config_file(Working &work) {
    std::optional<std::vector<std::string>> lines;
    try {
        lines = read_config_lines(morvo_conf_path());
        if (!lines) return;
        for (const auto &raw : *lines) {
            std::string_view line = text::strip(raw);
            // Blank lines, comments and plain assignments are passed over here, before a missing
            // '=' can count as an error.
            if (!line.starts_with("export")) continue;
            // Splits at the first '=', so a value may hold more of them: export OLLAMA_MODEL="a=b"
            // gives the name OLLAMA_MODEL and the value a=b.
            size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                throw common::ValueError("not enough values to unpack (expected 2, got 1)");
            std::string name(text::strip(text::replace_all(line.substr(0, eq), "export ", "")));
            std::string_view value = text::strip_chars(text::strip(line.substr(eq + 1)), "\"");
            for (size_t i = 0; i < N_KEYS; ++i) {
                if (KEYS[i].file_name && name == KEYS[i].file_name) {
                    // Overwrites the slot on each match, so when a name is exported twice the last
                    // line wins.
                    work.set(i, std::string(value));
                    break;
                }
            }
        }
    } catch (const std::exception &e) {
        // The error ends the file step but not the build. If the second of three export lines has
        // no '=', the first stays applied, the third is not read, and the build goes on to the
        // environment.
        logger().info(std::string("Error reading config file: ") + e.what());
    }
}

// The active model name over the working map (only its text values count).
std::string active_model(const Working &work) {
    constexpr size_t provider_index = key_index("ai_provider");
    std::optional<std::string> provider;
    if (work.present[provider_index]) provider = as_text(work.values[provider_index]);
    // Answers the resolver from the working map. An absent slot gives the default candidate,
    // ABSENT; null and other falsy non-strings become SKIP, so the resolver moves on, while a
    // truthy non-string becomes NON_TEXT and makes it throw.
    return resolve_active_ai_model(provider, [&](const std::string &key) {
        ModelCandidate c;
        for (size_t i = 0; i < N_KEYS; ++i) {
            if (key != KEYS[i].key) continue;
            if (!work.present[i]) return c;
            const Value &v = work.values[i];
            if (v.is_string()) {
                c.kind = ModelCandidate::Kind::TEXT;
                c.text = v.get<std::string>();
            } else {
                c.kind = common::truthy(v) ? ModelCandidate::Kind::NON_TEXT : ModelCandidate::Kind::SKIP;
                c.text = v.type_name();
            }
            return c;
        }
        return c;
    });
}

}  // namespace

// The steps run in order of precedence, so moving the file step after the environment loop would
// change which source wins.
Value get_rag_settings() {
    // 1. Environment refresh.
    load_morvo_config();

    // 2. Defaults.
    Working work;
    for (size_t i = 0; i < N_KEYS; ++i) {
        switch (KEYS[i].def_kind) {
            case Default::TEXT:
                work.set(i, KEYS[i].def);
                break;
            case Default::FALSE:
                work.set(i, false);
                break;
            case Default::NONE:
                work.set(i, nullptr);
                break;
            case Default::DOCS_PATH:
                work.set(i, common::paths::join({common::paths::home_dir(), ".morvo", "rag_docs"}));
                break;
            // Leaves the slot absent; step 6 computes these members without a source value.
            case Default::DERIVED:
                break;
        }
    }

    // 3. Configuration file; 4. environment.
    apply_config_file(work);
    // Replaces file values: RAG_TOP_K at 5 in the file and 8 in the environment gives 8. Rows with
    // from_env false, such as ai_provider, keep what they had.
    for (size_t i = 0; i < N_KEYS; ++i) {
        if (!KEYS[i].from_env || !KEYS[i].file_name) continue;
        if (auto v = common::env::get(KEYS[i].file_name)) work.set(i, *v);
    }

    // 5. Profile.
    const std::string rag_mode = as_text(work.get(key_index("rag_mode")));
    // These copies carry the profile's changes. The map itself is not altered, so step 6 must read
    // the copies, not the slots, for PROFILE rows.
    std::string chunking = as_text(work.get(key_index("chunking_strategy")));
    std::string strategy = as_text(work.get(key_index("enhanced_embedding_strategy")));
    Value image_embeddings = work.get(key_index("generate_image_embeddings"));
    bool text_only = is_switch_text(work.get(key_index("process_text_only")));
    bool enhanced = is_switch_text(work.get(key_index("use_enhanced_embedding")));
    // The match is exact, so "Rich" counts as an unknown mode and the profile changes nothing.
    const bool known = rag_mode == "fast" || rag_mode == "normal" || rag_mode == "rich" || rag_mode == "ocr" ||
                       rag_mode == "intelligence";
    // Only the value "default" gives way: "semantic" survives, and an explicit "default" is
    // treated like an unset one. In rich mode with nothing else configured, the result is chunking
    // "page", enhanced true and strategy "hybrid".
    if (known && rag_mode != "fast" && chunking == "default") chunking = "page";
    // Overrides the source, so even an explicit "true" comes out false here. As rag_mode defaults
    // to "fast", this is also the result with no configuration at all.
    if (rag_mode == "fast" || rag_mode == "normal") enhanced = false;
    if ((rag_mode == "rich" || rag_mode == "ocr" || rag_mode == "intelligence") && strategy == "questions")
        strategy = "hybrid";
    // These two modes force both values whatever the sources say. The image value stays text,
    // "no", unlike the boolean beside it.
    if (rag_mode == "ocr" || rag_mode == "intelligence") {
        text_only = true;
        image_embeddings = "no";
    }

    // 6. Assembly. Keys are unique and in table order, so members are appended directly.
    Value record = Value::object();
    auto &members = record.get_ref<Value::object_t &>();
    members.reserve(N_KEYS);
    // Filled at ai_model and reused at active_ai_model, so both members hold the same name and the
    // resolver, which may also read the environment, runs once.
    std::optional<std::string> model;
    for (size_t i = 0; i < N_KEYS; ++i) {
        const Key &k = KEYS[i];
        const std::string_view key = k.key;
        const Value &src = work.get(i);
        Value out;
        switch (k.kind) {
            case Kind::TEXT:
                out = src;
                break;
            case Kind::INT:
                // Text that is not a number throws here, and no handler in this function catches
                // it, so the caller gets an exception and no partial record.
                out = text::parse_int(as_text(src));
                break;
            case Kind::FLOAT:
                out = text::parse_float(as_text(src));
                break;
            case Kind::SWITCH:
                out = is_switch_text(src);
                break;
            case Kind::GRAPHRAG: {
                std::string v = lowered(src);
                out = v == "true" || v == "yes" || v == "1" || v == "on";
                break;
            }
            case Kind::COMMUNITY:
                out = lowered(src) == "true";
                break;
            case Kind::RERIROVA: {
                std::string v = lowered(src);
                out = v == "true" || v == "yes" || v == "1" || v == "on" || v == "async";
                break;
            }
            // Taken from the locals of step 5. semantic_chunker has no source of its own and
            // follows the chunking left after the profile.
            case Kind::PROFILE:
                if (key == "process_text_only")
                    out = text_only;
                else if (key == "chunking_strategy")
                    out = chunking;
                else if (key == "semantic_chunker")
                    out = chunking == "semantic";
                else if (key == "use_enhanced_embedding")
                    out = enhanced;
                else if (key == "enhanced_embedding_strategy")
                    out = strategy;
                else if (key == "generate_image_embeddings")
                    out = image_embeddings;
                break;
            case Kind::DERIVED:
                if (key == "ai_model" || key == "active_ai_model") {
                    if (!model) model = active_model(work);
                    out = *model;
                } else if (key == "search_mode") {
                    // A falsy source is passed as "", which normalises to "vector".
                    out = normalize_rag_search_mode(common::truthy(src) ? as_text(src) : "");
                } else if (key == "rerirova_mode") {
                    out = RERIROVA_DEFAULT_MODE;
                } else if (key == "rerirova_chunk_size") {
                    out = RERIROVA_DEFAULT_CHUNK_SIZE;
                } else if (key == "rerirova_chunk_overlap") {
                    out = RERIROVA_DEFAULT_CHUNK_OVERLAP;
                } else if (key == "rerirova_retry_limit") {
                    out = RERIROVA_DEFAULT_RETRY_LIMIT;
                } else if (key == "rerirova_output_dir") {
                    // Turns null and empty text into nullopt, so the default user_id "" is passed
                    // on as not given.
                    auto nonempty = [&](size_t index) -> std::optional<std::string> {
                        const Value &v = work.get(index);
                        if (!common::truthy(v)) return std::nullopt;
                        return as_text(v);
                    };
                    // A ValueError costs only this member: the build goes on with an empty string
                    // in its place. Other exception types still leave the function.
                    try {
                        out = get_rerirova_output_root(nonempty(key_index("rag_docs_path")),
                                                       nonempty(key_index("user_id")), std::nullopt);
                    } catch (const common::ValueError &e) {
                        logger().warning("rerirova_output_dir을 정할 수 없습니다:", e.what());
                        out = "";
                    }
                }
                break;
        }
        members.emplace_back(std::string(key), std::move(out));
    }
    return record;
}

}  // namespace docmill
