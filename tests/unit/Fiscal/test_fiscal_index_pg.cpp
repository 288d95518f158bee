// The fiscal document index and the fiscal context against a real
// PostgreSQL: a scratch database with the tenant's fiscal.documento table
// (db/tenant/62_fiscal_documento.sql), a real session and pool. Skipped
// without VELMAR_TEST_PG*.

#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmar {
namespace {

using namespace velmar::test;

// The scratch database of this process: the tenant's fiscal.documento
// table and the few tables the fiscal context reads.
const TScratchRole& FiscalDb() {
  // A function-local static, so the database is built on the first call and shared by the tests of
  // this process. If the setup throws, the static stays uninitialised and the next call tries
  // again.
  static const TScratchRole s = MakeScratchDb("fiscal", [](TPgConnection& db) {
    db.Exec(
        "CREATE SCHEMA fiscal; CREATE SCHEMA nfe; CREATE SCHEMA cte;"
        " CREATE TABLE nfe.nfe (id serial PRIMARY KEY, idemp integer);"
        " CREATE TABLE cte.cte (id bigserial PRIMARY KEY, idemp integer, ambiente smallint, serie varchar(3));"
        " CREATE TABLE empresa (cod integer PRIMARY KEY, nome text, fantazia text, cnpj text, uf text,"
        " cert_base64 text, pwdcert text, idcsc text, csc text, operacional text, email_smtp text,"
        " email_smtpport text, email_smtpuser text, email_smtppasswd text, email_smtpssl boolean)");
    const std::string ddl = RepoText("db/tenant/62_fiscal_documento.sql");
    // An empty text is taken as a missing script; stopping here gives a clearer message than later
    // failures on an absent table.
    if (ddl.empty()) throw std::runtime_error("db/tenant/62_fiscal_documento.sql not found");
    db.Exec(ddl);
  });
  return s;
}

class FiscalPg : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before anything is created. TearDown still runs, and resetting
    // the empty pointers does nothing.
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    const TScratchRole& db = FiscalDb();
    Env = std::make_unique<TScratchPool>(db.Password);
    Token = Env->Sessions->CreateSessionForUser("cli_fiscal", 1, 3, "Empresa", db.Role, db.Role);
    Cmd = std::make_unique<TCommandFiscal>(Env->Sessions.get(), Env->Pool.get(), Token);
    // The database outlives each test, so the index is emptied here. Rows in the other tables
    // stay.
    Cmd->ExecuteCommand("DELETE FROM fiscal.documento");
  }
  void TearDown() override {
    // Cmd holds raw pointers to the sessions and the pool that Env owns, so it must be destroyed
    // before Env.
    Cmd.reset();
    Env.reset();
  }

  // Gives an empty object when the id has no row, in which case the at() calls of the tests throw
  // instead of comparing a wrong value.
  json::object Row(int64_t id) {
    json::array rows = Cmd->ExecuteQuery(
        "SELECT numero, serie, chave, protocolo, data_emissao, nome_cliente, valor_total, status_fiscal,"
        " status_operacional, origem FROM fiscal.documento WHERE id = :id",
        {"id", id});
    return rows.empty() ? json::object() : rows.front().as_object();
  }

  std::unique_ptr<TScratchPool> Env;
  std::string Token;
  std::unique_ptr<TCommandFiscal> Cmd;
};

// A valid document with deliberate rough edges: the key is padded with blanks, the date is blank
// and the operational status is empty, so that trimming and the change of blank text to NULL can
// be seen in the stored row.
TFiscalDocParams Params() {
  TFiscalDocParams p;
  p.Empresa = 3;
  p.Tipo = TD_NFE;
  p.Modelo = 55;
  p.IdDocumento = 10;
  p.Numero = 123;
  p.Serie = 1;
  p.Chave = " 35240111222333000181550010000001231000001234 ";
  p.Protocolo = "135";
  p.DataEmissao = "   ";
  p.NomeCliente = "Cliente";
  p.ValorTotal = 10.5;
  p.StatusOperacional = "";
  p.Origem = TFiscalOrigem::foAPI;
  return p;
}

TEST_F(FiscalPg, InsertOnceThenKeepOrClearOnUpdate) {
  TFiscalDocumentoIndex index(*Cmd);
  const int64_t id = index.Inserir(Params());
  ASSERT_GT(id, 0);
  // Same type, document id and company but another client name: the 0 returned and the unchanged
  // name show that a repeated insert does not overwrite.
  TFiscalDocParams again = Params();
  again.NomeCliente = "Outro";
  EXPECT_EQ(index.Inserir(again), 0);  // indexed already: nothing changes
  json::object r = Row(id);
  EXPECT_EQ(r.at("nome_cliente"), "Cliente");
  EXPECT_EQ(r.at("chave"), "35240111222333000181550010000001231000001234");
  EXPECT_TRUE(r.at("data_emissao").is_null());  // blank date
  EXPECT_TRUE(r.at("status_operacional").is_null());
  EXPECT_EQ(r.at("origem"), "API");
  // A lookup needs type, document id and company to match; changing the type or the company alone
  // finds nothing.
  EXPECT_EQ(index.BuscarId(TD_NFE, 10, 3), id);
  EXPECT_EQ(index.BuscarId(TD_NFCE, 10, 3), 0);
  EXPECT_EQ(index.BuscarId(TD_NFE, 10, 4), 0);

  TFiscalDocParams upd;  // number and amount 0 keep; empty texts clear
  upd.StatusFiscal = SF_ASSINADO;
  index.Atualizar(id, upd);
  r = Row(id);
  EXPECT_EQ(r.at("numero"), 123);
  EXPECT_EQ(r.at("valor_total"), 10.5);
  EXPECT_TRUE(r.at("serie").is_null());
  EXPECT_TRUE(r.at("chave").is_null());
  EXPECT_TRUE(r.at("protocolo").is_null());
  EXPECT_TRUE(r.at("nome_cliente").is_null());
  EXPECT_EQ(r.at("status_fiscal"), "ASSINADO");

  // The second call passes an empty operational status, which keeps the stored one: the row ends
  // as CANCELADO and still EM_VIAGEM. Atualizar differs, since there empty texts clear their
  // columns.
  index.AtualizarStatus(id, SF_AUTORIZADO, SO_EM_VIAGEM);
  index.AtualizarStatus(id, SF_CANCELADO, "");
  r = Row(id);
  EXPECT_EQ(r.at("status_fiscal"), "CANCELADO");
  EXPECT_EQ(r.at("status_operacional"), "EM_VIAGEM");

  index.Excluir(id);
  EXPECT_EQ(index.BuscarId(TD_NFE, 10, 3), 0);
}

// Index errors must not reach the caller: Inserir and BuscarId answer 0, AtualizarStatus returns
// normally, and each leaves a warning in the log.
TEST_F(FiscalPg, FailuresOnlyWarn) {
  TFiscalDocumentoIndex index(*Cmd);
  TFiscalDocParams bad = Params();
  // 31 February has the form of a date but does not exist, so the insert fails.
  bad.DataEmissao = "31/02/2026";
  // Taken before the first failure, so that the search below sees only lines logged from here on.
  const size_t mark = LogMark();
  EXPECT_EQ(index.Inserir(bad), 0);
  // With the table renamed away, the index statements fail on the server. The name has to be
  // restored below because other tests use the same database.
  Cmd->ExecuteCommand("ALTER TABLE fiscal.documento RENAME TO documento_fora");
  EXPECT_EQ(index.Inserir(Params()), 0);
  EXPECT_EQ(index.BuscarId(TD_NFE, 10, 3), 0);
  index.AtualizarStatus(1, SF_AUTORIZADO, "");
  Cmd->ExecuteCommand("ALTER TABLE fiscal.documento_fora RENAME TO documento");
  const std::string log = LogSince(mark);
  for (const char* op : {"[WARNING] FiscalDocumentoIndex.Inserir: ", "FiscalDocumentoIndex.BuscarId: ",
                         "FiscalDocumentoIndex.AtualizarStatus: "})
    EXPECT_NE(log.find(op), std::string::npos) << op << "\n" << log;
}

// After a failed statement PostgreSQL refuses further work in the transaction until a rollback, at
// least to a savepoint. The document row, the failed index insert and a good one share a scope
// here, so the last insert and the commit succeed only if the failure leaves the scope usable.
TEST_F(FiscalPg, FailureInsideATransactionScopeKeepsTheDocument) {
  TFiscalDocumentoIndex index(*Cmd);
  TFiscalDocParams bad = Params();
  bad.DataEmissao = "31/02/2026";
  int32_t nfe = 0;
  {
    TTransactionScope scope(*Cmd);
    nfe = Cmd->ExecuteScalar("INSERT INTO nfe.nfe (idemp) VALUES (3) RETURNING id").AsInt();
    EXPECT_EQ(index.Inserir(bad), 0);
    const int64_t id = index.Inserir(Params());
    EXPECT_GT(id, 0);
    scope.Commit();
  }
  // Read after the scope has ended: both the document and its index row must have survived the
  // commit.
  EXPECT_EQ(Cmd->ExecuteScalar("SELECT COUNT(*) FROM nfe.nfe WHERE id = :id", {"id", nfe}).AsInt(), 1);
  EXPECT_GT(index.BuscarId(TD_NFE, 10, 3), 0);
}

TEST_F(FiscalPg, ContextOfACompanyWithoutRecordAndOfDocuments) {
  // Company 3 has no row in empresa yet, so the context comes back with environment 0, which
  // validation then rejects. This part has to run before the insert below.
  TFiscalContext ctx = Cmd->CriarContextoFiscal(0, 55);
  EXPECT_EQ(ctx.TpAmb, 0);
  try {
    ValidarContextoFiscal(ctx);
    ADD_FAILURE() << "a company without record must not validate";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "[FiscalContext] tpAmb inválido: 0 (esperado 1=Produção ou 2=Homologação)");
  }

  // The company is set to operacional 'true', which the context reads as environment 1. An
  // existing row is left as it is instead of failing the insert.
  Cmd->ExecuteCommand(
      "INSERT INTO empresa (cod, uf, cert_base64, operacional) VALUES (3, 'SP', 'C', 'true')"
      " ON CONFLICT (cod) DO NOTHING");
  const int32_t nfe =
      Cmd->ExecuteScalar("INSERT INTO nfe.nfe (idemp, tpamb, serie) VALUES (3, NULL, NULL) RETURNING id").AsInt();
  // This document carries its own environment, 2, which must win over the company's 1.
  const int32_t cte =
      Cmd->ExecuteScalar("INSERT INTO cte.cte (idemp, ambiente, serie) VALUES (3, 2, ' x ') RETURNING id").AsInt();
  TCommandFiscal fresh(Env->Sessions.get(), Env->Pool.get(), Token);  // settings are loaded once per command object
  ctx = fresh.CriarContextoFiscal(nfe, 55);
  EXPECT_EQ((std::pair{ctx.TpAmb, ctx.Serie}), (std::pair{1, 1}));  // NULL environment: the company's
  ctx = fresh.CriarContextoFiscal(cte, 57);
  EXPECT_EQ((std::pair{ctx.TpAmb, ctx.Serie}), (std::pair{2, 1}));  // text series that is no number: 1
  // Unlike the context, this lookup does not take the company's environment: the NULL of the row
  // gives 2, and so does an id that has no row.
  EXPECT_EQ(fresh.ObterTpAmbDocumento(nfe), 2);
  EXPECT_EQ(fresh.ObterTpAmbDocumento(nfe + 1000), 2);
}

}  // namespace
}  // namespace velmar
