// The five child lists of a CT-e (documents carried, vehicles, drivers,
// value components, insurance): one engine, fed by each family's descriptor
// (uCommandCTeApoio). The actions catch nothing: a failed statement is
// answered by Execute with the database's message alone, an update or delete
// that reached no row of the company's CT-e with the family's not-found text.
// The lists of an authorised or cancelled CT-e no longer change, nor those of
// a CT-e at the authority (its transmission mark, uMarcaTransmissao).

#include "SQLDBComandos/Fiscal/uCommandCTe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/uRowChanges.h"

namespace velmar {

namespace {

// The CT-e held (the lock "cte.salvar" and the recorded outcome take) until
// the change is written: an authorisation recorded meanwhile is seen.
const std::string& SqlTravarCTe() {
  static const std::string sql = "SELECT idemp, COALESCE(situacao, 0) AS situacao, " + SqlEstadoMarca(kMarcaCTe) +
                                 " FROM cte.cte"
                                 " WHERE id = :id_cte"
                                 " FOR UPDATE";
  return sql;
}

// The members of a family as the insert and the update bind them. Every
// member is read as JSON text: a number sent for one counts as empty. A
// member that cannot be stored gives its refusal in `recusa`.
TSqlParams ValoresFilho(const std::string& database, const TCTeFilho& f, const json::object& params,
                        std::string& recusa) {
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
      case TCTeFilhoLeitura::ChaveNFe: {
        const std::string chave = ChaveAcessoDigitada(Trim(valor));
        if (!chave.empty() && recusa.empty()) recusa = ChaveAcessoRecusada(chave, TFamiliaChave::NFe);
        p.push_back(chave);
        break;
      }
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
  TSqlParams p{"id_cte", idCte};
  std::string recusa;
  TSqlParams valores = ValoresFilho(CurrentDatabaseName(), f, params, recusa);
  if (!recusa.empty()) return Refusal(recusa);
  p.insert(p.end(), valores.begin(), valores.end());

  TTransactionScope scope(*this);
  // Another company's CT-e is refused like a failed insert; an id that names
  // no CT-e at all is left to the reference, which answers for it.
  const json::array dono = ExecuteQuery(SqlTravarCTe(), {"id_cte", idCte});
  if (!dono.empty()) {
    const json::object& c = dono.front().as_object();
    if (JInt(c, "idemp", 0) != CurrentCompanyID) return Refusal(f.FalhaInserir);
    const int64_t situacao = JInt(c, "situacao", 0);
    if (CTeFechado(situacao)) return Refusal(CTeMsgFechado(situacao));
    if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaCTe, c)) return recusa;
  }
  json::array rows = ExecuteQuery(f.SqlInserir, p);
  if (rows.empty()) return Refusal(f.FalhaInserir);
  scope.Commit();
  return Ok("", {{"id", JInt(rows.front().as_object(), "id", 0)}});
}

// Update and delete reach a row of a CT-e of the session company that is
// not decided for good (CTeFechado), read under the CT-e's lock.
TServerResponsePtr TCommandCTe::ProcessFilhoMudar(const TCTeFilho& f, const std::string& sql, TSqlParams p,
                                                  int64_t id) {
  TTransactionScope scope(*this);
  const json::array cte = ExecuteQuery(f.SqlTravarCTe, {"id", id, "idemp", CurrentCompanyID});
  if (cte.empty()) return Refusal(f.NaoEncontrado);
  const int64_t situacao = JInt(cte.front().as_object(), "situacao", 0);
  if (CTeFechado(situacao)) return Refusal(CTeMsgFechado(situacao));
  if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaCTe, cte.front().as_object())) return recusa;
  p.insert(p.end(), {"id", id, "idemp", CurrentCompanyID});
  ExecuteChange(*this, sql, p, f.NaoEncontrado);
  scope.Commit();
  return Ok("");
}

TServerResponsePtr TCommandCTe::ProcessFilhoAtualizar(const TCTeFilho& f, const json::object& params) {
  std::string recusa;
  TSqlParams valores = ValoresFilho(CurrentDatabaseName(), f, params, recusa);
  if (!recusa.empty()) return Refusal(recusa);
  return ProcessFilhoMudar(f, f.SqlAtualizar, std::move(valores), CTeNumeroJson(params, "id", 0));
}

TServerResponsePtr TCommandCTe::ProcessFilhoExcluir(const TCTeFilho& f, const json::object& params) {
  return ProcessFilhoMudar(f, f.SqlExcluir, {}, CTeNumeroJson(params, "id", 0));
}

}  // namespace velmar
