// Pure logic of the health report (resolver counters)
// and of the notices' stored form.

#include "SQLDBComandos/Sistema/uCommandNotificacoes.h"
#include "SQLDBComandos/Sistema/uCommandSistemaDiag.h"
#include "SQLDBComandos/Sistema/uSchemaMigrationSteps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace velmar;

// Checks three separate pieces of logic that need no database: the numbered list of schema
// migration steps, the health report's figures worked out from the resolver counters, and the
// rules by which a notice is refused or rebuilt for storage. The notice tests go through two
// helpers, one that writes the JSON text and one that turns a refusal into its message. A new
// migration step takes a new name at the end of the list here and a change to each number that
// follows it: the size, the expected version, the loop's bound and the probe just past the end.
TEST(SchemaMigrationSteps, StepsInOrderWithTheirNames) {
  // clang-format off
  const char* const names[] = {"entrada_compra_cfop",   "nfe_distribuicao_dfe",    "cfop_entrada_conserto",
                               "config_tributaria_mensal", "agenda_eventos",     "documentos_financeiros",
                               "produto_fornecedor_compartilhado", "tef_transacao", "tef_config",
                               "ciot_provider",         "central_notificacoes",    "cobranca_bancaria",
                               "brevano_ativacao_proativa", "cte_schema",        "nfeprod_idprod_nullable",
                               "funcoes_numeracao_saldo",   "tef_transacao_prazo",     "usuario_login_unico",
                               "documentos_em_transmissao", "cce_correcoes_enviadas",
                               "nfse_rps_enviado",          "nfe_xml_assinado",
                               "nfe_recuperacao_inutilizacao", "nfe_os",          "cte_seguradora_email",
                               "empresa_colunas",           "impressora_portal",       "parametros_colunas",
                               "nfe_faixa_em_inutilizacao", "faixa_pedido",            "fiscal_envio_guardado"};
  // clang-format on
  ASSERT_EQ(MigrationSteps().size(), 31u);
  ASSERT_EQ(EXPECTED_SCHEMA_VERSION, 31);
  // Versions start at 1 and the array at 0, hence names[v - 1]. The size checks above stop the
  // test before a wrong count could index past the array.
  for (int v = 1; v <= 31; ++v) {
    const TMigrationStep* s = FindMigrationStep(v);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Version, v);
    EXPECT_EQ(s->Name, names[v - 1]);
    EXPECT_FALSE(s->Statements.empty());
  }
  // Outside the range there is no nearest step: the answer is null on both sides.
  EXPECT_EQ(FindMigrationStep(0), nullptr);
  EXPECT_EQ(FindMigrationStep(32), nullptr);
}

TEST(SistemaDiag, ResolverStatsDerivedValues) {
  // One instant serves as both the start and the present.
  const TDateTime now = Now();
  struct Case {
    // In order: total, hits in cache, banco, tordix, disco, distribuicao and reconstruido, misses,
    // then the milliseconds spent on banco and on external sources. Cache hits count in pct_banco
    // but not in its average: the second row gives (1 + 1) / 3 = 67%, yet 10 ms / 1 = 10. The four
    // other kinds of hit are the external ones: the last row gives 4 / 4 = 100% and 10 / 4 = 2.5,
    // shown as 2.
    TResolverStatsData in;
    int64_t pctBanco, pctExterno, avgBanco, avgExterno;
  } cases[] = {
      {{}, 0, 0, 0, 0},                                      // nothing asked: divisor 1
      {{3, 1, 1, 0, 0, 0, 0, 1, 10, 0, now}, 67, 0, 10, 0},  // 2 of 3 local
      {{40, 1, 0, 0, 0, 0, 0, 39, 0, 0, now}, 2, 0, 0, 0},   // 2.5 -> 2 (halves to even)
      {{8, 0, 2, 1, 1, 0, 0, 4, 3, 7, now}, 25, 25, 2, 4},   // 1.5 -> 2, 3.5 -> 4
      {{4, 0, 0, 1, 1, 1, 1, 0, 0, 10, now}, 0, 100, 0, 2},  // 2.5 -> 2
  };
  for (const auto& c : cases) {
    const json::object o = ResolverStatsToJson(c.in, now, std::nullopt);
    EXPECT_EQ(o.at("pct_banco").as_int64(), c.pctBanco);
    EXPECT_EQ(o.at("pct_externo").as_int64(), c.pctExterno);
    EXPECT_EQ(o.at("avg_ms_banco").as_int64(), c.avgBanco);
    EXPECT_EQ(o.at("avg_ms_externo").as_int64(), c.avgExterno);
    EXPECT_EQ(o.at("total_requests").as_int64(), c.in.TotalRequests);
    EXPECT_FALSE(o.contains("cache_entries"));
  }
}

TEST(SistemaDiag, ResolverStatsMembersInOrderWithCache) {
  const TDateTime now = Now();
  // The counters after the total all differ, so two swapped members would show. The start lies
  // 90.5 minutes back and is reported as 90.
  TResolverStatsData s{10, 1, 2, 3, 4, 5, 6, 7, 8, 9, now - std::chrono::minutes(90) - std::chrono::seconds(30)};
  const json::object o = ResolverStatsToJson(s, now, TXmlCacheCounts{12, 3});
  std::string keys;
  for (const auto& kv : o) keys += std::string(kv.key()) + ",";
  EXPECT_EQ(keys,
            "disponivel,uptime_min,total_requests,hits_cache,hits_banco,hits_tordix,hits_disco,hits_distribuicao,"
            "hits_reconstruido,misses,pct_banco,pct_externo,avg_ms_banco,avg_ms_externo,cache_entries,cache_negativo,");
  EXPECT_EQ(o.at("uptime_min").as_int64(), 90);
  EXPECT_EQ(o.at("hits_distribuicao").as_int64(), 5);
  EXPECT_EQ(o.at("hits_reconstruido").as_int64(), 6);
  EXPECT_EQ(o.at("cache_entries").as_int64(), 12);
  EXPECT_EQ(o.at("cache_negativo").as_int64(), 3);
}

namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The members are pasted in as raw JSON after a fixed comma, so callers pass at least one and
// escape their own quotes.
std::string Notice(const std::string& members) { return "{\"id\":\"" + kId + "\",\"revision\":1," + members + "}"; }

// An empty result means that the notice was accepted; the payload itself is dropped.
std::string RefusalOf(const std::string& text) {
  try {
    TCommandNotificacoes::BuildPayload(text, 7);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(Notificacoes, Refusals) {
  // The checks run from the outside in: size, then being an object, then id, revision and level.
  // An id must be text, so the number 36 fails, and braces around a good one are refused. A
  // revision must be a number from 1 up, and 3000000000 is refused as too large. The level is
  // matched with its letter case, so "Error" is not "error".
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "Diagnóstico ausente ou muito extenso"},
      {"[1]", "Diagnóstico inválido"},
      {"\"texto\"", "Diagnóstico inválido"},
      {"{\"id\":\"{" + kId + "}\",\"revision\":1,\"level\":\"info\"}", "Identificador inválido"},
      {"{\"id\":\"" + std::string(35, 'a') + "g\",\"revision\":1,\"level\":\"info\"}", "Identificador inválido"},
      {"{\"id\":36,\"revision\":1,\"level\":\"info\"}", "Identificador inválido"},
      {"{\"id\":\"" + kId + "\",\"revision\":0,\"level\":\"info\"}", "Revisão inválida"},
      {"{\"id\":\"" + kId + "\",\"revision\":\"2\",\"level\":\"info\"}", "Revisão inválida"},
      {"{\"id\":\"" + kId + "\",\"level\":\"info\"}", "Revisão inválida"},
      {"{\"id\":\"" + kId + "\",\"revision\":3000000000,\"level\":\"info\"}", "Revisão inválida"},
      {Notice("\"level\":\"Error\""), "Tipo de notificação inválido"},
      {Notice("\"level\":\"debug\""), "Tipo de notificação inválido"},
      // the id rule is checked before the revision, the revision before the level
      {"{\"id\":\"x\",\"revision\":0,\"level\":\"x\"}", "Identificador inválido"},
      {"{\"id\":\"" + kId + "\",\"revision\":0,\"level\":\"x\"}", "Revisão inválida"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefusalOf(c.text), c.message) << c.text;
  EXPECT_NE(RefusalOf("{\"id\":"), "");  // the parser's own message
}

TEST(Notificacoes, SizeLimitIsInBytes) {
  std::string base = Notice("\"level\":\"info\",\"description\":\"");
  // The 2 leaves room for the closing quote and brace, which makes the whole text exactly 32,000
  // bytes, the largest accepted.
  std::string exact = base + std::string(32000 - base.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 32000u);
  EXPECT_EQ(RefusalOf(exact), "");
  std::string over = base + std::string(32001 - base.size() - 2, 'x') + "\"}";
  EXPECT_EQ(RefusalOf(over), "Diagnóstico ausente ou muito extenso");
}

TEST(Notificacoes, PayloadIsRebuiltFromTheNotice) {
  std::string title;
  // 5,000 characters are 10,000 bytes: past the title's limit, yet well within the 32,000 bytes
  // allowed for the whole text.
  for (int i = 0; i < 5000; ++i) title += "é";  // characters, not bytes, are counted
  const json::object p = TCommandNotificacoes::BuildPayload(Notice("\"level\":\"warning\",\"title\":\"" + title +
                                                                   "\",\"key\":12,\"user\":99,\"extra\":true,"
                                                                   "\"count\":4,\"read\":true"),
                                                            7);
  std::string keys;
  for (const auto& kv : p) keys += std::string(kv.key()) + ",";
  // The list and order of members are fixed, whatever was sent: "extra" is dropped and the members
  // left out are added.
  EXPECT_EQ(keys,
            "key,title,description,company,userName,environment,version,module,document,tabId,firstAt,lastAt,id,"
            "user,level,revision,count,read,resolved,");
  // Cut to 4,000 characters of two bytes each, so no character is split.
  EXPECT_EQ(p.at("title").as_string().size(), 4000u * 2);
  // A text member sent as a number is stored empty, not converted.
  EXPECT_EQ(p.at("key").as_string(), "");
  // The user is the one passed by the caller; the 99 in the text is ignored.
  EXPECT_EQ(p.at("user").as_int64(), 7);
  EXPECT_EQ(p.at("level").as_string(), "warning");
  EXPECT_EQ(p.at("revision").as_int64(), 1);
  EXPECT_EQ(p.at("count").as_int64(), 4);
  EXPECT_EQ(p.at("read").as_bool(), true);
  EXPECT_EQ(p.at("resolved").as_bool(), false);

  // A notice with nothing optional: count starts at 1. The id of 36 hyphens passes because the
  // rule looks at the length and the characters, not at where the hyphens stand.
  const json::object d = TCommandNotificacoes::BuildPayload(
      "{\"id\":\"" + std::string(36, '-') + "\",\"revision\":2,\"level\":\"error\"}", 1);
  EXPECT_EQ(d.at("count").as_int64(), 1);
  EXPECT_EQ(d.at("id").as_string(), std::string(36, '-'));
}
