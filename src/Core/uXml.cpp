#include "Core/uXml.h"

#include "Core/uReadMeter.h"

#include <expat.h>
#include <iconv.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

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

// Reads the UTF-8 sequence at `i` into `c` and moves past it; false for a
// malformed one (cut short, overlong, a surrogate, past U+10FFFF).
bool LerCaractereUtf8(std::string_view s, size_t& i, uint32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  if (b < 0x80) {
    c = b;
    ++i;
    return true;
  }
  if ((b & 0xE0) == 0xC0) {
    n = 2, c = b & 0x1Fu, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, c = b & 0x0Fu, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, c = b & 0x07u, min = 0x10000;
  } else {
    return false;
  }
  if (i + n > s.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    const auto cont = static_cast<unsigned char>(s[i + k]);
    if ((cont & 0xC0) != 0x80) return false;
    c = (c << 6) | (cont & 0x3Fu);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  i += n;
  return true;
}

// Whether `text` is one well-formed XML 1.0 document, judged by expat: a
// strict parser that refuses what the standard refuses (a bare "&", an
// undeclared entity, a duplicate attribute, "--" in a comment, a
// declaration not at the very start or without its version, a second
// document type, anything but markup after the root). Decoded text is read
// as UTF-8 whatever its declaration names; bytes by their mark or
// declaration (UTF-8, UTF-16, ISO-8859-1, US-ASCII).
//
// Nothing outside the text is read: with no handler for external entities
// expat skips them and never opens the document type's file. Internal
// entities are expanded only to be judged, under expat's amplification
// limit, so a few bytes cannot make it work for minutes.
bool BemFormadoEstrito(std::string_view text, TXmlOrigemTexto origem) {
  const auto liberar = [](XML_Parser p) { XML_ParserFree(p); };
  const std::unique_ptr<XML_ParserStruct, decltype(liberar)> parser(
      XML_ParserCreate(origem == TXmlOrigemTexto::Unicode ? "UTF-8" : nullptr), liberar);
  if (!parser) throw std::bad_alloc();
  // XML_Parse counts in int: a large text goes in pieces.
  constexpr size_t kPedaco = size_t{1} << 24;
  do {
    const size_t n = std::min(text.size(), kPedaco);
    const bool ultimo = n == text.size();
    if (XML_Parse(parser.get(), text.data(), static_cast<int>(n), ultimo) != XML_STATUS_OK) return false;
    text.remove_prefix(n);
  } while (!text.empty());
  return true;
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

namespace {

// What pugixml may build of a text: its copy, a node (64 bytes) for each
// tag and for the text after it, an attribute (40 bytes) for each "=", with
// the pages' own room. Most documents stay under kDocumentFree and are told
// nowhere.
constexpr size_t kNodeBytes = 72;
constexpr size_t kAttributeBytes = 48;
constexpr size_t kDocumentFree = 64 * 1024;

size_t DocumentBound(std::string_view text) {
  const auto tags = static_cast<size_t>(std::count(text.begin(), text.end(), '<'));
  const auto equals = static_cast<size_t>(std::count(text.begin(), text.end(), '='));
  return text.size() + (2 * tags + 1) * kNodeBytes + equals * kAttributeBytes;
}

}  // namespace

// The strict parser judges; pugixml, which reads what passed, decodes
// references and CDATA and skips the document type without reading it.
TXmlDoc::TXmlDoc(std::string_view text, TXmlOrigemTexto origem) : FDoc(std::make_unique<pugi::xml_document>()) {
  if (TReadMeter* meter = TReadMeter::Current()) {
    const size_t bound = DocumentBound(text);
    if (bound > kDocumentFree) {
      if (std::string no = meter->TakeParse(bound); !no.empty()) throw EXmlTooLarge(no);
      FMeter = meter;
      FCounted = bound;
    }
  }
  const pugi::xml_encoding encoding = origem == TXmlOrigemTexto::Unicode ? pugi::encoding_utf8 : pugi::encoding_auto;
  FWellFormed = BemFormadoEstrito(text, origem) &&
                FDoc->load_buffer(text.data(), text.size(), pugi::parse_default, encoding).status == pugi::status_ok &&
                FDoc->document_element();
  if (!FWellFormed) FDoc->reset();
}

TXmlDoc::~TXmlDoc() {
  FDoc.reset();
  if (FMeter) FMeter->GiveBack(FCounted);
}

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

// ---------------------------------------------------------------- bytes from a file

namespace {

void PutUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Well-formed UTF-8: no overlong form, no surrogate, nothing past U+10FFFF.
bool Utf8Valido(std::string_view s) {
  uint32_t c = 0;
  for (size_t i = 0; i < s.size();)
    if (!LerCaractereUtf8(s, i, c)) return false;
  return true;
}

std::optional<std::string> DeUtf16(std::string_view s, bool bigEndian) {
  if (s.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size());
  const auto unit = [&](size_t i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return bigEndian ? static_cast<uint32_t>((a << 8) | b) : static_cast<uint32_t>((b << 8) | a);
  };
  for (size_t i = 0; i < s.size(); i += 2) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 3 >= s.size()) return std::nullopt;
      const uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    PutUtf8(out, c);
  }
  return out;
}

std::string DeLatin1(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) PutUtf8(out, static_cast<unsigned char>(ch));
  return out;
}

// Windows-1252 is Latin-1 but for 0x80 to 0x9F; the five bytes it leaves
// undefined stand for the code point of the same number, as Windows reads them.
std::string DeWindows1252(std::string_view s) {
  static constexpr uint16_t k80a9F[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                          0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    PutUtf8(out, b >= 0x80 && b <= 0x9F ? k80a9F[b - 0x80] : b);
  }
  return out;
}

// Any other encoding the C library knows.
std::optional<std::string> DeIconv(std::string_view s, const std::string& encoding) {
  iconv_t cd = iconv_open("UTF-8", encoding.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(s.size() * 4 + 16, '\0');
  char* in = const_cast<char*>(s.data());
  size_t inLeft = s.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  const size_t r = iconv(cd, &in, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

std::string AsciiMinusculo(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Where the value of the declaration's encoding sits in `s`: {start, length};
// {npos, 0} without a declaration naming one.
std::pair<size_t, size_t> EncodingDeclarado(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  if (s.substr(0, 5) != "<?xml") return {npos, 0};
  const size_t fim = s.find("?>");
  if (fim == npos) return {npos, 0};
  const std::string_view decl = s.substr(0, fim);
  size_t p = decl.find("encoding");
  if (p == npos) return {npos, 0};
  p += 8;
  while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  if (p >= decl.size() || decl[p] != '=') return {npos, 0};
  ++p;
  while (p < decl.size() && (decl[p] == ' ' || decl[p] == '\t' || decl[p] == '\r' || decl[p] == '\n')) ++p;
  if (p >= decl.size() || (decl[p] != '"' && decl[p] != '\'')) return {npos, 0};
  const size_t fecha = decl.find(decl[p], p + 1);
  if (fecha == npos) return {npos, 0};
  return {p + 1, fecha - p - 1};
}

// The declaration of decoded text names what it now is.
std::string DeclaraUtf8(std::string text) {
  const auto [pos, len] = EncodingDeclarado(text);
  if (pos != std::string::npos) text.replace(pos, len, "UTF-8");
  return text;
}

}  // namespace

std::optional<std::string> XmlBytesParaUtf8(std::string_view bytes) {
  const auto comeca = [&](std::string_view prefixo) { return bytes.substr(0, prefixo.size()) == prefixo; };
  std::optional<std::string> text;
  if (comeca("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    if (Utf8Valido(bytes)) text = std::string(bytes);
  } else if (comeca("\xFF\xFE")) {
    text = DeUtf16(bytes.substr(2), false);
  } else if (comeca("\xFE\xFF")) {
    text = DeUtf16(bytes.substr(2), true);
  } else if (comeca(std::string_view("<\0?\0", 4))) {
    text = DeUtf16(bytes, false);
  } else if (comeca(std::string_view("\0<\0?", 4))) {
    text = DeUtf16(bytes, true);
  } else {
    const auto [pos, len] = EncodingDeclarado(bytes);
    const std::string nome = pos == std::string_view::npos ? "utf-8" : AsciiMinusculo(bytes.substr(pos, len));
    if (nome == "utf-8" || nome == "utf8") {
      if (Utf8Valido(bytes)) text = std::string(bytes);
    } else if (nome == "us-ascii" || nome == "ascii") {
      if (std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        text = std::string(bytes);
    } else if (nome == "iso-8859-1" || nome == "iso8859-1" || nome == "iso_8859-1" || nome == "latin1" ||
               nome == "latin-1") {
      text = DeLatin1(bytes);
    } else if (nome == "windows-1252" || nome == "cp1252") {
      text = DeWindows1252(bytes);
    } else {
      text = DeIconv(bytes, nome);
    }
  }
  // NUL is no character of any XML document, whatever its encoding.
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return DeclaraUtf8(std::move(*text));
}

}  // namespace velmar
