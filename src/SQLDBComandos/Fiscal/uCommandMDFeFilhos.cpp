// The eight child lists of a manifest: one engine (list, insert one row,
// delete one row) fed by the family table below. Only children of a
// manifest of the session company are listed, added or deleted.

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"

#include <fmt/format.h>

namespace velmar {

namespace {

using L = TMDFeLeitura;

const char* const kSqlNFeJaVinculada =
    "SELECT COALESCE(MAX(n.id), 0)"
    " FROM mdfe.mdfe_nfe n"
    " JOIN mdfe.mdfe m ON m.id = n.idmdfe"
    " WHERE m.idemp = :idemp AND n.idmdfe = :idmdfe"
    " AND regexp_replace(upper(COALESCE(n.chnfe, '')), '[^0-9A-Z]', '', 'g') = :chnfe";

// The manifest must be one of the session company's.
const char* const kSqlDoManifestoDaEmpresa =
    " EXISTS (SELECT 1 FROM mdfe.mdfe m WHERE m.id = :idmdfe AND m.idemp = :idemp)";

const char* const kMsgManifestoNaoEncontrado = "MDF-e não encontrado";
const char* const kMsgRegistroNaoEncontrado = "Registro não encontrado";

// Holds manifest `idmdfe` of company `empresa` (kSqlMDFeTravarSituacao) until
// the caller's scope ends. The refusal when it is not there (`naoEncontrado`)
// or may no longer change; nullptr when its lists may change.
TServerResponsePtr TravarManifestoEditavel(TCommandBase& cmd, const TSqlValue& idmdfe, int32_t empresa,
                                           const char* naoEncontrado) {
  const json::array manifesto = cmd.RunQuery(kSqlMDFeTravarSituacao, {"id", idmdfe, "idemp", empresa});
  if (manifesto.empty()) return Refusal(naoEncontrado);
  const std::string situacao = JStr(manifesto.front().as_object(), "situacao");
  if (MDFeFechado(situacao)) return Refusal(MDFeSomenteRascunho(situacao));
  return nullptr;
}

std::vector<TMDFeFamilia> BuildFamilias() {
  return {
      // clang-format off
      {"condutor", "mdfe.mdfe_condutor", "condutores", "id",
       {{"nome", L::Texto}, {"cpf", L::Texto}},
       {"nome", "cpf"}},
      // clang-format on
      // clang-format off
      {"reboque", "mdfe.mdfe_veic_reboque", "reboques", "id",
       {{"cint", L::Texto},
        {"placa", L::Texto},
        {"renavam", L::Texto},
        {"tara", L::Inteiro},
        {"capkg", L::Inteiro},
        {"capm3", L::Inteiro},
        {"tpcar", L::Texto, "00"},
        {"uf", L::Texto}},
       {"cint", "placa", "renavam", "tara", "capkg", "capm3", "tpcar", "uf"}},
      // clang-format on
      // clang-format off
      {"nfe", "mdfe.mdfe_nfe", "nfe_list", "id",
       {{"chnfe", L::ChaveNFe}, {"segcodbarra", L::Texto}, {"codmun", L::Texto}, {"nomemun", L::Texto}},
       {"chnfe", "segcodbarra", "codmun", "nomemun"}},
      // clang-format on
      // clang-format off
      {"cte", "mdfe.mdfe_cte", "cte_list", "id",
       {{"chcte", L::ChaveCTe}, {"segcodbarra", L::Texto}, {"codmun", L::Texto}, {"nomemun", L::Texto}},
       {"chcte", "segcodbarra", "codmun", "nomemun"}},
      // clang-format on
      // clang-format off
      {"nf", "mdfe.mdfe_nf", "nf_list", "id",
       {{"cnpj", L::Cnpj},
        {"uf", L::Texto},
        {"nnf", L::Texto},
        {"serie", L::Texto},
        {"demi", L::Texto},
        {"vnf", L::Numero},
        {"codmun", L::Texto},
        {"nomemun", L::Texto}},
       {"cnpj", "uf", "nnf", "serie", "demi", "vnf", "codmun", "nomemun"}},
      // clang-format on
      // clang-format off
      {"percurso", "mdfe.mdfe_percurso", "percurso", "id", {{"nome", L::Texto}}, {"nome"}},
      {"parcela", "mdfe.mdfe_parcela", "parcelas", "nparcela, id",
       {{"nparcela", L::Inteiro, "", 1},
        {"dvenc", L::Texto},
        {"vparcela", L::Numero},
        {"xnome_contratante", L::Texto},
        {"cnpjcpf_contratante", L::Cnpj},
        {"indpag", L::Texto, "0"}},
       {"nparcela", "dvenc", "vparcela"}},
      // clang-format on
      // clang-format off
      {"componente", "mdfe.mdfe_componente", "componentes", "id",
       {{"nparcela", L::Inteiro, "", 1}, {"tpcomp", L::Texto, "01"}, {"vcomp", L::Numero}, {"xcomp", L::Texto}},
       {"tpcomp", "vcomp", "xcomp"}},
      // clang-format on
  };
}

// A member that cannot be stored gives its refusal in `recusa`.
TSqlValue LerColuna(const json::object& params, const TMDFeColuna& c, std::string& recusa) {
  switch (c.Leitura) {
    case L::Texto: return JStr(params, c.Nome, c.TextoPadrao);
    case L::ChaveNFe:
    case L::ChaveCTe: {
      const std::string chave = ChaveAcessoDigitada(Trim(JStr(params, c.Nome, c.TextoPadrao)));
      const auto familia = c.Leitura == L::ChaveNFe ? TFamiliaChave::NFe : TFamiliaChave::CTe;
      if (recusa.empty()) recusa = ChaveAcessoRecusada(chave, familia);
      return chave;
    }
    case L::Cnpj: return CnpjParaCadastro(JStr(params, c.Nome, c.TextoPadrao));
    case L::Inteiro: return ParamInt(params, c.Nome, static_cast<int32_t>(c.NumeroPadrao));
    case L::Numero: {
      const json::value* v = params.if_contains(c.Nome);
      return v && v->is_number() ? JFloat(params, c.Nome, c.NumeroPadrao) : c.NumeroPadrao;
    }
  }
  return {};
}

}  // namespace

const std::vector<TMDFeFamilia>& MDFeFamilias() {
  static const std::vector<TMDFeFamilia> familias = BuildFamilias();
  return familias;
}

TServerResponsePtr TCommandMDFe::ProcessFilho(const std::string& cmd, const json::object& params) {
  if (!cmd.starts_with("mdfe.")) return nullptr;
  const std::string rest = cmd.substr(5);
  const size_t dot = rest.find('.');
  if (dot == std::string::npos) return nullptr;
  const std::string familia = rest.substr(0, dot);
  const std::string acao = rest.substr(dot + 1);
  for (const TMDFeFamilia& f : MDFeFamilias()) {
    if (familia != f.Chave) continue;
    if (acao == "listar") return ProcessFilhoListar(f, params);
    if (acao == "inserir") return ProcessFilhoInserir(f, params);
    if (acao == "excluir") return ProcessFilhoExcluir(f, params);
    return nullptr;
  }
  return nullptr;
}

// A failure of these actions reaches the request router, which answers it.
TServerResponsePtr TCommandMDFe::ProcessFilhoListar(const TMDFeFamilia& f, const json::object& params) {
  const std::string sql = fmt::format("SELECT * FROM {} WHERE idmdfe = :idmdfe AND{} ORDER BY {}", f.Tabela,
                                      kSqlDoManifestoDaEmpresa, f.Ordem);
  auto reply = Ok("");
  reply->AddWireMember("rows", ExecuteRows(sql, {"idmdfe", ParamInt(params, "idmdfe", 0), "idemp", CurrentCompanyID}));
  return reply;
}

// Inserts and deletes hold the manifest (kSqlMDFeTravarSituacao) until they
// are written: the lists of an authorised, cancelled or closed manifest stay
// as the authority has them, and two NF-e of one key meet at the lock.
TServerResponsePtr TCommandMDFe::ProcessFilhoInserir(const TMDFeFamilia& f, const json::object& params) {
  const int32_t idmdfe = ParamInt(params, "idmdfe", 0);
  TTransactionScope scope(*this);
  if (auto recusa = TravarManifestoEditavel(*this, idmdfe, CurrentCompanyID, kMsgManifestoNaoEncontrado)) return recusa;

  std::string cols = "idmdfe";
  std::string values = ":idmdfe";
  TSqlParams p = {"idmdfe", idmdfe};
  std::string recusa;
  for (const TMDFeColuna& c : f.Colunas) {
    cols += std::string(", ") + c.Nome;
    values += std::string(", :") + c.Nome;
    p.insert(p.end(), {c.Nome, LerColuna(params, c, recusa)});
  }
  if (!recusa.empty()) return Refusal(recusa);
  if (std::string_view(f.Chave) == "nfe") {
    const std::string chave = ChaveAcessoDigitada(Trim(JStr(params, "chnfe")));
    const int64_t existente =
        ExecuteScalar(kSqlNFeJaVinculada, {"idemp", CurrentCompanyID, "idmdfe", idmdfe, "chnfe", chave}).AsInt64();
    if (existente > 0) return Refusal("Esta NF-e já está vinculada ao MDF-e. Confira os documentos na aba NF-e.");
  }
  const TSqlValue id =
      ExecuteScalar(fmt::format("INSERT INTO {} ({}) VALUES ({}) RETURNING id", f.Tabela, cols, values), p);
  scope.Commit();
  json::object data;
  data["id"] = id.AsInt64();
  return Ok("", std::move(data));
}

// A row that is not there, or not under a manifest of the session company,
// is a refusal like any other: no exception, no error line.
TServerResponsePtr TCommandMDFe::ProcessFilhoExcluir(const TMDFeFamilia& f, const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  TTransactionScope scope(*this);
  const TSqlValue idmdfe = ExecuteScalar(fmt::format("SELECT idmdfe FROM {} WHERE id = :id", f.Tabela), {"id", id});
  if (idmdfe.IsNull()) return Refusal(kMsgRegistroNaoEncontrado);
  if (auto recusa = TravarManifestoEditavel(*this, idmdfe, CurrentCompanyID, kMsgRegistroNaoEncontrado)) return recusa;
  const std::string sql = fmt::format("DELETE FROM {} WHERE id = :id AND idmdfe = :idmdfe", f.Tabela);
  if (ExecuteCommand(sql, {"id", id, "idmdfe", idmdfe}) == 0) return Refusal(kMsgRegistroNaoEncontrado);
  scope.Commit();
  return Ok("");
}

}  // namespace velmar
