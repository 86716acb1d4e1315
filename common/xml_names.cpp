#include "common/xml_names.hpp"

#include "common/errors.hpp"

namespace common::xml {

namespace {

constexpr std::string_view XML_NAMESPACE = "http://www.w3.org/XML/1998/namespace";

using Scope = std::vector<std::pair<std::string, std::string>>;  // prefix -> URI, innermost last

std::string_view prefix_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

std::string_view local_of(std::string_view name) {
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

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
    if (!enter(cur)) return;
    while (true) {
        if (pugi::xml_node child = first_element(cur)) {
            cur = child;
            if (!enter(cur)) return;
            continue;
        }
        while (true) {
            leave(cur);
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

}  // namespace

bool is_namespace_declaration(const pugi::xml_attribute &attr) {
    std::string_view name = attr.name();
    return name == "xmlns" || name.starts_with("xmlns:");
}

NamespacedDocument::NamespacedDocument(std::string_view text) {
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_doctype;
    pugi::xml_parse_result r = doc_.load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
    if (!r)
        throw ValueError(std::string("XML parse error: ") + r.description() + " at offset " + std::to_string(r.offset));
    if (!doc_.document_element()) throw ValueError("XML parse error: no element found");

    Scope scope{{"xml", std::string(XML_NAMESPACE)}};
    std::vector<size_t> marks;
    auto enter = [&](const pugi::xml_node &el) {
        marks.push_back(scope.size());
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view name = a.name();
            if (name == "xmlns")
                scope.emplace_back("", a.value());
            else if (name.starts_with("xmlns:"))
                scope.emplace_back(std::string(name.substr(6)), a.value());
        }
        std::string_view prefix = prefix_of(el.name());
        const std::string *uri = lookup(scope, prefix);
        if (!uri && !prefix.empty()) throw ValueError("unbound prefix: " + std::string(el.name()));
        uris_[el.internal_object()] = uri ? *uri : std::string();
        for (pugi::xml_attribute a : el.attributes()) {
            std::string_view ap = prefix_of(a.name());
            if (!ap.empty() && ap != "xmlns" && !lookup(scope, ap))
                throw ValueError("unbound prefix: " + std::string(a.name()));
        }
        return true;
    };
    auto leave = [&](const pugi::xml_node &) {
        scope.resize(marks.back());
        marks.pop_back();
    };
    walk(doc_.document_element(), enter, leave);
}

const std::string &NamespacedDocument::uri(const pugi::xml_node &element) const {
    static const std::string none;
    auto it = uris_.find(element.internal_object());
    return it == uris_.end() ? none : it->second;
}

std::string NamespacedDocument::qualified_name(const pugi::xml_node &element) const {
    const std::string &ns = uri(element);
    std::string_view local = local_of(element.name());
    return ns.empty() ? std::string(local) : "{" + ns + "}" + std::string(local);
}

std::string NamespacedDocument::qualified_name(const pugi::xml_node &element, const pugi::xml_attribute &attr) const {
    std::string_view prefix = prefix_of(attr.name());
    std::string_view local = local_of(attr.name());
    if (prefix.empty()) return std::string(local);
    if (prefix == "xml") return "{" + std::string(XML_NAMESPACE) + "}" + std::string(local);
    std::string decl = "xmlns:" + std::string(prefix);
    for (pugi::xml_node n = element; n && n.type() == pugi::node_element; n = n.parent())
        if (pugi::xml_attribute d = n.attribute(decl.c_str()))
            return "{" + std::string(d.value()) + "}" + std::string(local);
    return std::string(attr.name());  // unreachable for a parsed document: unbound prefixes fail the parse
}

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
            if (el != top && local_of(el.name()) == local && uri(el) == ns) {
                found = el;
                return false;
            }
            return true;
        },
        [](const pugi::xml_node &) {});
    return found;
}

std::string element_text(const pugi::xml_node &element) {
    std::string out;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element) break;
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
    }
    return out;
}

}  // namespace common::xml
