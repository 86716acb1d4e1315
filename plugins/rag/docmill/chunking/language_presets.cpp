// The per-language separator presets of the splitter facility: the usual per-language lists,
// each a sequence of regular expressions tried in order.
#include <array>

#include "plugins/rag/docmill/chunking/text_splitter.hpp"

namespace docmill::chunking {

namespace {

// The two texts serve different calls: language_repr prints name, while language_from_text
// compares its input with value.
struct LanguageInfo {
    Language language;
    const char *name;   // enum member name
    const char *value;  // enum value text
};

// Each Language must have a row here, because the lookups and the separator table all walk this
// array. The size must equal the number of rows: a larger size would add value-initialised rows
// whose null text pointers language_from_text would compare.
constexpr std::array<LanguageInfo, 27> LANGUAGES = {{
    {Language::CPP, "CPP", "cpp"},
    {Language::GO, "GO", "go"},
    {Language::JAVA, "JAVA", "java"},
    {Language::KOTLIN, "KOTLIN", "kotlin"},
    {Language::JS, "JS", "js"},
    {Language::TS, "TS", "ts"},
    {Language::PHP, "PHP", "php"},
    {Language::PROTO, "PROTO", "proto"},
    {Language::PYTHON, "PYTHON", "python"},
    {Language::RST, "RST", "rst"},
    {Language::RUBY, "RUBY", "ruby"},
    {Language::RUST, "RUST", "rust"},
    {Language::SCALA, "SCALA", "scala"},
    {Language::SWIFT, "SWIFT", "swift"},
    {Language::MARKDOWN, "MARKDOWN", "markdown"},
    {Language::LATEX, "LATEX", "latex"},
    {Language::HTML, "HTML", "html"},
    {Language::SOL, "SOL", "sol"},
    {Language::CSHARP, "CSHARP", "csharp"},
    {Language::COBOL, "COBOL", "cobol"},
    {Language::C, "C", "c"},
    {Language::LUA, "LUA", "lua"},
    {Language::PERL, "PERL", "perl"},
    {Language::HASKELL, "HASKELL", "haskell"},
    {Language::ELIXIR, "ELIXIR", "elixir"},
    {Language::POWERSHELL, "POWERSHELL", "powershell"},
    {Language::VISUALBASIC6, "VISUALBASIC6", "visualbasic6"},
}};

const LanguageInfo &info(Language language) {
    for (const auto &entry : LANGUAGES)
        if (entry.language == language) return entry;
    // The function still has to return something for a value that matches no row; such a value
    // would appear as CPP.
    return LANGUAGES[0];  // unreachable: every value is listed
}

using Seps = std::vector<std::string>;

// Completes a keyword list with the general separators, coarse to fine: blank line, line break,
// space, empty pattern. PROTO passes 6 patterns and gets 10 back; POWERSHELL passes 11 with
// blank_line false and gets 14.
Seps with_lines(Seps head, bool blank_line = true) {
    if (blank_line) head.push_back("\n\n");
    // As a regular expression the empty pattern matches at any position, so it belongs behind
    // every more selective one.
    head.insert(head.end(), {"\n", " ", ""});
    return head;
}

// Gives the patterns in the order they are to be tried, so moving an entry changes where texts are
// cut. A keyword pattern that starts with a line break needs its keyword directly after it: in
// "int x;\nint y;" the C pattern "\nint " matches once, before the second declaration.
Seps build(Language language) {
    switch (language) {
        case Language::C:
        case Language::CPP:
            return with_lines({"\nclass ", "\nvoid ", "\nint ", "\nfloat ", "\ndouble ", "\nif ", "\nfor ", "\nwhile ",
                               "\nswitch ", "\ncase "});
        case Language::GO:
            return with_lines({"\nfunc ", "\nvar ", "\nconst ", "\ntype ", "\nif ", "\nfor ", "\nswitch ", "\ncase "});
        case Language::JAVA:
            return with_lines({"\nclass ", "\npublic ", "\nprotected ", "\nprivate ", "\nstatic ", "\nif ", "\nfor ",
                               "\nwhile ", "\nswitch ", "\ncase "});
        case Language::KOTLIN:
            return with_lines({"\nclass ", "\npublic ", "\nprotected ", "\nprivate ", "\ninternal ", "\ncompanion ",
                               "\nfun ", "\nval ", "\nvar ", "\nif ", "\nfor ", "\nwhile ", "\nwhen ", "\ncase ",
                               "\nelse "});
        case Language::JS:
            return with_lines({"\nfunction ", "\nconst ", "\nlet ", "\nvar ", "\nclass ", "\nif ", "\nfor ", "\nwhile ",
                               "\nswitch ", "\ncase ", "\ndefault "});
        case Language::TS:
            return with_lines({"\nenum ", "\ninterface ", "\nnamespace ", "\ntype ", "\nclass ", "\nfunction ",
                               "\nconst ", "\nlet ", "\nvar ", "\nif ", "\nfor ", "\nwhile ", "\nswitch ", "\ncase ",
                               "\ndefault "});
        case Language::PHP:
            return with_lines(
                {"\nfunction ", "\nclass ", "\nif ", "\nforeach ", "\nwhile ", "\ndo ", "\nswitch ", "\ncase "});
        case Language::PROTO:
            return with_lines({"\nmessage ", "\nservice ", "\nenum ", "\noption ", "\nimport ", "\nsyntax "});
        // Two patterns cover def: one for a function at the left margin and one for a method
        // indented by a single tab.
        case Language::PYTHON:
            return with_lines({"\nclass ", "\ndef ", "\n\tdef "});
        // The first three patterns match a line made of one repeated character, of any length, so
        // "\n=+\n" takes 3 signs or 30. The asterisk is escaped because it would otherwise be a
        // quantifier.
        case Language::RST:
            return with_lines({"\n=+\n", "\n-+\n", "\n\\*+\n", "\n\n.. *\n\n"});
        case Language::RUBY:
            return with_lines(
                {"\ndef ", "\nclass ", "\nif ", "\nunless ", "\nwhile ", "\nfor ", "\ndo ", "\nbegin ", "\nrescue "});
        // The blank after each keyword keeps the def family apart: "\ndef " does not match "defp"
        // or "defmodule", so each form needs its own entry.
        case Language::ELIXIR:
            return with_lines({"\ndef ", "\ndefp ", "\ndefmodule ", "\ndefprotocol ", "\ndefmacro ", "\ndefmacrop ",
                               "\nif ", "\nunless ", "\nwhile ", "\ncase ", "\ncond ", "\nwith ", "\nfor ", "\ndo "});
        case Language::RUST:
            return with_lines(
                {"\nfn ", "\nconst ", "\nlet ", "\nif ", "\nwhile ", "\nfor ", "\nloop ", "\nmatch ", "\nconst "});
        case Language::SCALA:
            return with_lines({"\nclass ", "\nobject ", "\ndef ", "\nval ", "\nvar ", "\nif ", "\nfor ", "\nwhile ",
                               "\nmatch ", "\ncase "});
        case Language::SWIFT:
            return with_lines({"\nfunc ", "\nclass ", "\nstruct ", "\nenum ", "\nif ", "\nfor ", "\nwhile ", "\ndo ",
                               "\nswitch ", "\ncase "});
        // The heading pattern takes all six levels in one step, so a level 1 heading is not
        // preferred over a level 3 one. In the rule patterns the plus applies to the last
        // character only: "\n---+\n" needs at least three dashes, and "--" does not match.
        case Language::MARKDOWN:
            // Headings of levels 1 to 6 after a line break, closing code fences, horizontal rules.
            return with_lines({"\n#{1,6} ", "```\n", "\n\\*\\*\\*+\n", "\n---+\n", "\n___+\n"});
        // This list bypasses with_lines and so has no line-break entries of its own. Four
        // backslashes in the source become two in the string, which the regex reads as one literal
        // backslash: the first pattern matches a line that starts with "\chapter{".
        case Language::LATEX:
            return {"\n\\\\chapter{",
                    "\n\\\\section{",
                    "\n\\\\subsection{",
                    "\n\\\\subsubsection{",
                    "\n\\\\begin{enumerate}",
                    "\n\\\\begin{itemize}",
                    "\n\\\\begin{description}",
                    "\n\\\\begin{list}",
                    "\n\\\\begin{quote}",
                    "\n\\\\begin{quotation}",
                    "\n\\\\begin{verse}",
                    "\n\\\\begin{verbatim}",
                    "\n\\\\begin{align}",
                    "$$",
                    "$",
                    " ",
                    ""};
        // Tags are left open at the end so that attributes do not matter: "<div" matches with or
        // without a class. For the same reason "<head" also matches "<header", which comes earlier
        // in the list. Only the empty pattern follows the tags.
        case Language::HTML:
            return {"<body",   "<div",    "<p",    "<br",    "<li",    "<h1",     "<h2",   "<h3",    "<h4",
                    "<h5",     "<h6",     "<span", "<table", "<tr",    "<td",     "<th",   "<ul",    "<ol",
                    "<header", "<footer", "<nav",  "<head",  "<style", "<script", "<meta", "<title", ""};
        case Language::SOL:
            return with_lines({"\npragma ", "\nusing ", "\ncontract ", "\ninterface ", "\nlibrary ", "\nconstructor ",
                               "\ntype ", "\nfunction ", "\nevent ", "\nmodifier ", "\nerror ", "\nstruct ", "\nenum ",
                               "\nif ", "\nfor ", "\nwhile ", "\ndo while ", "\nassembly "});
        case Language::CSHARP:
            return with_lines({"\ninterface ", "\nenum ",     "\nimplements ", "\ndelegate ",  "\nevent ",
                               "\nclass ",     "\nabstract ", "\npublic ",     "\nprotected ", "\nprivate ",
                               "\nstatic ",    "\nreturn ",   "\nif ",         "\ncontinue ",  "\nfor ",
                               "\nforeach ",   "\nwhile ",    "\nswitch ",     "\nbreak ",     "\ncase ",
                               "\nelse ",      "\ntry ",      "\nthrow ",      "\nfinally ",   "\ncatch "});
        // Divisions come first, then sections, then statements. Passing false leaves out the
        // blank-line entry, so the 21 patterns become 24 and the single line break follows
        // directly.
        case Language::COBOL:
            return with_lines({"\nIDENTIFICATION DIVISION.",
                               "\nENVIRONMENT DIVISION.",
                               "\nDATA DIVISION.",
                               "\nPROCEDURE DIVISION.",
                               "\nWORKING-STORAGE SECTION.",
                               "\nLINKAGE SECTION.",
                               "\nFILE SECTION.",
                               "\nINPUT-OUTPUT SECTION.",
                               "\nOPEN ",
                               "\nCLOSE ",
                               "\nREAD ",
                               "\nWRITE ",
                               "\nIF ",
                               "\nELSE ",
                               "\nMOVE ",
                               "\nPERFORM ",
                               "\nUNTIL ",
                               "\nVARYING ",
                               "\nACCEPT ",
                               "\nDISPLAY ",
                               "\nSTOP RUN."},
                              false);
        case Language::LUA:
            return with_lines({"\nlocal ", "\nfunction ", "\nif ", "\nfor ", "\nwhile ", "\nrepeat "});
        case Language::PERL:
            return with_lines(
                {"\nsub ", "\npackage ", "\nif ", "\nunless ", "\nwhile ", "\nfor ", "\nforeach ", "\ndo "});
        case Language::HASKELL:
            return with_lines({"\nmain :: ", "\nmain = ",   "\nlet ",       "\nin ",
                               "\ndo ",      "\nwhere ",    "\n:: ",        "\n= ",
                               "\ndata ",    "\nnewtype ",  "\ntype ",      "\n:: ",
                               "\nmodule ",  "\nimport ",   "\nqualified ", "\nimport qualified ",
                               "\nclass ",   "\ninstance ", "\ncase ",      "\n| ",
                               "\ndata ",    "\n= {",       "\n, "});
        case Language::POWERSHELL:
            return with_lines({"\nfunction ", "\nparam ", "\nif ", "\nforeach ", "\nfor ", "\nwhile ", "\nswitch ",
                               "\nclass ", "\ntry ", "\ncatch ", "\nfinally "},
                              false);
        // Here the regex engine resolves the \n, while in the other lists the compiler already
        // puts in the line break; both match the same text. The lookahead (?!End\s) refuses a line
        // break followed by "End" and white space. The braces confine vis: a case added below
        // would otherwise jump past its initialisation, which C++ rejects.
        case Language::VISUALBASIC6: {
            const std::string vis = "(?:Public|Private|Friend|Global|Static)\\s+";
            return {"\\n(?!End\\s)" + vis + "?Sub\\s+",
                    "\\n(?!End\\s)" + vis + "?Function\\s+",
                    "\\n(?!End\\s)" + vis + "?Property\\s+(?:Get|Let|Set)\\s+",
                    "\\n(?!End\\s)" + vis + "?Type\\s+",
                    "\\n(?!End\\s)" + vis + "?Enum\\s+",
                    "\\n(?!End\\s)If\\s+",
                    "\\nElseIf\\s+",
                    "\\nElse\\s+",
                    "\\nSelect\\s+Case\\s+",
                    "\\nCase\\s+",
                    "\\nFor\\s+",
                    "\\nDo\\s+",
                    "\\nWhile\\s+",
                    "\\nWith\\s+",
                    "\\n\\n",
                    "\\n",
                    " ",
                    ""};
        }
    }
    // Reached only by a value outside the cases above, which then gets just the four general
    // separators.
    return with_lines({});
}

}  // namespace

std::string language_repr(Language language) { return std::string("Language.") + info(language).name; }

// The comparison is exact and case-sensitive: "python" gives PYTHON, "Python" gives nullopt. Both
// "js" and "javascript" give JS.
std::optional<Language> language_from_text(std::string_view text) {
    for (const auto &entry : LANGUAGES)
        if (text == entry.value) return entry.language;
    // The detector names languages by words; they map onto the presets here.
    if (text == "javascript") return Language::JS;
    if (text == "typescript") return Language::TS;
    return std::nullopt;
}

// The lists are built once, on the first call, and C++ makes that initialisation thread-safe.
// Later calls only index, and the returned reference stays valid until static destruction at exit.
const std::vector<std::string> &separators_for_language(Language language) {
    static const auto table = [] {
        std::vector<Seps> all(LANGUAGES.size());
        // Slots are placed by enum value, not by row order, so the lookup needs no search. This
        // relies on the values being 0 to 26; a larger one would write past the vector.
        for (const auto &entry : LANGUAGES) all[static_cast<size_t>(entry.language)] = build(entry.language);
        return all;
    }();
    return table[static_cast<size_t>(language)];
}

}  // namespace docmill::chunking
