#include "Core/uXml.h"

#include <pugixml.hpp>

namespace velmar {

namespace {

std::string_view LocalName(const char* name) {
  const std::string_view n(name);
  const size_t colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool IsElement(const pugi::xml_node& n, std::string_view name) {
  return n.type() == pugi::node_element && LocalName(n.name()) == name;
}

// Elements named `name` below `from` in document order; with `first` the
// walk stops at the first one. Iterative, so nesting depth costs no stack.
void Collect(const pugi::xml_node& from, std::string_view name, bool first, std::vector<pugi::xml_node>& out) {
  pugi::xml_node n = from.first_child();
  while (n) {
    if (IsElement(n, name)) {
      out.push_back(n);
      if (first) return;
    } else if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    // Next in document order outside the current subtree.
    while (n && !n.next_sibling() && n != from) n = n.parent();
    if (!n || n == from) return;
    n = n.next_sibling();
  }
}

std::string_view Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string TXmlNode::Name() const { return FNode ? std::string(LocalName(pugi::xml_node(FNode).name())) : ""; }

TXmlNode TXmlNode::Find(std::string_view name) const {
  if (!FNode) return {};
  std::vector<pugi::xml_node> found;
  Collect(pugi::xml_node(FNode), name, true, found);
  return found.empty() ? TXmlNode() : TXmlNode(found.front().internal_object());
}

std::vector<TXmlNode> TXmlNode::FindAll(std::string_view name) const {
  std::vector<TXmlNode> r;
  if (!FNode) return r;
  std::vector<pugi::xml_node> found;
  Collect(pugi::xml_node(FNode), name, false, found);
  r.reserve(found.size());
  for (const auto& n : found) r.emplace_back(n.internal_object());
  return r;
}

std::string TXmlNode::Text() const {
  if (!FNode) return {};
  const pugi::xml_node self(FNode);
  std::string out;
  for (pugi::xml_node n = self.first_child(); n;) {
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) out += n.value();
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && !n.next_sibling() && n != self) n = n.parent();
    if (!n || n == self) break;
    n = n.next_sibling();
  }
  return std::string(Trimmed(out));
}

std::string TXmlNode::Attribute(std::string_view name) const {
  if (!FNode) return {};
  for (const pugi::xml_attribute& a : pugi::xml_node(FNode).attributes())
    if (LocalName(a.name()) == name) return a.value();
  return {};
}

// The default options decode references and CDATA and skip the document
// type without reading it; pugixml has no way to fetch anything.
TXmlDoc::TXmlDoc(std::string_view text) : FDoc(std::make_unique<pugi::xml_document>()) {
  const pugi::xml_parse_result r =
      FDoc->load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_auto);
  FWellFormed = r.status == pugi::status_ok && FDoc->document_element();
  if (!FWellFormed) FDoc->reset();
}

TXmlDoc::~TXmlDoc() = default;

TXmlNode TXmlDoc::Root() const {
  const pugi::xml_node root = FDoc->document_element();
  return root ? TXmlNode(root.internal_object()) : TXmlNode();
}

TXmlNode TXmlDoc::Find(std::string_view name) const {
  std::vector<pugi::xml_node> found;
  Collect(*FDoc, name, true, found);
  return found.empty() ? TXmlNode() : TXmlNode(found.front().internal_object());
}

std::vector<TXmlNode> TXmlDoc::FindAll(std::string_view name) const {
  std::vector<pugi::xml_node> found;
  Collect(*FDoc, name, false, found);
  std::vector<TXmlNode> r;
  r.reserve(found.size());
  for (const auto& n : found) r.emplace_back(n.internal_object());
  return r;
}

}  // namespace velmar
