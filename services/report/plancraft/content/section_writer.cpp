/*
 * Writes one subsection's text with the model and, on request, brings the facts in a text up to
 * date. Writing reads the template's switches, runs the searches, builds the prompt, calls the
 * model, then cleans and checks the answer. The fact pass asks the model which data to look up,
 * searches for each item, rewrites the matching passages one after another and ends with a review
 * call. The context passed in is the shared state: it supplies the inputs and receives the time
 * record. A failed write raises an error, while a failed fact pass returns the text it was given.
 */
#include "services/report/plancraft/content/section_writer.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/fact_update.hpp"
#include "services/report/plancraft/content/section_cleanup.hpp"
#include "services/report/plancraft/content/section_prompt.hpp"
#include "services/report/plancraft/content/section_values.hpp"

namespace plancraft::content {

namespace {

// The defaults describe a template that asks for no search and has no staffing rules; a missing
// template or key leaves them in place.
struct WriterSwitches {
    bool requires_web = false, requires_rag = false;
    std::vector<HostRef> search_keywords;
    bool manpower = false;
};

// The template's switches: a SectionConfig's fields, a map's keys where
// present, the defaults otherwise.
WriterSwitches read_switches(WriterHost &host, const HostRef &context) {
    WriterSwitches w;
    std::optional<HostRef> tmpl = host.find(context, "template");
    if (!tmpl) return w;
    std::optional<HostRef> keywords, type;
    if (host.is_section_config(*tmpl)) {
        SearchFields fields = host.search_fields(*tmpl);
        w.requires_web = host.truthy(fields.requires_web);
        w.requires_rag = host.truthy(fields.requires_rag);
        keywords = fields.search_keywords;
        type = fields.section_type;
    } else if (host.is_map(*tmpl)) {
        if (std::optional<HostRef> v = host.find(*tmpl, "requires_web")) w.requires_web = host.truthy(*v);
        if (std::optional<HostRef> v = host.find(*tmpl, "requires_rag")) w.requires_rag = host.truthy(*v);
        keywords = host.find(*tmpl, "search_keywords");
        type = host.find(*tmpl, "section_type");
    }
    // `elements` is called only on a truthy value, so a none or empty keyword list simply means no
    // keywords.
    if (keywords && host.truthy(*keywords)) w.search_keywords = host.elements(*keywords);
    // A section_type that is not text counts as not "manpower" and raises nothing.
    w.manpower = type && host.is_text(*type) && host.text_of(*type) == "manpower";
    return w;
}

// A business value as the terms use it: "" when it is falsy, else str().
std::string business_text(WriterHost &host, const std::optional<HostRef> &v) {
    return v && host.truthy(*v) ? host.text_of(*v) : std::string();
}

BusinessTerms read_business(WriterHost &host, const HostRef &context) {
    BusinessTerms b;
    std::optional<HostRef> info = host.find(context, "business_info");
    if (!info) return b;  // {}: no terms of its own
    b.service_name = business_text(host, host.find(*info, "product_name"));
    b.industry = business_text(host, host.find(*info, "industry"));
    std::optional<HostRef> market = host.find(*info, "target_market");
    // The target market comes either as plain text or as a map holding "market_characteristics".
    // Any other kind leaves the value empty, and search_terms then skips that prefix.
    if (market && host.is_text(*market))
        b.market_characteristic = business_text(host, market);
    else if (market && host.is_map(*market))
        b.market_characteristic = business_text(host, host.find(*market, "market_characteristics"));
    return b;
}

std::string keyword_text(WriterHost &host, const HostRef &keyword) {
    // The message is the one Python gives for keyword.startswith on a value that is not text.
    if (!host.is_text(keyword))
        throw common::TypeError("'" + host.kind_of(keyword) + "' object has no attribute 'startswith'");
    return host.text_of(keyword);
}

// Each hit without a "type" gets `kind`; all go to `into`, in order.
size_t take_hits(WriterHost &host, const HostRef &found, const char *kind, std::vector<HostRef> &into) {
    // A none or empty search answer adds nothing and returns 0, which also keeps the caller from
    // logging it.
    if (host.is_none(found) || !host.truthy(found)) return 0;
    std::vector<HostRef> hits = host.elements(found);
    // The type is written into the host's own hit object, and a type already there is kept. It
    // matters later: search_block and the de-duplication both choose their fields by it.
    for (const HostRef &hit : hits)
        if (!host.contains(hit, "type")) host.set_item(hit, "type", host.text(kind));
    into.insert(into.end(), hits.begin(), hits.end());
    return hits.size();
}

std::vector<HostRef> gather_hits(WriterHost &host, const WriterSwitches &w, const std::vector<std::string> &terms) {
    std::vector<HostRef> hits;
    // For each term the web comes before the documents, so two terms with both switches on make
    // four searches. The order counts, because the first of two duplicate hits is the one kept. An
    // error from a search is not caught here and ends the whole section.
    for (const std::string &term : terms) {
        if (w.requires_web) {
            HostRef found = host.search_web(term, std::nullopt, true);
            if (size_t n = take_hits(host, found, "web", hits))
                host.log(LogLevel::debug,
                         "[WEB] 웹 검색 결과 " + std::to_string(n) + "개 추가됨 (키워드: " + term + ")");
        }
        if (w.requires_rag) {
            HostRef found = host.search_documents(term);
            if (size_t n = take_hits(host, found, "rag", hits))
                host.log(LogLevel::debug, "[RAG] 검색 결과 " + std::to_string(n) + "개 추가됨 (키워드: " + term + ")");
        }
    }
    return hits;
}

std::string search_block(WriterHost &host, const std::vector<HostRef> &hits) {
    std::vector<HitFields> fields;
    fields.reserve(hits.size());
    for (const HostRef &hit : hits) {
        // A key the hit lacks gives nullopt, while a key holding none still gives a value;
        // dedup_key treats the two differently for content.
        auto read = [&](const char *key) -> std::optional<common::Value> {
            std::optional<HostRef> v = host.find(hit, key);
            if (!v) return std::nullopt;
            return host.value_of(*v);
        };
        HitFields f;
        f.type = read("type");
        // Only the fields that the block can use for this type are converted. Hits of an unknown
        // type take the content branch, because de-duplication goes by content for everything that
        // is not "web".
        bool web = f.type && f.type->is_string() && f.type->get_ref<const std::string &>() == "web";
        if (web) {
            f.url = read("url");
            f.title = read("title");
            f.description = read("description");
            f.engine = read("engine");
        } else {
            f.content = read("content");
            f.source = read("source");
            f.score = read("score");
        }
        fields.push_back(std::move(f));
    }
    // De-duplication happens only here, so the counts logged while gathering can add up to more
    // than the totals logged below.
    SearchBlock block = search_results_block(fields);
    host.log(LogLevel::debug, "총 수집된 검색 결과: " + std::to_string(block.kept.size()) + "개");
    host.log(LogLevel::debug, "- 웹 검색 결과: " + std::to_string(block.web) + "개");
    host.log(LogLevel::debug, "- RAG 검색 결과: " + std::to_string(block.rag) + "개");
    if (!block.text.empty()) {
        host.log(LogLevel::debug, "=== 검색 결과 프롬프트 ===");
        host.log(LogLevel::debug, block.text);
        host.log(LogLevel::debug, "=========================");
    }
    return block.text;
}

std::string earlier_block(WriterHost &host, const HostRef &context) {
    HostRef sections = host.item(context, "generated_sections");
    if (host.is_none(sections) || !host.truthy(sections)) return "";
    std::vector<std::pair<std::string, std::string>> entries;
    // The recorded order has to be kept: when summarising fails, the last two entries are taken as
    // the most recent ones.
    for (const auto &[name, text] : host.items(sections)) entries.emplace_back(host.text_of(name), host.text_of(text));
    return earlier_sections_block(
        entries, [&](const std::string &text) { return host.summarize(text); },
        [&](const std::string &line) { host.log(LogLevel::warning, line); });
}

std::string context_text(WriterHost &host, const HostRef &context, const char *key) {
    std::optional<HostRef> v = host.find(context, key);
    return v ? host.text_of(*v) : std::string();
}

// Asks for an object with a text field "content". The code that reads the answer still copes with
// other shapes and does not rely on the schema being followed.
common::Value content_schema() {
    common::Value schema = common::Value::object();
    schema["type"] = "object";
    schema["required"] = common::Value::array({"content"});
    schema["properties"] = common::Value::object();
    schema["properties"]["content"] = common::Value::object({{"type", "string"}});
    return schema;
}

// The context must already hold current_section and current_subsection, which run_section writes,
// as well as business_info and generated_sections. Errors are left to get_section_content, which
// adds the common prefix.
HostRef write_section(WriterHost &host, const std::string &prompt, const HostRef &context) {
    // 2. Template switches.
    WriterSwitches w = read_switches(host, context);

    // 3. Messages.
    HostRef system_message = host.load_system_message("section");
    // Both messages are checked before the first search, so a missing one costs no search or model
    // call. The style message is required even when the user's rules will take its place in the
    // prompt.
    if (!host.truthy(system_message)) throw common::ValueError("섹션 생성을 위한 시스템 메시지를 로드할 수 없습니다.");
    HostRef style_message = host.load_system_message("style");
    if (!host.truthy(style_message)) throw common::ValueError("섹션 생성을 위한 스타일 메시지를 로드할 수 없습니다.");

    // 4-5. Search terms and searches.
    std::vector<HostRef> hits;
    // Without keywords nothing is searched, even if requires_web or requires_rag is set.
    if (!w.search_keywords.empty()) {
        BusinessTerms business = read_business(host, context);
        std::vector<std::string> keywords;
        // All keywords are converted before any search is sent, so one that is not text stops the
        // section early.
        for (const HostRef &k : w.search_keywords) keywords.push_back(keyword_text(host, k));
        // The callback runs only for keywords without "!", and asks the host for a keyword context
        // each time it runs.
        std::vector<std::string> terms = search_terms(keywords, business, [&](const std::string &keyword) {
            HostRef safe = host.keyword_context(context);
            return host.text_of(host.format_prompt(keyword, safe));
        });
        hits = gather_hits(host, w, terms);
    }

    // 6-7. The context text: search results, then the earlier subsections.
    std::string context_prompt = search_block(host, hits);
    context_prompt += earlier_block(host, context);

    // 8. Time context and the prompt.
    SectionPromptParts parts;
    // One clock reading fills both the prompt and the context's time_info record, so the two
    // cannot disagree when a month ends during the run.
    parts.time = time_info_now();
    host.set_item(context, "time_info", host.from_value(time_info_record(parts.time)));
    std::optional<HostRef> rules = host.find(context, "user_global_prompt");
    // Falsy rules leave user_rules empty, which makes section_prompt fall back to the style
    // message.
    if (rules && host.truthy(*rules)) parts.user_rules = host.text_of(*rules);
    parts.executive_summary = context_text(host, context, "executive_summary");
    parts.context_prompt = std::move(context_prompt);
    parts.section = host.text_of(host.item(context, "current_section"));
    parts.subsection = host.text_of(host.item(context, "current_subsection"));
    parts.formatted_prompt = host.text_of(host.format_prompt(prompt, host.item(context, "business_info")));
    parts.style_message = host.text_of(style_message);
    parts.manpower = w.manpower;
    // The project name is looked up only for staffing sections, as section_prompt uses it nowhere
    // else.
    if (w.manpower) {
        std::optional<HostRef> info = host.find(context, "business_info");
        if (info) parts.project_name = context_text(host, *info, "project_name");
    }
    std::string formatted_prompt = section_prompt(parts);

    // 9. The generation call.
    HostRef response = host.call_ai_api({}, {{"prompt", host.text(formatted_prompt)},
                                             {"require_json", host.flag(true)},
                                             {"json_schema", host.from_value(content_schema())},
                                             {"system_message", system_message}});

    // 10. The answer's text.
    HostRef content;
    // The branches run from the expected shape to the loosest: a map with "content" is taken
    // directly, another map is searched for usable text, and any other answer is turned into text
    // as a whole. Only the middle branch raises here when it finds nothing.
    if (host.is_map(response) && host.contains(response, "content")) {
        content = host.item(response, "content");
    } else if (host.is_map(response)) {
        std::string extracted = extract_text_content(host.value_of(response));
        if (extracted.empty()) throw common::ValueError("응답에서 텍스트 내용을 추출할 수 없습니다");
        content = host.text(extracted);
    } else {
        content = host.text(host.text_of(response));
    }

    // 11-12. Clean-up and the empty check.
    std::string text = host.text_of(host.remove_section_headers(content, context));
    std::string cleaned = clean_answer(text);
    std::string stripped(common::text::strip(cleaned));
    // The check comes after the clean-up because an answer made only of headings or blanks looks
    // filled until they are removed. It also keeps empty text out of the fact-update pass.
    if (stripped.empty()) throw common::ValueError("생성된 내용이 비어있습니다");

    // 13. The optional fact-update pass, its answer taken unchanged.
    std::optional<HostRef> validation = host.find(context, "use_validation");
    if (validation && host.truthy(*validation)) return host.validate_and_improve_content(stripped, context);
    return host.text(stripped);
}

// The item's search text: the first non-empty answer of the ladder
// (documents, then the web, query after query).
std::string search_ladder(WriterHost &host, const std::vector<std::string> &queries) {
    using Search = HostRef (WriterHost::*)(const std::vector<HostRef> &, const Kwargs &);
    // Pairs a search method of the host with its log prefixes, so both sources go through the same
    // loop body.
    struct Rung {
        Search search;
        const char *success, *failure;
    };
    const Rung rungs[] = {{&WriterHost::ollama_rag_results, "RAG 검색 성공: ", "RAG 검색 실패: "},
                          {&WriterHost::ollama_web_results, "웹 검색 성공: ", "웹 검색 실패: "}};
    // Both sources are tried for one query before the next query starts: documents for query 1,
    // web for query 1, documents for query 2, and so on. Two queries make at most four searches,
    // and the first answer found ends the ladder.
    for (const std::string &query : queries) {
        for (const Rung &rung : rungs) {
            // Each search has its own guard, so a failure is logged as a warning and the ladder
            // moves on to the next source.
            std::optional<std::string> answer = log_and_go_on(
                host, {rung.failure, false, LogLevel::warning},
                [&]() -> std::optional<std::string> {
                    HostRef found =
                        (host.*rung.search)({}, {{"query", host.text(query)}, {"max_results", host.integer(3)}});
                    // An empty answer is not a failure; it moves on without a warning.
                    if (!host.truthy(found)) return std::nullopt;
                    host.log(LogLevel::debug, rung.success + query);
                    return host.text_of(found);
                },
                [](const std::string &) -> std::optional<std::string> { return std::nullopt; });
            if (answer) return *answer;
        }
    }
    // Empty text tells update_item that nothing was found; it logs that and leaves the passage
    // alone.
    return "";
}

// One item's update: the working text with its passage rewritten, or as it was.
void update_item(WriterHost &host, const common::Value &item, const std::string &latest, std::string &working) {
    // This line and update_prompt below run outside the guard, so an error raised there ends the
    // whole pass and not just this item.
    const std::string info_type = item_text(item, "info_type");
    if (latest.empty()) {
        host.log(LogLevel::warning, "검색 결과를 찾을 수 없음: " + info_type);
        return;
    }
    std::string prompt = update_prompt(item, latest);
    // `working` is assigned only after every check has passed, so an error or an early return
    // leaves the text exactly as the previous item left it, and the next item goes on.
    log_and_go_on(host, {"데이터 업데이트 실패: "}, [&] {
        HostRef answer = host.call_ai_api({}, {{"prompt", host.text(prompt)}, {"require_json", host.flag(true)}});
        common::Value result;  // null: a falsy answer, which never passes
        if (host.truthy(answer)) {
            if (!host.is_map(answer))
                throw common::TypeError("'" + host.kind_of(answer) + "' object has no attribute 'get'");
            result = host.value_of(answer);
        }
        if (!confidence_passes(result)) {
            host.log(LogLevel::warning, "신뢰도가 낮은 업데이트 건너뜀: " + info_type);
            // Leaves only the lambda, that is, this one item.
            return;
        }
        std::string replacement = replacement_text(result);
        // `at` raises when the key is missing, and the guard around it turns that into a skipped
        // item.
        const common::Value &original = item.at("original_text");
        if (!original.is_string())
            throw common::TypeError("replace() argument 1 must be str, not " + kind_name(original));
        // Replacing the empty text would put the update between every character.
        if (original.get_ref<const std::string &>().empty())
            throw common::ValueError("바꿀 원본 텍스트(original_text)가 비어 있습니다");
        // Every occurrence is replaced: with original "10억" and replacement "12억", a text naming
        // "10억" twice changes in both places. Later items work on the rewritten text, so a passage
        // must still read as in original_text when its turn comes.
        working = common::text::replace_all(working, original.get_ref<const std::string &>(), replacement);
        host.log(LogLevel::info, "데이터 업데이트 완료: " + info_type);
    });
}

std::string run_fact_update(WriterHost &host, const std::string &content, const HostRef &context) {
    HostRef plan =
        host.call_ai_api({}, {{"prompt", host.text(search_plan_prompt(content))}, {"require_json", host.flag(true)}});
    if (!host.is_map(plan)) throw common::TypeError("'" + host.kind_of(plan) + "' object has no attribute 'get'");
    std::optional<HostRef> found = host.find(plan, "search_items");
    // With nothing to look up, the text goes back untouched and the closing review call is skipped
    // as well.
    if (!found || !host.truthy(*found)) {
        host.log(LogLevel::info, "업데이트가 필요한 데이터가 발견되지 않았습니다.");
        return content;
    }
    common::Value items_value = host.value_of(*found);
    // The error has the wording Python gives for calling sort on something that is not a list.
    if (!items_value.is_array())
        throw common::TypeError("'" + kind_name(items_value) + "' object has no attribute 'sort'");
    std::vector<common::Value> items(items_value.begin(), items_value.end());
    // Sorting comes before the loop because the items change one text in turn, so their order can
    // affect the outcome.
    sort_by_priority(items);

    // The year is read once, so all items search for the same year even if the pass runs over New
    // Year.
    const int year = time_info_now().year;
    std::string working = content;
    for (const common::Value &item : items) {
        std::string latest = search_ladder(host, fact_queries(item, year));
        update_item(host, item, latest, working);
    }

    std::optional<HostRef> rules = host.find(context, "style_rules");
    std::string style_rules = rules ? host.text_of(*rules) : std::string();
    // The review runs even if no item changed anything, and its answer, not `working`, is what the
    // pass returns.
    HostRef improved =
        host.call_ai_api({host.text(review_prompt(style_rules, working))},
                         {{"require_json", host.flag(true)}, {"json_schema", host.from_value(review_schema())}});
    if (!host.is_map(improved) || !host.contains(improved, "content"))
        throw common::ValueError("AI 응답에서 content 필드를 찾을 수 없습니다");
    HostRef text = host.item(improved, "content");
    if (!host.is_text(text)) throw common::TypeError("'" + host.kind_of(text) + "' object has no attribute 'strip'");
    std::string result(common::text::strip(host.text_of(text)));
    // The log gets only the first 200 code points; the full text is returned.
    host.log(LogLevel::debug, "검증 및 개선 결과: " + common::text::cp_slice(result, 0, 200) + "...");
    return result;
}

}  // namespace

HostRef get_section_content(WriterHost &host, const std::string &prompt, const HostRef &context) {
    const std::string prefix = "섹션 내용 생성 실패: ";
    // The handler throws instead of returning a substitute, so the failure is logged and then
    // raised again as a ValueError. An empty answer, for example, arrives as "섹션 내용 생성 실패: 생성된 내용이
    // 비어있습니다".
    return log_and_go_on(
        host, {prefix, true}, [&] { return write_section(host, prompt, context); },
        [&](const std::string &message) -> HostRef { throw common::ValueError(prefix + message); });
}

std::string validate_and_improve_content(WriterHost &host, const std::string &content, const HostRef &context) {
    return log_and_go_on(
        host, {"내용 검증 및 개선 실패: "}, [&] { return run_fact_update(host, content, context); },
        [&](const std::string &) { return content; });
}

}  // namespace plancraft::content
