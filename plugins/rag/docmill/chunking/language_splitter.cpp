// The language splitter by file extension, and code language detection.
#include <array>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/default_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::chunking {

namespace text = common::text;

namespace {

struct ExtensionEntry {
    std::string_view ext;
    Language language;
};

// The extension table, in its order: 36 extensions, 25 presets.
constexpr std::array<ExtensionEntry, 36> LANGUAGE_MAP = {{
    {".py", Language::PYTHON},
    {".js", Language::JS},
    {".jsx", Language::JS},
    {".ts", Language::TS},
    {".tsx", Language::TS},
    {".java", Language::JAVA},
    {".cpp", Language::CPP},
    {".c", Language::C},
    {".h", Language::CPP},
    {".cs", Language::CSHARP},
    {".php", Language::PHP},
    {".rb", Language::RUBY},
    {".swift", Language::SWIFT},
    {".go", Language::GO},
    {".rs", Language::RUST},
    {".scala", Language::SCALA},
    {".kt", Language::KOTLIN},
    {".proto", Language::PROTO},
    {".md", Language::MARKDOWN},
    {".pdf", Language::MARKDOWN},
    {".markdown", Language::MARKDOWN},
    {".tex", Language::LATEX},
    {".html", Language::HTML},
    {".htm", Language::HTML},
    {".sol", Language::SOL},
    {".lua", Language::LUA},
    {".pl", Language::PERL},
    {".pm", Language::PERL},
    {".hs", Language::HASKELL},
    {".ex", Language::ELIXIR},
    {".exs", Language::ELIXIR},
    {".ps1", Language::POWERSHELL},
    {".psm1", Language::POWERSHELL},
    {".cobol", Language::COBOL},
    {".cob", Language::COBOL},
    {".cbl", Language::COBOL},
}};

// Any row can hold through a prefix; c_signature additionally lets a C-style function header found
// anywhere in the text decide.
struct Detector {
    const char *language;
    std::vector<std::string_view> prefixes;
    bool c_signature;
};

// The order is the priority, and prefixes overlap: a line starting with "import " fits python,
// javascript and java, and the earliest row wins. The cpp row must stay at index 0, because the
// line loop in detect_code_language stops as soon as that row holds.
const std::vector<Detector> &detectors() {
    static const std::vector<Detector> all = {
        {"cpp", {"#include", "using namespace"}, true},
        {"python", {"def ", "class ", "import ", "from "}, false},
        {"javascript", {"function ", "const ", "let ", "var ", "import "}, false},
        {"java", {"public class", "private class", "import "}, false},
    };
    return all;
}

bool starts_with_any(std::string_view s, const std::vector<std::string_view> &prefixes) {
    for (auto p : prefixes)
        if (text::starts_with(s, p)) return true;
    return false;
}

// Looks for a type word, a name and a closed parameter list, so "int main(void)" matches while
// "int x = 3;" does not. The list may run over several lines, since [^)] also takes line breaks.
// The pattern is compiled once, on first use.
bool c_signature_found(std::string_view source) {
    static const common::regex::Regex signature(R"(\b(int|void|char|float|double|struct|union)\s+\w+\s*\([^)]*\))");
    return signature.search_bytes(source, 0).has_value();  // one check of the text, one search
}

}  // namespace

// The dot is part of the key and case is ignored: ".PY" gives PYTHON, "py" gives nullopt.
std::optional<Language> language_for_extension(std::string_view file_ext) {
    std::string lowered = text::lower(file_ext);
    for (const auto &entry : LANGUAGE_MAP)
        if (entry.ext == lowered) return entry.language;
    return std::nullopt;
}

// Takes ownership of standard and gives it back when the extension is absent, empty or not in the
// table; otherwise standard is destroyed on return. If building the preset throws, the result is
// null, so callers must test for it.
std::unique_ptr<TextSplitter> splitter_for_extension(const std::optional<std::string> &file_ext,
                                                     std::unique_ptr<TextSplitter> standard, ChunkSizes sizes,
                                                     const SplitterFactory &factory) {
    if (!file_ext || file_ext->empty()) return standard;
    auto language = language_for_extension(*file_ext);
    if (!language) return standard;
    try {
        auto preset = factory.from_language(*language, sizes.chunk_size, sizes.chunk_overlap);
        logger().info("언어별 분할기 사용: " + language_repr(*language));
        return preset;
    } catch (const std::exception &e) {
        logger().info("언어별 분할기 생성 실패 " + language_repr(*language) + ": " + e.what());
        return nullptr;
    }
}

// A detector holds when the stripped text or a stripped line starts with one of its
// prefixes (or, for C++, a C signature occurs). All detectors are tried on each
// line in one pass over the text; the first detector in order that holds wins.
std::string detect_code_language(std::string_view source) {
    const auto &all = detectors();
    std::vector<bool> holds(all.size(), false);
    auto note = [&](std::string_view stripped) {
        for (size_t k = 0; k < all.size(); ++k)
            if (!holds[k] && starts_with_any(stripped, all[k].prefixes)) holds[k] = true;
    };
    note(text::strip(source));
    // Row 0 has the highest priority, so no later line can change the answer once it holds. A last
    // line without a line break is still checked before the loop ends.
    for (size_t start = 0; !holds[0];) {
        size_t nl = source.find('\n', start);
        note(text::strip(source.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // The signature search runs only if no cpp prefix was found, and before the python row is
    // looked at: a text with "import os" and, further down, "int f(x)" gives cpp.
    for (size_t k = 0; k < all.size(); ++k)
        if (holds[k] || (all[k].c_signature && c_signature_found(source))) return all[k].language;
    return {};
}

// An empty detection result leads to the standard splitter. Exceptions from the factory go on to
// the caller, unlike in splitter_for_extension, which catches them.
std::unique_ptr<TextSplitter> splitter_by_content(std::string_view source, ChunkSizes sizes,
                                                  const SplitterFactory &factory) {
    std::string language = detect_code_language(source);
    if (!language.empty()) return factory.from_language(language, sizes.chunk_size, sizes.chunk_overlap);
    return factory.standard(sizes.chunk_size, sizes.chunk_overlap);
}

}  // namespace docmill::chunking
