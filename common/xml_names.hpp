// Namespace-aware reading of XML, as ElementTree presents a document: every
// element and attribute name resolved against the xmlns declarations in scope
// to "{uri}local" (or "local" outside any namespace), and an element's text
// as the character data before its first child element.
#pragma once

#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common::xml {

class NamespacedDocument {
  public:
    // Parses as common::xml::parse does (no DOCTYPE, so no entity is ever
    // expanded), keeping white-space-only character data as ElementTree does.
    // A prefix that no declaration in scope binds fails the parse, as it does
    // for a namespace-aware parser: common::ValueError("unbound prefix: ...").
    explicit NamespacedDocument(std::string_view text);
    NamespacedDocument(const NamespacedDocument &) = delete;
    NamespacedDocument &operator=(const NamespacedDocument &) = delete;

    pugi::xml_node root() const { return doc_.document_element(); }

    // The namespace URI of an element ("" when it is in none).
    const std::string &uri(const pugi::xml_node &element) const;
    // "{uri}local", or the local name alone for an element in no namespace.
    std::string qualified_name(const pugi::xml_node &element) const;
    // An attribute's "{uri}local" (an unprefixed attribute is in no namespace).
    std::string qualified_name(const pugi::xml_node &element, const pugi::xml_attribute &attr) const;

    // The elements below `top` (never `top` itself) in document order.
    std::vector<pugi::xml_node> descendants(const pugi::xml_node &top) const;
    // The first of those with this namespace URI and local name; empty when none.
    pugi::xml_node find_first(const pugi::xml_node &top, std::string_view uri, std::string_view local) const;

  private:
    pugi::xml_document doc_;
    std::unordered_map<const void *, std::string> uris_;  // element -> namespace URI
};

// common::ValueError("XML parse error: ...") for what pugixml lets through but
// a conforming parser refuses in raw (UTF-8) XML text: C0 control characters
// other than tab, line feed and carriage return (also as character
// references), and an "&" that begins neither one of the five predefined
// entities nor a character reference, so an entity a DOCTYPE would define,
// and which is never expanded here, is an error rather than literal text.
void check_characters_and_references(std::string_view text);

// An xmlns or xmlns:prefix attribute: a declaration, not an attribute of the element.
bool is_namespace_declaration(const pugi::xml_attribute &attr);

// ElementTree's element.text: the character data (CDATA included) before the
// first child element; comments and processing instructions do not split it.
std::string element_text(const pugi::xml_node &element);

}  // namespace common::xml
