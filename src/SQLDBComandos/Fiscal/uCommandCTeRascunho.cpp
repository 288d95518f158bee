// CT-e drafts: "cte.criar" and "cte.salvar" write one flat request (every
// column, the four parties of the transport) into cte.cte, fill missing
// municipality codes from the register, and keep the CT-e's index row in
// step. Creation numbers the draft from the company's highest number under
// the numbering lock; an authorised or cancelled CT-e is never changed here.

#include "SQLDBComandos/Fiscal/uCommandCTe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Read as any scalar and converted to the column's type (the migration's
// type when the metadata does not know the column).
struct TColunaEscalar {
  const char* Nome;
  const char* Tipo;
};
const TColunaEscalar kEscalares[] = {
    {"modelo", "varchar"},        {"serie", "varchar"},         {"ambiente", "integer"},
    {"cfop", "varchar"},          {"tipo_emissao", "varchar"},  {"tipo_cte", "varchar"},
    {"finalidade", "varchar"},    {"tipo_servico", "integer"},  {"tomador_servico", "integer"},
    {"valor_total", "numeric"},   {"valor_receber", "numeric"}, {"quantidade", "numeric"},
    {"icms_aliquota", "numeric"}, {"icms_valor", "numeric"},    {"ppis", "numeric"},
    {"pcofins", "numeric"},       {"cmun_ini", "varchar"},      {"cmun_fim", "varchar"},
};

// Read as JSON text.
const char* const kTextos[] = {
    "informacoes_complementares",
    "rntrc",
    "obs",
    "produto_predominante",
    "descricao_produto",
    "und_quantidade",
    "icms_situacao_tributaria",
    "icms_situacao_tributaria_desc",
    "cst_pis",
    "cst_cofins",
    "cst_pis_descricao",
    "cst_cofins_descricao",
    "xmun_ini",
    "uf_ini",
    "xmun_fim",
    "uf_fim",
};

// The columns both commands write, as "column" and ":column" lists.
std::vector<std::string> ColunasRascunho() {
  std::vector<std::string> c;
  for (const TColunaEscalar& e : kEscalares) c.push_back(e.Nome);
  c.insert(c.end(), {"retira", "natureza_carga", "data_emissao", "data_saida"});
  for (const char* t : kTextos) c.push_back(t);
  for (const TCTeParte& parte : CTePartesEscritas()) {
    for (std::string& t : parte.ColunasTexto()) c.push_back(std::move(t));
    c.push_back(parte.Prefixo + "cod_municipio");
  }
  return c;
}

std::string ValorSql(const std::string& coluna) {
  return coluna == "data_emissao" || coluna == "data_saida" ? "CAST(:" + coluna + " AS timestamp)" : ":" + coluna;
}

// The number is the request's when it is a non-zero number, else one more
// than the company's highest (every series, the trash too), taken in the
// same statement under the numbering lock.
const std::string& SqlCriarCTe() {
  static const std::string sql = [] {
    std::string colunas = "idemp, status, numero",
                valores =
                    ":idemp, 'A', COALESCE(CAST(:numero AS integer),"
                    " (SELECT COALESCE(MAX(n.numero), 0) + 1 FROM cte.cte n WHERE n.idemp = :idemp))";
    for (const std::string& c : ColunasRascunho()) {
      colunas += ", " + c;
      valores += ", " + ValorSql(c);
    }
    return "INSERT INTO cte.cte (" + colunas + ") VALUES (" + valores + ") RETURNING id, numero, serie";
  }();
  return sql;
}

// Status, situation, key, protocols and XML stay as they are.
const std::string& SqlSalvarCTe() {
  static const std::string sql = [] {
    std::string sets = "numero = :numero";
    for (const std::string& c : ColunasRascunho()) sets += ", " + c + " = " + ValorSql(c);
    return "UPDATE cte.cte SET " + sets + " WHERE id = :id AND idemp = :idemp";
  }();
  return sql;
}

const std::string& SqlTravarSituacao() {
  static const std::string sql = "SELECT situacao, " + SqlEstadoMarca(kMarcaCTe) +
                                 " FROM cte.cte"
                                 " WHERE id = :id AND idemp = :idemp"
                                 " FOR UPDATE";
  return sql;
}

// A request after the preparation common to both commands.
struct TRascunho {
  json::object Req;  // the request with `ambiente`, `cmun_ini` and `cmun_fim` completed
  std::string DataEmissao;
  TSqlValue DataSaida;
  std::vector<int32_t> CodMunicipio;  // per party of CTePartesEscritas
  std::string Database;               // the tenant database whose column types apply
};

bool InteiroNaoNulo(const std::string& texto) {
  const auto n = CTeTextoInteiro(texto);
  return n && *n != 0;
}

TRascunho Preparar(TCommandCTe& cmd, const json::object& params) {
  TRascunho r;
  r.Req = params;
  r.Database = cmd.CurrentDatabaseName();
  r.DataEmissao = JStr(r.Req, "data_emissao");
  if (Trim(r.DataEmissao).empty()) r.DataEmissao = FormatNow("yyyy-mm-dd");
  const std::string saida = JStr(r.Req, "data_saida");
  if (!Trim(saida).empty()) r.DataSaida = saida;

  cmd.CarregarEmpresa();
  const auto ambiente = CTeTextoInteiro(Trim(GetStr(r.Req, "ambiente")));
  if (!ambiente || *ambiente < 1) r.Req["ambiente"] = json::string(std::to_string(cmd.AmbienteEmpresa()));

  for (const TCTeParte& parte : CTePartesEscritas()) {
    const int64_t lido = CTeTextoInteiro(JStr(r.Req, parte.Prefixo + "cod_municipio")).value_or(0);
    int32_t cod = lido >= INT32_MIN && lido <= INT32_MAX ? static_cast<int32_t>(lido) : 0;
    if (cod == 0)
      cod = cmd.LookupCodMunicipio(JStr(r.Req, parte.Prefixo + "municipio"), JStr(r.Req, parte.Prefixo + "uf"));
    r.CodMunicipio.push_back(cod);
  }
  for (const char* fim : {"ini", "fim"}) {
    const std::string cmun = std::string("cmun_") + fim;
    if (!InteiroNaoNulo(JStr(r.Req, cmun))) {
      const int32_t cod =
          cmd.LookupCodMunicipio(JStr(r.Req, std::string("xmun_") + fim), JStr(r.Req, std::string("uf_") + fim));
      r.Req[cmun] = json::string(std::to_string(cod));
    }
  }
  return r;
}

// The bound values of the columns of ColunasRascunho.
TSqlParams Valores(const TRascunho& r) {
  TSqlParams p;
  for (const TColunaEscalar& e : kEscalares)
    p.insert(p.end(), {e.Nome, CTeValorColuna(r.Database, "cte", e.Nome, GetStr(r.Req, e.Nome), e.Tipo)});
  TSqlValue retira = CTeValorColuna(r.Database, "cte", "retira", GetStr(r.Req, "retira"), "integer");
  if (retira.IsNull()) retira = 0;
  // clang-format off
  p.insert(p.end(), {"retira", retira, "natureza_carga", GetStr(r.Req, "natureza_carga"), "data_emissao",
                     r.DataEmissao, "data_saida", r.DataSaida});
  // clang-format on
  for (const char* t : kTextos) p.insert(p.end(), {t, JStr(r.Req, t)});
  const std::vector<TCTeParte>& partes = CTePartesEscritas();
  for (size_t i = 0; i < partes.size(); ++i) {
    for (const std::string& c : partes[i].ColunasTexto()) {
      // A party's CPF/CNPJ is kept without mask, a CNPJ's letters in capitals.
      const bool documento = c == partes[i].Prefixo + "cpf_cnpj";
      p.insert(p.end(), {c, documento ? DocumentoSemMascara(JStr(r.Req, c)) : JStr(r.Req, c)});
    }
    p.insert(p.end(), {partes[i].Prefixo + "cod_municipio", std::to_string(r.CodMunicipio[i])});
  }
  return p;
}

}  // namespace

TServerResponsePtr TCommandCTe::ProcessCriar(const json::object& params) {
  return RunAction("cte.criar", "Erro ao criar CT-e: ", [&]() -> TServerResponsePtr {
    const TRascunho r = Preparar(*this, params);
    TSqlParams p = Valores(r);
    const TSqlValue numero = CTeValorColuna(r.Database, "cte", "numero", GetStr(r.Req, "numero"), "integer");
    // clang-format off
    p.insert(p.end(), {"idemp", CurrentCompanyID, "numero",
                       numero.IsInteger() && numero.AsInt64() != 0 ? numero : TSqlValue()});
    // clang-format on

    TTransactionScope scope(*this);
    LockKey(fmt::format("cte.numero.{}", CurrentCompanyID));
    json::array rows = ExecuteQuery(SqlCriarCTe(), p);
    if (rows.empty()) return Refusal("Falha ao criar CT-e");
    const json::object& criado = rows.front().as_object();
    const int64_t id = JInt(criado, "id", 0);

    TFiscalDocParams idx = CTeParametrosIndice(CurrentCompanyID, id);
    idx.Numero = static_cast<int32_t>(JInt(criado, "numero", 0));
    idx.Serie = static_cast<int32_t>(CTeTextoInteiro(Trim(JStr(criado, "serie"))).value_or(1));
    idx.DataEmissao = r.DataEmissao;
    idx.NomeCliente = JStr(r.Req, "destinatario_razao_social");
    idx.CpfCnpj = DocumentoSemMascara(JStr(r.Req, "destinatario_cpf_cnpj"));
    idx.ValorTotal = GetFloat(r.Req, "valor_total", 0);
    idx.Ambiente = static_cast<int16_t>(FEmpresa.AmbienteDB);
    TFiscalDocumentoIndex(*this).Inserir(idx);
    scope.Commit();
    return Ok("CT-e criado com sucesso", {{"id", id}});
  });
}

TServerResponsePtr TCommandCTe::ProcessSalvar(const json::object& params) {
  return RunAction("cte.salvar", "Erro ao salvar CT-e: ", [&]() -> TServerResponsePtr {
    const int64_t id = CTeNumeroJson(params, "id", 0);
    if (id < 1) return Refusal("Parâmetro id obrigatório");
    const TRascunho r = Preparar(*this, params);
    TSqlParams p = Valores(r);
    // clang-format off
    p.insert(p.end(), {"numero", CTeValorColuna(r.Database, "cte", "numero", GetStr(r.Req, "numero"), "integer"), "id",
                       id, "idemp", CurrentCompanyID});
    // clang-format on

    // Held until saved: an authorisation recorded meanwhile is not overwritten.
    TTransactionScope scope(*this);
    json::array atual = ExecuteQuery(SqlTravarSituacao(), {"id", id, "idemp", CurrentCompanyID});
    if (!atual.empty()) {
      const int64_t situacao = JInt(atual.front().as_object(), "situacao", 0);
      if (CTeFechado(situacao)) return Refusal("Erro ao salvar CT-e: " + CTeMsgFechado(situacao));
      if (TServerResponsePtr recusa = RecusaSeEmTransmissao(kMarcaCTe, atual.front().as_object())) return recusa;
    }
    ExecuteCommand(SqlSalvarCTe(), p);

    TFiscalDocumentoIndex index(*this);
    if (const int64_t indexId = index.BuscarId(TD_CTE, id, CurrentCompanyID); indexId > 0) {
      TFiscalDocParams idx = CTeParametrosIndice(CurrentCompanyID, id);
      idx.Numero = static_cast<int32_t>(CTeNumeroJson(r.Req, "numero", 0));
      idx.Serie = static_cast<int32_t>(CTeNumeroJson(r.Req, "serie", 1));
      idx.NomeCliente = JStr(r.Req, "destinatario_razao_social");
      idx.CpfCnpj = DocumentoSemMascara(JStr(r.Req, "destinatario_cpf_cnpj"));
      idx.ValorTotal = JFloat(r.Req, "valor_total", 0);
      index.Atualizar(indexId, idx);
    }
    scope.Commit();
    return Ok("CT-e atualizado com sucesso");
  });
}

}  // namespace velmar
