/*
 * Turns CSV text into rows of fields with a state machine that sees one character at a time. Each
 * entry point prepares its text and runs it through a fresh CsvParser, which knows only LF as a
 * line end. Characters gather in a field, fields in a record and records in the result, with the
 * current state deciding what a comma, quote or LF means.
 */
#include "services/report/plancraft/cache/csv_reader.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"

namespace plancraft::cache {

namespace {

constexpr size_t FIELD_LIMIT = 131072;
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// quote_in_quoted stands in for looking ahead: after a quote inside quotes, only the next
// character tells whether it was doubled or closed the field.
enum class State { start_record, start_field, in_field, in_quoted, quote_in_quoted };

// The reader's state machine over whole text: Python feeds it one line at a
// time, but with every line end already a lone LF the lines add nothing.
class CsvParser {
  public:
    // The rows are moved out and the state is not reset, so one parser serves one text.
    std::vector<CsvRecord> run(std::string_view text) {
        for (char c : text) step(c);
        // The end of the text ends a row begun on the last line, an open quote included.
        if (state_ != State::start_record) end_record();
        return std::move(records_);
    }

  private:
    // A moved-from string has no promised content, hence the explicit clear. The character count
    // starts again with each field.
    void save_field() {
        record_.push_back(std::move(field_));
        field_.clear();
        field_chars_ = 0;
    }
    // The pending field is saved first, even when empty, so "a," followed by LF gives two fields.
    void end_record() {
        save_field();
        records_.push_back(std::move(record_));
        record_.clear();
        state_ = State::start_record;
    }
    // UTF-8 continuation bytes have the top bits 10 and are not counted: the two bytes C3 A9 count
    // as one character. Character 131072 is still accepted, the next one throws.
    void add(char c) {
        // Characters, not bytes, count toward the limit.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++field_chars_ > FIELD_LIMIT)
            throw common::ValueError("field larger than field limit (" + std::to_string(FIELD_LIMIT) + ")");
        field_.push_back(c);
    }

    void step(char c) {
        switch (state_) {
            case State::start_record:
                // A blank line becomes a record with no fields, unlike a line holding "", which
                // gives one empty field.
                if (c == '\n') {
                    records_.emplace_back();
                    return;
                }
                state_ = State::start_field;
                // The character just read also opens the first field, so it must be judged again
                // there; a leading comma yields an empty first field.
                [[fallthrough]];
            case State::start_field:
                if (c == '\n') {
                    end_record();
                } else if (c == '"') {
                    // A quote opens quoting only as the first character of a field; in_field keeps
                    // it as text.
                    state_ = State::in_quoted;
                } else if (c == ',') {
                    save_field();
                } else {
                    add(c);
                    state_ = State::in_field;
                }
                return;
            case State::in_field:
                if (c == '\n') {
                    end_record();
                } else if (c == ',') {
                    save_field();
                    state_ = State::start_field;
                } else {
                    add(c);
                }
                return;
            case State::in_quoted:
                if (c == '"')
                    state_ = State::quote_in_quoted;
                else
                    add(c);
                return;
            case State::quote_in_quoted:
                // A doubled quote adds one quote and stays in the quoted part: "a""b" in quotes
                // reads as a"b.
                if (c == '"') {
                    add(c);
                    state_ = State::in_quoted;
                } else if (c == ',') {
                    save_field();
                    state_ = State::start_field;
                } else if (c == '\n') {
                    end_record();
                } else {
                    // Text after the closing quote joins the field, so "ab"c reads as abc, and
                    // later quotes are plain characters.
                    add(c);
                    state_ = State::in_field;
                }
                return;
        }
    }

    State state_ = State::start_record;
    std::vector<CsvRecord> records_;
    CsvRecord record_;
    std::string field_;
    size_t field_chars_ = 0;
};

}  // namespace

std::vector<CsvRecord> csv_records_of_text(std::string_view text) {
    std::string lines = common::text::universal_newlines(text);
    return CsvParser().run(lines);
}

std::vector<CsvRecord> csv_records_of_file(const std::string &path) {
    std::string text = plancraft::read_utf8_text(path);
    std::string_view body(text);
    // Left in place, the mark would become part of the first field and keep a quote right after it
    // from opening a quoted field.
    if (common::text::starts_with(body, BOM)) body.remove_prefix(BOM.size());
    return CsvParser().run(body);
}

}  // namespace plancraft::cache
