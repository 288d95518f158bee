// The CT-e status update (AtualizarStatusCTe) against a real PostgreSQL: a
// scratch database with the CT-e columns it writes and the tenant's
// fiscal.documento table (db/tenant/62_fiscal_documento.sql), a real session
// and pool. Skipped without VELMAR_TEST_PG*.

#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandCTe.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "test_support.h"
#include "uClientSession.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmar {
namespace {

using namespace velmar::test;

// The scratch database of this process: the CT-e columns the update writes
// and the tenant's fiscal.documento table.
const TScratchRole& CTeDb() {
  // A function-local static: the database is made on the first call and shared by later tests in
  // the process. If the setup throws, nothing is kept and the next call tries again.
  static const TScratchRole s = MakeScratchDb("cte", [](TPgConnection& db) {
    db.Exec(
        "CREATE SCHEMA fiscal; CREATE SCHEMA cte; CREATE SCHEMA nfe;"
        " CREATE TABLE nfe.nfe (id serial PRIMARY KEY);"
        " CREATE TABLE cte.cte (id bigserial PRIMARY KEY, idemp integer NOT NULL,"
        " chave_acesso varchar(44) NOT NULL DEFAULT '', protocolo_autorizacao varchar(20) NOT NULL DEFAULT '',"
        " status varchar(20) NOT NULL DEFAULT 'A', situacao smallint NOT NULL DEFAULT 0,"
        " cstat integer NOT NULL DEFAULT 0, msnstat varchar(255) NOT NULL DEFAULT '')");
    const std::string ddl = RepoText("db/tenant/62_fiscal_documento.sql");
    // An empty text is taken as a missing file. Running it as SQL would create no table, and the
    // tests would fail later with a less clear message.
    if (ddl.empty()) throw std::runtime_error("db/tenant/62_fiscal_documento.sql not found");
    db.Exec(ddl);
  });
  return s;
}

constexpr int32_t kEmpresa = 3;

class CTeStatusPg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before CTeDb() so that no database is created without a server. GoogleTest still calls
    // TearDown after a skip, where resetting the two null pointers does nothing.
    if (!PgEnv().Present) GTEST_SKIP() << "VELMAR_TEST_PG* not set";
    Env = std::make_unique<TScratchPool>(CTeDb().Password);
    Cmd = Env->Command<TCommandCTe>(CTeDb(), 1, kEmpresa, "cli_cte");
    // The database outlives each test, so the rows of the previous one are removed first, from the
    // CT-e table and from the index.
    Cmd->ExecuteCommand("DELETE FROM cte.cte");
    Cmd->ExecuteCommand("DELETE FROM fiscal.documento");
  }
  void TearDown() override {
    // The command was obtained from the pool object and is released before it.
    Cmd.reset();
    Env.reset();
  }

  // A CT-e with a stored key and protocol, and its draft index row.
  int64_t NovoCTe(int32_t situacao, int32_t empresa = kEmpresa) {
    // CHAVE0 and PROT0 are recognisable values that let a test tell a kept field from an
    // overwritten one. The columns not listed start at their defaults, such as status 'A' and
    // cstat 0.
    const int64_t id = Cmd->ExecuteScalar(
                              "INSERT INTO cte.cte (idemp, chave_acesso, protocolo_autorizacao, situacao)"
                              " VALUES (:emp, 'CHAVE0', 'PROT0', :sit) RETURNING id",
                              {"emp", empresa, "sit", situacao})
                           .AsInt64();
    // Tipo and IdDocumento are what Linha joins on; without this row the status_fiscal and
    // possui_xml it returns would be null.
    TFiscalDocParams p;
    p.Empresa = empresa;
    p.Tipo = TD_CTE;
    p.Modelo = 57;
    p.IdDocumento = id;
    TFiscalDocumentoIndex(*Cmd).Inserir(p);
    return id;
  }

  json::object Linha(int64_t id) {
    // Reads the CT-e and its index row together, so one comparison covers both tables. The left
    // join keeps a CT-e that has no index row, and an unknown id gives an empty object, on which
    // at() throws.
    json::array rows = Cmd->ExecuteQuery(
        "SELECT c.chave_acesso, c.protocolo_autorizacao, c.status, c.situacao, c.cstat, c.msnstat,"
        " d.status_fiscal, d.possui_xml"
        " FROM cte.cte c LEFT JOIN fiscal.documento d ON d.tipo = 'CTE' AND d.id_documento = c.id"
        " WHERE c.id = :id",
        {"id", id});
    return rows.empty() ? json::object() : rows.front().as_object();
  }

  std::unique_ptr<TScratchPool> Env;
  std::unique_ptr<TCommandCTe> Cmd;
};

TEST_F(CTeStatusPg, RecordsTheOutcomeKeepingWhatTheUpdateLeavesEmpty) {
  struct TCase {
    // Starting values are chosen so that a change can be seen: Autorizado moves 0 to 2, Cancelado
    // 0 to 3 and Denegado 0 to 4, while Rejeitado, Transmitido and Rascunho leave the number
    // found.
    int32_t SituacaoAntes;
    const char* Status;
    const char* Chave;
    const char* Protocolo;
    // expected
    const char* ChaveDepois;
    const char* ProtocoloDepois;
    int32_t SituacaoDepois;
    const char* Indice;
    // True in just the two rows that pass a key. Cancelado passes a protocol without a key, and
    // the flag stays false.
    bool PossuiXml;
  };
  const TCase cases[] = {
      {0, "Autorizado", "CHAVE1", "PROT1", "CHAVE1", "PROT1", 2, SF_AUTORIZADO, true},
      {2, "Rejeitado", "", "", "CHAVE0", "PROT0", 2, SF_REJEITADO, false},
      {0, "Cancelado", "", "PROT2", "CHAVE0", "PROT2", 3, SF_CANCELADO, false},
      {0, "Denegado", "CHAVE3", "", "CHAVE3", "PROT0", 4, SF_DENEGADO, true},
      {3, "Transmitido", "", "", "CHAVE0", "PROT0", 3, SF_TRANSMITIDO, false},
      {2, "Rascunho", "", "", "CHAVE0", "PROT0", 2, SF_RASCUNHO, false},  // no index status: left alone
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Status);
    // A new CT-e for each row, so no outcome builds on the one before.
    const int64_t id = NovoCTe(c.SituacaoAntes);
    Cmd->AtualizarStatusCTe(id, c.Chave, c.Protocolo, c.Status, "Motivo", 204);
    const json::object r = Linha(id);
    EXPECT_EQ(r.at("chave_acesso"), c.ChaveDepois);
    EXPECT_EQ(r.at("protocolo_autorizacao"), c.ProtocoloDepois);
    EXPECT_EQ(r.at("status"), c.Status);
    EXPECT_EQ(r.at("situacao"), c.SituacaoDepois);
    EXPECT_EQ(r.at("cstat"), 204);
    EXPECT_EQ(r.at("msnstat"), "Motivo");
    EXPECT_EQ(r.at("status_fiscal"), c.Indice);
    EXPECT_EQ(r.at("possui_xml"), c.PossuiXml);
  }
}

TEST_F(CTeStatusPg, EmptyStatusOtherCompanyAndFailuresChangeNothing) {
  const int64_t id = NovoCTe(0);
  const json::object antes = Linha(id);
  // An empty status turns the whole call into a no-op, even with a key and a protocol given.
  Cmd->AtualizarStatusCTe(id, "CHAVE9", "PROT9", "", "Motivo", 100);
  EXPECT_EQ(Linha(id), antes);

  // This row belongs to another company than the session's, so the id alone must not be enough to
  // update it.
  const int64_t alheio = NovoCTe(0, kEmpresa + 1);
  const json::object alheioAntes = Linha(alheio);
  Cmd->AtualizarStatusCTe(alheio, "CHAVE9", "PROT9", "Autorizado", "Motivo", 100);
  EXPECT_EQ(Linha(alheio), alheioAntes);

  // A message beyond the column's width fails the statement: logged, never raised.
  EXPECT_NO_THROW(Cmd->AtualizarStatusCTe(id, "", "", "Autorizado", std::string(300, 'x'), 100));
  // msnstat holds 255 characters and the message has 300. Linha also covers the index row, so a
  // failed CT-e update must not leave the index marked as authorised.
  EXPECT_EQ(Linha(id), antes);
}

TEST(CTeStatus, DisplayedStatusAndIndexStatus) {
  // A full word in status wins over the number: "Rascunho" with 4 stays Rascunho. The number
  // decides for "A" and for an empty status, and "L" means Lixeira whatever the number.
  struct TCase {
    const char* Status;
    int32_t Situacao;
    const char* Exibido;
  };
  const TCase cases[] = {
      {"L", 2, "Lixeira"},  {"Lixeira", 0, "Lixeira"},   {"A", 0, "Rascunho"},          {"A", 2, "Autorizado"},
      {"", 3, "Cancelado"}, {"Rascunho", 4, "Rascunho"}, {"Rejeitado", 2, "Rejeitado"}, {"Autorizado", 0, "Autorizado"},
  };
  for (const TCase& c : cases) EXPECT_EQ(CTeStatusExibido(c.Status, c.Situacao), c.Exibido) << c.Status;
  EXPECT_EQ(CTeStatusIndice("Rejeitado"), SF_REJEITADO);
  // An empty result means there is no index status to write, which is why the Rascunho row above
  // leaves the index alone.
  EXPECT_EQ(CTeStatusIndice("Rascunho"), "");
  EXPECT_EQ(CTeStatusIndice("autorizado"), "");  // the fiscal texts are exact
}

TEST(CTeIni, NumericCodeFromTheKeyElseFromTheTick) {
  const std::string chave =
      "3526031122233300018157001000000010112345678"
      "9";
  // Fatal because the cases below are cut from this key. The numeric code is the eight digits just
  // before the final check digit.
  ASSERT_EQ(chave.size(), 44u);
  EXPECT_EQ(CTeCodigoNumerico(chave, 5), "12345678");
  // Not usable as a key: empty, one character short, a letter in last place, and one digit too
  // many.
  const std::string semChave[] = {"", chave.substr(0, 43), chave.substr(0, 43) + "X", chave + "0"};
  for (const std::string& c : semChave) {
    // Without a key the code is 10000000 plus the tick modulo 90000000, which gives eight digits
    // with no leading zero. 89999999 reaches the top, 99999999, and 90000123 wraps to 10000123.
    EXPECT_EQ(CTeCodigoNumerico(c, 0), "10000000") << c;
    EXPECT_EQ(CTeCodigoNumerico(c, 89999999), "99999999") << c;
    EXPECT_EQ(CTeCodigoNumerico(c, 90000123), "10000123") << c;
  }
}

TEST(CTeEmissao, CheckMessagesAndUnits) {
  // A single message is returned as it is; with two, a heading ending in LF comes first and each
  // message ends in CRLF.
  EXPECT_EQ(CTeMensagemVerificacao({"CFOP não informado"}), "CFOP não informado");
  EXPECT_EQ(CTeMensagemVerificacao({"A", "B"}), "Corrija os seguintes campos antes de emitir:\nA\r\nB\r\n");
  // Codes outside the table come back unchanged, and the match is exact: "1" is not taken for
  // "01".
  const std::pair<const char*, const char*> unidades[] = {{"00", "M3"},      {"01", "KG"},     {"02", "TON"},
                                                          {"03", "UNIDADE"}, {"04", "LITROS"}, {"05", "MMBTU"},
                                                          {"06", "06"},      {"1", "1"},       {"", ""}};
  for (const auto& [codigo, medida] : unidades) EXPECT_EQ(CTeMedidaUnidade(codigo), medida) << codigo;
  EXPECT_EQ(CTeTextoDecimal("150.50"), 150.5);
  // A decimal comma is accepted only when the second argument asks for it; otherwise the text
  // counts as no number, which is kept distinct from zero.
  EXPECT_EQ(CTeTextoDecimal("0,5"), std::nullopt);
  EXPECT_EQ(CTeTextoDecimal("0,5", true), 0.5);
  EXPECT_EQ(CTeTextoDecimal("abc"), std::nullopt);
}

}  // namespace
}  // namespace velmar
