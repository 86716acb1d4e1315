// extract_text's entry checks, dispatch order and routes, driven through a
// scripted host over real files in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "fake_host.hpp"
#include "test_files.hpp"

namespace {

using namespace extract_test;

const std::string KOREAN = "한국어 문서입니다.\n\n두 번째 문단.";
// KOREAN in the Korean code page (cp949 / EUC-KR bytes).
const std::string KOREAN_CP949 =
    "\xc7\xd1\xb1\xb9\xbe\xee \xb9\xae\xbc\xad\xc0\xd4\xb4\xcf\xb4\xd9.\n\n\xb5\xce \xb9\xf8\xc2\xb0 \xb9\xae\xb4\xdc.";

// The names are looked up by the index of the alternative the result holds, so they must stay in
// the order of the variant's alternatives. A new or moved alternative needs the same change here,
// or the lookup gives a wrong name or reads past the array.
std::string kind_of(const ExtractResult &r) {
    static const char *names[] = {"none", "text", "page_documents", "chunks", "handoff", "host"};
    return names[r.index()];
}

// ---- entry and dispatch ----------------------------------------------------

TEST(Dispatch, RouteByExtension) {
    struct Case {
        std::string name;
        std::string kind;      // result shape
        std::string evidence;  // a call or log line that only that route makes
    };
    // The files hold plain text whatever their name says, so the zip-based formats show their
    // route by the way they fail. For .docx the chain's guard writes "Error loading document",
    // while .pptx fails in the earlier paged step and reaches the outer guard's "Text extraction
    // error". Extensions are compared in lower case (.Kt is logged as .kt), only the last one
    // counts (.tar.gz gives .gz), and a name that merely starts with a dot has none, so ".txt" is
    // unsupported.
    const std::vector<Case> cases = {
        {"a.pdf", "text", "pdf_text(pymupdf)"},
        {"b.PDF", "text", "pdf_text(pymupdf)"},
        {"c.py", "chunks", "INFO: Processing programming language file: .py"},
        {"d.Kt", "chunks", "INFO: Processing programming language file: .kt"},
        {"e.txt", "text", "load_text(utf-8)"},
        {"f.MD", "text", "load_text(utf-8)"},
        {"g.sql", "text", "load_text(utf-8)"},
        {"h.doc", "chunks", "extract_from_doc"},
        {"i.docx", "none", "INFO: Error loading document: File is not a zip file"},
        {"j.pptx", "none", "INFO: Text extraction error: File is not a zip file"},
        {"k.xlsx", "none", "INFO: Processing Excel file with custom chunker..."},
        {"l.csv", "chunks", "INFO: Falling back to TextLoader for CSV..."},
        {"m.hwp", "text", "hwp"},
        {"README", "none", "INFO: Unsupported file format: "},
        {".bashrc", "none", "INFO: Unsupported file format: "},
        {".txt", "none", "INFO: Unsupported file format: "},
        {"n.odt", "none", "INFO: Unsupported file format: .odt"},
        {"archive.tar.gz", "none", "INFO: Unsupported file format: .gz"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case keeps the calls and log lines of one route from counting as
        // evidence for the next.
        FakeHost host;
        // The two paragraphs matter for the routes that split: they provide something to cut at
        // the blank line.
        auto result = run(host, dir.file(c.name, "first paragraph\n\nsecond paragraph"));
        EXPECT_EQ(kind_of(result), c.kind);
        EXPECT_TRUE(host.called(c.evidence) || host.logged(c.evidence)) << c.evidence;
    }
}

TEST(Dispatch, RoutesThatGiveUpAndThoseThatDoNot) {
    TempDir dir;
    {
        // Source files never reach the office hand-off or the converter.
        FakeHost host;
        run(host, dir.file("x.go", "package main"));
        EXPECT_FALSE(host.called("office_handoff"));
        EXPECT_FALSE(host.called("convert_markdown"));
    }
    {
        // An office hand-off that gives up continues with the converter, then the chain.
        FakeHost host;
        run(host, dir.file("x.doc", "x"));
        // This compares the whole call list, so a host call added anywhere on this path, even
        // another settings lookup, has to be added here as well.
        EXPECT_EQ(host.calls,
                  (std::vector<std::string>{"rag_settings", "rag_settings", "office_handoff", "convert_markdown",
                                            "extract_from_doc", "split(.doc, default)"}));
    }
    {
        // Spreadsheets skip the converter.
        FakeHost host;
        run(host, dir.file("x.xls", "x"));
        EXPECT_FALSE(host.called("convert_markdown"));
        EXPECT_TRUE(host.called("office_handoff"));
        EXPECT_TRUE(host.called("_process_excel_chunks"));
    }
    {
        // A route that ends the call decides the result.
        FakeHost host;
        // The HWP route is asked before the converter, so an outcome with a value must keep the
        // converter from being called.
        host.hwp_route = [](const Context &) { return RouteOutcome(TextResult{"hwp text"}); };
        EXPECT_EQ(text_of(run(host, dir.file("x.hwpx", "x"))), "hwp text");
        EXPECT_FALSE(host.called("convert_markdown"));
    }
}

TEST(Entry, FailuresBeforeAnyReading) {
    TempDir dir;
    {
        // The log names the path as the caller gave it, not the normalised one, and the exact
        // comparison shows that nothing else was logged.
        FakeHost host;
        host.normalize = [](const std::string &) { return std::optional<std::string>(""); };
        EXPECT_EQ(kind_of(run(host, "some/where.txt")), "none");
        EXPECT_EQ(host.log, std::vector<std::string>{"INFO: Invalid file path: some/where.txt"});
    }
    {
        // A missing file fails the size query with the system's message.
        FakeHost host;
        auto missing = dir.path("gone.txt");
        run(host, missing);
        EXPECT_EQ(host.log, std::vector<std::string>{
                                "INFO: Error accessing file: [Errno 2] No such file or directory: '" + missing + "'"});
    }
    {
        // Neither a folder nor a pipe named like a document is read.
        FakeHost host;
        auto folder = dir.path("folder.txt");
        ::mkdir(folder.c_str(), 0700);
        // The folder is refused in the words of the system's error 21, although asking for the
        // size of a folder would have succeeded. The type of the file must therefore be checked as
        // well.
        run(host, folder);
        EXPECT_EQ(host.log,
                  std::vector<std::string>{"INFO: Error accessing file: [Errno 21] Is a directory: '" + folder + "'"});
        FakeHost host2;
        auto fifo = dir.path("pipe.md");
        // Opening a pipe for reading waits until someone opens it for writing. The refusal must
        // come from the file's type before any open, or this test would hang rather than fail.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        EXPECT_EQ(kind_of(run(host2, fifo)), "none");
        EXPECT_EQ(host2.log,
                  std::vector<std::string>{"INFO: Error accessing file: not a regular file: '" + fifo + "'"});
        // No call is recorded, so the entry check ends the run before any setting, converter or
        // loader is asked for.
        EXPECT_TRUE(host2.calls.empty());
    }
}

TEST(Entry, SizeLineAndSettingsLines) {
    TempDir dir;
    auto path = dir.file("big.txt", "x");
    // truncate() extends the file with zero bytes. 1,572,864 divided by 1,048,576 is 1.5, which
    // fixes both the unit (1024 * 1024 bytes) and the two decimals in the line below.
    ASSERT_EQ(::truncate(path.c_str(), 1572864), 0);
    FakeHost host;
    // The loader is replaced so that the result does not depend on the zero bytes in the file.
    host.text_loader = [](const std::string &, const std::string &) { return std::vector<LoadedDocument>{{"loaded"}}; };
    run(host, path);
    // Checked as a hard stop, since the next two lines index into the log.
    ASSERT_GE(host.log.size(), 2u);
    EXPECT_EQ(host.log[0], "INFO: Extracting text from big.txt (.txt file, size: 1.50MB)...");
    // The setting is printed the Python way, with a capital letter, because the expected log lines
    // follow Python's str().
    EXPECT_EQ(host.log[1], "INFO: FORCE_PDF_CONVERSION: False");
    // The default (False) keeps the gate shut without asking for a converter.
    EXPECT_FALSE(host.called("get_libreoffice_manager"));
}

TEST(Entry, ForcedConversionGate) {
    struct Case {
        Value setting;
        std::string file;
        bool asks_manager;
    };
    // The words that keep the gate shut are compared exactly: "no" and "false" shut it, while "No"
    // and "fast" open it like any other text. Values that are not text go by their truth, so 0 and
    // false shut it and true opens it. A PDF is never sent to conversion, even with "yes", but a
    // Markdown file can be.
    const std::vector<Case> cases = {
        {"No", "a.docx", true},  {"no", "a.docx", false},  {"false", "a.docx", false},
        {"", "a.docx", false},   {false, "a.docx", false}, {true, "a.docx", true},
        {"yes", "a.pdf", false}, {"fast", "a.md", true},   {0, "a.docx", false},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(common::py_repr(c.setting) + " " + c.file);
        FakeHost host;
        host.settings["force_pdf_conversion"] = c.setting;
        // With a manager at hand the forced route follows directly, which is why the same flag is
        // expected for both calls below.
        host.manager = true;
        host.forced = [](const Context &) { return RouteOutcome(TextResult{"converted"}); };
        auto r = run(host, dir.file(c.file, "x"));
        EXPECT_EQ(host.called("get_libreoffice_manager"), c.asks_manager);
        EXPECT_EQ(host.called("forced_pdf_conversion"), c.asks_manager);
        if (c.asks_manager) {
            EXPECT_EQ(text_of(r), "converted");
        }
        // The setting is logged in every case, including those where the gate stays shut.
        EXPECT_TRUE(host.logged("INFO: FORCE_PDF_CONVERSION: " + common::py_str(c.setting)));
    }
    {
        // No manager: the route is not entered.
        FakeHost host;
        // The manager is asked for because the setting opens the gate, but without one the run
        // goes on along the normal routes.
        host.settings["force_pdf_conversion"] = "true";
        run(host, dir.file("b.docx", "x"));
        EXPECT_TRUE(host.called("get_libreoffice_manager"));
        EXPECT_FALSE(host.called("forced_pdf_conversion"));
    }
}

TEST(Entry, InterruptsPassEveryGuard) {
    TempDir dir;
    auto path = dir.file("a.txt", "x");
    FakeHost host;
    // An ordinary exception from the converter is logged and the run falls back to the older steps
    // (see ConverterStep). FakeInterrupt must not be treated that way, so a catch-all handler
    // added on this path would break this check.
    host.converter = [](const std::string &) -> ConverterOutput { throw FakeInterrupt{}; };
    EXPECT_THROW(run(host, path), FakeInterrupt);
    FakeHost host2;
    // The same rule for the loader, which is called inside the encoding ladder, where a decoding
    // error just leads to the next encoding.
    host2.text_loader = [](const std::string &, const std::string &) -> std::vector<LoadedDocument> {
        throw FakeInterrupt{};
    };
    EXPECT_THROW(run(host2, path), FakeInterrupt);
}

TEST(Entry, ConversionRoutesPlugIn) {
    TempDir dir;
    auto path = dir.file("a.hwp", "x");
    // The routes are installed for the whole process and not for one host. The HWP route is the
    // middle of the three, and it gets the context with the extension already filled in.
    set_conversion_routes(
        {nullptr, [](const Context &ctx, Host &) { return RouteOutcome(TextResult{"hwp:" + ctx.ext}); }, nullptr});
    // FakeHost scripts hwp() itself, so this host calls the base class version, the one that looks
    // up the installed route.
    struct PlainHost : FakeHost {
        RouteOutcome hwp(const Context &ctx) override { return Host::hwp(ctx); }
    } host;
    EXPECT_EQ(text_of(run(host, path)), "hwp:.hwp");
    // Clearing the routes is part of the test and also keeps them from leaking into tests that run
    // later in the same process.
    set_conversion_routes({});
    PlainHost host2;
    host2.text_loader = [](const std::string &, const std::string &) {
        return std::vector<LoadedDocument>{{"read as text"}};
    };
    // With no route installed the HWP step gives up, and the .hwp file ends up in the text loader.
    EXPECT_EQ(text_of(run(host2, path)), "read as text");
}

// ---- PDF documents -----------------------------------------------------------

TEST(PdfRoute, ModesHandOffWithoutReading) {
    TempDir dir;
    auto path = dir.file("scan.pdf", "%PDF");
    {
        FakeHost host;
        // This mode returns a marker instead of text. The caller gets the path and the name of the
        // processor, and the PDF reader must not be called at all.
        host.settings["rag_mode"] = "intelligence";
        host.normalize = [](const std::string &p) { return std::optional<std::string>(p + ""); };
        auto r = run(host, path);
        auto *m = std::get_if<HandoffMarker>(&r);
        // Ends the test if another kind of result came back, because m would be null and is used
        // below.
        ASSERT_TRUE(m);
        EXPECT_EQ(m->processor, HandoffMarker::Processor::DURIVOV);
        EXPECT_EQ(m->file_path, path);
        EXPECT_FALSE(m->original_filename.has_value());
        EXPECT_FALSE(host.called("pdf_text(pymupdf)"));
        EXPECT_TRUE(host.logged("INFO: [DURIVOV CHECK in extract_text] rag_mode='intelligence', use_durivov=True"));
    }
    {
        // The caller's settings decide the mode, whatever the global settings say.
        FakeHost host;
        host.settings["rag_mode"] = "intelligence";
        // The first member says that the caller gave settings at all and the second holds the
        // mode. The "ocr" here must win over the "intelligence" set on the host.
        CallerSettings given{true, Value("ocr"), std::nullopt};
        auto r = run(host, path, given);
        auto *m = std::get_if<HandoffMarker>(&r);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->processor, HandoffMarker::Processor::PADDLEOCR);
        EXPECT_TRUE(host.logged("INFO: 🟠 [OCR 모드] PDF 파일을 PaddleOCR로 처리: " + path));
    }
    {
        // Given settings without the key: the environment, then "normal".
        FakeHost host;
        host.environment["RAG_MODE"] = "ocr";
        // The result must be a hand-off because of the environment variable. Once the caller gives
        // settings, the global ones are not used to fill in a missing mode.
        EXPECT_EQ(kind_of(run(host, path, CallerSettings{true, std::nullopt, std::nullopt})), "handoff");
        FakeHost host2;
        // With nothing in the environment either, the mode becomes "normal", not the "fast" that
        // the host's own settings would give.
        run(host2, path, CallerSettings{true, std::nullopt, std::nullopt});
        EXPECT_TRUE(host2.logged("INFO: [DURIVOV CHECK in extract_text] rag_mode='normal', use_durivov=False"));
    }
    {
        // Case matters: "Intelligence" reads the PDF.
        FakeHost host;
        host.settings["rag_mode"] = "Intelligence";
        EXPECT_EQ(text_of(run(host, path)), "pdf text");
    }
}

TEST(PdfRoute, PagesFirstThenText) {
    TempDir dir;
    auto path = dir.file("doc.pdf", "%PDF");
    {
        FakeHost host;
        host.pdf_documents = [](const std::string &, const std::string &, bool) {
            // The pages are an opaque value to the route. The count travels beside it, and the two
            // log lines take their 3 from there.
            return PdfPages{host_value(Value::array({"p1", "p2", "p3"})), 3};
        };
        auto r = run(host, path);
        auto *pages = std::get_if<PageDocumentsResult>(&r);
        ASSERT_TRUE(pages);
        EXPECT_EQ(value_of(pages->page_documents), Value::array({"p1", "p2", "p3"}));
        // route_log() leaves out the size and settings lines written on entry, so the list begins
        // with the mode check.
        EXPECT_EQ(host.route_log(),
                  (std::vector<std::string>{"INFO: [DURIVOV CHECK in extract_text] rag_mode='fast', use_durivov=False",
                                            "INFO: Using PDF backend: pymupdf",
                                            "INFO: Successfully extracted 3 page documents from PDF",
                                            "INFO: [EXTRACT_TEXT] Returning page_documents structure with 3 pages"}));
    }
    {
        // docling: only the documents-mode call carries docling_mode; an empty
        // list falls back to text silently; "" is returned as it is.
        FakeHost host;
        host.settings["pdf_backend"] = "docling";
        host.pdf_text = [](const std::string &, const std::string &) { return HostText{std::string(""), nullptr}; };
        EXPECT_EQ(text_of(run(host, path)), "");
        EXPECT_TRUE(host.called("pdf_documents(docling, docling_mode=normal)"));
        EXPECT_TRUE(host.called("pdf_text(docling)"));
        EXPECT_EQ(host.route_log().back(), "INFO: Using PDF backend: docling");
    }
    {
        // A failing text read after empty pages is logged and tried once more;
        // when that fails too, the outer guard answers.
        FakeHost host;
        int reads = 0;
        // Counts by reference, so the two reads can be told apart from a single one: the first
        // happens inside the guard of the documents mode and the second after it.
        host.pdf_text = [&](const std::string &, const std::string &) -> HostText {
            ++reads;
            throw std::runtime_error("broken xref");
        };
        EXPECT_EQ(kind_of(run(host, path)), "none");
        EXPECT_EQ(reads, 2);
        EXPECT_TRUE(host.logged("INFO: Error extracting PDF with documents mode: broken xref"));
        EXPECT_TRUE(host.logged("INFO: Text extraction error: broken xref"));
    }
    {
        // A non-text value from the text mode is passed on unchanged.
        FakeHost host;
        // With no text set, the second member carries the value. The route must hand over the 42
        // as a host result without turning it into text.
        host.pdf_text = [](const std::string &, const std::string &) { return HostText{std::nullopt, host_value(42)}; };
        auto r = run(host, path);
        ASSERT_EQ(kind_of(r), "host");
        EXPECT_EQ(value_of(std::get<HostResult>(r).value), 42);
    }
}

// ---- source code -------------------------------------------------------------

TEST(SourceCodeRoute, EncodingLadder) {
    TempDir dir;
    {
        // Korean code page: decoded as Korean, not as latin-1 mojibake.
        FakeHost host;
        // The strict UTF-8 readings fail on these bytes, and cp949 is tried before latin-1. The
        // order matters because latin-1 accepts any bytes, so nothing placed after it would ever
        // be reached by a decoding failure.
        auto r = run(host, dir.file("k.py", KOREAN_CP949));
        auto *set = std::get_if<ChunkSetResult>(&r);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->chunks[0]["text"], "한국어 문서입니다.");
        EXPECT_EQ(std::get<Value>(*set->meta), (Value{{"source_file_type", ".py"}}));
        // The length 20 counts characters, not bytes: 13 Korean letters and 7 spaces, full stops
        // and line breaks. In cp949 the same text takes 33 bytes.
        EXPECT_EQ(host.route_log(),
                  (std::vector<std::string>{"INFO: Processing programming language file: .py",
                                            "INFO: Failed to decode with utf-8, trying next encoding",
                                            "INFO: Failed to decode with utf-8-sig, trying next encoding",
                                            "INFO: Successfully read file using cp949 encoding (length: 20)",
                                            "INFO: Successfully split text into 2 chunks"}));
    }
    {
        // A byte no Korean code page has falls through to latin-1.
        FakeHost host;
        // A splitter that returns nothing makes the route hand back the decoded text itself, so
        // the decoding can be compared directly.
        host.splitter = [](const std::string &) { return std::vector<Value>{}; };
        EXPECT_EQ(text_of(run(host, dir.file("l.c", "caf\xe9 \xff"))), "café ÿ");
        EXPECT_TRUE(host.logged("INFO: Failed to decode with euc-kr, trying next encoding"));
        EXPECT_TRUE(host.logged("INFO: Failed to split text, returning original content"));
    }
    {
        // UTF-8 with a byte-order mark is read by "utf-8" and keeps the mark; line ends are translated.
        FakeHost host;
        host.splitter = [](const std::string &) { return std::vector<Value>{}; };
        EXPECT_EQ(text_of(run(host, dir.file("b.ts", "\xEF\xBB\xBFlet a;\r\nlet b;\r"))),
                  "\xEF\xBB\xBFlet a;\nlet b;\n");
        // The length is 15 because the mark counts as one character: 1 + 6 + 1 + 6 + 1, with the
        // CRLF and the lone CR each turned into one line break.
        EXPECT_TRUE(host.logged("INFO: Successfully read file using utf-8 encoding (length: 15)"));
    }
}

TEST(SourceCodeRoute, LaterStages) {
    TempDir dir;
    {
        // Splitting that always fails: every stage-1 encoding reads and fails, the
        // loader fails, the lenient decodings fail silently.
        FakeHost host;
        // In this route a failing splitter counts as a failure of the encoding just tried. The
        // ladder therefore goes on even after a successful read, down to cp1252.
        host.splitter = [](const std::string &) -> std::vector<Value> { throw std::runtime_error("splitter down"); };
        EXPECT_EQ(kind_of(run(host, dir.file("s.rs", "fn main() {}\xff\xfe"))), "none");
        EXPECT_TRUE(host.logged("INFO: Error reading file with cp1252: splitter down"));
        // Only the start of the line is compared, as the rest is the loader's own error text.
        EXPECT_TRUE(std::any_of(host.log.begin(), host.log.end(), [](const std::string &l) {
            return common::text::starts_with(l, "INFO: TextLoader also failed: ");
        }));
        // Lenient decodings: each invalid byte one replacement character.
        EXPECT_TRUE(host.logged("INFO: Successfully decoded binary content with utf-8 (length: 14)"));
        EXPECT_TRUE(host.logged("INFO: Successfully decoded binary content with ascii (length: 14)"));
        // This must be the last line: the failures after the lenient decodings add no messages of
        // their own.
        EXPECT_EQ(host.log.back(), "INFO: All extraction methods failed for programming language file");
    }
    {
        // An empty file is passed over silently in stage 1; the loader's empty document is the result.
        FakeHost host;
        EXPECT_EQ(text_of(run(host, dir.file("e.java", ""))), "");
        EXPECT_EQ(host.route_log(),
                  (std::vector<std::string>{"INFO: Processing programming language file: .java",
                                            "INFO: All direct file reading attempts failed, trying TextLoader",
                                            "INFO: Successfully extracted text using TextLoader (length: 0)",
                                            "INFO: Failed to split text with TextLoader, returning original content"}));
    }
}

// ---- plain text --------------------------------------------------------------

TEST(PlainTextRoute, KoreanLadderAndRejoinedChunks) {
    TempDir dir;
    {
        FakeHost host;
        // The splitter cuts the text at the blank line, and this route joins the pieces with a
        // blank line again, so it returns one text where the source route returns chunks.
        EXPECT_EQ(text_of(run(host, dir.file("k.txt", KOREAN_CP949))), "한국어 문서입니다.\n\n두 번째 문단.");
        // Off Windows, euc-kr comes before cp949 and already reads these bytes, so cp949 is not
        // tried. Unlike the source route, this one moves past a decoding error without logging it.
        EXPECT_TRUE(host.called("load_text(euc-kr)"));
        EXPECT_FALSE(host.called("load_text(cp949)"));
        EXPECT_FALSE(host.logged("INFO: Failed to decode with utf-8, trying next encoding"));
    }
    {
        FakeHost host;
        // On Windows cp949 is the encoding that reads the file, which shows that the platform
        // changes the order of the ladder.
        host.windows = true;
        run(host, dir.file("k2.txt", KOREAN_CP949));
        EXPECT_TRUE(host.logged("INFO: Successfully extracted text using cp949 encoding (length: 20)"));
    }
    {
        // Records without text add nothing, not even a separator.
        FakeHost host;
        host.splitter = [](const std::string &) {
            return std::vector<Value>{Value{{"text", "a"}}, Value{{"text", ""}}, Value{{"page", 1}},
                                      Value{{"text", "b"}}};
        };
        // Four records go in, but the one with empty text and the one without text are skipped
        // before joining. Joining them as empty pieces would leave extra blank lines between "a"
        // and "b".
        EXPECT_EQ(text_of(run(host, dir.file("r.md", "whatever"))), "a\n\nb");
    }
    {
        // Whitespace only: the loaded text, no splitting message.
        FakeHost host;
        EXPECT_EQ(text_of(run(host, dir.file("w.rst", " \n\t\n"))), " \n\t\n");
        EXPECT_FALSE(host.logged("INFO: Failed to split text, returning original content"));
    }
    {
        FakeHost host;
        // Here a failing splitter does not move the ladder on, unlike in the source route: the
        // text already read is returned as it is.
        host.splitter = [](const std::string &) -> std::vector<Value> { throw std::runtime_error("boom"); };
        EXPECT_EQ(text_of(run(host, dir.file("s.org", "keep me"))), "keep me");
        EXPECT_TRUE(host.logged("INFO: Text splitting failed: boom, returning original text"));
    }
}

TEST(PlainTextRoute, NothingReadable) {
    TempDir dir;
    {
        FakeHost host;
        // These bytes are invalid in each encoding tried. The message names the last one, which
        // shows that utf-8-sig closes this ladder and that no latin-1 step follows to accept them.
        EXPECT_EQ(kind_of(run(host, dir.file("bad.txt", "\xff\xfe\xfd"))), "none");
        EXPECT_EQ(host.log.back(),
                  "INFO: Failed to read with any supported encoding. Last error: UnicodeDecodeError with utf-8-sig");
    }
    {
        FakeHost host;
        // A loader that returns no documents raises no error, so the ladder runs to its end with
        // nothing to report but "None".
        host.text_loader = [](const std::string &, const std::string &) { return std::vector<LoadedDocument>{}; };
        run(host, dir.file("none.tex", "x"));
        EXPECT_EQ(host.route_log(),
                  (std::vector<std::string>{"INFO: Failed to read with any supported encoding. Last error: None"}));
    }
    {
        // Text that does not encode back into the encoding that read it moves the ladder on.
        FakeHost host;
        host.text_loader = [](const std::string &, const std::string &enc) {
            return std::vector<LoadedDocument>{{enc == "utf-8-sig" ? "ok" : "café"}};
        };
        host.settings["rag_mode"] = "fast";
        auto r = run(host, dir.file("v.html", "x"));
        EXPECT_EQ(text_of(r), "café");  // utf-8 encodes everything
        FakeHost host2;
        // UTF-8 fails while reading. The next two return "café", but neither Korean encoding has
        // an é, so encoding the text back fails and they are passed over. utf-8-sig then returns
        // "ok", which passes the check.
        host2.text_loader = [](const std::string &, const std::string &enc) -> std::vector<LoadedDocument> {
            if (enc == "utf-8") throw common::UnicodeDecodeError("x");
            return {{enc == "utf-8-sig" ? "ok" : "café"}};
        };
        EXPECT_EQ(text_of(run(host2, dir.file("v2.html", "x"))), "ok");
        EXPECT_TRUE(host2.logged("INFO: Encoding validation failed for euc-kr, trying next encoding"));
        EXPECT_TRUE(host2.logged("INFO: Encoding validation failed for cp949, trying next encoding"));
    }
}

// ---- office documents, slide decks, spreadsheets ------------------------------

TEST(OfficeRoutes, ConverterStep) {
    TempDir dir;
    {
        FakeHost host;
        host.converter = [](const std::string &) {
            // The converter's answer holds a success flag, the text and its metadata. The blank
            // line gives two chunks, and the length 13 is 7 + 2 + 4.
            return ConverterOutput{true, "# Title\n\nBody", host_value(Value{{"pages", 2}})};
        };
        auto r = run(host, dir.file("a.csv", "x"));
        auto *set = std::get_if<ChunkSetResult>(&r);
        ASSERT_TRUE(set);
        EXPECT_EQ(set->chunks.size(), 2u);
        // The metadata comes back as the converter's own host value, not as the source_file_type
        // record that the other routes build.
        EXPECT_EQ(value_of(std::get<HostRef>(*set->meta)), (Value{{"pages", 2}}));
        EXPECT_TRUE(host.called("split(.csv, default)"));
        EXPECT_FALSE(host.called("_process_csv_chunks"));
        EXPECT_TRUE(host.logged("INFO: Successfully extracted text using convert_markdown (length: 13)"));
    }
    {
        // Whitespace content: logged as a success, no chunks, on to the later steps silently.
        FakeHost host;
        // Success is judged by the flag, so three spaces are logged as extracted text. The route
        // moves on only because splitting them gives no chunks.
        host.converter = [](const std::string &) { return ConverterOutput{true, "   ", Value::object()}; };
        host.text_loader = [](const std::string &, const std::string &) {
            return std::vector<LoadedDocument>{{"plain"}};
        };
        EXPECT_EQ(text_of(run(host, dir.file("b.md", "x"))), "plain");
        EXPECT_TRUE(host.logged("INFO: Successfully extracted text using convert_markdown (length: 3)"));
    }
    {
        FakeHost host;
        // An ordinary exception from the converter is not fatal: it is logged as an error, and the
        // deck continues with the slide loader.
        host.converter = [](const std::string &) -> ConverterOutput { throw std::runtime_error("no converter"); };
        host.slides = [](const std::string &) { return std::vector<LoadedDocument>{{"slide one"}, {"slide two"}}; };
        auto r = run(host, dir.file("c.pptx", "x"));
        EXPECT_TRUE(host.logged("ERROR: convert_markdown failed: no converter, falling back to original method"));
        // The pages=2 shows that the two slides were passed to the splitter as separate pages and
        // not as one joined text.
        EXPECT_TRUE(host.called("split(.pptx, default, pages=2)"));
        EXPECT_EQ(std::get<Value>(*std::get<ChunkSetResult>(r).meta), (Value{{"source_file_type", ".pptx"}}));
    }
}

TEST(OfficeRoutes, SlideDecksPagedOrThroughTheChain) {
    TempDir dir;
    auto path = dir.file("deck.pptx", "x");
    {
        FakeHost host;
        // A deck without slides ends with no result and writes no line of its own.
        host.slides = [](const std::string &) { return std::vector<LoadedDocument>{}; };
        EXPECT_EQ(kind_of(run(host, path)), "none");
        EXPECT_EQ(host.route_log().size(), 0u);
    }
    {
        // With the semantic chunker the deck is split as one text with the configured strategy.
        FakeHost host;
        host.settings["semantic_chunker"] = true;
        host.settings["chunking_strategy"] = "semantic";
        host.slides = [](const std::string &) { return std::vector<LoadedDocument>{{"one"}, {"two"}}; };
        EXPECT_EQ(kind_of(run(host, path)), "chunks");
        // No page count appears in this call, since the slides were joined first, and the strategy
        // comes from the settings instead of being "default".
        EXPECT_TRUE(host.called("split(.pptx, semantic)"));
    }
    {
        // A loader failure ends the extraction through the outer guard in the paged
        // step, and through the chain's guard otherwise.
        FakeHost host;
        host.slides = [](const std::string &) -> std::vector<LoadedDocument> { throw std::runtime_error("bad deck"); };
        run(host, path);
        EXPECT_EQ(host.log.back(), "INFO: Text extraction error: bad deck");
        FakeHost host2;
        // The same failing loader is used for both hosts, so this setting alone decides which
        // guard catches the error and how the message begins.
        host2.settings["semantic_chunker"] = true;
        host2.slides = host.slides;
        run(host2, path);
        EXPECT_EQ(host2.log.back(), "INFO: Error loading document: bad deck");
    }
}

TEST(OfficeRoutes, DocAndSpreadsheetBranches) {
    TempDir dir;
    {
        FakeHost host;
        // For .doc files the configured strategy reaches the splitter even without the semantic
        // chunker.
        host.settings["chunking_strategy"] = "page";
        run(host, dir.file("a.doc", "x"));
        EXPECT_TRUE(host.called("split(.doc, page)"));
        FakeHost empty;
        // A .doc reader that returns no text gives an empty result without a log line and without
        // another attempt.
        empty.doc_text = [](const std::string &) { return std::optional<std::string>(); };
        EXPECT_EQ(kind_of(run(empty, dir.file("b.doc", "x"))), "none");
        EXPECT_EQ(empty.route_log().size(), 0u);
    }
    {
        FakeHost host;
        host.excel_chunks = [](const std::string &) {
            // The members are the chunker's own value, a flag that says whether it is usable, and
            // the type name for the log. The route relies on the flag and does not look inside the
            // value.
            return TableOutcome{host_value(Value{{"chunks", {"t"}}, {"detailed_chunks", {1}}}), true, "dict"};
        };
        auto r = run(host, dir.file("c.xlsx", "x"));
        // The dictionary is returned exactly as the chunker built it, with both of its lists.
        EXPECT_EQ(value_of(std::get<HostResult>(r).value), (Value{{"chunks", {"t"}}, {"detailed_chunks", {1}}}));
        EXPECT_EQ(host.route_log(),
                  (std::vector<std::string>{"INFO: Processing Excel file with custom chunker...",
                                            "INFO: Trying _process_excel_chunks()...",
                                            "INFO: _process_excel_chunks() result type: dict",
                                            "INFO: _process_excel_chunks() succeeded, returning result"}));
    }
    {
        FakeHost host;
        // A real workbook is needed here, because the fallback loader opens the file itself. Its
        // row and cells carry no references, so they are read in the order in which they stand.
        auto book = write_zip(
            dir.path("d.xlsx"),
            {{"xl/worksheets/sheet1.xml",
              R"(<worksheet><sheetData><row><c t="inlineStr"><is><t>매출</t></is></c><c><v>10</v></c></row></sheetData></worksheet>)"}});
        // The host's default chunker reports NoneType, which sends the run to the fallback. The
        // single row becomes one line with its cells joined by a tab, and that line is the first
        // chunk.
        auto r = run(host, book);
        EXPECT_TRUE(host.logged("INFO: _process_excel_chunks() result type: NoneType"));
        EXPECT_TRUE(host.logged("INFO: Falling back to UnstructuredExcelLoader..."));
        EXPECT_EQ(std::get<ChunkSetResult>(r).chunks[0]["text"], "매출\t10");
    }
}

}  // namespace
