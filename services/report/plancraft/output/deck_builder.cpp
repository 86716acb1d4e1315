#include "services/report/plancraft/output/deck_builder.hpp"

#include <ctime>
#include <exception>
#include <functional>

#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/cache/csv_reader.hpp"
#include "services/report/plancraft/output/save.hpp"
#include "services/report/plancraft/output/walk_steps.hpp"

namespace plancraft::output {

namespace {

using cache::CsvRecord;
using common::Value;

constexpr size_t DECK_CHUNK_SIZE = 200;
constexpr size_t DECK_SHARED_TEXT = 300;  // the most text on a slide shared with a figure or a table
constexpr const char *DECK_CONTINUED = " (계속)";
constexpr const char *DECK_FIGURE_KINDS[] = {"chart", "diagram", "flowchart", "sequence"};

std::string deck_head(cache::ReportObject &report, const SubsectionFiles &sub) {
    return cache::artifact_prefix(sub.section_order, sub.subsection_order, report.sanitize_filename(sub.section),
                                  report.sanitize_filename(sub.subsection));
}

// The names of the cache folder that match head + ending, in listing order.
std::vector<std::string> deck_search(const std::string &folder, const std::string &pattern) {
    return cache::matching(cache::list_folder(folder), pattern);
}

std::string deck_first_name(const std::vector<std::string> &names) { return cache::sorted_names(names).front(); }

std::string deck_cut(const std::string &chunk) { return common::text::cp_slice(chunk, 0, DECK_SHARED_TEXT); }

std::string deck_now_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &local);
    return buffer;
}

void deck_require_folder(const std::string &cache_dir) {
    if (cache_dir.empty() || !common::paths::exists(cache_dir))
        throw common::ValueError("Invalid cache directory: " + cache_dir);
}

Value deck_rows_value(const std::vector<CsvRecord> &rows) {
    Value out = Value::array();
    for (const auto &row : rows) out.push_back(Value(row));
    return out;
}

// The header row and the rows after it.
std::pair<CsvRecord, std::vector<CsvRecord>> deck_split_rows(const std::vector<CsvRecord> &table) {
    return {table.front(), std::vector<CsvRecord>(table.begin() + 1, table.end())};
}

}  // namespace

std::string subsection_title(const std::string &order, const std::string &name) {
    std::optional<int64_t> number = common::text::try_parse_int(order);
    std::string shown = number && *number >= 10 ? std::to_string(*number) : common::text::cp_slice(order, 1);
    return shown + ") " + name;
}

std::string load_subsection_content(cache::ReportObject &report, ReportDocument &doc, const SubsectionFiles &sub) {
    try {
        std::vector<std::string> files = deck_search(sub.cache_dir, deck_head(report, sub) + "-content-*.json");
        if (files.empty()) return "";
        std::string chosen = cache::latest_content(files);
        Value data = common::loads(plancraft::read_utf8_text(common::paths::join(sub.cache_dir, chosen)));
        bool hidden = doc.template_hides(sub.section, sub.subsection);
        if (cache::json_contains(data, "requires_hide") && common::truthy(cache::json_item(data, "requires_hide")))
            hidden = true;
        if (hidden || !cache::json_contains(data, "content")) return "";
        const Value &content = cache::json_item(data, "content");
        if (content.is_null()) return "";
        return cache::content_text(content);
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("콘텐츠 로드 실패: ") + e.what());
        return "";
    }
}

std::optional<std::string> load_subsection_images(cache::ReportObject &report, const SubsectionFiles &sub) {
    for (const char *kind : DECK_FIGURE_KINDS) {
        try {
            std::vector<std::string> names = deck_search(sub.cache_dir, deck_head(report, sub) + "-" + kind + "-*.png");
            if (names.empty()) continue;
            return common::paths::normpath(sub.cache_dir) + "/" + deck_first_name(names);
        } catch (const std::exception &) {
            // A failed kind is passed over without a trace: the next kind may still have a figure.
        }
    }
    return std::nullopt;
}

std::optional<std::vector<CsvRecord>> load_subsection_table(cache::ReportObject &report, const SubsectionFiles &sub) {
    try {
        std::vector<std::string> names = deck_search(sub.cache_dir, deck_head(report, sub) + "-table-*.csv");
        if (names.empty()) return std::nullopt;
        return cache::csv_records_of_file(common::paths::normpath(sub.cache_dir) + "/" + deck_first_name(names));
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("테이블 로드 실패: ") + e.what());
        return std::nullopt;
    }
}

std::vector<SlideFields> subsection_slides(cache::ReportObject &report, DeckSteps &steps, const std::string &title,
                                           const std::string &content, const std::optional<std::string> &image_path,
                                           const std::optional<std::vector<CsvRecord>> &table_data) {
    TableShape shape;
    if (table_data && !table_data->empty()) shape = {true, table_data->size() - 1, table_data->front().size()};
    bool has_image = image_path && !image_path->empty();
    std::string layout = steps.select_layout(title, content, image_path, table_data);
    report.log(LogLevel::debug, "선택된 레이아웃: " + layout + " (섹션: " + title + ")");

    std::vector<SlideFields> out;
    auto text_record = [&](const std::string &chunk) {
        SlideFields f;
        f.title = title;
        f.content = chunk;
        return f;
    };
    if (content.empty()) {
        SlideFields f;
        f.title = title;
        f.layout = layout;
        if (has_image) {
            f.image_path = *image_path;
            out.push_back(std::move(f));
        } else if (shape.present) {
            auto [headers, data] = deck_split_rows(*table_data);
            f.table_headers = std::move(headers);
            f.table_data = std::move(data);
            out.push_back(std::move(f));
        }
        return out;
    }
    std::vector<std::string> chunks = steps.split_chunks(content, DECK_CHUNK_SIZE);
    for (size_t index = 0; index < chunks.size(); ++index) {
        const std::string &chunk = chunks[index];
        if (index == 0 && has_image) {
            SlideFields f;
            f.title = title;
            f.image_path = *image_path;
            f.layout = layout;
            if (layout == "large_image" || layout == "image_right") {
                f.content = deck_cut(chunk);
                out.push_back(std::move(f));
            } else {
                out.push_back(std::move(f));
                out.push_back(text_record(chunk));
            }
        } else if (index == 0 && shape.present) {
            auto [headers, data] = deck_split_rows(*table_data);
            SlideFields f;
            f.title = title;
            f.table_headers = std::move(headers);
            f.table_data = std::move(data);
            f.layout = layout;
            if (layout == "text_small_table" || layout == "text_large_table") {
                f.content = deck_cut(chunk);
                out.push_back(std::move(f));
            } else {
                out.push_back(std::move(f));
                out.push_back(text_record(chunk));
            }
        } else {
            SlideFields f = text_record(chunk);
            if (index > 0) f.title += DECK_CONTINUED;
            f.layout = index == 0 ? layout : "basic";
            out.push_back(std::move(f));
        }
    }
    return out;
}

HostRef make_slide_record(SlideDeck &deck, const SlideFields &f) {
    std::vector<cache::RecordField> fields;
    fields.push_back({"title", {}, Value(f.title)});
    if (f.content) fields.push_back({"content", {}, Value(*f.content)});
    if (f.layout) fields.push_back({"layout", {}, Value(*f.layout)});
    if (f.image_path) fields.push_back({"image_path", {}, Value(*f.image_path)});
    if (f.table_headers) fields.push_back({"table_headers", {}, Value(*f.table_headers)});
    if (f.table_data) fields.push_back({"table_data", {}, deck_rows_value(*f.table_data)});
    return deck.slide_record(fields);
}

std::optional<HostRef> pptx_subtitle(ReportDocument &doc, SlideDeck &deck) {
    try {
        std::optional<HostRef> info = deck.business_info();
        if (!info) return std::nullopt;
        for (const char *key : {"report_type", "document_type"}) {
            if (auto value = doc.business_value(*info, key)) return deck.is_text_or_none(*value) ? value : std::nullopt;
        }
    } catch (const std::exception &) {
        // The subtitle is decoration: any failure leaves it empty.
    }
    return std::nullopt;
}

namespace {

HostRef deck_section_record(SlideDeck &deck, const HostRef &section) {
    return deck.slide_record({{"title", section, Value()}, {"layout", {}, Value("basic")}});
}

}  // namespace

std::vector<HostRef> collect_all_contents(cache::ReportObject &report, ReportDocument &doc, SlideDeck &deck,
                                          const std::string &title, const HostRef &sections,
                                          const std::string &cache_dir) {
    std::vector<HostRef> records;
    records.push_back(deck.slide_record({{"title", {}, Value(title)}, {"subtitle", deck.subtitle(sections), Value()}}));
    for (const cache::Ordered &section : report.sections_in_order()) {
        report.stop_if_cancelled();
        report.log(LogLevel::debug, "섹션 콘텐츠 수집 중: " + doc.text_of(section.name));
        records.push_back(deck_section_record(deck, section.name));
        for (const cache::Ordered &subsection : report.subsections_in_order(section.name)) {
            report.stop_if_cancelled();
            std::string name = doc.text_of(subsection.name);
            report.log(LogLevel::debug, "하위 섹션 콘텐츠 수집 중: " + name);
            SubsectionFiles sub{section.name, subsection.name, section.order, subsection.order, cache_dir};
            HostRef text = deck.subsection_lookup("_load_subsection_content", sub);
            HostRef figure = deck.subsection_lookup("_load_subsection_images", sub);
            HostRef table = deck.subsection_lookup("_load_subsection_table", sub);
            for (auto &record : deck.subsection_records(subsection_title(subsection.order, name), text, figure, table))
                records.push_back(std::move(record));
        }
    }
    report.log(LogLevel::debug, "총 " + std::to_string(records.size()) + "개 슬라이드 콘텐츠 수집 완료");
    return records;
}

bool create_pptx_document_v2(cache::ReportObject &report, ReportDocument &doc, SlideDeck &deck,
                             const std::string &title, const HostRef &sections, const HostRef &cache_paths) {
    return write_logged(report, "PPTX 문서 생성 실패 (v2): ", [&] {
        report.log(LogLevel::debug, "PPTX 문서 생성 시작 (v2: 템플릿 직접 수정 방식)");
        std::string cache_dir = deck.cache_dir(cache_paths);
        deck_require_folder(cache_dir);
        std::vector<HostRef> records = deck.all_contents(title, sections, cache_dir, cache_paths);
        std::string safe_title = deck.sanitize_text(common::text::cp_slice(title, 0, 30));
        std::string stamp = deck.timestamp().value_or(deck_now_stamp());
        std::string path = common::paths::join(cache_dir, safe_title + "_" + stamp + ".pptx");
        report.log(LogLevel::debug, "총 " + std::to_string(records.size()) + "개 슬라이드 생성 중...");
        report.stop_if_cancelled();
        // Jobs of one project stamped in one second share the cache folder and
        // the deck's name: each writes a temporary of its own claim, which then
        // takes the first free name of path, path with "_2", ... A killed
        // build leaves only the temporary, which the next claim there removes.
        common::folder_claim::Claim claim(cache_dir);
        std::string temp = claim.temporary(".pptx");
        HostRef written = deck.generate_with_template(records, temp);
        if (!common::paths::exists(temp)) {
            // The generator wrote elsewhere, or nothing: its answer stands as it gave it.
            deck.set_generated_path(written);
            report.log(LogLevel::debug, "PPTX 문서 생성 완료 (v2): " + doc.text_of(written));
            return;
        }
        std::string placed = claim.place(
            temp, [&](int n) { return numbered_name(path, n); }, "deck");
        deck.set_generated_file(placed);
        report.log(LogLevel::debug, "PPTX 문서 생성 완료 (v2): " + placed);
    });
}

namespace {

// One subsection of the slide-by-slide build: its text, figure and table
// looked up step by step, each step guarded by itself.
struct DeckSlideBySlide {
    cache::ReportObject &report;
    ReportDocument &doc;
    SlideDeck &deck;
    std::string cache_dir;

    void guarded(const char *failure, const std::function<void()> &step) {
        try {
            step();
        } catch (const std::exception &e) {
            report.log(LogLevel::error, failure + std::string(e.what()));
        }
    }

    std::string chosen_path(const std::vector<std::string> &names) { return cache_dir + "/" + deck_first_name(names); }

    std::string load_text(const cache::Ordered &section, const cache::Ordered &subsection, const std::string &where,
                          const std::vector<std::string> &files) {
        std::string content;
        guarded("콘텐츠 파일 처리 실패: ", [&] {
            std::string chosen = cache::latest_content(files);
            Value data = common::loads(plancraft::read_utf8_text(cache_dir + "/" + chosen));
            bool hide = false;
            if (doc.template_hides(section.name, subsection.name)) {
                hide = true;
                report.log(LogLevel::debug, "템플릿 설정에 따라 섹션 " + where + "의 내용을 숨깁니다.");
            }
            if (cache::json_contains(data, "requires_hide") &&
                common::truthy(cache::json_item(data, "requires_hide"))) {
                hide = true;
                report.log(LogLevel::debug, "콘텐츠 데이터 설정에 따라 섹션 " + where + "의 내용을 숨깁니다.");
            }
            if (hide || !cache::json_contains(data, "content")) return;
            const Value &value = cache::json_item(data, "content");
            if (value.is_null()) return;
            if (value.is_array()) report.log(LogLevel::debug, "콘텐츠가 리스트 형식으로 반환되어 문자열로 변환합니다.");
            // A number, true or false cannot be cut into slides: refused here, as the text loading refuses it.
            content = cache::content_text(value);
        });
        return content;
    }

    HostRef text_slide(const std::string &title, const std::string &chunk) {
        SlideFields f;
        f.title = title;
        f.content = chunk;
        return make_slide_record(deck, f);
    }

    void subsection(const cache::Ordered &section, const std::string &section_text, const cache::Ordered &sub) {
        std::string name = doc.text_of(sub.name);
        report.log(LogLevel::debug, "하위 섹션 처리 중: " + name);
        std::string title = subsection_title(sub.order, name);
        std::string head = cache::artifact_prefix(section.order, sub.order, report.sanitize_filename(section.name),
                                                  report.sanitize_filename(sub.name));
        std::string content;
        std::vector<std::string> files = deck_search(cache_dir, head + "-content-*.json");
        if (!files.empty()) content = load_text(section, sub, section_text + "-" + name, files);

        std::optional<std::string> chart, diagram, flowchart, sequence;
        std::vector<std::string> charts = deck_search(cache_dir, head + "-chart-*.png");
        if (!charts.empty()) guarded("차트 파일 처리 실패: ", [&] { chart = chosen_path(charts); });
        auto figure = [&](const char *kind, const char *failure, std::optional<std::string> &value) {
            guarded(failure, [&] {
                std::vector<std::string> names = deck_search(cache_dir, head + "-" + kind + "-*.png");
                if (!names.empty()) value = chosen_path(names);
            });
        };
        figure("diagram", "다이어그램 파일 처리 실패: ", diagram);
        figure("flowchart", "플로우차트 파일 처리 실패: ", flowchart);
        figure("sequence", "시퀀스 다이어그램 파일 처리 실패: ", sequence);
        std::optional<std::vector<CsvRecord>> table;
        guarded("테이블 파일 처리 실패: ", [&] {
            std::vector<std::string> names = deck_search(cache_dir, head + "-table-*.csv");
            if (!names.empty()) table = cache::csv_records_of_file(chosen_path(names));
        });

        std::optional<std::string> image = chart ? chart : diagram ? diagram : flowchart ? flowchart : sequence;
        bool has_table = table && !table->empty();
        if (content.empty()) {
            if (image) {
                guarded("이미지 슬라이드 추가 실패: ", [&] { deck.add_image_slide(title, *image); });
            } else if (has_table) {
                guarded("테이블 슬라이드 추가 실패: ", [&] {
                    auto [headers, data] = deck_split_rows(*table);
                    deck.add_table_slide(title, headers, data);
                });
            }
            return;
        }
        std::vector<std::string> chunks = deck.split_chunks(content, DECK_CHUNK_SIZE);
        for (size_t index = 0; index < chunks.size(); ++index) {
            const std::string &chunk = chunks[index];
            if (index == 0 && image) {
                guarded("이미지와 내용 슬라이드 추가 실패: ", [&] {
                    deck.add_image_slide(title, *image);
                    deck.add_content_slide(text_slide(title, chunk), false);
                });
            } else if (index == 0 && has_table) {
                guarded("테이블과 내용 슬라이드 추가 실패: ", [&] {
                    auto [headers, data] = deck_split_rows(*table);
                    deck.add_table_slide(title, headers, data);
                    deck.add_content_slide(text_slide(title, chunk), false);
                });
            } else {
                guarded("내용 슬라이드 추가 실패: ", [&] {
                    deck.add_content_slide(text_slide(index > 0 ? title + DECK_CONTINUED : title, chunk), false);
                });
            }
        }
    }
};

}  // namespace

bool create_pptx_document(cache::ReportObject &report, ReportDocument &doc, SlideDeck &deck, const std::string &title,
                          const HostRef &cache_paths) {
    return write_logged(report, "PPTX 문서 생성 실패: ", [&] {
        report.log(LogLevel::debug, "PPTX 문서 생성 시작");
        std::string cache_dir = deck.cache_dir(cache_paths);
        deck_require_folder(cache_dir);
        deck.add_title_slide(title);
        DeckSlideBySlide build{report, doc, deck, cache_dir};
        for (const cache::Ordered &section : report.sections_in_order()) {
            report.stop_if_cancelled();
            std::string section_text = doc.text_of(section.name);
            report.log(LogLevel::debug, "섹션 처리 중: " + section_text);
            build.guarded("섹션 제목 슬라이드 추가 실패: ",
                          [&] { deck.add_content_slide(deck_section_record(deck, section.name), true); });
            for (const cache::Ordered &sub : report.subsections_in_order(section.name)) {
                report.stop_if_cancelled();
                build.subsection(section, section_text, sub);
            }
        }
        report.log(LogLevel::debug, "PPTX 문서 생성 완료");
    });
}

}  // namespace plancraft::output
