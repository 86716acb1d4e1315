/*
 * Parses an XML document with pugixml, refuses several things that parser tolerates but XML
 * forbids, and resolves namespace prefixes. The constructor checks the raw text first, then the
 * parsed top level, and then walks the tree once with a stack of prefix bindings, storing a
 * namespace URI for each element. Later element queries read that stored map, while attribute
 * prefixes are resolved on demand from the declarations on the element and its ancestors. Refused
 * input ends in a ValueError from the constructor, so queries run only on a document that passed.
 */
#include "common/xml_names.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "common/errors.hpp"

namespace common::xml {

namespace {

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

using Scope = std::vector<std::pair<std::string, std::string>>;  // prefix -> URI, innermost last

// Splits at the first colon, as local_of does: "a:b" gives "a" and "b", while "b" gives an empty
// prefix and itself as local name. Both results are views into the argument and live no longer
// than it.
std::string_view prefix_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

std::string_view local_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Searching from the back lets an inner redeclaration hide an outer one. Null means the prefix was
// not declared, which differs from a pointer to an empty URI. The pointer aims into the scope, so
// it must be used before the scope changes.
const std::string *lookup(const Scope &scope, std::string_view prefix) {
    for (auto it = scope.rbegin(); it != scope.rend(); ++it)
        if (it->first == prefix) return &it->second;
    return nullptr;
}

pugi::xml_node first_element(const pugi::xml_node &node) {
    pugi::xml_node c = node.first_child();
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
}

pugi::xml_node next_element(const pugi::xml_node &node) {
    pugi::xml_node c = node.next_sibling();
    while (c && c.type() != pugi::node_element) c = c.next_sibling();
    return c;
}

// Calls fn(element) for `top` and every element below it in document order,
// and done(element) when its subtree is finished. Iterative: nesting depth
// comes from the input and must not become stack depth.
template <class Enter, class Leave>
void walk(const pugi::xml_node &top, Enter enter, Leave leave) {
    if (!top) return;
    pugi::xml_node cur = top;
    // A false result from enter ends the whole walk at once, with no leave call for elements still
    // open.
    if (!enter(cur)) return;
    while (true) {
        if (pugi::xml_node child = first_element(cur)) {
            cur = child;
            if (!enter(cur)) return;
            continue;
        }
        // With no child left to enter, climb and close finished elements until one has a next
        // sibling. For <a><b/><c/></a> the calls run enter a, enter b, leave b, enter c, leave c,
        // leave a.
        while (true) {
            leave(cur);
            // Tested before looking for a sibling, so a walk over a subtree does not run on into
            // the siblings of its top.
            if (cur == top) return;
            if (pugi::xml_node sib = next_element(cur)) {
                cur = sib;
                if (!enter(cur)) return;
                break;
            }
            cur = cur.parent();
        }
    }
}

[[noreturn]] void not_well_formed(const std::string &what, size_t at) {
    throw ValueError("XML parse error: " + what + " at offset " + std::to_string(at));
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// What pugixml lets through but a conforming parser refuses, checked on the
// raw text: characters XML does not allow (C0 controls other than tab, line
// feed and carriage return, also as character references), and an "&" that
// does not begin one of the five predefined entities or a character
// reference (entities a DOCTYPE would define are never read). Comments,
// CDATA sections and processing instructions are passed over for the "&" test.
void check_characters_and_references(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Unsigned, because where char is signed the bytes of multi-byte UTF-8 characters would be
        // negative and pass for control characters.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') not_well_formed("character not allowed", i);
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            std::string_view rest = text.substr(i);
            const char *close = nullptr;
            if (rest.starts_with("<!--"))
                close = "-->";
            else if (rest.starts_with("<![CDATA["))
                close = "]]>";
            else if (rest.starts_with("<?"))
                close = "?>";
            if (close) {
                size_t end = text.find(close, i + 2);
                if (end == std::string_view::npos) return;  // the parser reports the open construct
                // Stops on the last character of the closing mark, since the loop adds one more.
                // For "<!--a-->" at 0 the mark is found at 5, i becomes 7 and the scan resumes at
                // 8.
                i = end + std::string_view(close).size() - 1;
            }
            // For an ordinary tag only the "<" is passed over, so references inside attribute
            // values are checked too.
            continue;
        }
        if (text[i] != '&') continue;
        size_t semi = text.find(';', i + 1);
        if (semi == std::string_view::npos || semi - i > 12) not_well_formed("undefined entity or bare '&'", i);
        std::string_view ref = text.substr(i + 1, semi - i - 1);
        if (ref == "lt" || ref == "gt" || ref == "amp" || ref == "apos" || ref == "quot") continue;
        if (ref.size() >= 2 && ref[0] == '#') {
            // Only a lower-case x marks hexadecimal; an upper-case one is then read as a decimal
            // digit and fails.
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            uint32_t value = 0;
            bool ok = !digits.empty();
            for (char d : digits) {
                int v = (d >= '0' && d <= '9')        ? d - '0'
                        : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                        : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                      : -1;
                // Testing the value before each multiplication keeps it from wrapping round: at
                // most 0x10FFFF times 16 plus 15 still fits in 32 bits. A last digit that takes it
                // past the limit is caught by the range test below.
                if (v < 0 || value > 0x10FFFF) {
                    ok = false;
                    break;
                }
                value = value * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            }
            // "&#x1F;" adds up to 1 * 16 + 15 = 31, which is in none of these ranges and is
            // refused, while "&#65;" gives 65 and passes.
            bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                           (value >= 0xE000 && value <= 0xFFFD) || (value >= 0x10000 && value <= 0x10FFFF);
            if (ok && allowed) continue;
            not_well_formed("character reference to a character not allowed", i);
        }
        // Both cases fail; this only picks the wording, so a rough test of name characters is
        // enough.
        bool name = !ref.empty() && std::all_of(ref.begin(), ref.end(), is_name_char);
        not_well_formed(name ? "undefined entity &" + std::string(ref) + ";" : "bare '&'", i);
    }
}

namespace {

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// pugixml drops character data outside the document element, so the raw text
// is looked at: before the element only a byte-order mark, white space, the
// XML declaration, comments, processing instructions and a DOCTYPE; after its
// last tag only white space.
void check_outside_root(std::string_view t) {
    size_t i = t.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (i < t.size()) {
        if (is_xml_space(t[i])) {
            ++i;
            continue;
        }
        if (t[i] != '<') not_well_formed("text outside the document element", i);
        std::string_view rest = t.substr(i);
        size_t end = std::string_view::npos;
        if (rest.starts_with("<?")) {
            end = t.find("?>", i);
            if (end != std::string_view::npos) end += 2;
        } else if (rest.starts_with("<!--")) {
            end = t.find("-->", i);
            if (end != std::string_view::npos) end += 3;
        } else if (rest.starts_with("<!DOCTYPE")) {
            size_t stop = t.find_first_of("[>", i);
            // An internal subset holds declarations with their own ">", so the end is sought after
            // its "]". In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the first ">" closes the inner
            // declaration only.
            if (stop != std::string_view::npos && t[stop] == '[') stop = t.find(']', stop);
            end = stop == std::string_view::npos ? stop : t.find('>', stop);
            if (end != std::string_view::npos) end += 1;
        } else {
            break;  // the document element
        }
        if (end == std::string_view::npos) return;  // the parser reports the open construct
        i = end;
    }
    size_t last = t.find_last_of('>');
    if (last == std::string_view::npos) return;
    for (size_t k = last + 1; k < t.size(); ++k)
        if (!is_xml_space(t[k])) not_well_formed("text outside the document element", k);
}

// The document level holds one element and, beside it, only white space,
// comments and processing instructions.
void check_document_level(const pugi::xml_document &doc) {
    // pugixml accepts several top-level elements, so they are counted here. These errors give
    // offset 0 in place of a real position.
    size_t elements = 0;
    for (pugi::xml_node n = doc.first_child(); n; n = n.next_sibling()) {
        if (n.type() == pugi::node_element && ++elements > 1) not_well_formed("junk after document element", 0);
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
            std::string_view v = n.value();
            if (v.find_first_not_of(" \t\r\n") != std::string_view::npos)
                not_well_formed("text outside the document element", 0);
        }
    }
}

}  // namespace

bool is_namespace_declaration(const pugi::xml_attribute &attr) {
    std::string_view name = attr.name();
    return name == "xmlns" || name.starts_with("xmlns:");
}

NamespacedDocument::NamespacedDocument(std::string_view text) {
    // UTF-16 text (a byte-order mark or NUL bytes) is checked by the parser alone.
    const bool byte_text =
        !(text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF') ||
                               text[0] == '\0' || text[1] == '\0'));
    if (byte_text) {
        check_characters_and_references(text);
        check_outside_root(text);
    }
    // White-space-only text is kept as nodes, which pugixml would otherwise drop, so element_text
    // can return it.
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_doctype;
    pugi::xml_parse_result r = doc_.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
    if (!r)
        throw ValueError(std::string("XML parse error: ") + r.description() + " at offset " + std::to_string(r.offset));
    if (!doc_.document_element()) throw ValueError("XML parse error: no element found");
    check_document_level(doc_);

    Scope scope{{"xml", std::string(XML_NAMESPACE)}};
    // One entry per open element: the size of the scope before its own declarations were added.
    std::vector<size_t> marks;
    auto enter = [&](const pugi::xml_node &el) {
        marks.push_back(scope.size());
        std::unordered_set<std::string_view> seen;
        // Declarations are gathered before any prefix is resolved, because they apply to the
        // element that carries them and to its other attributes, whatever their order. In <p:a
        // p:x="1" xmlns:p="u"/> both uses of p come before the declaration.
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view name = a.name();
            if (!seen.insert(name).second)
                throw ValueError("XML parse error: duplicate attribute " + std::string(name));
            if (name == "xmlns") {
                scope.emplace_back("", a.value());
            } else if (name.starts_with("xmlns:")) {
                // Only the default namespace may be undeclared with an empty value.
                if (*a.value() == '\0') throw ValueError("XML parse error: empty namespace for " + std::string(name));
                scope.emplace_back(std::string(name.substr(6)), a.value());
            }
        }
        std::string_view prefix = prefix_of(el.name());
        const std::string *uri = lookup(scope, prefix);
        if (!uri && !prefix.empty()) throw ValueError("unbound prefix: " + std::string(el.name()));
        // Stored as a copy, since the scope entry goes away when its element is left. With no
        // default namespace in force, or one undeclared by xmlns="", the URI is empty.
        uris_[el.internal_object()] = uri ? *uri : std::string();
        for (pugi::xml_attribute a : el.attributes()) {
            // Attributes without a prefix need no binding, and xmlns itself is reserved rather
            // than declared. The xml prefix is found through the first scope entry.
            std::string_view ap = prefix_of(a.name());
            if (!ap.empty() && ap != "xmlns" && !lookup(scope, ap))
                throw ValueError("unbound prefix: " + std::string(a.name()));
        }
        return true;
    };
    auto leave = [&](const pugi::xml_node &) {
        // Drops what this element declared, so its following siblings see the parent's bindings
        // again.
        scope.resize(marks.back());
        marks.pop_back();
    };
    walk(doc_.document_element(), enter, leave);
}

const std::string &NamespacedDocument::uri(const pugi::xml_node &element) const {
    // Static, so that a reference can be returned for a node the map does not hold.
    static const std::string none;
    auto it = uris_.find(element.internal_object());
    return it == uris_.end() ? none : it->second;
}

// Gives "{uri}local", or the bare local name when there is no namespace: <p:a xmlns:p="u"/>
// becomes "{u}a".
std::string NamespacedDocument::qualified_name(const pugi::xml_node &element) const {
    const std::string &ns = uri(element);
    std::string_view local = local_of(element.name());
    return ns.empty() ? std::string(local) : "{" + ns + "}" + std::string(local);
}

// The default namespace does not apply to attributes, so a name without a prefix stays bare even
// where its element has a URI.
std::string NamespacedDocument::qualified_name(const pugi::xml_node &element, const pugi::xml_attribute &attr) const {
    std::string_view prefix = prefix_of(attr.name());
    std::string_view local = local_of(attr.name());
    if (prefix.empty()) return std::string(local);
    if (prefix == "xml") return "{" + std::string(XML_NAMESPACE) + "}" + std::string(local);
    std::string decl = "xmlns:" + std::string(prefix);
    // The nearest declaration wins, as during the parse, whose scope stack no longer exists by
    // now.
    for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent())
        if (pugi::xml_attribute d = n.attribute(decl.c_str()))
            return "{" + std::string(d.value()) + "}" + std::string(local);
    return std::string(attr.name());  // unreachable for a parsed document: unbound prefixes fail the parse
}

// Lists elements in document order without top itself; a null top gives an empty list.
std::vector<pugi::xml_node> NamespacedDocument::descendants(const pugi::xml_node &top) const {
    std::vector<pugi::xml_node> out;
    walk(
        top,
        [&](const pugi::xml_node &el) {
            if (el != top) out.push_back(el);
            return true;
        },
        [](const pugi::xml_node &) {});
    return out;
}

pugi::xml_node NamespacedDocument::find_first(const pugi::xml_node &top, std::string_view ns,
                                              std::string_view local) const {
    pugi::xml_node found;
    walk(
        top,
        [&](const pugi::xml_node &el) {
            // The local name is compared first, which spares most map lookups. An empty ns matches
            // elements in no namespace.
            if (el != top && local_of(el.name()) == local && uri(el) == ns) {
                found = el;
                return false;
            }
            return true;
        },
        [](const pugi::xml_node &) {});
    return found;
}

// Joins the text and CDATA that come before the first child element: "a<b/>c" inside the element
// gives "a".
std::string element_text(const pugi::xml_node &element) {
    std::string out;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

}  // namespace common::xml
