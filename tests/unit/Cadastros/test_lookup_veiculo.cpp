// Pure logic of the lookup, vehicle and general-query commands: key
// normalisation, CNPJ check digits, search parameters, cards and the
// parsing of outside answers.

#include "Core/uHttpClient.h"
#include "SQLDBComandos/Cadastros/uCommandGeral.h"
#include "SQLDBComandos/Cadastros/uCommandLookup.h"
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmar;

namespace {

// Returns the member names in iteration order, so comparing the result with a vector pins the
// order of the members as well as their presence.
std::vector<std::string> Keys(const json::object& o) {
  std::vector<std::string> k;
  for (const auto& m : o) k.emplace_back(m.key());
  return k;
}

json::object Obj(const char* text) { return JsonParse(text).as_object(); }

}  // namespace

TEST(Veiculo, NormalizaQueryKeepsAsciiLettersAndDigits) {
  // In "açã-12.3" the plain a survives as A, while the two-byte ç and ã vanish whole, along with
  // the hyphen and the dot, which leaves A123. A text with nothing to keep, such as "--", gives an
  // empty key and not an error.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"abc-1d23", "ABC1D23"}, {" ABC 1234 ", "ABC1234"}, {"açã-12.3", "A123"}, {"", ""}, {"--", ""}, {"Zz9", "ZZ9"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizaQuery(c.in), c.out) << c.in;
}

// Ç takes two bytes in UTF-8, so a limit of 2 has to return four bytes; a cut by bytes would
// return a single Ç. A text shorter than the limit comes back unpadded.
TEST(Veiculo, Utf8PrefixCountsCharacters) {
  EXPECT_EQ(Utf8Prefix("ABCDEFGHIJKLMNOPQRSTUVWXY", 20), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(Utf8Prefix("ÇÇÇ", 2), "ÇÇ");
  EXPECT_EQ(Utf8Prefix("curto", 20), "curto");
}

TEST(Geral, LimparNumeros) { EXPECT_EQ(LimparNumeros("11.222.333/0001-81"), "11222333000181"); }

// Pages count from 1, so page 3 with 20 rows a page skips (3 - 1) * 20 = 40 rows.
TEST(Lookup, SearchParamsFromTextPageAndLimit) {
  auto p = TLookupSearchParams::From("abc", 3, 20);
  EXPECT_EQ(p.QExact, "abc");
  EXPECT_EQ(p.QStart, "abc%");
  EXPECT_EQ(p.QLike, "%abc%");
  EXPECT_EQ(p.Off, 40);
  // With no text the two patterns differ: QStart becomes "%", which matches any non-null text,
  // while QLike stays empty instead of turning into "%%".
  auto empty = TLookupSearchParams::From("", 1, 10);
  EXPECT_EQ(empty.QLike, "");
  EXPECT_EQ(empty.QStart, "%");
  EXPECT_EQ(empty.Off, 0);
}

TEST(Lookup, ClienteSubtitleAndTitleRules) {
  // Each column has a fallback: nomefnt stands in for a null nome, cpf for an empty or null cgc,
  // and fone2 for an empty fone. The second row fills both sides and shows that the first choice
  // wins. The third has no phone members at all and must still give an empty text.
  struct Case {
    const char* row;
    const char* titulo;
    const char* subtitulo;
    const char* telefone;
  } cases[] = {
      {R"({"cod":1,"nome":null,"nomefnt":"F","cgc":"","cpf":"12345678901","fone":"","fone2":"9"})", "F",
       "CPF 12345678901", "9"},
      {R"({"cod":2,"nome":"N","cgc":"11222333000181","cpf":"1","fone":"8","fone2":"9"})", "N", "CNPJ 11222333000181",
       "8"},
      {R"({"cod":3,"nome":"N","cgc":null,"cpf":""})", "N", "", ""},
  };
  for (const auto& c : cases) {
    json::object card = ClienteCard(Obj(c.row), true);
    EXPECT_EQ(card["titulo"].as_string(), c.titulo);
    EXPECT_EQ(card["subtitulo"].as_string(), c.subtitulo);
    EXPECT_EQ(card["telefone"].as_string(), c.telefone);
  }
}

TEST(Lookup, ProdutoMargin) {
  // The margin is taken over the cost, not the price: (80 - 50) / 50 * 100 = 60. A cost of zero,
  // below zero or null gives 0.0, so there is no division by zero and no negative percentage.
  struct Case {
    const char* row;
    double margem;
  } cases[] = {
      {R"({"codprd":1,"preco":80,"custo":50})", 60.0},
      {R"({"codprd":1,"preco":80,"custo":0})", 0.0},
      {R"({"codprd":1,"preco":80,"custo":-5})", 0.0},
      {R"({"codprd":1,"preco":null,"custo":null})", 0.0},
  };
  for (const auto& c : cases) {
    json::object card = ProdutoCard(Obj(c.row));
    EXPECT_DOUBLE_EQ(card["extra"].as_object().at("margem").as_double(), c.margem) << c.row;
    EXPECT_EQ(card["status"].as_string(), "A");
  }
}

// A provider runs on whatever query function it is given.
TEST(Lookup, ProviderUsesItsQueryFunction) {
  std::vector<std::string> seen;
  TLookupQueryFunc q = [&](const std::string&, const TSqlParams& params) {
    // The parameters arrive as one flat list of name, value, name, value, so the loop moves two
    // entries at a time.
    for (size_t i = 0; i + 1 < params.size(); i += 2)
      seen.push_back(params[i].AsString() + "=" + params[i + 1].AsString());
    json::array rows;
    rows.emplace_back(Obj(R"({"idos":5,"cliente":"Ana","equipamento":"TV","staos":"A","dtalnc":"x","vlrtot":null})"));
    return rows;
  };
  TOSLookupProvider p(q);
  json::array cards = p.Search("5", 2, 10, nullptr);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].as_object().at("titulo").as_string(), "OS #5 — Ana");
  EXPECT_EQ(Keys(cards[0].as_object()),
            (std::vector<std::string>{"id", "titulo", "subtitulo", "badge", "status", "extra"}));
  // The order of the pairs is checked too. Page 2 with 10 rows a page gives off = (2 - 1) * 10 =
  // 10.
  EXPECT_EQ(seen, (std::vector<std::string>{"qexact=5", "qstart=5%", "qlike=%5%", "lim=10", "off=10"}));
  // The fake query returns a row on each call, so these empty lists cannot come from an empty
  // result set.
  EXPECT_TRUE(p.GetFavorites(20).empty());
  EXPECT_TRUE(p.GetDashboard(5).empty());
}

TEST(Veiculo, BrasilApiCopiesStopAtAnExistingMember) {
  // The lower-case copies are appended after the original members, and the number 2010 is copied
  // as the text "2010".
  json::object a = Obj(R"({"MARCA":"FIAT","ANO":2010,"MODELO":"UNO"})");
  TBrasilAPIProvider::CompletarResposta(a, "ABC1234");
  EXPECT_EQ(Keys(a), (std::vector<std::string>{"MARCA", "ANO", "MODELO", "marca", "modelo", "ano", "placa"}));
  EXPECT_EQ(a["ano"].as_string(), "2010");

  // marca is added before the clash on modelo raises, and it stays. A caller that catches
  // EJSONError therefore holds a half-completed object, without placa and without a copy of COR.
  json::object b = Obj(R"({"MARCA":"FIAT","modelo":"x","MODELO":"UNO","COR":"Azul"})");
  EXPECT_THROW(TBrasilAPIProvider::CompletarResposta(b, "ABC1234"), EJSONError);
  EXPECT_EQ(Keys(b), (std::vector<std::string>{"MARCA", "modelo", "MODELO", "COR", "marca"}));
}

TEST(Veiculo, ConsultarPlacaAnswer) {
  auto ok = TConsultarPlacaProvider::LerResposta(
      Obj(R"({"status":"OK","dados":{"informacoes_veiculo":{"dados_veiculo":{"marca":"VW","ano_modelo":"2012",
           "ano_fabricacao":"20x1","uf_municipio":"SC"}}}})"),
      "ABC1234");
  ASSERT_TRUE(ok);
  // clang-format off
  EXPECT_EQ(Keys(*ok), (std::vector<std::string>{"placa", "marca", "modelo", "ano", "ano_fabricacao", "cor",
                                                  "combustivel", "chassi", "municipio", "uf", "procedencia"}));
  // clang-format on
  EXPECT_EQ((*ok)["ano"].as_int64(), 2012);
  // A year that is not wholly numeric, "20x1", reads as 0 and does not discard the rest of the
  // answer.
  EXPECT_EQ((*ok)["ano_fabricacao"].as_int64(), 0);
  EXPECT_EQ((*ok)["uf"].as_string(), "SC");
  // A refused status, or a number where the nested object should be, gives an empty optional
  // rather than an exception.
  EXPECT_FALSE(TConsultarPlacaProvider::LerResposta(Obj(R"({"status":"erro"})"), "A"));
  EXPECT_FALSE(TConsultarPlacaProvider::LerResposta(Obj(R"({"status":"ok","dados":{"informacoes_veiculo":1}})"), "A"));
}

TEST(HttpClient, EncodingAndBasicAuth) {
  // A space becomes %20 and not a plus sign, the slash is escaped as well, and ç is escaped byte
  // by byte as %C3%A7.
  EXPECT_EQ(UrlEncode("AB#1 2/ç"), "AB%231%202%2F%C3%A7");
  EXPECT_EQ(BasicAuthHeader("user@x.com", "k"), "Basic dXNlckB4LmNvbTpr");
  EXPECT_EQ(TrimBaseUrl(" http://h:1// "), "http://h:1");
}
