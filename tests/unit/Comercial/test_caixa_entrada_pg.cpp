// The shared inbox publisher against a real tenant database, through a real
// command object: what it stores, how a reference key deduplicates, and that
// nothing it meets ever reaches the caller.

#include "SQLDBComandos/uCommandBase.h"
#include "test_tenant.h"
#include "uCaixaEntradaPublisher.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmar {
namespace {

using test::LogMark;
using test::LogSince;

class CaixaEntradaPg : public test::TenantTest {
 protected:
  void SetUp() override {
    test::TenantTest::SetUp();
    if (IsSkipped()) return;
    Cmd->ExecuteCommand("DELETE FROM integracao.caixa_entrada WHERE idemp = 41");
  }

  static TCaixaEntradaPublicacao Entrada(std::string titulo, std::string chave = "") {
    TCaixaEntradaPublicacao e;
    e.IdEmp = 41;
    e.Origem = "portal";
    e.Tipo = "pedido";
    e.ReferenciaTipo = "pedido";
    e.Titulo = std::move(titulo);
    e.ReferenciaChave = std::move(chave);
    e.Payload = "{\"n\": 1}";
    return e;
  }

  json::array Rows() {
    return Cmd->ExecuteQuery(
        "SELECT origem, tipo, referencia_tipo, status, titulo, payload::text AS payload, mensagem_erro,"
        " referencia_id FROM integracao.caixa_entrada WHERE idemp = 41 ORDER BY id");
  }
};

TEST_F(CaixaEntradaPg, StoresUpperCasedKinds) {
  auto e = Entrada("Pedido 10");
  e.ReferenciaId = 5'000'000'000;
  PublicarNaCaixa(*Cmd, e);
  json::array rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const json::object& r = rows.front().as_object();
  EXPECT_EQ(r.at("origem").as_string(), "PORTAL");
  EXPECT_EQ(r.at("tipo").as_string(), "PEDIDO");
  EXPECT_EQ(r.at("referencia_tipo").as_string(), "PEDIDO");
  EXPECT_EQ(r.at("status").as_string(), "NOVO");
  EXPECT_EQ(r.at("referencia_id").as_int64(), 5'000'000'000);
}

TEST_F(CaixaEntradaPg, SameKeyUpdatesOneEntryAndKeepsAHandledStatusUnlessAnErrorComes) {
  PublicarNaCaixa(*Cmd, Entrada("Primeiro", "k-1"));
  Cmd->ExecuteCommand("UPDATE integracao.caixa_entrada SET status = 'PROCESSADO' WHERE idemp = 41");
  auto segunda = Entrada("Segundo", "k-1");
  segunda.Payload = "{\"n\": 2}";
  PublicarNaCaixa(*Cmd, segunda);
  json::array rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_object().at("titulo").as_string(), "Segundo");
  EXPECT_EQ(rows[0].as_object().at("payload").as_string(), "{\"n\": 2}");
  EXPECT_EQ(rows[0].as_object().at("status").as_string(), "PROCESSADO");

  auto comErro = Entrada("Terceiro", "k-1");
  comErro.MensagemErro = "falhou";
  PublicarNaCaixa(*Cmd, comErro);
  rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_object().at("status").as_string(), "COM_ERRO");
  EXPECT_EQ(rows[0].as_object().at("mensagem_erro").as_string(), "falhou");

  // Without a key every publication is an entry of its own.
  PublicarNaCaixa(*Cmd, Entrada("Sem chave"));
  PublicarNaCaixa(*Cmd, Entrada("Sem chave"));
  EXPECT_EQ(Rows().size(), 3u);
}

// Every check of the publisher's log lines sits in this one test: the test
// processes share the log file, so a sibling's lines would otherwise show up.
TEST_F(CaixaEntradaPg, SilentWithoutTitleOrCompanyAndBadPayloadLoggedAndSwallowed) {
  {
    // An entry without title or company is skipped without a word.
    const size_t mark = LogMark();
    PublicarNaCaixa(*Cmd, Entrada("  "));
    auto semEmpresa = Entrada("Sem empresa");
    semEmpresa.IdEmp = 0;
    PublicarNaCaixa(*Cmd, semEmpresa);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(LogSince(mark).find("CaixaEntradaPublisher"), std::string::npos);
  }
  struct TCase {
    const char* payload;
    bool stored;
  };
  for (const TCase c : {TCase{"", false}, TCase{"não é json", false}, TCase{"{}", true}}) {
    SCOPED_TRACE(c.payload);
    Cmd->ExecuteCommand("DELETE FROM integracao.caixa_entrada WHERE idemp = 41");
    const size_t mark = LogMark();
    auto e = Entrada("Payload");
    e.Payload = c.payload;
    EXPECT_NO_THROW(PublicarNaCaixa(*Cmd, e));
    EXPECT_EQ(Rows().size(), c.stored ? 1u : 0u);
    EXPECT_EQ(LogSince(mark).find("CaixaEntradaPublisher: ") != std::string::npos, !c.stored);
  }

  // A failed publication inside an open scope leaves the caller's own write
  // to commit.
  Cmd->ExecuteCommand("DELETE FROM integracao.caixa_entrada WHERE idemp = 41");
  {
    TTransactionScope scope(*Cmd);
    Cmd->ExecuteCommand("INSERT INTO integracao.caixa_entrada (idemp, titulo) VALUES (41, 'do chamador')");
    auto ruim = Entrada("Ruim");
    ruim.Payload = "{";
    PublicarNaCaixa(*Cmd, ruim);
    EXPECT_NO_THROW(scope.Commit());
  }
  json::array rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].as_object().at("titulo").as_string(), "do chamador");
}

TEST_F(CaixaEntradaPg, ConcurrentPublicationsOfOneKeyMakeOneEntry) {
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([this, p] {
      auto cmd = CommandFor(1, 1);
      for (int i = 0; i < 25; ++i) PublicarNaCaixa(*cmd, Entrada("Corrida " + std::to_string(p), "corrida"));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(Rows().size(), 1u);
}

}  // namespace
}  // namespace velmar
