/*
 * Turns a model source into a CLIP processor and model pair, and walks a fixed order of sources
 * until one loads. Each rung of the ladder goes through the ports object: it switches the two
 * offline variables, loads, and leaves an optional either filled, which skips the rungs below, or
 * empty, which lets the next one run. An exception from the last rung, or from the steps before
 * the first, reaches one outer handler, which writes log lines and a structured record and returns
 * nullopt. The error naming and stack text helpers serve that handler, and the vector failure
 * record has the same outer layout.
 */
#include "plugins/rag/docmill/models/clip_ladder.hpp"

#include "common/errors.hpp"
#include "common/image_reader.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/hub_client.hpp"

namespace docmill::models {

std::string resolve_clip_folder(const ClipLoadOptions &o) {
    return model_folder(o.source, o.cache_dir, o.local_files_only);
}

namespace {

// The projection check after an online load: an exported text configuration
// that names projection_dim but no hidden_size.
std::optional<std::string> projection_note(const ClipModel &m) {
    // The raw JSON is read because the parsed tower configuration has already filled a missing
    // hidden_size with its default and can no longer show that the key was absent.
    const common::Value &raw = m.config().raw;
    if (!raw.contains("text_config") || !raw["text_config"].is_object()) return std::nullopt;
    const common::Value &t = raw["text_config"];
    if (t.contains("hidden_size") || !t.contains("projection_dim")) return std::nullopt;
    return common::py_str(t["projection_dim"]);
}

}  // namespace

// The folder is resolved once, so both halves come from the same snapshot. A failure in either
// load leaves as an exception, and no half-filled pair is returned.
ClipPair load_clip(const ClipLoadOptions &options) {
    ClipPair p;
    const std::string folder = resolve_clip_folder(options);
    p.processor = ClipProcessor::load(folder);
    p.model = ClipModel::load(folder);
    return p;
}

// The tests run from top to bottom and the first match wins, so a type derived from another one in
// the list has to stand above it. A type that matches none of them, such as std::length_error, is
// reported as "Exception".
std::string error_kind_name(const std::exception &e) {
    if (dynamic_cast<const common::image::UnidentifiedImageError *>(&e)) return "UnidentifiedImageError";
    if (dynamic_cast<const common::image::ImageTooLargeError *>(&e)) return "ImageTooLargeError";
    if (dynamic_cast<const common::KeyError *>(&e)) return "KeyError";
    if (dynamic_cast<const common::TypeError *>(&e)) return "TypeError";
    if (dynamic_cast<const common::UnicodeDecodeError *>(&e)) return "UnicodeDecodeError";
    if (dynamic_cast<const common::ValueError *>(&e)) return "ValueError";
    if (dynamic_cast<const common::NotFoundError *>(&e)) return "FileNotFoundError";
    if (dynamic_cast<const common::PermissionError *>(&e)) return "PermissionError";
    if (dynamic_cast<const common::TimeoutError *>(&e)) return "TimeoutError";
    if (dynamic_cast<const common::OSError *>(&e)) return "OSError";
    if (dynamic_cast<const common::RuntimeError *>(&e)) return "RuntimeError";
    if (dynamic_cast<const std::bad_alloc *>(&e)) return "MemoryError";
    return "Exception";
}

std::string ClipLadderPorts::kind_of(const std::exception &e) { return error_kind_name(e); }

// Lays the text out like a Python traceback with a single frame. With kind "ValueError" and text
// "bad size" the last line reads "ValueError: bad size".
std::string failure_stack(const std::string &where, const std::string &kind, const std::string &text) {
    return "Traceback (most recent call last):\n  File \"docmill\", in " + where + "\n" + kind + ": " + text + "\n";
}

common::Value vector_failure_record(bool text_op, const std::string &subject, const std::string &kind,
                                    const std::string &text, const std::string &stack) {
    common::Value r = common::Value::object();
    r["category"] = "error";
    r["level"] = "ERROR";
    r["service"] = "rag-image-embedding";
    r["message"] = text_op ? "이미지 텍스트 임베딩 생성 실패" : "이미지 파일 임베딩 생성 실패";
    r["error_code"] = kind;
    common::Value meta = common::Value::object();
    if (text_op) {
        constexpr size_t LIMIT = 200;
        // The limit is inclusive: 200 code points stay as they are, while 201 become the first 200
        // plus the dots.
        meta["image_description"] =
            common::text::cp_len(subject) <= LIMIT ? subject : common::text::cp_slice(subject, 0, LIMIT) + "...";
    } else {
        meta["image_path"] = subject;
    }
    meta["error_message"] = text;
    meta["stack"] = stack;
    meta["failure_point"] = text_op ? "image_text_embedding_generation" : "image_file_embedding_generation";
    r["metadata"] = meta;
    return r;
}

std::optional<ClipLoaded> run_clip_ladder(ClipLadderPorts &ports) {
    // Declared outside the try so the handler can still read them. An empty string there means the
    // failure came before that setting was known, and the record then carries null in its place.
    std::string model_id, cache;
    std::string where = "get_image_embedding_model";
    try {
        // Thrown inside the try, so an unusable runtime ends in the same log lines and record as a
        // failed load.
        if (!ports.runtime_loadable()) throw common::RuntimeError("the CLIP runtime is not available");
        model_id = ports.configured_model();
        cache = ports.cache_dir();
        ports.set_env("TRANSFORMERS_CACHE", cache);
        ports.set_env("HF_HOME", cache);
        ports.info(ports.label() + ": 이미지 임베딩 모델 로딩 시작 - " + model_id + " (cache: " + cache + ")");

        std::optional<ClipLoaded> loaded;
        // Whatever std::exception arises here counts as a local miss, a failed path lookup
        // included. Its text is dropped, and the warning on the next rung is the only trace of it.
        try {
            const std::string folder = ports.local_model_path(model_id, cache);
            ports.info("🔍 로컬 이미지 모델 검색 중: " + model_id + " -> " + folder);
            ports.set_env("HF_HUB_OFFLINE", "1");
            ports.set_env("TRANSFORMERS_OFFLINE", "1");
            loaded = ClipLoaded{ports.load({folder, cache, true}), model_id};
            ports.info("✅ 로컬 이미지 모델 로드 성공: " + folder);
        } catch (const std::exception &) {
            // The success message follows the assignment, so a logger that throws would leave the
            // optional filled; the reset makes the rung count as failed.
            loaded.reset();
        }
        if (!loaded) {
            std::string online_failure;
            try {
                ports.warning("⚠️ 로컬 이미지 모델 없음, 온라인 다운로드 시도: " + model_id);
                ports.set_env("HF_HUB_OFFLINE", "0");
                ports.set_env("TRANSFORMERS_OFFLINE", "0");
                // The source is now the identifier instead of a folder, and local_files_only is
                // false, so a download is allowed.
                loaded = ClipLoaded{ports.load({model_id, cache, false}), model_id};
                ports.info("✅ 온라인 이미지 모델 다운로드 및 로드 성공: " + model_id);
                if (auto dim = loaded->pair.model ? projection_note(*loaded->pair.model) : std::nullopt)
                    ports.info("[docmill] 이미지 임베딩 모델: projection_dim을 사용 - " + *dim);
            } catch (const std::exception &e) {
                loaded.reset();
                // The text is copied out because the exception ends with this handler, while the
                // message is needed again below it.
                online_failure = ports.text_of(e);
                ports.error("❌ 온라인 이미지 모델 다운로드 실패: " + online_failure);
            }
            if (!loaded) {
                ports.error("모델 '" + model_id + "' 로딩 중 오류 발생: " + online_failure);
                ports.info(std::string("대체 모델로 시도: ") + CLIP_FALLBACK_MODEL);
                try {
                    const std::string folder = ports.local_model_path(CLIP_FALLBACK_MODEL, cache);
                    ports.set_env("HF_HUB_OFFLINE", "1");
                    ports.set_env("TRANSFORMERS_OFFLINE", "1");
                    // The pair carries the fallback's name, so the caller can tell which model it
                    // received.
                    loaded = ClipLoaded{ports.load({folder, cache, true}), CLIP_FALLBACK_MODEL};
                    ports.info(std::string("✅ 로컬 대체 모델 '") + CLIP_FALLBACK_MODEL + "' 로딩 성공");
                } catch (const std::exception &) {
                    loaded.reset();
                }
                if (!loaded) {
                    try {
                        ports.set_env("HF_HUB_OFFLINE", "0");
                        ports.set_env("TRANSFORMERS_OFFLINE", "0");
                        loaded = ClipLoaded{ports.load({CLIP_FALLBACK_MODEL, cache, false}), CLIP_FALLBACK_MODEL};
                        ports.info(std::string("✅ 온라인 대체 모델 '") + CLIP_FALLBACK_MODEL + "' 다운로드 성공");
                    } catch (const std::exception &e) {
                        ports.error(std::string("대체 모델 '") + CLIP_FALLBACK_MODEL +
                                    "' 로딩도 실패: " + ports.text_of(e));
                        where = "load_clip('" + std::string(CLIP_FALLBACK_MODEL) + "')";
                        // Passes the original exception on, so the outer handler reports its own
                        // kind. By now `where` names the fallback load, and the stack text points
                        // there.
                        throw;
                    }
                }
            }
        }
        // The optional is filled at this point, because the last rung either fills it or throws.
        return loaded;
    } catch (const std::exception &e) {
        const std::string kind = ports.kind_of(e), text = ports.text_of(e);
        const std::string stack = failure_stack(where, kind, text);
        ports.error("이미지 임베딩 모델 로드 실패: " + text);
        ports.error("상세 오류 정보: " + stack);
        common::Value record = common::Value::object();
        record["category"] = "error";
        record["level"] = "ERROR";
        record["service"] = "rag-image-embedding";
        record["message"] =
            model_id.empty() ? common::Value(nullptr) : common::Value("이미지 임베딩 모델 초기화 실패: " + model_id);
        record["error_code"] = kind;
        common::Value meta = common::Value::object();
        meta["model_name"] = model_id.empty() ? common::Value(nullptr) : common::Value(model_id);
        meta["fallback_model"] = CLIP_DEFAULT_MODEL;
        meta["error_message"] = text;
        meta["stack"] = stack;
        meta["cache_folder"] = cache.empty() ? common::Value(nullptr) : common::Value(cache);
        meta["failure_point"] = "image_model_initialization";
        record["metadata"] = meta;
        // A failing database log must not replace the result: the error lines are already written,
        // and the caller still gets nullopt.
        try {
            ports.log_to_db(record);
        } catch (const std::exception &le) {
            ports.error("Failed to log to database: " + ports.text_of(le));
        }
        return std::nullopt;
    }
}

}  // namespace docmill::models
