#include "services/report/plancraft/output/save.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/zip_reader.hpp"
#include "services/report/plancraft/output/placed_file.hpp"

namespace plancraft::output {

namespace {

const char *const REQUIRED_HWPX_MEMBERS[] = {"Contents/content.hpf", "Contents/header.xml", "META-INF/container.xml"};

std::optional<int64_t> size_of(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

int64_t file_size(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw common::OSError(common::errno_message(errno, path));
    return static_cast<int64_t>(st.st_size);
}

// Removes a temporary file if it is there; true when one was removed.
bool remove_if_present(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (::unlink(path.c_str()) != 0) throw common::OSError(common::errno_message(errno, path));
    return true;
}

void check_hwpx(cache::ReportObject &report, const std::string &path) {
    std::vector<std::string> missing;
    try {
        common::zip::Reader archive(path);
        for (const char *member : REQUIRED_HWPX_MEMBERS)
            if (!archive.has(member)) missing.emplace_back(member);
    } catch (const common::ValueError &e) {
        // Only "not an archive" has a message of ours; other failures keep theirs.
        if (std::string(e.what()) == "File is not a zip file")
            throw common::ValueError("생성된 HWPX 파일이 올바른 ZIP 형식이 아닙니다");
        throw;
    }
    if (!missing.empty())
        throw common::ValueError("HWPX 파일에 필수 파일이 누락됨: " + common::text::join(missing, ", "));
    report.log(LogLevel::debug, "HWPX 파일 구조 검증 완료");
}

// Step 9: the file written under `temp`; answers the path it belongs at.
std::string write_primary(cache::ReportObject &report, ReportDocument &doc, common::folder_claim::Claim &claim,
                          const std::string &given, const std::string &abs_path, const std::string &ext,
                          std::string &temp) {
    if (ext == ".pptx") {
        GeneratedDeck deck = doc.generated_deck();
        if (deck.usable) {
            report.log(LogLevel::debug, "PPTX v2: 복사 시작 - source=" + deck.shown + ", dest=" + abs_path);
            temp = claim.temporary(ext);
            doc.copy_file(deck.path, temp);
            report.log(LogLevel::debug, "PPTX 파일 복사 완료: " + deck.shown + " -> " + abs_path);
            doc.drop_generated_deck();
            return abs_path;
        }
        report.log(LogLevel::debug,
                   "PPTX v1: 일반 저장 - _pptx_generated_path=" + (deck.present ? deck.shown : std::string("NOT SET")));
    }
    temp = claim.temporary(ext);
    doc.writer().save(temp, ext == ".pdf");
    if (ext == ".pdf") report.log(LogLevel::debug, "PDF 저장 완료");
    if (ext == ".docx") report.log(LogLevel::debug, "DOCX 저장 완료");
    if (ext == ".pptx") report.log(LogLevel::debug, "PPTX 저장 완료");
    if (ext == ".hwpx") report.log(LogLevel::debug, "HWPX 저장 완료");
    return given;
}

// Steps 10 to 13 on the written file.
void check_written(cache::ReportObject &report, const std::string &temp, const std::string &ext) {
    if (!common::paths::exists(temp)) throw common::NotFoundError("저장 후 파일이 존재하지 않습니다");
    int64_t size = file_size(temp);
    if (size == 0) throw common::ValueError("저장된 파일의 크기가 0입니다");
    report.log(LogLevel::debug, "파일 저장 완료 (크기: " + common::text::format_thousands(size) + " bytes)");
    if (ext == ".hwpx") check_hwpx(report, temp);
}

// A failed or stopped save's temporary file removed, if one was begun.
void drop_temporary(cache::ReportObject &report, const std::string &temp) {
    if (temp.empty()) return;
    try {
        if (remove_if_present(temp)) report.log(LogLevel::debug, "실패한 파일 삭제 완료");
    } catch (const std::exception &removal) {
        report.log(LogLevel::error, std::string("실패한 파일 삭제 실패: ") + removal.what());
    }
}

// A companion written under its temporary name, waiting to take its own.
struct WrittenCompanion {
    std::string temp, path;
    int64_t size = 0;
    PlacingFile file;
};

// A companion that failed: its temporary file gone, its error logged and kept
// in `out` (the report is saved without it).
void companion_failed(cache::ReportObject &report, const WrittenCompanion &written, const std::exception &e,
                      SaveOutcome &out) {
    try {
        remove_if_present(written.temp);
    } catch (const std::exception &) {
        // The companion's own error is the one reported.
    }
    report.log(LogLevel::error, std::string("Companion PDF 저장 실패: ") + e.what());
    out.companion_error = e.what();
}

// The companion PDF under a temporary name; nullopt when there is none to
// place (its failure logged and kept in `out`, as every companion failure is:
// the report is saved without it).
std::optional<WrittenCompanion> write_companion(cache::ReportObject &report, ReportDocument &doc,
                                                common::folder_claim::Claim &claim, const std::string &stem,
                                                SaveOutcome &out) {
    WrittenCompanion written{"", stem + ".pdf"};
    report.log(LogLevel::info, "Companion PDF 저장 시작: " + written.path);
    written.temp = claim.temporary(".pdf");
    try {
        doc.companion().save(written.temp, true);
        if (std::optional<int64_t> size = size_of(written.temp)) {
            if (*size > 0) {
                written.size = *size;
                written.file = PlacingFile(written.temp);
                return written;
            }
            // An empty companion does not replace one an earlier run left.
            remove_if_present(written.temp);
            report.log(LogLevel::warning, "Companion PDF 파일 크기가 0입니다");
        } else {
            report.log(LogLevel::warning, "Companion PDF 파일이 생성되지 않았습니다");
        }
    } catch (const std::exception &e) {
        companion_failed(report, written, e, out);
    } catch (...) {
        drop_temporary(report, written.temp);
        throw;
    }
    return std::nullopt;
}

// The documents this process saved with the companion each placed beside
// it, by the document's absolute path: a document saved again over its own
// file replaces the companion its earlier save placed, wherever that went,
// and only while both names still lead to the files placed then, unchanged
// (see placed_file). Nothing of them is held open, so a pair is its paths and
// a few integers, and stays as long as its files stand: each save looks at
// the next two pairs in turn, and a pair either of whose files is gone or
// changed goes. Past SAVED_PAIRS_MAX pairs, all of them standing, the
// oldest goes (its document saved again then gives its companion a free
// name, never another file's): that many reports of one process still in
// place with their companions is far beyond a host's (a job takes minutes:
// a save a minute for three months, none of them deleted), and the pairs
// take some tens of MB at most. The pairs are indexed by the order of their
// saves too, so that dropping the oldest costs a save at the cap what
// noting a pair costs any save. The lock guards the maps alone: the files
// are looked at outside it.
struct SavedPair {
    std::string companion;  // absolute
    PlacedFile document_file, companion_file;
    uint64_t saved = 0;  // the order of the saves
};
using SavedPairs = std::map<std::string, SavedPair>;
constexpr size_t SAVED_PAIRS_MAX = size_t{1} << 17;
constexpr size_t SAVED_PAIRS_LOOKED_AT = 2;
std::mutex saved_pairs_mutex;
SavedPairs saved_pairs;
std::map<uint64_t, SavedPairs::iterator> saved_pairs_by_age;  // by `saved`
uint64_t saves_noted = 0;
std::string saved_pairs_looked_at_last;  // where the next save's look goes on from

// Under saved_pairs_mutex.
void forget_pair(SavedPairs::iterator it) {
    saved_pairs_by_age.erase(it->second.saved);
    saved_pairs.erase(it);
}

bool still_placed(const std::string &document, const SavedPair &pair) {
    return placed_at(pair.document_file, document) && placed_at(pair.companion_file, pair.companion);
}

std::optional<std::string> own_companion(const std::string &document) {
    SavedPair pair;
    {
        std::lock_guard<std::mutex> lock(saved_pairs_mutex);
        auto it = saved_pairs.find(document);
        if (it == saved_pairs.end()) return std::nullopt;
        pair = it->second;
    }
    if (!still_placed(document, pair)) return std::nullopt;
    return pair.companion;
}

// The next pairs in turn dropped where their files are gone or changed.
void drop_pairs_gone() {
    std::vector<std::pair<std::string, SavedPair>> looked;
    {
        std::lock_guard<std::mutex> lock(saved_pairs_mutex);
        auto it = saved_pairs.upper_bound(saved_pairs_looked_at_last);
        for (size_t n = 0; n < std::min(SAVED_PAIRS_LOOKED_AT, saved_pairs.size()); ++n, ++it) {
            if (it == saved_pairs.end()) it = saved_pairs.begin();
            looked.emplace_back(*it);
            saved_pairs_looked_at_last = it->first;
        }
    }
    for (const auto &[document, pair] : looked) {
        if (still_placed(document, pair)) continue;
        std::lock_guard<std::mutex> lock(saved_pairs_mutex);
        // Unless a save of the document noted a new pair meanwhile.
        auto it = saved_pairs.find(document);
        if (it != saved_pairs.end() && it->second.saved == pair.saved) forget_pair(it);
    }
}

// `document_file` and `companion_file` were taken through descriptors opened
// before the files took their names, so they are the files placed, whatever
// took a name since.
void note_saved(const std::string &document, const std::optional<PlacedFile> &document_file,
                const std::optional<std::string> &companion, const std::optional<PlacedFile> &companion_file) {
    {
        std::lock_guard<std::mutex> lock(saved_pairs_mutex);
        if (auto it = saved_pairs.find(document); it != saved_pairs.end()) forget_pair(it);
        if (companion && document_file && companion_file) {
            if (saved_pairs.size() >= SAVED_PAIRS_MAX) forget_pair(saved_pairs_by_age.begin()->second);
            const uint64_t saved = ++saves_noted;
            const auto noted =
                saved_pairs.emplace(document, SavedPair{*companion, *document_file, *companion_file, saved}).first;
            saved_pairs_by_age.emplace(saved, noted);
        }
    }
    drop_pairs_gone();
}

// The companion replaces its document's own companion (`own`, see
// own_companion), else takes the first free name of the document's name as
// placed with ".pdf" ("_2", "_3" ... after that stem): another report's PDF
// may hold it.
void place_companion(cache::ReportObject &report, common::folder_claim::Claim &claim, const WrittenCompanion &written,
                     const std::string &document, const std::optional<std::string> &own, SaveOutcome &out) {
    const std::string path = common::paths::splitext(document).first + ".pdf";
    std::string placed;
    try {
        placed = own ? claim.place(
                           written.temp, [&](int) { return *own; }, "companion", true)
                     : claim.place(
                           written.temp, [&](int n) { return numbered_name(path, n); }, "companion");
    } catch (const std::exception &e) {
        companion_failed(report, written, e, out);
        return;
    }
    out.companion_path = placed;
    out.companion_size = written.size;
    report.log(LogLevel::info,
               "Companion PDF 저장 완료 (크기: " + common::text::format_thousands(written.size) + " bytes)");
}

SaveOutcome save_steps(cache::ReportObject &report, ReportDocument &doc, const std::string &given) {
    if (!doc.has_writer()) throw common::ValueError("문서 객체가 초기화되지 않았습니다");
    std::string abs_path = doc.absolute_path(given);
    std::string folder = common::paths::dirname(abs_path);
    doc.make_folders(folder);
    report.log(LogLevel::debug, "출력 디렉토리 생성/확인: " + folder);
    auto [stem, raw_ext] = common::paths::splitext(given);
    std::string ext = common::text::lower(raw_ext);
    if (ext != ".hwpx" && ext != ".pdf" && ext != ".docx" && ext != ".pptx")
        throw common::ValueError("지원하지 않는 파일 형식입니다: " + ext);
    SaveOutcome out;
    out.primary_path = abs_path;
    out.primary_format = doc.output_format();
    report.log(LogLevel::debug, "문서 저장 시작: " + given);

    // The report and its companion take their names together, once both are
    // written and the job was not stopped meanwhile: a stopped save leaves
    // neither, and never the report alone without the companion it was saving.
    std::string temp;
    std::optional<WrittenCompanion> companion;
    auto drop_both = [&] {
        drop_temporary(report, temp);
        if (companion) drop_temporary(report, companion->temp);
    };
    SavingJob *job = SavingJob::of(given);
    std::unique_ptr<common::folder_claim::Claim> own;
    try {
        report.stop_if_cancelled();
        if (!job) own = std::make_unique<common::folder_claim::Claim>(common::paths::dirname(given));
        common::folder_claim::Claim &claim = job ? job->claim() : *own;
        std::string target = write_primary(report, doc, claim, given, abs_path, ext, temp);
        check_written(report, temp, ext);
        report.stop_if_cancelled();
        if (doc.has_companion() && doc.output_format_is("hwpx")) {
            companion = write_companion(report, doc, claim, stem, out);
            report.stop_if_cancelled();
        }
        const bool free_only = job && job->free_names();
        const std::string folder_of = common::paths::dirname(abs_path);
        // Saved over a report of its own: its companion replaces that one's
        // too. A document that found its name free replaces nothing.
        const std::optional<std::string> own =
            free_only || !companion ? std::nullopt
                                    : own_companion(common::paths::join(folder_of, common::paths::basename(target)));
        PlacingFile document_file(temp);
        std::string placed = claim.place(
            temp, [&](int n) { return numbered_name(target, n); }, "document", !free_only);
        temp.clear();
        const std::optional<PlacedFile> document_placed = document_file.placed();
        if (job) job->set_placed(placed);
        // The name it took, without asking the host again now that the document is there.
        out.primary_path = common::paths::join(folder_of, common::paths::basename(placed));
        if (companion) place_companion(report, claim, *companion, placed, own, out);
        note_saved(out.primary_path, document_placed,
                   out.companion_path ? std::optional<std::string>(common::paths::join(
                                            folder_of, common::paths::basename(*out.companion_path)))
                                      : std::nullopt,
                   out.companion_path ? companion->file.placed() : std::nullopt);
    } catch (const std::exception &e) {
        drop_both();
        throw common::ValueError(std::string("문서 저장 중 오류 발생: ") + e.what());
    } catch (...) {
        // An interrupt or a stopped job: no error of the save, the same clean-up.
        drop_both();
        throw;
    }
    return out;
}

thread_local SavingJob *t_saving = nullptr;

}  // namespace

SavingJob::SavingJob(std::string folder, bool free_names, common::Value note)
    : folder_(std::move(folder)), free_names_(free_names), note_(std::move(note)), outer_(t_saving) {
    t_saving = this;
}

SavingJob::~SavingJob() {
    t_saving = outer_;
    claim_.reset();
}

void SavingJob::recorded() {
    if (!claim_) return;
    claim_->done();
    claim_.reset();
}

SavingJob *SavingJob::of(const std::string &path) {
    return t_saving && t_saving->folder_ == common::paths::dirname(path) ? t_saving : nullptr;
}

common::folder_claim::Claim &SavingJob::claim() {
    if (!claim_) {
        claim_ = std::make_unique<common::folder_claim::Claim>(folder_);
        claim_->set_note(note_);
    }
    return *claim_;
}

std::string numbered_name(const std::string &path, int n) {
    if (n == 1) return path;
    auto [stem, ext] = common::paths::splitext(path);
    return stem + "_" + std::to_string(n) + ext;
}

SaveOutcome save(cache::ReportObject &report, ReportDocument &doc, const std::string &output_path) {
    try {
        return save_steps(report, doc, output_path);
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("문서 저장 실패: ") + e.what());
        throw;
    }
}

}  // namespace plancraft::output
