// get_section_content and the fact-update pass (_validate_and_improve_content)
// over the generator port. The section writer reads the template's switches,
// builds search terms, gathers web and document hits, writes the prompt
// (search results, earlier subsections, time frame, rules), asks the model for
// one "content" field, cleans the answer and, when the context asks, runs the
// fact-update pass. Every ordinary failure reaches the caller as one
// ValueError "섹션 내용 생성 실패: <message>"; a cancellation passes through.
#pragma once

#include <string>

#include "services/report/plancraft/content/section_writer_port.hpp"

namespace plancraft::content {

// The subsection's text (or what the fact-update pass answered).
HostRef get_section_content(WriterHost &host, const std::string &prompt, const HostRef &context);

// The fact-update pass over `content`: the reviewed text, or `content` itself
// after a failure of the pass (logged).
std::string validate_and_improve_content(WriterHost &host, const std::string &content, const HostRef &context);

}  // namespace plancraft::content
