/*
 * Drives a Placer through the report's outline, turning each subsection into a file-name prefix
 * and handing over the files found under it. walk_sections builds one Subsection per outline
 * entry, place_files takes its kinds in order, and place_each guards the files one by one.
 * Headings, the text step and page breaks run outside that guard, so an exception leaving them
 * ends the walk.
 */
#include "services/report/plancraft/output/section_walk.hpp"

#include <exception>

#include "common/paths.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"

namespace plancraft::output {

namespace {

// `place` for each of the subsection's files matching `pattern`, in name
// order; a failure costs that file alone.
void place_each(cache::ReportObject &report, const Subsection &sub, const std::string &pattern, const char *failure,
                const std::function<void(const std::string &)> &place) {
    for (const auto &name : listed_sorted(sub, pattern)) {
        // Outside the try, so an exception raised here to stop the job ends the walk instead of
        // being logged as one failed file.
        report.stop_if_cancelled();
        try {
            place(name);
        } catch (const std::exception &e) {
            report.log(LogLevel::error, std::string(failure) + e.what());
        }
    }
}

void place_files(cache::ReportObject &report, Placer &placer, const Subsection &sub) {
    place_each(report, sub, "-chart-*.png",
               "차트 파일 처리 실패: ", [&](const std::string &name) { placer.chart(sub, name); });
    placer.text(sub);
    for (const auto &kind : FIGURE_KINDS) {
        if (!placer.places(kind)) continue;
        // The data file is looked up inside the callback, so a failure in the pairing costs this
        // image alone.
        place_each(report, sub, std::string("-") + kind.kind + "-*.png", kind.failure, [&](const std::string &image) {
            placer.figure(sub, kind, image, figure_data_file(sub, image, kind.kind, kind.data_kind));
        });
    }
    place_each(report, sub, "-table-*.csv", "테이블 파일 처리 실패: ", [&](const std::string &name) {
        if (std::optional<CsvTable> table = table_of_file(common::paths::join(sub.folder, name))) placer.table(*table);
    });
}

}  // namespace

void walk_sections(cache::ReportObject &report, ReportDocument &doc, const std::string &folder, Placer &placer) {
    std::vector<cache::Ordered> sections = report.sections_in_order();
    for (size_t section_idx = 0; section_idx < sections.size(); ++section_idx) {
        const cache::Ordered &section = sections[section_idx];
        report.stop_if_cancelled();
        std::string section_text = doc.text_of(section.name);
        placer.section_heading(section, section_text);
        std::vector<cache::Ordered> subsections = report.subsections_in_order(section.name);
        for (size_t subsection_idx = 0; subsection_idx < subsections.size(); ++subsection_idx) {
            const cache::Ordered &subsection = subsections[subsection_idx];
            report.stop_if_cancelled();
            std::string subsection_text = doc.text_of(subsection.name);
            placer.subsection_begins(section, subsection, subsection_text);
            // The prefix comes from the sanitized names, not from the texts of text_of, so a
            // heading text that differs from its name does not change which files are found.
            Subsection sub{
                folder,
                cache::artifact_prefix(section.order, subsection.order, report.sanitize_filename(section.name),
                                       report.sanitize_filename(subsection.name)),
                section.name,
                subsection.name,
                section_text,
                subsection_text};
            placer.subsection_named(subsection, subsection_text);
            place_files(report, placer, sub);
            if (subsection_idx + 1 < subsections.size() && doc.page_breaks_enabled()) placer.page_break();
        }
        // The last subsection gets no break of its own, as this one follows it: sections with two
        // and one subsections give two breaks in all.
        if (section_idx + 1 < sections.size() && doc.page_breaks_enabled()) placer.page_break();
    }
}

}  // namespace plancraft::output
