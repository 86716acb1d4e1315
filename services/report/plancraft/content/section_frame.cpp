/*
 * Builds the result of one subsection. A title subsection with business info is answered from the
 * stored product name; the others get a first text from the section writer, and a StepState then
 * carries the current text and the growing result through the optional steps. Steps that rewrite
 * the text come before those for chart, table and diagrams, which therefore work on the final
 * wording.
 */
#include "services/report/plancraft/content/section_frame.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/content/competitor_step.hpp"
#include "services/report/plancraft/content/market_step.hpp"
#include "services/report/plancraft/content/visual_steps.hpp"

namespace plancraft::content {

namespace {

HostRef fresh_pair(SectionHost &host, HostRef content) {
    return host.record({{"content", std::move(content)}, {"visualization_paths", host.empty_list()}});
}

// The business-name subsection: the product name as it is stored, no model request.
HostRef title_result(SectionHost &host, const HostRef &context) {
    // The caller has checked that business_info is present. A missing name still gives an ordinary
    // result with a default text, not an error record.
    HostRef info = host.item(context, "business_info");
    HostRef name = host.get(info, "product_name");
    if (host.truthy(name)) {
        host.log(LogLevel::debug, "사업명 섹션에 서비스/제품명 직접 사용: " + host.text_of(name));
        return fresh_pair(host, name);
    }
    host.log(LogLevel::warning, "서비스/제품명을 찾을 수 없음, 기본값 사용");
    return fresh_pair(host, host.text("사업명 정보 없음"));
}

// The SWOT matrix of the first text, stored even when its DOT source failed.
void swot_step(StepState &s) {
    // The entry is set last, so a failure on the way leaves the result without diagram data and
    // the text untouched.
    log_and_go_on(s.host, {"SWOT 매트릭스 생성 실패: ", false}, [&] {
        SectionHost &host = s.host;
        HostRef swot = host.extract_swot_data(s.current);
        if (!host.truthy(swot)) return;
        HostRef dot = host.create_swot_matrix_dot(swot);
        HostRef options = host.record({{"title", host.text("SWOT 분석 매트릭스")},
                                       {"description", host.text("강점, 약점, 기회, 위협 요인 분석")}});
        s.result.set("diagram_data",
                     host.record({{"type", host.text("digraph")}, {"dot_source", dot}, {"options", options}}));
    });
}

bool names_any(const std::optional<std::string> &name, std::initializer_list<const char *> words) {
    if (!name) return false;
    for (const char *w : words)
        if (common::text::contains(*name, w)) return true;
    return false;
}

}  // namespace

HostRef process_section_template(SectionHost &host, const FrameArgs &args) {
    return log_and_go_on(
        host, {"섹션 처리 중 오류 발생: ", true},
        [&] {
            TemplateFields fields = host.read_template(args.tmpl);
            const std::optional<std::string> &type = fields.section_type_text;
            // Without business info a title subsection goes on to the section writer like any
            // other.
            if (type && *type == "title" && host.contains(args.context, "business_info"))
                return title_result(host, args.context);

            // s refers to host, args and fields rather than owning them, so fields must be
            // declared first and outlive it.
            StepState s{host, args, fields, {}, {}};
            s.current = host.get_section_content(fields.prompt, args.context);
            s.result.set("content", s.current);
            s.result.set("visualization_paths", host.empty_list());

            // The runner hands each run a view of the context holding its own names.
            HostRef subsection_ref = host.get(args.context, "current_subsection");
            std::optional<std::string> subsection;
            // A name that is not text stays unset and matches no keyword, leaving the choice of
            // steps to the section type.
            if (host.is_text(subsection_ref)) subsection = host.text_of(subsection_ref);

            // Runs before the market step replaces s.current, so the matrix comes from the first
            // text even when both steps apply.
            if ((type && *type == "swot") || names_any(subsection, {"SWOT"})) swot_step(s);
            if ((type && *type == "market") || names_any(subsection, {"시장", "고객", "세그먼트"})) run_market_step(s);
            if (fields.requires_competitor_analysis && host.contains(args.context, "business_info"))
                run_competitor_step(s);

            if (fields.requires_chart) run_chart_step(s);
            if (fields.requires_table) {
                // An earlier step may have stored a table already; an empty one does not count and
                // is requested again.
                const HostRef *table = s.result.find("table");
                if (!table || !host.truthy(*table)) run_table_step(s);
            }
            if (fields.requires_diagram) run_graphviz_step(s);
            if (fields.requires_flow) run_mermaid_step(s);

            const HostRef *content = s.result.find("content");
            // Checked after all steps, since a rewrite may have replaced the text; this throw ends
            // in the error record below.
            if (!content || !host.is_text(*content)) throw common::ValueError("섹션 내용이 문자열이 아닙니다");
            return host.record(s.result.entries());
        },
        [&](const std::string &message) {
            return host.error_record(
                {{"content", host.text("섹션 처리 실패: " + message)}, {"visualization_paths", host.empty_list()}});
        });
}

}  // namespace plancraft::content
