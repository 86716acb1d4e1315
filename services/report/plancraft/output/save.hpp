// Saving a report: the writer object (or the slide deck the template builder
// left) written to the output path, checked, and the companion PDF beside an
// HWPX report.
//
// Every file is written under a temporary name of a claim on its folder
// (common/folder_claim), checked there, and given its final name only once
// it passed, in one step: a failing writer removes its own temporary file
// and never the report an earlier run left at the same path, and a killed
// one leaves nothing under a final name, only temporaries that the next
// writer in the folder removes. The report and its companion take their
// names one after the other once both are written, so a job stopped during
// either leaves neither. The companion is named after the document as it was
// placed ("<placed stem>.pdf") and follows the document's rule: it replaces
// its own "<stem>.pdf" where the document replaced its path, and takes only
// a free name ("_2", "_3" ... after that stem) where the document took one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/folder_claim.hpp"
#include "services/report/plancraft/output/report_document.hpp"

namespace plancraft::output {

// A report job saving on this thread into `folder` (the folder part of the
// path it passes to save, as spelled there): the save's claim carries the
// job's `note` and stays until the job has written the document's entry, so
// that the next job into the folder records a document whose job ended in
// between (see common/folder_claim). With `free_names` the document too
// takes only a free name ("_2", "_3" ... before its extension); otherwise
// it replaces what is at the path, as a save of a given path does.
class SavingJob {
  public:
    SavingJob(std::string folder, bool free_names, common::Value note);
    ~SavingJob();
    SavingJob(const SavingJob &) = delete;
    SavingJob &operator=(const SavingJob &) = delete;

    // The path the document took, spelled as the save's argument was, once
    // it has its name.
    const std::optional<std::string> &placed() const { return placed_; }
    // The document's entry is written: the claim goes.
    void recorded();

    // For save(): the job saving into the folder of `path` on this thread, if any.
    static SavingJob *of(const std::string &path);
    common::folder_claim::Claim &claim();
    bool free_names() const { return free_names_; }
    void set_placed(std::string path) { placed_ = std::move(path); }

  private:
    std::string folder_;
    bool free_names_;
    common::Value note_;
    std::unique_ptr<common::folder_claim::Claim> claim_;
    std::optional<std::string> placed_;
    SavingJob *outer_;
};

// The names a document takes where its own is taken: n = 1 is `path`
// itself, then the stem with "_n" before the extension.
std::string numbered_name(const std::string &path, int n);

struct SaveOutcome {
    std::string primary_path;  // the absolute output path
    HostRef primary_format;    // the document's output_format as stored
    std::optional<std::string> companion_path;
    int64_t companion_size = 0;
    std::optional<std::string> companion_error;
};

// save(output_path). Every failure is logged ("문서 저장 실패: ...") and raised;
// once writing began it is common::ValueError("문서 저장 중 오류 발생: ...").
SaveOutcome save(cache::ReportObject &report, ReportDocument &doc, const std::string &output_path);

}  // namespace plancraft::output
