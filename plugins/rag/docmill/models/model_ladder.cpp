/*
 * Gets one model constructed in up to four attempts: local files and then an online load on the
 * chosen device, then the same pair again on the CPU. Lookups, environment changes, construction
 * and logging all go through LadderPorts, so this code only decides order and messages. An
 * exception from the first stage starts the CPU stage, even if the first device was already "cpu".
 * When the last attempt fails too, the errors are logged and the slot is cleared instead of an
 * exception being thrown. A separate helper, cpu_switch, reduces an argument and a setting to one
 * yes or no.
 */
#include "plugins/rag/docmill/models/model_ladder.hpp"

#include "common/text.hpp"

namespace docmill::models {
namespace {

// The texts of one family, in ladder order.
struct Texts {
    std::string search;         // 10.2 prefix (+ id " -> " path)
    bool local_names_path;      // 10.5 names the snapshot folder rather than the identifier
    std::string local_ok;       // 10.5 prefix
    std::string no_local;       // 11.1 warning prefix (+ id)
    bool offline_detail;        // 11.1 info with the local error
    std::string online_ok;      // 11.4 prefix (+ id)
    std::string online_failed;  // 11.5 prefix (+ error)
    std::string init_error;     // 12 error prefix (+ error)
    std::string fallback;       // 12 warning
    std::string cpu_local_ok;   // 13 prefix (+ path)
    std::string cpu_online_ok;  // 14
    std::string cpu_failed;     // 15 prefix (+ error)
    std::string none;           // 15 closing error
};

// Both tables are static, so the reference a Ladder keeps stays valid. The initialisers are
// positional: they must follow the field order of Texts, and two swapped strings would still
// compile.
const Texts &texts(ModelFamily f) {
    static const Texts embedding{"🔍 로컬 모델 검색 중: ",
                                 false,
                                 "✅ 로컬 모델 로드 성공: ",
                                 "⚠️ 로컬 모델 없음, 온라인 다운로드 시도: ",
                                 true,
                                 "✅ 온라인 모델 다운로드 및 로드 성공: ",
                                 "❌ 온라인 다운로드 실패: ",
                                 "Error in model initialization: ",
                                 "Falling back to CPU for embedding model",
                                 "✅ CPU 로컬 모델 로드 성공: ",
                                 "✅ CPU 온라인 모델 다운로드 성공",
                                 "Failed to initialize embedding model even with CPU: ",
                                 "Embedding model will be None - embeddings cannot be generated"};
    static const Texts semantic{"🔍 로컬 시맨틱 모델 검색 중: ",
                                true,
                                "✅ 로컬 시맨틱 모델 로드 성공: ",
                                "⚠️ 로컬 시맨틱 모델 없음, 온라인 다운로드 시도: ",
                                false,
                                "✅ 온라인 시맨틱 모델 다운로드 및 로드 성공: ",
                                "❌ 온라인 시맨틱 모델 다운로드 실패: ",
                                "Error in semantic model initialization: ",
                                "Falling back to CPU for semantic model",
                                "✅ CPU 로컬 시맨틱 모델 로드 성공: ",
                                "✅ CPU 온라인 시맨틱 모델 다운로드 성공",
                                "Failed to initialize semantic model even with CPU: ",
                                "Semantic model will be None - semantic chunking cannot be performed"};
    return f == ModelFamily::TEXT_EMBEDDING ? embedding : semantic;
}

// One run for one model. It keeps references to the identifier, cache path and ports, so it must
// not outlive them; run_model_ladder uses it as a temporary within a single call.
class Ladder {
  public:
    Ladder(ModelFamily family, const std::string &id, bool cpu_forced, const std::string &cache, LadderPorts &ports)
        : family_(family), t_(texts(family)), id_(id), cpu_forced_(cpu_forced), cache_(cache), ports_(ports) {}

    void run() {
        try {
            first_stage();
            // An interrupt has its own handler ahead of std::exception, so here it reaches the
            // caller without being logged as a failure or starting the CPU stage.
            return;
        } catch (const LadderInterrupt &) {
            throw;
        } catch (const std::exception &e) {
            const std::string why = ports_.error_text(e);
            error(t_.init_error + why);
            warning(t_.fallback);
        }
        cpu_stage();
    }

  private:
    void first_stage() {
        // 7. The probe and the runtime must be there before anything is written.
        RuntimeSeams seams = ports_.seams();
        // Both throws are caught in run(), so a missing probe or runtime still leads to the CPU
        // stage.
        if (!seams.probe_loadable) throw std::runtime_error("GPU probe is not available");
        if (!seams.runtime_loadable) throw std::runtime_error("sentence-embedding runtime is not available");
        // 8.
        if (family_ == ModelFamily::TEXT_EMBEDDING) {
            ports_.set_env("SENTENCE_TRANSFORMERS_HOME", cache_);
            ports_.set_env("HF_HOME", cache_);
            // Set for this family only, so its path lookup in step 10 already runs with the hub
            // switched off; the other family gets the switch from offline(true), after the lookup.
            ports_.set_env("HF_HUB_OFFLINE", "1");
            ports_.set_env("TRANSFORMERS_CACHE", cache_);
        } else {
            ports_.set_env("SENTENCE_TRANSFORMERS_HOME", cache_);
            ports_.set_env("TRANSFORMERS_CACHE", cache_);
            ports_.set_env("HF_HOME", cache_);
        }
        // 9. The GPU only outside the host's main process.
        const bool cuda = seams.cuda_available && seams.cuda_available();
        // All three conditions must hold for "cuda". With a GPU present and cpu_forced_ false, a
        // MORVO_MAIN_PROCESS of "1" still gives "cpu".
        const std::string device = cuda && !cpu_forced_ && ports_.get_env("MORVO_MAIN_PROCESS") != "1" ? "cuda" : "cpu";

        // 10.
        std::string local_error;
        try {
            const std::string path = ports_.local_model_path(id_);
            info(t_.search + id_ + " -> " + path);
            // Must come before the construction, so that the loader runs with the hub switched
            // off. If the lookup above throws, this line is not reached.
            offline(true);
            ports_.construct_into_slot({path, device, true, true, cache_});
            info(t_.local_ok + (t_.local_names_path ? path : id_) + " (device: " + device + ")");
            return;
        } catch (const LadderInterrupt &) {
            throw;
        } catch (const std::exception &e) {
            // Kept rather than rethrown, because the online attempt follows; the text is logged
            // only for the family with offline_detail set.
            local_error = ports_.error_text(e);
        }
        // 11.
        warning(t_.no_local + id_);
        if (t_.offline_detail) info("오프라인 에러 상세: " + local_error);
        try {
            // Undoes the "1" left by step 8 or by the local attempt, which would otherwise keep
            // the hub switched off for this load.
            offline(false);
            // Differs from the local attempt in passing the identifier instead of a folder, and
            // false as the third value.
            ports_.construct_into_slot({id_, device, false, true, cache_});
            info(t_.online_ok + id_);
        } catch (const LadderInterrupt &) {
            throw;
        } catch (const std::exception &e) {
            // Logged here with the online message, then rethrown so that run() logs it again as an
            // initialisation error and moves to the CPU.
            error(t_.online_failed + ports_.error_text(e));
            throw;
        }
    }

    void cpu_stage() {
        try {
            // 13. Any failure here, of whatever kind, moves on to 14.
            try {
                // The path is looked up afresh; nothing is carried over from the first stage.
                const std::string path = ports_.local_model_path(id_);
                offline(true);
                ports_.construct_into_slot({path, "cpu", true, true, cache_});
                info(t_.cpu_local_ok + path);
                return;
            } catch (...) {
            }
            // 14.
            offline(false);
            ports_.construct_into_slot({id_, "cpu", false, true, cache_});
            info(t_.cpu_online_ok);
        } catch (const LadderInterrupt &) {
            throw;
        } catch (const std::exception &e) {
            // 15.
            error(t_.cpu_failed + ports_.error_text(e));
            error(t_.none);
            // Leaves the slot empty and returns normally, so a caller learns of total failure from
            // the slot and not from an exception.
            ports_.clear_slot();
        }
    }

    // Sets both variables together so that they cannot disagree. "Off" is written as "0"; the
    // variables are not removed.
    void offline(bool on) {
        ports_.set_env("HF_HUB_OFFLINE", on ? "1" : "0");
        ports_.set_env("TRANSFORMERS_OFFLINE", on ? "1" : "0");
    }

    // The three log helpers do nothing without a logger, so the ladder runs the same either way.
    void info(const std::string &s) {
        if (ports_.has_logger()) ports_.info(s);
    }
    void warning(const std::string &s) {
        if (ports_.has_logger()) ports_.warning(s);
    }
    void error(const std::string &s) {
        if (ports_.has_logger()) ports_.error(s);
    }

    ModelFamily family_;
    const Texts &t_;
    const std::string &id_;
    bool cpu_forced_;
    const std::string &cache_;
    LadderPorts &ports_;
};

}  // namespace

void run_model_ladder(ModelFamily family, const std::string &model_id, bool cpu_forced, const std::string &cache_dir,
                      LadderPorts &ports) {
    Ladder(family, model_id, cpu_forced, cache_dir, ports).run();
}

// The argument wins when it is truthy, and any non-empty text is. The text "false" therefore
// overrides a true setting and gives false, while a plain false or an empty text falls through to
// the setting.
bool cpu_switch(const SwitchValue &argument, const SwitchValue &setting) {
    const bool argument_truthy = argument.is_text ? !argument.text.empty() : argument.truth;
    const SwitchValue &taken = argument_truthy ? argument : setting;
    if (taken.is_text) {
        // Case is ignored, so "ON" and "Yes" are true; any text outside these four words, such as
        // "2" or an empty string, is false.
        const std::string lower = common::text::lower(taken.text);
        return lower == "true" || lower == "yes" || lower == "1" || lower == "on";
    }
    return taken.truth;
}

}  // namespace docmill::models
