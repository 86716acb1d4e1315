// The office converter: when the processor makes one (on demand, once, and
// only while the settings allow conversion or the caller forces it; the check
// and the making are one step under one lock, so racing callers make one), and
// the converter itself, LibreOfficeManager.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill {

// The processor's converter slot on the host side.
class OfficeConverterSlot {
  public:
    virtual ~OfficeConverterSlot() = default;
    virtual bool filled() = 0;
    // Makes a converter and puts it in the slot; throws the host's error.
    virtual void fill() = 0;
    virtual void clear() = 0;
};

// Off only for the literal texts "no", "false", "" and the boolean false.
bool conversion_switched_on(const common::Value &flag);

// Fills the slot unless it is filled or conversion is off (and not forced); a
// failure to make one is logged and leaves the slot empty. Blocks on the
// converter lock: call without the GIL.
void ensure_office_converter(OfficeConverterSlot &slot, bool force_init);

}  // namespace docmill

// ---- the converter -----------------------------------------------------------
//
// LibreOfficeManager: turns one office or HWP document into a PDF by running
// the office suite headless as a child process, one conversion at a time per
// converter.
//
// Each converter owns a private folder (made under $TMPDIR, else /tmp): the
// office profile its children run with (-env:UserInstallation), so a user's
// own profile is never used or emptied, with the temp folder they run with
// (TMPDIR), so what a child killed at its time-out leaves there goes with the
// converter, and one fresh sub-folder per
// conversion that receives the PDF under the input's stem. A user's file
// beside the input (report.pdf beside report.docx) is therefore never
// overwritten or deleted. Children start in their own process group, and only
// that group is ever ended: other office processes on the machine, a batch
// run's or another user's, are never touched. The group ends with the process
// that started it, however that process ends (common/process).
//
// The private folder is named after the process that made it
// (docmill-office-<pid>-XXXXXX), holds a lock file that process keeps locked
// for the folder's life, and goes at the latest when that process exits. The
// folders of processes that died without their clean-up (killed
// mid-conversion) are removed by a later process: when it starts a processor
// and whenever it makes a converter.

namespace docmill {

// Waits and clocks of the converter, replaceable by tests.
struct OfficeSeams {
    std::function<void(double seconds)> sleep;  // blocking pause
    std::function<double()> monotonic;          // seconds
    // Whether the interpreter of the process is being torn down (never, until
    // the binding says how to tell); callable without the GIL.
    std::function<bool()> interpreter_finalizing;
};
// The process-wide seams (real sleep and steady clock until replaced).
OfficeSeams &office_seams();

// Whether the process's exit clean-up has run: from then on no conversion is
// started (convert_to_pdf answers (false, none) at once), so none is retried.
bool office_conversions_ended();

// What convert_to_pdf answers: (true, the PDF's path) or (false, none).
struct PdfAnswer {
    bool success = false;
    std::optional<std::string> pdf_path;
};

// The Redis markers that name a PDF: deleted before it is written.
std::vector<std::string> pdf_marker_keys(const std::string &pdf_path);

class LibreOfficeManager {
  public:
    struct Options {
        std::string program = "soffice";  // looked up on PATH unless it holds a '/'
        std::string folder_parent;        // "" = $TMPDIR, else /tmp
    };

    // Removes the folders of ended processes, ends what is left of its own
    // (none yet) children and prepares the environment; throws when its
    // private folder cannot be made.
    explicit LibreOfficeManager(Options options);
    LibreOfficeManager() : LibreOfficeManager(Options{}) {}
    ~LibreOfficeManager();
    LibreOfficeManager(const LibreOfficeManager &) = delete;
    LibreOfficeManager &operator=(const LibreOfficeManager &) = delete;

    // Never throws an ordinary failure: every one ends in (false, none) and a
    // log line. `timeout_text` is how the caller's time-out prints.
    PdfAnswer convert_to_pdf(const std::string &input_file, double timeout, const std::string &timeout_text);
    PdfAnswer convert_to_pdf(const std::string &input_file, int timeout = 120) {
        return convert_to_pdf(input_file, timeout, std::to_string(timeout));
    }

    // Ends the process group of this converter's children (waiting for a
    // conversion under way to finish first), pauses, and checks the group.
    void kill_existing_processes();
    // HOME, LANG and LC_ALL for the office suite; the private profile folder.
    void setup_environment();
    // Makes sure the last child's group no longer runs and forgets the child;
    // when that cannot be made sure, the child is forgotten all the same and
    // its group is never signalled again.
    void cleanup_process();

    bool busy() const;
    std::optional<int> process() const;  // the child's process id, if one is recorded
    const std::string &folder() const { return folder_; }
    std::string profile_folder() const;  // the -env:UserInstallation folder
    std::string temp_folder() const;     // the children's TMPDIR, inside the profile

  private:
    PdfAnswer convert_locked(const std::string &input_file, double timeout, const std::string &timeout_text);
    std::string find_program() const;

    Options options_;
    std::string folder_;
    std::mutex lock_;              // one conversion at a time; held for a whole call
    mutable std::mutex state_mu_;  // busy_ and child_, read from other threads
    bool busy_ = false;
    std::optional<int> child_;  // process id = process group of the last child
    // A clean-up failed: the last child's group may still run, disowned
    // (never signalled again); its temp folder is left as it is.
    bool unsettled_ = false;
};

// Removes the converter folders of processes that have ended, once per
// process: for the start of a processor, so that what a killed process left
// goes even when no conversion follows. Bounded in time, silent on failures.
void sweep_abandoned_office_folders();

// Ends this process's conversion children (their process groups) and then
// removes its converter folders; for the process's end, after which no
// converter is made. Hooked on std::atexit, and meant for the interpreter's
// own exit hooks too, which also run when an uncaught KeyboardInterrupt ends
// the process by its signal. Plain C++ that never calls into Python.
void remove_office_folders_at_exit();

// The conversion folder a PDF path answered by a converter lies in, when it is
// one (a "docmill-pdf-" folder); "" otherwise.
std::string conversion_folder_of(const std::string &pdf_path);
// Removes a conversion folder that holds nothing more (best effort).
void release_conversion_folder(const std::string &pdf_path);

}  // namespace docmill
