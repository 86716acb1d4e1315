// A page-route document gathered whole before any row of it is written: the
// page saves of one OCR or vision run hand their prepared rows here instead
// of committing page by page, and the route commits the document once, in one
// transaction that also removes the owner's previous rows of the path and
// registers the document. A run killed or failed before that commit leaves
// the previous version searchable as it was, and no part of the new one.
//
// The page saves reach the document through the thread they run on: a route
// opens a Scope around each page save it calls (on whichever worker thread),
// and a save of the same owner's file inside that scope gathers its rows.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/store/read_file.hpp"

namespace docmill::pages {

// The object of its kind that this thread's current work belongs to, while a
// scope of it lives (scopes nest: the previous one comes back).
template <class T>
class ThreadCurrent {
  public:
    explicit ThreadCurrent(T *now) : previous_(slot()) { slot() = now; }
    ~ThreadCurrent() { slot() = previous_; }
    ThreadCurrent(const ThreadCurrent &) = delete;
    ThreadCurrent &operator=(const ThreadCurrent &) = delete;
    static T *get() { return slot(); }

  private:
    static T *&slot() {
        static thread_local T *current = nullptr;
        return current;
    }
    T *previous_;
};

// One prepared row of a page save.
struct GatheredRow {
    int64_t chunk_index = 0;
    std::string text;
    Vector embedding;
    common::Value metadata;
    std::optional<std::string> modification_date;  // the file's time as the row records it
};

class PageDocument {
  public:
    PageDocument(std::string user_id, const std::string &file_path);
    PageDocument(const PageDocument &) = delete;
    PageDocument &operator=(const PageDocument &) = delete;

    const std::string &doc_id() const { return doc_id_; }
    const std::string &user_id() const { return user_id_; }

    // Adds the rows of one page save (any thread).
    void add(std::vector<GatheredRow> rows);
    // The rows gathered so far.
    size_t size() const;

    // Writes the document in one transaction: the owner's previous rows of
    // the path removed, every gathered row stored with the document's
    // `total_chunks` (the rows gathered plus `missing`, the chunks of pages
    // that failed, so that a document with a failed page is never taken for
    // whole), the document registered, committed. Nothing gathered: nothing
    // changes. Throws the database's failure, or the file's being gone or
    // replaced since the document was begun (nothing then changed). The
    // number of rows written.
    int64_t commit(int64_t missing = 0);

    // The page document of this thread's current page save whose owner and
    // path give `doc_id`; null when the save belongs to no such document.
    static PageDocument *current(const std::string &doc_id);

    // Makes an object this thread's current one while the scope lives.
    using Scope = ThreadCurrent<PageDocument>;

  private:
    std::string user_id_, file_path_, source_, doc_id_;
    store::ReadFile read_;  // the file as the run began to read it
    mutable std::mutex lock_;
    std::vector<GatheredRow> rows_;
};

// The date of one run's document (get_original_modification_date opens the
// file), read once per run: the page conversions and page saves of a run
// read it through the thread's current DocumentDate instead of once per page.
class DocumentDate {
  public:
    explicit DocumentDate(const std::string &file_path);
    DocumentDate(const DocumentDate &) = delete;
    DocumentDate &operator=(const DocumentDate &) = delete;

    // The date of the document at `file_path` as `read` gives it: read once
    // when this thread's current DocumentDate is that document's, else now.
    static std::string of(const std::string &file_path, const std::function<std::string(const std::string &)> &read);

    // Makes an object this thread's current one while the scope lives.
    using Scope = ThreadCurrent<DocumentDate>;

  private:
    std::string source_;
    std::mutex lock_;  // held while the date is read, so it is read once
    std::optional<std::string> date_;
};

}  // namespace docmill::pages
