#include "common/xml_reader.hpp"

#include "common/errors.hpp"

namespace common::xml {

pugi::xml_document parse(std::string_view text) {
    pugi::xml_document doc;
    // parse_default without parse_doctype: a DOCTYPE, with any entity it
    // declares, is skipped rather than interpreted. Whitespace that is an
    // element's whole content is text (Word puts the space between two words
    // in a run of its own, <w:t xml:space="preserve"> </w:t>); whitespace
    // beside child elements is indentation and stays out of the tree.
    const unsigned options = (pugi::parse_default & ~pugi::parse_doctype) | pugi::parse_ws_pcdata_single;
    pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
    if (!r)
        throw ValueError(std::string("XML parse error: ") + r.description() + " at offset " + std::to_string(r.offset));
    return doc;
}

std::string_view local_name(const pugi::xml_node &node) {
    std::string_view n = node.name();
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

std::string prefixed_attribute(const pugi::xml_node &node, std::string_view local) {
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        std::string_view n = a.name();
        auto colon = n.find(':');
        if (colon != std::string_view::npos && n.substr(colon + 1) == local) return a.value();
    }
    return {};
}

void for_each_element(const pugi::xml_node &root, std::string_view name,
                      const std::function<void(const pugi::xml_node &)> &fn) {
    // Iterative walk: office XML can nest deeply and recursion depth must not follow the input.
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element && local_name(node) == name) fn(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && !node.next_sibling() && node != root) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }
}

}  // namespace common::xml
