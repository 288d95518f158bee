#pragma once
// Reading of the fiscal XML documents the server receives or stores (NF-e,
// CT-e, MDF-e, events, distribution answers). A strict XML 1.0 parser
// (expat) first judges whether the text is one well-formed document: what it
// refuses (a bare "&", an undeclared entity such as "&nbsp;", a duplicate
// attribute, "--" in a comment, "]]>" in text, a declaration that is not
// the very first thing or lacks its version, a second document type,
// anything but comments and processing instructions after the root, a
// character XML does not allow) is refused by every path. pugixml then reads
// what passed: character and the five predefined references and CDATA are
// decoded, a byte-order mark and an encoding declaration are honoured, and an
// element is known by its local name, so "<nfe:vNF>" is read as "vNF".
// Nothing outside the text is ever fetched: no external entity or document
// type is loaded, and internal entities are expanded only while judging,
// under the parser's amplification limit. Every path that reads or stores a
// fiscal document (disk, import, the fiscal service's replies, the cache)
// asks WellFormed.
//
// Text that reached the server already decoded (a JSON string, a database
// column) is read as UTF-8 whatever its declaration names; only bytes read
// from a file keep their declared encoding. XmlBytesParaUtf8 turns such
// bytes into the text the server stores and answers.
//
//   TXmlDoc doc(ParamText(params, "xml"), TXmlOrigemTexto::Unicode);
//   if (!doc.WellFormed()) return Refusal("XML inválido");
//   const std::string nome = doc.Find("emit").Text("xNome");

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
struct xml_node_struct;
class xml_document;
}  // namespace pugi

namespace velmar {

class TReadMeter;

// A document that cannot fit the room the calling line has in the reply
// budget; what() names the ceiling ("o texto lido não cabe …").
class EXmlTooLarge : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One element of a TXmlDoc; empty when a search found nothing, and every
// read of an empty node gives empty text. Valid while its document lives.
class TXmlNode {
 public:
  TXmlNode() = default;
  explicit TXmlNode(pugi::xml_node_struct* node) : FNode(node) {}

  bool Empty() const { return FNode == nullptr; }
  // The element's name without its namespace prefix.
  std::string Name() const;
  // The first element named `name` below this one, in document order.
  TXmlNode Find(std::string_view name) const;
  // Every element named `name` below this one, in document order; the
  // inside of an element found is not searched again.
  std::vector<TXmlNode> FindAll(std::string_view name) const;
  // The element's character data and CDATA, its children's included, with
  // blanks and line ends trimmed at both ends.
  std::string Text() const;
  // Text() of Find(name): empty when there is no such element.
  std::string Text(std::string_view name) const { return Find(name).Text(); }
  // The value of attribute `name` (prefix ignored); empty when missing.
  std::string Attribute(std::string_view name) const;

 private:
  pugi::xml_node_struct* FNode = nullptr;
};

// Where the text of a document comes from, which decides how it is decoded.
enum class TXmlOrigemTexto {
  // Bytes as read from a file or received from the fiscal service: a
  // byte-order mark or the encoding declaration says how to read them.
  Bytes,
  // Text already decoded (a JSON string, a text column), so UTF-8: an
  // encoding declaration describes how the text was once stored and is not
  // applied again.
  Unicode,
};

class TXmlDoc {
 public:
  // What the document may hold (its text, a node for each tag and one for
  // the text after it, an attribute for each "=": some 17 times a text of
  // empty elements) counts with the calling line's reads while it lives
  // (Core/uReadMeter); past the line's room, EXmlTooLarge before any parse.
  explicit TXmlDoc(std::string_view text, TXmlOrigemTexto origem = TXmlOrigemTexto::Bytes);
  ~TXmlDoc();
  TXmlDoc(const TXmlDoc&) = delete;
  TXmlDoc& operator=(const TXmlDoc&) = delete;

  // False for text the strict parser refuses (not one well-formed XML 1.0
  // document); such a document reads as empty throughout.
  bool WellFormed() const { return FWellFormed; }
  // The document element.
  TXmlNode Root() const;
  // The first element named `name` in document order, the document element
  // included.
  TXmlNode Find(std::string_view name) const;
  std::vector<TXmlNode> FindAll(std::string_view name) const;
  std::string Text(std::string_view name) const { return Find(name).Text(); }

 private:
  std::unique_ptr<pugi::xml_document> FDoc;
  bool FWellFormed = false;
  TReadMeter* FMeter = nullptr;  // the line's, while it counts FCounted
  size_t FCounted = 0;
};

// The text of XML bytes read from a file, in UTF-8: decoded by their
// byte-order mark (UTF-8, UTF-16 LE or BE; UTF-16 is also known without one
// by its first "<"), else by the encoding their declaration names (UTF-8
// when it names none). The mark is dropped and a declaration that names an
// encoding names "UTF-8" afterwards, so the text says what it is. Nothing
// when the bytes are no text of that encoding, the encoding is unknown or the
// text holds a NUL (no XML document does).
std::optional<std::string> XmlBytesParaUtf8(std::string_view bytes);

}  // namespace velmar
