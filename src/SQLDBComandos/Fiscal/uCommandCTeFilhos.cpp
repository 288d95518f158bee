// The five child lists of a CT-e (documents carried, vehicles, drivers,
// value components, insurance): one engine, fed by each family's descriptor
// (uCommandCTeApoio). The actions catch nothing: a failed statement is
// answered by Execute with the database's message alone, an update or delete
// that reached no row of the company's CT-e with the family's not-found text.

#include "SQLDBComandos/Fiscal/uCommandCTe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/uRowChanges.h"

namespace velmar {

namespace {

const char* const kSqlEmpresaDoCTe = "SELECT idemp FROM cte.cte WHERE id = :id_cte";

// The members of a family as the insert and the update bind them. Every
// member is read as JSON text: a number sent for one counts as empty.
TSqlParams ValoresFilho(const std::string& database, const TCTeFilho& f, const json::object& params) {
  TSqlParams p;
  for (const TCTeFilhoCampo& c : f.Campos) {
    const std::string valor = JStr(params, c.Membro);
    p.push_back(c.Coluna);
    switch (c.Leitura) {
      case TCTeFilhoLeitura::Texto: p.push_back(valor); break;
      case TCTeFilhoLeitura::Tipado:
        p.push_back(CTeValorColuna(database, f.Tabela, c.Coluna, valor, c.TipoPadrao));
        break;
      case TCTeFilhoLeitura::Data: p.push_back(Trim(valor).empty() ? TSqlValue() : TSqlValue(valor)); break;
      case TCTeFilhoLeitura::Cnpj: p.push_back(CnpjParaCadastro(valor)); break;
    }
  }
  return p;
}

}  // namespace

TServerResponsePtr TCommandCTe::ProcessFilhoListar(const TCTeFilho& f, const json::object& params) {
  TRowListPtr rows =
      ExecuteRows(f.SqlListar, {"id_cte", CTeNumeroJson(params, "id_cte", 0), "idemp", CurrentCompanyID});
  auto reply = Reply(TRequestStatus::rsSuccess, "");
  reply->AddWireMember("items", std::move(rows));
  return reply;
}

TServerResponsePtr TCommandCTe::ProcessFilhoInserir(const TCTeFilho& f, const json::object& params) {
  const int64_t idCte = CTeNumeroJson(params, "id_cte", 0);
  // Another company's CT-e is refused like a failed insert; an id that names
  // no CT-e at all is left to the reference, which answers for it.
  const TSqlValue dono = ExecuteScalar(kSqlEmpresaDoCTe, {"id_cte", idCte});
  if (!dono.IsNull() && dono.AsInt64() != CurrentCompanyID) return Refusal(f.FalhaInserir);
  TSqlParams p{"id_cte", idCte};
  TSqlParams valores = ValoresFilho(CurrentDatabaseName(), f, params);
  p.insert(p.end(), valores.begin(), valores.end());
  json::array rows = ExecuteQuery(f.SqlInserir, p);
  if (rows.empty()) return Refusal(f.FalhaInserir);
  return Ok("", {{"id", JInt(rows.front().as_object(), "id", 0)}});
}

TServerResponsePtr TCommandCTe::ProcessFilhoAtualizar(const TCTeFilho& f, const json::object& params) {
  TSqlParams p = ValoresFilho(CurrentDatabaseName(), f, params);
  p.insert(p.end(), {"id", CTeNumeroJson(params, "id", 0), "idemp", CurrentCompanyID});
  ExecuteChange(*this, f.SqlAtualizar, p, f.NaoEncontrado);
  return Ok("");
}

TServerResponsePtr TCommandCTe::ProcessFilhoExcluir(const TCTeFilho& f, const json::object& params) {
  ExecuteChange(*this, f.SqlExcluir, {"id", CTeNumeroJson(params, "id", 0), "idemp", CurrentCompanyID},
                f.NaoEncontrado);
  return Ok("");
}

}  // namespace velmar
