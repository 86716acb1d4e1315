// hwp5txt <document>: writes the document's text to standard output as UTF-8.
// Exit status 0 on success, 1 when the document cannot be read, 2 on misuse.
#include <cstdio>
#include <exception>
#include <string>

#include "tools/hwp5txt/hwp_text.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: hwp5txt <document.hwp|document.hwpx>\n", stderr);
        return 2;
    }
    std::string text;
    try {
        text = hwp5txt::document_text(argv[1]);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "hwp5txt: %s: %s\n", argv[1], e.what());
        return 1;
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("hwp5txt: writing the text");
        return 1;
    }
    return 0;
}
