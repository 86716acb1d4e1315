/*
 * Rewrites a subsection around the project's target market record. run_market_step takes the
 * record from the cache folder or has the host analyse the business info, then passes it through
 * repaired to market_briefing. The briefing closes with the subsection's current text and is the
 * prompt of another writer call, whose answer replaces that text. With no record at all, the
 * subsection keeps the text it had.
 */
#include "services/report/plancraft/content/market_step.hpp"

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

using common::Value;

// The empty segment list sets this record apart from the ones is_analysis_fallback matches and
// makes market_briefing leave out its segment part.
Value market_default(bool parse_failure) {
    Value v = Value::object();
    v["market_characteristics"] = parse_failure ? "정보 파싱 오류" : "정보 분석 오류";
    v["market_size"] = "분석 필요";
    v["customer_segments"] = Value::array();
    v["region"] = "국내";
    return v;
}

// The whole record is compared, so one differing or extra field makes it count as a real analysis;
// these values must stay equal to what a failed analysis returns.
bool is_analysis_fallback(const Value &record) {
    for (const char *characteristics : {"정보 파싱 오류", "정보 분석 오류"}) {
        Value v = Value::object();
        v["market_characteristics"] = characteristics;
        v["market_size"] = "분석 필요";
        v["customer_segments"] = Value::array({"일반 고객"});
        v["region"] = "국내";
        if (record == v) return true;
    }
    return false;
}

std::string market_briefing(const Value &record, bool list_form, const std::string &first_pass) {
    if (!record.is_object()) no_get(record);
    std::string out = "# 목표 시장 분석 정보\n\n";
    out += "## 시장 특성\n" + plain(common::get_or(record, "market_characteristics", "정보 없음")) + "\n\n";

    Value segments = common::get_or(record, "customer_segments", Value::array());
    if (common::truthy(segments)) {
        out += "## 목표 고객 세그먼트\n";
        // In list form each segment must be a map, and one that is not fails the whole briefing;
        // the JSON form takes segments of any kind.
        if (list_form) {
            for (const Value &segment : py_iter(segments)) {
                if (!segment.is_object()) no_get(segment);
                out += "- " + plain(common::get_or(segment, "segment_name", "")) + ": " +
                       plain(common::get_or(segment, "characteristics", "")) + "\n";
            }
        } else {
            out += json_text(segments) + "\n\n";
        }
    }

    // A list is joined and a text, as in market_default, is printed as it is; an empty list or
    // another kind leaves the heading out.
    Value region = common::get_or(record, "region", Value::array());
    if (region.is_array() && !region.empty()) {
        std::string joined;
        size_t index = 0;
        for (const Value &item : region) {
            // index still counts the items before this one, so ["국내", 3] fails naming item 1.
            if (!item.is_string())
                throw common::TypeError("sequence item " + std::to_string(index) + ": expected str instance, " +
                                        kind_name(item) + " found");
            if (index++) joined += ", ";
            joined += item.get<std::string>();
        }
        out += "## 진출 지역\n" + joined + "\n\n";
    } else if (region.is_string()) {
        out += "## 진출 지역\n" + region.get<std::string>() + "\n\n";
    }

    Value barriers = common::get_or(record, "entry_barriers", Value::array());
    if (common::truthy(barriers)) {
        out += "## 진입 장벽\n";
        // Barrier items may be of any kind, unlike segments; a value that is no list goes out as
        // JSON even in list form.
        if (list_form && barriers.is_array()) {
            for (const Value &item : barriers) out += "- " + plain(item) + "\n";
        } else {
            out += json_text(barriers) + "\n\n";
        }
    }

    Value growth = common::get_or(record, "growth_rate", "");
    if (common::truthy(growth)) out += "## 시장 성장률\n" + plain(growth) + "\n\n";
    Value size = common::get_or(record, "market_size", "");
    if (common::truthy(size)) out += "## 시장 규모\n" + plain(size) + "\n\n";

    out += "위 시장 분석 정보를 바탕으로 다음 내용을 작성해주세요:\n\n" + first_pass;
    return out;
}

namespace {

// A record as the step hands it on: text parsed, other kinds replaced.
Value repaired(SectionHost &host, Value record) {
    // Parsed text is returned whatever kind it holds: "[1]" comes back as a list, which
    // market_briefing then refuses.
    if (record.is_string()) {
        const std::string &text = record.get_ref<const std::string &>();
        host.log(LogLevel::warning, "market_data가 문자열로 반환됨, 딕셔너리로 변환 시도: " +
                                        common::text::cp_slice(text, 0, 100) + "...");
        try {
            common::LoadOptions options;
            options.exact_integers = true;
            return common::loads(text, options);
        } catch (const common::ValueError &) {
        } catch (const common::RecursionError &) {
            // Nesting past the limit is malformed JSON to this record.
        }
        host.log(LogLevel::error, "market_data JSON 파싱 실패, 기본값 사용");
        return market_default(true);
    }
    if (record.is_object()) return record;
    host.log(LogLevel::error, "market_data 타입 오류: " + kind_name(record) + ", 기본값 사용");
    return market_default(false);
}

}  // namespace

void run_market_step(StepState &s) {
    log_and_go_on(s.host, {"목표 시장 정보 처리 중 오류: ", false}, [&] {
        SectionHost &host = s.host;
        const std::string path = common::paths::join(host.cache_folder(s.args.cache_paths), TARGET_MARKET_FILE);
        Value record;  // null: nothing stored
        if (common::paths::exists(path)) record = read_json_file(path);

        // A stored but empty record is analysed again like a missing one; without business info it
        // stays falsy and the step ends below.
        if (!common::truthy(record) && host.contains(s.args.context, "business_info")) {
            HostRef analysed = host.analyze_target_market(host.item(s.args.context, "business_info"));
            // The record is written as it came, before repaired sees it, so an answer given as
            // text is stored as text and parsed again when read back.
            record = host.value_of(analysed);
            // Whole or not at all: parallel market subsections may write it at
            // once. Synced before it takes its name, as every record of the cache folder is.
            if (!is_analysis_fallback(record))
                common::atomic_file::write(path, json_text(record), common::atomic_file::Sync::before_rename);
        }
        if (!common::truthy(record)) return;

        record = repaired(host, std::move(record));
        const bool list_form = common::text::lower(host.llm_provider()) == "ollama";
        std::string prompt = market_briefing(record, list_form, host.text_of(s.current));
        HostRef rewritten = host.get_section_content(prompt, s.args.context);
        // Both are set only once the writer has answered, so an earlier failure leaves the old
        // text in place. Later steps read s.current, while the frame returns the content entry.
        s.current = rewritten;
        s.result.set("content", rewritten);
    });
}

}  // namespace plancraft::content
