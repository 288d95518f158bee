// The NF-e reader on the XML parser and the authority's registration times.
#include "SQLDBComandos/Compras/uCommandNFeEntrada.h"
#include "SQLDBComandos/Compras/uNFeXml.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {
namespace {

// Slashed dates are reordered to year, month, day, while ISO text keeps its own separator, "T" or
// blank. Both end at the seconds: a fraction or an offset is cut off and the clock time is not
// shifted, so 14:30 at -03:00 stays 14:30. A date with dashes in day-first order, or one without
// its year, gives an empty string.
TEST(IsoDateTimeFromBR, ConvertsTheAuthorityForms) {
  const struct {
    const char* In;
    const char* Out;
  } cases[] = {
      {"10/05/2024 14:30:00", "2024-05-10 14:30:00"},
      {"2024-05-10T14:30:00-03:00", "2024-05-10T14:30:00"},
      {"2024-05-10 14:30:00.123", "2024-05-10 14:30:00"},
      {"10/05/2024", "2024-05-10"},
      {"10-05-2024 14:30", ""},
      {"10/05", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IsoDateTimeFromBR(c.In), c.Out) << c.In;
}

// Text matches the whole local name, without prefix, and returns the first such element in
// document order, at whatever depth. Entities and CDATA are joined into one string whose outer
// blanks are trimmed and inner ones kept. An absent element and an empty one both read as "", so a
// caller can't tell them apart from the text alone.
TEST(NFeXml, ReadsTextAsAnXmlParserDoes) {
  const struct Case {
    const char* Name;
    const char* Xml;
    const char* Tag;
    const char* Text;
  } cases[] = {
      // clang-format off
      {"entities", "<prod><xProd>GRANOLA BANANA &amp; MEL &lt;800G&gt; &quot;X&quot;</xProd></prod>", "xProd",
       "GRANOLA BANANA & MEL <800G> \"X\""},
      // clang-format on
      {"character references", "<emit><xNome>Jos&#233; da Concei&#xE7;&#xE3;o</xNome></emit>", "xNome",
       "José da Conceição"},
      {"CDATA", "<prod><xProd><![CDATA[PÃO & <LEITE>]]></xProd></prod>", "xProd", "PÃO & <LEITE>"},
      {"text and CDATA together", "<a><b>x <![CDATA[&y]]> z</b></a>", "b", "x &y z"},
      {"namespace prefix",
       "<nfe:NFe xmlns:nfe=\"http://www.portalfiscal.inf.br/nfe\"><nfe:vNF>10.00</nfe:vNF></nfe:NFe>", "vNF", "10.00"},
      {"byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b>1</b></a>", "b", "1"},
      {"latin-1 declared", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>a\xE7\xE3o</b></a>", "b", "ação"},
      {"attributes on the element", "<a><det nItem=\"1\"><cProd a=\"x\"> 42 </cProd></det></a>", "cProd", "42"},
      {"cEAN is not cEANTrib", "<prod><cEANTrib>789</cEANTrib><cEAN>SEM GTIN</cEAN></prod>", "cEAN", "SEM GTIN"},
      {"first in document order", "<a><b><c>1</c></b><c>2</c></a>", "c", "1"},
      {"absent", "<a><b>1</b></a>", "c", ""},
      {"empty element", "<a><c/></a>", "c", ""},
  };
  for (const Case& c : cases) {
    const TXmlDoc doc(c.Xml);
    EXPECT_TRUE(doc.WellFormed()) << c.Name;
    EXPECT_EQ(doc.Text(c.Tag), c.Text) << c.Name;
  }
}

// A document that fails to parse yields nothing at all, not the part read before the error: in the
// third text <b> is complete, yet it reads empty because <a> is never closed.
TEST(NFeXml, MalformedReadsEmptyAndNothingOutsideIsFetched) {
  for (const char* xml : {"", "texto", "<a><b>1</b>", "<a><b>1</a></b>", "<a b=1/>"}) {
    const TXmlDoc doc(xml);
    EXPECT_FALSE(doc.WellFormed()) << xml;
    EXPECT_TRUE(doc.Root().Empty()) << xml;
    EXPECT_EQ(doc.Text("b"), "") << xml;
  }
  // An external entity is never resolved, an internal one never expanded.
  const TXmlDoc xxe(
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\"><!ENTITY y \"yyyy\">]>"
      "<a><b>&x;&y;</b></a>");
  // An account file normally has a line for "root", so finding that word would mean the file had
  // been read into the text.
  EXPECT_EQ(xxe.Text("b").find("root"), std::string::npos);
  EXPECT_EQ(xxe.Text("b").find("yyyy"), std::string::npos);
  // Deep nesting costs no stack.
  std::string deep;
  // One recursive call for each of the 200000 levels could exhaust the stack, in parsing,
  // searching or freeing the tree. The text sought sits at the innermost level, so the search must
  // go all the way down.
  for (int i = 0; i < 200000; ++i) deep += "<d>";
  deep += "<x>fim</x>";
  for (int i = 0; i < 200000; ++i) deep += "</d>";
  const TXmlDoc fundo(deep);
  EXPECT_EQ(fundo.Text("x"), "fim");
}

// One root element, with nothing around it but whitespace, the declaration,
// comments and processing instructions, as an independent parser requires.
TEST(NFeXml, OneRootElementAndNothingElseAroundIt) {
  const struct Case {
    const char* Name;
    std::string Xml;
    bool WellFormed;
  } cases[] = {
      {"blanks and line ends around", " \r\n<a><b>1</b></a>\n\t", true},
      {"declaration, comments and a processing instruction",
       "<?xml version=\"1.0\"?>\n<!-- antes --><?pi x?><a><b>1</b></a><!-- depois --><?pi y?>\n", true},
      {"a line break between attributes", "<a x=\"1\"\r\ny=\"2\"\tz=\"3\"><b>1</b></a>", true},
      {"byte 0x01 before the root", "\x01<a><b>1</b></a>", false},
      {"byte 0x1A after the root", "<a><b>1</b></a>\x1a", false},
      {"text after the root", "<a><b>1</b></a>texto", false},
      {"text before the root", "texto<a><b>1</b></a>", false},
      {"a second element after the root", "<a><b>1</b></a><c/>", false},
      {"CDATA after the root", "<a><b>1</b></a><![CDATA[x]]>", false},
      {"a declaration after the root", "<a><b>1</b></a><?xml version=\"1.0\"?>", false},
      {"a declaration after a comment", "<!-- c --><?xml version=\"1.0\"?><a><b>1</b></a>", false},
  };
  for (const Case& c : cases) {
    // The same string is read as raw bytes and as decoded text, since the verdict must not depend
    // on how the document came in.
    for (const TXmlOrigemTexto origem : {TXmlOrigemTexto::Bytes, TXmlOrigemTexto::Unicode}) {
      const TXmlDoc doc(c.Xml, origem);
      EXPECT_EQ(doc.WellFormed(), c.WellFormed) << c.Name;
      EXPECT_EQ(doc.Text("b"), c.WellFormed ? "1" : "") << c.Name;
    }
  }
}

// The rule covers a character written literally and one written as a numeric reference, in text,
// attributes, names and comments alike. References are decoded once: "&amp;#0;" becomes the
// harmless text "&#0;", and inside CDATA the same characters are no reference at all. 57343 is
// 0xDFFF, the last surrogate, and the huge reference exceeds 64 bits, so a reader that let it wrap
// could take it for an allowed character.
TEST(NFeXml, CharactersXmlDoesNotAllowMakeTheDocumentMalformed) {
  using namespace std::string_literals;
  const struct Case {
    const char* Name;
    // Held as std::string with its length, because a NUL would end a C string early:
    // "<a><b>A</b></a>" followed by a NUL and "<c/>" would then look like a complete document.
    // Some literals are split after an escape, since "\x01B" would be read as a single hexadecimal
    // number.
    std::string Xml;
    bool WellFormed;
    // Outer blanks are trimmed even when they come from references: "&#9;x&#10;y&#13;" leaves "x",
    // a line feed and "y".
    const char* Text;  // of <b> when well formed
  } cases[] = {
      {"NUL reference", "<a><b>A&#0;B</b></a>", false, ""},
      {"NUL reference in hex, many zeros", "<a><b>A&#x0000;B</b></a>", false, ""},
      {"surrogate reference", "<a><b>A&#xD800;B</b></a>", false, ""},
      {"low surrogate reference", "<a><b>&#57343;</b></a>", false, ""},
      {"control character reference", "<a><b>&#1;</b></a>", false, ""},
      {"U+FFFE reference", "<a><b>&#xFFFE;</b></a>", false, ""},
      {"beyond U+10FFFF", "<a><b>&#x110000;</b></a>", false, ""},
      {"huge reference", "<a><b>&#99999999999999999999;</b></a>", false, ""},
      {"reference in an attribute", "<a><b c=\"&#0;\">x</b></a>", false, ""},
      {"literal NUL", "<a><b>A\0B</b></a>"s, false, ""},
      {"literal NUL after the document", "<a><b>A</b></a>\0<c/>"s, false, ""},
      {"literal control character",
       "<a><b>A\x01"
       "B</b></a>",
       false, ""},
      {"control character in a name", "<a><b\x02>x</b\x02></a>", false, ""},
      {"literal surrogate bytes",
       "<a><b>A\xED\xA0\x80"
       "B</b></a>",
       false, ""},
      {"broken UTF-8",
       "<a><b>A\xC3"
       "B</b></a>",
       false, ""},
      {"overlong UTF-8",
       "<a><b>A\xC0\xAF"
       "B</b></a>",
       false, ""},
      {"control character in a comment", "<a><!-- \x01 --><b>x</b></a>", false, ""},
      {"tab, line feed, carriage return", "<a><b>&#9;x&#10;y&#13;</b></a>", true, "x\ny"},
      {"edges of the allowed ranges", "<a><b>&#x20;&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;</b></a>", true,
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"a reference as CDATA text", "<a><b><![CDATA[&#0;]]></b></a>", true, "&#0;"},
      {"an escaped reference", "<a><b>&amp;#0;</b></a>", true, "&#0;"},
      {"a bare ampersand", "<a><b>M&M</b></a>", false, ""},
  };
  for (const Case& c : cases) {
    for (const TXmlOrigemTexto origem : {TXmlOrigemTexto::Bytes, TXmlOrigemTexto::Unicode}) {
      const TXmlDoc doc(c.Xml, origem);
      EXPECT_EQ(doc.WellFormed(), c.WellFormed) << c.Name;
      EXPECT_EQ(doc.Text("b"), c.Text) << c.Name;
    }
  }
}

// The text of `ascii` in UTF-16 LE after its byte-order mark, as a file holds it.
std::string Utf16Le(std::string_view ascii) {
  std::string r = "\xFF\xFE";
  // Little-endian puts the low byte first, so "<" becomes 3C 00. This holds for ASCII only; the
  // bytes of a UTF-8 sequence would each turn into a character of their own.
  for (char c : ascii) r += {c, '\0'};
  return r;
}

// What any strict XML 1.0 parser refuses is not well formed, however
// readable a lenient one finds it; the forms the standard allows are read.
TEST(NFeXml, AStrictParserJudgesWellFormedness) {
  // No expected text is needed here: each entry must be refused under both origins and read as
  // empty.
  const struct Case {
    const char* Name;
    std::string Xml;
  } recusados[] = {
      {"a DOCTYPE after the root", "<a><b>1</b></a><!DOCTYPE a>"},
      {"two DOCTYPEs", "<!DOCTYPE a><!DOCTYPE a><a><b>1</b></a>"},
      {"a DOCTYPE inside the root", "<a><!DOCTYPE a><b>1</b></a>"},
      {"&nbsp; not declared", "<a><b>1&nbsp;</b></a>"},
      {"&nbsp; not declared, in an attribute", "<a x=\"&nbsp;\"><b>1</b></a>"},
      {"a bare & in text", "<a><b>1 & 2</b></a>"},
      {"a bare & in an attribute", "<a x=\"M&M\"><b>1</b></a>"},
      {"< in an attribute", "<a x=\"1<2\"><b>1</b></a>"},
      {"a duplicate attribute", "<a x=\"1\" x=\"2\"><b>1</b></a>"},
      {"-- inside a comment", "<a><!-- a -- b --><b>1</b></a>"},
      {"]]> in text", "<a><b>1]]></b></a>"},
      {"a declaration without its version", "<?xml encoding=\"UTF-8\"?><a><b>1</b></a>"},
      {"a blank before the declaration", " <?xml version=\"1.0\"?><a><b>1</b></a>"},
      {"a line feed before the declaration", "\n<?xml version=\"1.0\"?><a><b>1</b></a>"},
  };
  for (const Case& c : recusados) {
    for (const TXmlOrigemTexto origem : {TXmlOrigemTexto::Bytes, TXmlOrigemTexto::Unicode}) {
      const TXmlDoc doc(c.Xml, origem);
      EXPECT_FALSE(doc.WellFormed()) << c.Name;
      EXPECT_EQ(doc.Text("b"), "") << c.Name;
    }
  }

  // The entity value "x]>y" holds the very characters that close the internal subset, so the end
  // of a DOCTYPE can't be found by searching for the first "]>"; quotes have to be respected. In
  // the CDATA entry only the final "]]>" closes the section, and the two brackets before it remain
  // text.
  const struct Aceito {
    const char* Name;
    std::string Xml;
    // The UTF-16 and ISO-8859-1 files need Bytes, so that their mark or declaration chooses the
    // decoding. The same files passed through XmlBytesParaUtf8 are UTF-8 already and are read as
    // Unicode.
    TXmlOrigemTexto Origem;
    const char* Text;  // of <b>
  } aceitos[] = {
      {"a DOCTYPE before the root", "<?xml version=\"1.0\"?><!DOCTYPE a><a><b>1</b></a>", TXmlOrigemTexto::Unicode,
       "1"},
      {"a DOCTYPE with an internal subset and an internal entity",
       "<!DOCTYPE a [<!ELEMENT a ANY><!ENTITY e \"x]>y\">]><a><c>&e;</c><b>1</b></a>", TXmlOrigemTexto::Unicode, "1"},
      {"a byte-order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><a><b>1</b></a>",
       TXmlOrigemTexto::Unicode, "1"},
      {"CDATA with markup inside", "<a><b><![CDATA[1 & <2> ]]]]></b></a>", TXmlOrigemTexto::Unicode, "1 & <2> ]]"},
      {"line breaks inside tags", "<a\r\n  x=\"1\"\n\ty='2'\n><b\n>1</b\r\n></a\n>", TXmlOrigemTexto::Unicode, "1"},
      {"the predefined entities and \"]]\" without \">\"", "<a x=\"&lt;&amp;&quot;\"><b>&lt;1&gt; ]] &apos;</b></a>",
       TXmlOrigemTexto::Unicode, "<1> ]] '"},
      {"a standalone declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><a><b>1</b></a>",
       TXmlOrigemTexto::Unicode, "1"},
      {"a UTF-16 file", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a><b>1</b></a>"), TXmlOrigemTexto::Bytes,
       "1"},
      {"an ISO-8859-1 file", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>a\xE7\xE3o</b></a>",
       TXmlOrigemTexto::Bytes, "a\xC3\xA7\xC3\xA3o"},
      {"a UTF-16 file made text",
       *XmlBytesParaUtf8(Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a><b>1</b></a>")),
       TXmlOrigemTexto::Unicode, "1"},
      {"an ISO-8859-1 file made text",
       *XmlBytesParaUtf8("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>a\xE7\xE3o</b></a>"),
       TXmlOrigemTexto::Unicode, "a\xC3\xA7\xC3\xA3o"},
  };
  for (const Aceito& c : aceitos) {
    const TXmlDoc doc(c.Xml, c.Origem);
    EXPECT_TRUE(doc.WellFormed()) << c.Name;
    EXPECT_EQ(doc.Text("b"), c.Text) << c.Name;
  }
}

// Nothing is fetched and expansion is bounded: entities that would grow a
// few hundred bytes into gigabytes are refused at once.
TEST(NFeXml, EntitiesAreBoundedAndNeverFetched) {
  std::string entidades = "<!ENTITY e0 \"xxxxxxxxxx\">";
  // Each entity names the previous one ten times, so every level multiplies the length by ten: e0
  // has 10 characters, e1 has 100, and e9 would have 10,000,000,000.
  for (int i = 1; i <= 9; ++i) {
    entidades += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) entidades += "&e" + std::to_string(i - 1) + ";";
    entidades += "\">";
  }
  const TXmlDoc risos("<!DOCTYPE a [" + entidades + "]><a><b>&e9;</b></a>", TXmlOrigemTexto::Unicode);
  EXPECT_FALSE(risos.WellFormed());
  // An external document type and an external parameter entity are never opened.
  for (const char* xml : {"<!DOCTYPE a SYSTEM \"http://127.0.0.1:1/a.dtd\"><a><b>1</b></a>",
                          "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><a><b>1</b></a>"}) {
    const TXmlDoc doc(xml, TXmlOrigemTexto::Unicode);
    // Leaving the external part unread is not an error: the document stays well formed and its own
    // content is read.
    EXPECT_TRUE(doc.WellFormed()) << xml;
    EXPECT_EQ(doc.Text("b"), "1") << xml;
  }
}

TEST(NFeXml, DecodedTextIsReadAsUtf8WhateverItsDeclaration) {
  // The declaration contradicts the bytes on purpose. Obeying it would turn C3 A9 into two
  // characters instead of "é"; with Unicode the caller vouches that the string is decoded, and the
  // declared encoding is ignored.
  const std::string utf8 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>Com\xC3\xA9rcio S\xC3\xA3o</b></a>";
  EXPECT_EQ(TXmlDoc(utf8, TXmlOrigemTexto::Unicode).Text("b"), "Comércio São");
  // Bytes keep their declared encoding: a Latin-1 file reads as Latin-1.
  const std::string latin1 = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a><b>Com\xE9rcio S\xE3o</b></a>";
  EXPECT_EQ(TXmlDoc(latin1, TXmlOrigemTexto::Bytes).Text("b"), "Comércio São");
  // Without a second argument the constructor gives the same reading as Bytes.
  EXPECT_EQ(TXmlDoc(latin1).Text("b"), "Comércio São");
  // Latin-1 bytes are no UTF-8 text.
  EXPECT_FALSE(TXmlDoc(latin1, TXmlOrigemTexto::Unicode).WellFormed());
  // A byte-order mark is skipped either way.
  EXPECT_EQ(TXmlDoc("\xEF\xBB\xBF" + utf8, TXmlOrigemTexto::Unicode).Text("b"), "Comércio São");
}

// XmlBytesParaUtf8 decodes by byte-order mark, declaration or, failing both, UTF-8, drops the
// mark, and rewrites only the encoding name in the declaration, keeping its quotes and spacing.
// The name must change with the bytes, or a later reader that trusts it would decode the text
// twice. It converts without judging the XML, which is why a lone declaration is accepted.
TEST(NFeXml, FileBytesBecomeUtf8TextThatSaysSo) {
  using namespace std::string_literals;
  // The curly quotes tell windows-1252 from ISO-8859-1: they are bytes 93 and 94 in the first,
  // where the second has control characters.
  const std::string utf8 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Com\xC3\xA9rcio \xE2\x80\x9C"
      "C\xC3\xA9u\xE2\x80\x9D</a>";
  const struct Case {
    const char* Name;
    // The s suffix keeps the zero bytes of UTF-16. In "\0001" the octal escape takes three digits
    // at most, so it is a NUL followed by the character "1". The surrogate pair D834 DD1E stands
    // for U+1D11E, which is F0 9D 84 9E in UTF-8.
    std::string Bytes;
    // nullopt means refused: bytes that don't fit their encoding, an encoding that is unknown, or
    // a NUL in the decoded text. Nothing is replaced or half converted.
    std::optional<std::string> Text;
  } cases[] = {
      {"ISO-8859-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>Com\xE9rcio</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Com\xC3\xA9rcio</a>"},
      {"latin1, single quotes, any letter case", "<?xml version='1.0' encoding = 'Latin1'?><a>\xE9</a>",
       "<?xml version='1.0' encoding = 'UTF-8'?><a>\xC3\xA9</a>"},
      {"windows-1252",
       "<?xml version=\"1.0\" encoding=\"windows-1252\"?><a>Com\xE9rcio \x93"
       "C\xE9u\x94</a>",
       utf8},
      {"UTF-8 declared", utf8, utf8},
      {"no declaration is UTF-8", "<a>Com\xC3\xA9rcio</a>", "<a>Com\xC3\xA9rcio</a>"},
      {"UTF-8 byte-order mark dropped", "\xEF\xBB\xBF" + utf8, utf8},
      {"UTF-16 LE with mark", "\xFF\xFE<\0a\0>\0\xE9\0<\0/\0a\0>\0"s, "<a>\xC3\xA9</a>"},
      {"UTF-16 BE with mark, a surrogate pair", "\xFE\xFF\0<\0a\0>\xD8\x34\xDD\x1E\0<\0/\0a\0>"s,
       "<a>\xF0\x9D\x84\x9E</a>"},
      {"UTF-16 LE declared, no mark",
       "<\0?\0x\0m\0l\0 \0e\0n\0c\0o\0d\0i\0n\0g\0=\0\"\0U\0T\0F\0-\0001\0006\0\"\0?\0>\0"s,
       "<?xml encoding=\"UTF-8\"?>"},
      {"ISO-8859-15 through the C library", "<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?><a>\xA4</a>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>\xE2\x82\xAC</a>"},
      {"Latin-1 bytes declared UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>Com\xE9rcio</a>", std::nullopt},
      {"Latin-1 bytes without declaration", "<a>Com\xE9rcio</a>", std::nullopt},
      {"broken UTF-16", "\xFF\xFE<\0a\0\x00\xDC"s, std::nullopt},
      {"odd UTF-16 length", "\xFF\xFE<\0a"s, std::nullopt},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nenhuma\"?><a/>", std::nullopt},
      {"US-ASCII with a high byte", "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><a>\xE9</a>", std::nullopt},
      {"UTF-8 with a NUL", "<a>Com\0rcio</a>"s, std::nullopt},
      {"Latin-1 with a NUL", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\0</a>"s, std::nullopt},
      {"UTF-16 LE with U+0000", "\xFF\xFE<\0a\0>\0\0\0<\0/\0a\0>\0"s, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlBytesParaUtf8(c.Bytes), c.Text) << c.Name;
  // What comes out is read as the text it is.
  EXPECT_EQ(TXmlDoc(*XmlBytesParaUtf8(cases[0].Bytes), TXmlOrigemTexto::Unicode).Text("a"), "Comércio");
}

TEST(NFeXml, GroupsItemsInstalmentsAndDecimals) {
  const TXmlDoc doc(
      "<NFe><ide><nNF>12</nNF><NFref><refNF><CNPJ>999</CNPJ></refNF></NFref></ide>"
      "<emit><CNPJ> 111 </CNPJ><xNome>Emit</xNome></emit>"
      "<det nItem=\"1\"><prod><cEAN>SEM GTIN</cEAN><vFrete>3.00</vFrete></prod></det>"
      "<det nItem=\"2\"><imposto/></det>"
      "<det nItem=\"3\"><prod><cProd>C3</cProd></prod></det>"
      "<total><ICMSTot><vFrete>7.50</vFrete><vNF>1,5</vNF></ICMSTot></total>"
      "<cobr><dup><nDup>1</nDup></dup><dup><nDup>2</nDup></dup></cobr><dup><nDup>3</nDup></dup></NFe>");
  ASSERT_TRUE(doc.WellFormed());
  // The referenced note's CNPJ comes first in the document, so a plain search finds it and not the
  // issuer's; that is why the issuer's is asked for within its group.
  EXPECT_EQ(doc.Text("CNPJ"), "999");
  EXPECT_EQ(nfexml::TagDoGrupo(doc, "emit", "CNPJ"), "111");
  // The total's own freight, not the 3.00 of the first item, which stands earlier in the document.
  EXPECT_EQ(nfexml::TagDoGrupo(doc, "ICMSTot", "vFrete"), "7.50");
  EXPECT_EQ(nfexml::TagDoGrupo(doc, "pag", "vFrete"), "3.00");  // no group: the whole document
  const auto produtos = nfexml::Produtos(doc);
  ASSERT_EQ(produtos.size(), 2u);  // the det without prod is skipped
  // Index 1 is the item with nItem 3, so a position in this list must not be used as an item
  // number.
  EXPECT_EQ(produtos[1].Text("cProd"), "C3");
  const auto dups = nfexml::Duplicatas(doc);
  // Only the instalments inside cobr count; the third dup stands outside it and is left out.
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[1].Text("nDup"), "2");

  // "." whatever the process's number formatting
  std::setlocale(LC_NUMERIC, "pt_BR.UTF-8");
  // Where the locale's decimal sign is a comma, strtod would stop at the point and read 7.50 as 7.
  EXPECT_DOUBLE_EQ(nfexml::NumeroDoGrupo(doc, "ICMSTot", "vFrete"), 7.5);
  // A comma is never a decimal sign here: "1,5" gives 0, neither 1.5 nor 1.
  EXPECT_DOUBLE_EQ(nfexml::NumeroDoGrupo(doc, "ICMSTot", "vNF"), 0);
  // A number is plain digits with an optional point, and the whole text must fit. strtod would
  // take "inf", "nan" and "1e3", and would read "1.5x" as 1.5.
  for (const char* t : {"abc", "inf", "nan", "1e3", "", "1.5x"}) {
    // Starts as true so that LerDecimal has to clear it; the accepted case below starts from false
    // for the same reason.
    bool ok = true;
    EXPECT_DOUBLE_EQ(nfexml::LerDecimal(t, &ok), 0) << t;
    EXPECT_FALSE(ok) << t;
    EXPECT_EQ(nfexml::DecimalExato(t), "0") << t;
  }
  bool ok = false;
  EXPECT_DOUBLE_EQ(nfexml::LerDecimal(" 2.5 ", &ok), 2.5);
  EXPECT_TRUE(ok);
  // The digits are kept as text: the plus sign goes, but the trailing zeros stay, which a trip
  // through a double would lose.
  EXPECT_EQ(nfexml::DecimalExato("+12.2100"), "12.2100");
  // The locale belongs to the whole process, so it is put back for the tests that run after this
  // one.
  std::setlocale(LC_NUMERIC, "C");
}

TEST(NFeXml, EntryCfopAndKey) {
  // Only the first digit of a four-digit code changes, 5, 6 and 7 becoming 1, 2 and 3. An entry
  // code stays as it is, and so does text of another length.
  for (auto [in, out] :
       {std::pair{"5102", "1102"}, {"6102", "2102"}, {"7102", "3102"}, {"1102", "1102"}, {"510", "510"}, {"", ""}})
    EXPECT_EQ(nfexml::CfopEntrada(in), out) << in;
  // The key is the Id attribute without its "NFe" prefix. It is not validated here:
  // ErroChaveReferenciada refuses this same key for its check digit.
  EXPECT_EQ(nfexml::ChaveDoXml(
                TXmlDoc("<NFe><infNFe versao=\"4.00\" Id=\"NFe35260111222333000181550010000012341000012345\"/></NFe>")),
            "35260111222333000181550010000012341000012345");
  EXPECT_EQ(nfexml::ChaveDoXml(TXmlDoc("<NFe><infNFe/></NFe>")), "");
}

}  // namespace
}  // namespace velmar
