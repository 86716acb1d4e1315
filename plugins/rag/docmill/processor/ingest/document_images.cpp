// Document images and their descriptions, and the image-only PDF fallback.
#include "plugins/rag/docmill/processor/ingest/document_images.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <regex>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/processor/ingest/timings.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::ingest {

namespace {

const char *bool_text(bool b) { return b ? "True" : "False"; }

// The callers pass a capture of \d+, so the text holds digits only. An over-long number leaves
// page_from_image_name as a ValueError; in describe_images the per-image catch logs it and moves
// on to the next image.
int64_t digits_value(const std::string &digits) {
    // Page numbers past the integer range are not pages; they keep the default.
    if (digits.size() > 18) throw common::ValueError("page number out of range: " + digits);
    // Eighteen digits reach at most 999999999999999999, below the int64_t maximum of about
    // 9.22e18, so the conversion cannot overflow.
    return std::stoll(digits);
}

// Joins the parts that have text, the numbered description first and the text found in the image
// second. With both empty the result is empty too, and image_only_fallback later drops it as
// blank.
std::string description_text(const Value &record, int64_t counter) {
    std::vector<std::string> parts;
    // A missing key and a null both read as empty, and a value that is not a string is printed
    // instead of throwing.
    auto text_of = [&](const char *key) -> std::string {
        auto it = record.find(key);
        if (it == record.end() || it->is_null()) return "";
        return it->is_string() ? it->get<std::string>() : common::py_str(*it);
    };
    const std::string description = text_of("description");
    const std::string text_content = text_of("text_content");
    if (!description.empty()) parts.push_back("\n\n**그림 " + std::to_string(counter) + "**\n " + description);
    if (!text_content.empty()) parts.push_back("\n이미지의 텍스트:\n" + text_content);
    return common::text::join(parts, "\n");
}

using PageDescriptions = std::vector<std::pair<Value, std::vector<std::string>>>;

// Finds the page's list by a linear search or appends an empty one, so pages keep the order in
// which they were first seen. The reference must be used at once: a later call may append and move
// the elements.
std::vector<std::string> &page_list(PageDescriptions &map, int64_t page) {
    for (auto &[key, list] : map)
        if (key.is_number_integer() && key.get<int64_t>() == page) return list;
    map.emplace_back(Value(page), std::vector<std::string>{});
    return map.back().second;
}

// Log text only, shaped like a dictionary: page 1 with the single description "a" prints as {1:
// ["a"]}.
std::string printed_descriptions(const PageDescriptions &map) {
    std::string out = "{";
    bool first = true;
    for (const auto &[key, list] : map) {
        if (!first) out += ", ";
        first = false;
        out += common::py_str(key) + ": " + common::dumps_unicode(Value(list));
    }
    return out + "}";
}

// An empty string counts as blank. The unsigned char parameter matters because isspace is
// undefined for negative values, which the bytes of Korean UTF-8 text can be where char is signed.
bool is_blank(const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char ch) { return std::isspace(ch) != 0; });
}

std::string trimmed(const std::string &s) {
    const char *ws = " \t\n\r\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return "";
    // A non-space character exists at b, so the search from the end must succeed. For " ab\n" b is
    // 1 and the last index is 2, giving substr(1, 2), "ab".
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Removal goes on past an entry that cannot be removed.
int remove_entry(const char *path, const struct stat *, int, FTW *) {
    ::remove(path);
    // A nonzero value would make nftw stop the walk.
    return 0;
}

// FTW_DEPTH visits the contents before their folder, so the folder is empty when its turn comes.
// FTW_PHYS keeps the walk from following symbolic links: the link goes, its target stays.
void remove_tree(const std::string &path) { ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// The image step proper (steps that the guard covers), filling `state`.
void describe_images(ImageHost &host, const ImageStepInput &in, const std::vector<std::string> &images,
                     ImageStepState &state) {
    // Numbers the figures across the whole document, not per page, and advances only after a
    // description was added. If the second of three images gives no record, the first and third
    // become figures 1 and 2.
    int64_t counter = 1;
    for (const std::string &path : images) {
        try {
            const std::string image_name = common::paths::basename(path);
            logger().info("이미지 파일명 분석: " + image_name);
            bool matched = false;
            const int64_t page = page_from_image_name(image_name, &matched);
            if (matched)
                logger().info("페이지 번호 추출 성공: " + std::to_string(page) + " (파일: " + image_name + ")");
            else
                logger().info("페이지 번호 추출 실패, 기본값 사용: " + std::to_string(page) + " (파일: " + image_name +
                              ")");
            {
                ScopedTimer timer(Phase::IMAGE_HOST);
                // Done before the image is processed, so an image that later yields no description
                // has still been handed to the host under its page.
                host.add_current_image_file(page, path);
            }

            std::optional<Value> record;
            try {
                {
                    ScopedTimer timer(Phase::IMAGE_HOST);
                    record = host.process_image(path, *in.settings);
                }
                logger().info(std::string("[DEBUG] process_image 완료: ") + bool_text(record.has_value()));
            } catch (const std::exception &e) {
                logger().error("[DEBUG] process_image 예외 발생: " + error_text(e));
                // A processing error is treated like a missing record: the check below skips the
                // image and the loop goes on.
                record.reset();
            }
            if (!record || !record->is_object() || record->empty()) continue;
            page_list(state.page_image_descriptions, page).push_back(description_text(*record, counter));
            logger().info("페이지 " + std::to_string(page) + "에 이미지 설명 추가: " + path);
            ++counter;
        } catch (const std::exception &e) {
            logger().error("이미지 처리 실패 (" + path + "): " + error_text(e));
            logger().error("이미지 처리 스택 트레이스: " + traceback_text(e));
        }
    }
    logger().info("이미지 설명 수집 완료: " + printed_descriptions(state.page_image_descriptions));
    for (const auto &[page, list] : state.page_image_descriptions)
        logger().info("  페이지 " + common::py_str(page) + ": " + std::to_string(list.size()) + "개 이미지");
}

// Acts only when text chunking left nothing, the file is a PDF and at least one page has a
// description entry. It then ends in one of two ways: one chunk per page with usable text, or an
// error record in early_result.
void image_only_fallback(const ImageStepInput &in, ImageStepState &state) {
    if (!state.chunks->empty() || !common::text::ends_with(common::text::lower(in.file_path), ".pdf") ||
        state.page_image_descriptions.empty())
        return;
    logger().info("PDF 텍스트 청킹 결과가 비어있음 - 이미지 설명을 기반으로 대체 청크를 생성합니다.");
    // The map puts the pages in ascending order, whatever order the images came in. It points into
    // state.page_image_descriptions, which must not change while the map is in use.
    std::map<int64_t, const std::vector<std::string> *> pages;
    for (const auto &[key, list] : state.page_image_descriptions) pages[key.get<int64_t>()] = &list;
    // The highest page that has an image entry, not a page count read from the PDF: images on
    // pages 2 and 5 give a total of 5. The early return above guarantees that the map is not
    // empty.
    const int64_t total = pages.rbegin()->first;
    std::vector<Value> chunks;
    for (const auto &[page, list] : pages) {
        std::vector<std::string> kept;
        for (const auto &d : *list)
            if (!is_blank(d)) kept.push_back(d);
        const std::string text = trimmed(common::text::join(kept, "\n\n"));
        // A page whose descriptions are all blank gets no chunk, though it still counts towards
        // the total.
        if (text.empty()) continue;
        Value chunk = Value::object();
        chunk["text"] = text;
        chunk["page"] = page;
        chunk["total_pages"] = total;
        chunk["metadata"] =
            Value::object({{"extraction_method", "image_only_pdf"}, {"has_images", true}, {"image_only", true}});
        chunks.push_back(std::move(chunk));
    }
    if (!chunks.empty()) {
        logger().info("이미지 설명 기반 대체 청크 생성 완료: " + std::to_string(chunks.size()) + "개");
        *state.chunks = std::move(chunks);
        *state.metadata = Value::object({{"page_number", 1}, {"total_pages", total}});
        return;
    }
    // Reached when every description was blank. The chunks stay empty and the caller gets the
    // error through early_result.
    Value info = Value::object();
    const auto *text = in.text_content ? std::get_if<extract::TextResult>(in.text_content) : nullptr;
    if (text)
        info["text_length"] = static_cast<int64_t>(common::text::cp_len(text->text));
    else
        info["text_length"] = "non-string content";
    logger().log_error_document(in.file_path, "CHUNK_SPLITTING_FAILED", "Text splitting failed", &info);
    Value r = Value::object();
    r["status"] = "error";
    r["message"] = "Text splitting failed";
    r["file_path"] = in.file_path;
    r["user_id"] = in.owner;
    state.early_result = std::move(r);
}

}  // namespace

// Tries the rules from the most specific to the loosest and takes the first hit anywhere in the
// name. "doc_page_3_1.png" gives 3 and "image_4_1.jpg" gives 4. Without a hit the page is 1 and
// matched is false; matched may be null.
int64_t page_from_image_name(const std::string &image_name, bool *matched) {
    static const std::regex page_rule(R"(_page_(\d+)_\d+\.(jpg|jpeg|png))");
    static const std::regex img_rule(R"(_img_\d+\.(jpg|jpeg|png))");
    static const std::regex image_rule(R"(image_(\d+)_\d+\.(jpg|jpeg|png))");
    static const std::regex page_prefix(R"(page_(\d+)_)");
    static const std::regex p_prefix(R"(p(\d+)_)");
    static const std::regex number_prefix(R"((\d+)_)");
    std::smatch m;
    if (matched) *matched = true;
    if (std::regex_search(image_name, m, page_rule)) return digits_value(m[1].str());
    // Such a name carries no page number, so page 1 is returned, yet it counts as matched.
    if (std::regex_search(image_name, m, img_rule)) return 1;
    // The order decides names that fit several rules: "12_page_3_x.png" gives 3 through
    // page_prefix, where number_prefix would have given 12.
    for (const std::regex *rule : {&image_rule, &page_prefix, &p_prefix, &number_prefix})
        if (std::regex_search(image_name, m, *rule)) return digits_value(m[1].str());
    if (matched) *matched = false;
    return 1;
}

// Returns the extractor name that the image host is called with; an empty result makes
// DocumentImageStep::run skip extraction. The suffix comparison is case-sensitive.
std::string image_extractor_for(const std::string &file_path) {
    using common::text::ends_with;
    if (ends_with(file_path, ".hwp") || ends_with(file_path, ".hwpx")) return "extract_images_from_hwp";
    if (ends_with(file_path, ".pdf")) return "extract_images_from_pdf";
    if (ends_with(file_path, ".docx")) return "extract_images_from_docx";
    if (ends_with(file_path, ".pptx")) return "extract_images_from_pptx";
    if (ends_with(file_path, ".xlsx")) return "extract_images_from_xlsx";
    return "";
}

// "/data/report.pdf" gives "/data/.extracts/report". The extension is dropped, so "report.docx"
// beside it shares the same folder, which is one reason for the lock and the snapshot.
std::string extraction_folder(const std::string &file_path) {
    const std::string stem = common::paths::splitext(common::paths::basename(file_path)).first;
    return common::paths::join({common::paths::dirname(file_path), ".extracts", stem});
}

// Locks the folder that holds the document, so runs on different documents in that folder also
// wait for each other. If the folder cannot be opened, the constructor returns without holding a
// lock.
ExtractionLock::ExtractionLock(const std::string &document_path) {
    const std::string folder = common::paths::dirname(common::paths::abspath(document_path));
    // O_CLOEXEC matters for the lock too: a program started meanwhile would otherwise inherit the
    // descriptor and could keep the lock after this object closes its own.
    fd_ = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Blocks until the lock is free and tries again when a signal interrupts the wait; another
    // error ends the loop.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

ExtractionLock::~ExtractionLock() {
    // Closing the descriptor releases the flock.
    if (fd_ >= 0) ::close(fd_);
}

// entries_ is filled from folder_, so folder_ must stay declared before entries_ in the class.
FolderSnapshot::FolderSnapshot(std::string folder) : folder_(std::move(folder)), entries_(list(folder_)) {}

// Lists the top level only; a folder that cannot be listed gives an empty result.
std::vector<std::pair<std::string, FolderSnapshot::Entry>> FolderSnapshot::list(const std::string &folder) {
    std::vector<std::pair<std::string, Entry>> out;
    auto entries = common::paths::list_folder(folder);
    if (!entries) return out;
    for (const auto &e : *entries) {
        const std::string &name = e.name;
        struct stat st {};
        // lstat describes a symbolic link itself, not its target. An entry that cannot be read,
        // such as one removed since the listing, is left out.
        if (::lstat(common::paths::join(folder, name).c_str(), &st) != 0) continue;
        Entry entry;
        entry.dev = st.st_dev;
        entry.ino = st.st_ino;
        entry.size = st.st_size;
        entry.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        entry.mode = st.st_mode;
        out.emplace_back(name, entry);
    }
    return out;
}

// Compares the folder now with the snapshot and removes what is new or changed. A file that
// existed before but was rewritten is deleted, not restored. The final rmdir succeeds only if
// nothing is left.
void FolderSnapshot::remove_written() const {
    for (const auto &[name, now] : list(folder_)) {
        auto before = std::find_if(entries_.begin(), entries_.end(), [&](const auto &e) { return e.first == name; });
        const bool same = before != entries_.end() && before->second.dev == now.dev && before->second.ino == now.ino &&
                          before->second.size == now.size && before->second.mtime_ns == now.mtime_ns &&
                          before->second.mode == now.mode;
        if (same) continue;
        const std::string path = common::paths::join(folder_, name);
        // A folder that existed before keeps what it held; only a new one goes whole.
        if (S_ISDIR(now.mode)) {
            if (before == entries_.end()) remove_tree(path);
        } else {
            ::unlink(path.c_str());
        }
    }
    ::rmdir(folder_.c_str());
}

// Extraction runs under the lock, descriptions after it, and the fallback last. Errors from
// extraction are logged and cleaned up here, so ingestion can continue without images.
void DocumentImageStep::run(const ImageStepInput &in, ImageStepState &state) {
    state.page_image_descriptions.clear();
    logger().info(std::string("이미지 처리 조건 확인: enable_images=") + bool_text(in.enable_images) +
                  ", process_text_only=" + common::py_str(in.text_only_value) +
                  ", skip_image_processing=" + bool_text(in.skip_image_processing) +
                  ", generate_image_embeddings=" + bool_text(in.generate_image_embeddings));
    const bool need_embeddings = in.generate_image_embeddings;
    const bool need_descriptions = !in.text_only;
    const std::string extractor = image_extractor_for(in.file_path);
    const bool should_process =
        (need_embeddings || need_descriptions) && in.enable_images && !in.skip_image_processing && !extractor.empty();
    if (!should_process) {
        logger().info("이미지 처리 조건 미충족 또는 비활성화");
    } else {
        if (need_embeddings && need_descriptions)
            logger().info("이미지 임베딩 + AI설명 모두 처리 (RAG 모드: " + common::py_str(in.rag_mode) + ")");
        else if (need_embeddings)
            logger().info("이미지 임베딩만 처리 (process_text_only=True)");
        else
            logger().info("이미지 AI설명만 처리 (generate_image_embeddings=False)");

        const std::string extract_dir = extraction_folder(in.file_path);
        const std::string extracts = common::paths::dirname(extract_dir);
        // From the folder's making to its clearing no other run touches it;
        // the descriptions (slow, reading only) run after.
        std::optional<ExtractionLock> held(std::in_place, in.file_path);
        // Both checks and the snapshot must come before makedirs; afterwards, folders made by this
        // run could not be told from older ones.
        const bool extracts_existed = common::paths::isdir(extracts);
        const bool folder_existed = common::paths::isdir(extract_dir);
        const FolderSnapshot before(extract_dir);
        // Stands outside the try block, so a failure here leaves run as an exception, and
        // unwinding releases the lock.
        common::paths::makedirs(extract_dir);
        // A document without images leaves no empty folders beside it that
        // this run alone made (rmdir removes only empty ones).
        auto drop_empty_new_folders = [&] {
            // The inner folder goes first, because the outer one cannot be empty while it exists.
            if (!folder_existed) ::rmdir(extract_dir.c_str());
            if (!extracts_existed) ::rmdir(extracts.c_str());
        };
        try {
            std::vector<std::string> images;
            {
                ScopedTimer timer(Phase::IMAGE_HOST);
                images = host_.extract_images(extractor, in.file_path, extract_dir);
            }
            logger().info("이미지 추출 완료: " + std::to_string(images.size()) + "개 (" + extract_dir + ")");
            if (images.empty()) drop_empty_new_folders();
            // Released only after the empty folders are dropped, and before the slow descriptions,
            // so other runs need not wait for those.
            held.reset();
            if (!images.empty()) describe_images(host_, in, images, state);
            state.images = std::move(images);
        } catch (const std::exception &e) {
            logger().error("이미지 추출 실패: " + error_text(e));
            try {
                // The lock is still held if extraction itself threw; it is taken again only when
                // the failure came after the release.
                if (!held) held.emplace(in.file_path);
                before.remove_written();
                drop_empty_new_folders();
            } catch (const std::exception &) {
                // Removal failures are ignored: the run goes on without descriptions.
            }
        }
    }
    // Runs on every path that gets here. When image processing was skipped, the descriptions are
    // empty and it returns at once.
    image_only_fallback(in, state);
}

}  // namespace docmill::ingest
