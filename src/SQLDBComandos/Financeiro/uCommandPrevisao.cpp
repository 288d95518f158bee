#include "SQLDBComandos/Financeiro/uCommandPrevisao.h"

#include "SQLDBComandos/Financeiro/uAgendaFinSync.h"
#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandRegisterEngine.h"
#include "SQLDBComandos/uPrimeiroUso.h"
#include "uLogger.h"

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <set>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";
const char* const kMsgListaIdsInvalida = "Lista de ids inválida";

const char* const kSqlColunasCobranca =
    "ALTER TABLE IF EXISTS financeiro.cobranca_bancaria"
    " ADD COLUMN IF NOT EXISTS ini_titulo TEXT, ADD COLUMN IF NOT EXISTS pdf_base64 TEXT,"
    " ADD COLUMN IF NOT EXISTS situacao_banco VARCHAR(60), ADD COLUMN IF NOT EXISTS retorno_banco TEXT,"
    " ADD COLUMN IF NOT EXISTS consultado_em TIMESTAMP";

// Id lists travel as one text; the database turns it into integers.
#define IDS_LISTA " id = ANY(string_to_array(CAST(:ids AS text), ',')::int[])"
#define EMPS_LISTA " idemp = ANY(string_to_array(CAST(:emps AS text), ',')::int[])"

const char* const kSqlEmpresasDosTitulos =
    "SELECT DISTINCT idemp FROM financeiro.tb001 WHERE" IDS_LISTA " AND idemp IS NOT NULL";

// Due date of instalment i: the base moved i - 1 months, the day clamped to
// the month's last day by the database.
const char* const kSqlInserirTitulo =
    "INSERT INTO financeiro.tb001 (idemp, iduser, tiplnc, status, idplc_c, idplc_d, idccusto, idsetor, idhistp,"
    " idtipdoc, idcnt, dtacd, dtaemiss, dtavnc, vlr, vlrsld, histcmp, ndoc, obs, tipfav, idfav, prc, totprc, rat)"
    " VALUES (:idemp, :iduser, :tiplnc, 'A',"
    " (SELECT h.idplc_c FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " (SELECT h.idplc_d FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " NULLIF(CAST(:idccusto AS integer), 0), NULLIF(CAST(:idsetor AS integer), 0), :idhistp, :idtipdoc, :idcnt,"
    " CURRENT_DATE, COALESCE(CAST(NULLIF(CAST(:dtaemiss AS text), '') AS date), CURRENT_DATE),"
    " CAST(COALESCE(CAST(NULLIF(CAST(:base AS text), '') AS date), CURRENT_DATE)"
    " + make_interval(months => CAST(:prc AS integer) - 1) AS date),"
    " CAST(:vlr AS numeric), CAST(:vlr AS numeric), :histcmp, :ndoc, :obs, :tipfav, :idfav, :prc, :totprc, 'N')"
    " RETURNING id";

const char* const kSqlAlterarTitulo =
    "UPDATE financeiro.tb001 SET iduserupd = :iduser, tiplnc = :tiplnc,"
    " idplc_c = (SELECT h.idplc_c FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " idplc_d = (SELECT h.idplc_d FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " idccusto = NULLIF(CAST(:idccusto AS integer), 0), idsetor = NULLIF(CAST(:idsetor AS integer), 0),"
    " idhistp = :idhistp, idtipdoc = :idtipdoc, idcnt = :idcnt,"
    " dtaemiss = CAST(:dtaemiss AS date), dtavnc = CAST(:dtavnc AS date),"
    " vlr = CAST(:vlr AS numeric), vlrsld = CAST(:vlr AS numeric), histcmp = :histcmp, ndoc = :ndoc, obs = :obs,"
    " tipfav = :tipfav, idfav = :idfav"
    " WHERE id = :id AND status IN ('A', 'P') AND" EMPS_LISTA;

const char* const kSqlExcluirTitulos =
    "UPDATE financeiro.tb001 SET status = 'L', iduserdel = :iduser,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Excluído pelo usuário ' || :usuario"
    " WHERE" IDS_LISTA " AND status IN ('A', 'P') AND" EMPS_LISTA;

const char* const kSqlRestaurarTitulos =
    "UPDATE financeiro.tb001 SET status = 'A', iduserupd = :iduser"
    " WHERE" IDS_LISTA " AND status = 'L' AND" EMPS_LISTA;

const char* const kSqlTituloPendente =
    "SELECT idemp, tipfav, idfav FROM financeiro.tb001"
    " WHERE" IDS_LISTA " AND status IN ('A', 'P') AND" EMPS_LISTA " LIMIT 1";

const char* const kSqlBaixarTitulos =
    "UPDATE financeiro.tb001 SET status = 'F', iduserbx = :iduser, dtabx = CAST(:dtabx AS date), vlrsld = 0,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Baixa pelo usuário ' || :usuario"
    " WHERE" IDS_LISTA " AND status IN ('A', 'P') AND" EMPS_LISTA;

const char* const kSqlInserirLancamento =
    "INSERT INTO financeiro.tb004 (idemp, iduser, tiplnc, status, idcnt, idplc_c, idplc_d, idccusto, idsetor,"
    " idhistp, idfrmpgto, dtalnc, vlr, histcmp, obs, ndoc, tipfav, idfav, idstb001)"
    " VALUES (:idemp, :iduser, :tiplnc, 'F', :idcnt,"
    " (SELECT h.idplc_c FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " (SELECT h.idplc_d FROM contabilidade.histpad h WHERE h.cod = :idhistp),"
    " NULLIF(CAST(:idccusto AS integer), 0), NULLIF(CAST(:idsetor AS integer), 0), :idhistp, :idfrmpgto,"
    " CAST(:dtalnc AS date), CAST(:vlr AS numeric), :histcmp, :obs, :ndoc, :tipfav, :idfav, :idstb001)";

const char* const kSqlDesfazerBaixa =
    "UPDATE financeiro.tb001 SET status = 'A', dtabx = NULL, vlrsld = vlr, vlr_recebido = 0, iduserupd = :iduser,"
    " log = COALESCE(log, '') || ' ' || CAST(CURRENT_TIMESTAMP AS text) || ' Desfazer baixa pelo usuário '"
    " || :usuario"
    " WHERE" IDS_LISTA " AND status = 'F' AND" EMPS_LISTA;

#undef IDS_LISTA
#undef EMPS_LISTA

TServerResponsePtr Soft(const std::string& message) { return Reply(TRequestStatus::rsError, message); }

// An amount member as decimal text for the database (a JSON number; any
// other type reads as 0). The text is what the client sent, so no binary
// rounding reaches the stored value.
std::string ReadAmount(const json::object& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return "0";
  const json::value& v = it->value();
  if (v.is_int64()) return std::to_string(v.as_int64());
  if (v.is_uint64()) return std::to_string(v.as_uint64());
  if (v.is_double()) {
    const double d = v.as_double();
    if (!std::isfinite(d)) return "0";
    return fmt::format("{}", d);
  }
  return "0";
}

bool Positive(const std::string& amount) { return std::strtod(amount.c_str(), nullptr) > 0; }

bool IdsValidos(const std::string& ids) {
  for (const char c : ids) {
    if (!((c >= '0' && c <= '9') || c == ',' || c == ' ')) return false;
  }
  return true;
}

std::string Hoje() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool ParteInteira(const std::string& s, int& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (end != s.c_str() + s.size()) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

std::string ParseDataISO(const std::string& s) {
  if (s.size() < 10) return "";
  int y = 0, m = 0, d = 0;
  if (!ParteInteira(s.substr(0, 4), y) || !ParteInteira(s.substr(5, 2), m) || !ParteInteira(s.substr(8, 2), d))
    return "";
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 1 || !ymd.ok()) return "";
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

TServerResponsePtr TCommandPrevisao::Execute(const std::string& command, const json::object& params) {
  try {
    Logger().Debug("TCommandPrevisao.Execute: " + command);
    GarantirDdlPrimeiroUso(*this, "previsao.cobranca_bancaria", {kSqlColunasCobranca});
    const std::string cmd = ToLower(command);
    if (cmd == "previsao.novo") return ProcessNovo(params);
    if (cmd == "previsao.alterar") return ProcessAlterar(params);
    if (cmd == "previsao.excluir") return ProcessExcluir(params);
    if (cmd == "previsao.desfazerexcl") return ProcessDesfazerExcl(params);
    if (cmd == "previsao.baixar") return ProcessBaixar(params);
    if (cmd == "previsao.desfazerbaixa") return ProcessDesfazerBaixa(params);
    Logger().Warning("Comando inválido em previsao: " + command);
    return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
  } catch (const std::exception& e) {
    LogError(command, e);
    return Soft(e.what());
  }
}

TServerResponsePtr TCommandPrevisao::Run(const char* command, const char* failPrefix, const json::object& params,
                                         TServerResponsePtr (TCommandPrevisao::*body)(const json::object&)) {
  try {
    auto reply = (this->*body)(params);
    if (reply && reply->Status == TRequestStatus::rsSuccess) LogAudit(command, params);
    return reply;
  } catch (const std::exception& e) {
    LogError(command, e);
    return Soft(failPrefix + std::string(e.what()));
  }
}

TServerResponsePtr TCommandPrevisao::ProcessNovo(const json::object& params) {
  return Run("previsao.novo", "Erro ao cadastrar previsão: ", params, &TCommandPrevisao::DoNovo);
}
TServerResponsePtr TCommandPrevisao::ProcessAlterar(const json::object& params) {
  return Run("previsao.alterar", "Erro ao alterar previsão: ", params, &TCommandPrevisao::DoAlterar);
}
TServerResponsePtr TCommandPrevisao::ProcessExcluir(const json::object& params) {
  return Run("previsao.excluir", "Erro ao excluir previsão: ", params, &TCommandPrevisao::DoExcluir);
}
TServerResponsePtr TCommandPrevisao::ProcessDesfazerExcl(const json::object& params) {
  return Run("previsao.desfazerexcl", "Erro ao restaurar previsão: ", params, &TCommandPrevisao::DoDesfazerExcl);
}
TServerResponsePtr TCommandPrevisao::ProcessBaixar(const json::object& params) {
  return Run("previsao.baixar", "Erro ao baixar previsão: ", params, &TCommandPrevisao::DoBaixar);
}
TServerResponsePtr TCommandPrevisao::ProcessDesfazerBaixa(const json::object& params) {
  return Run("previsao.desfazerbaixa", "Erro ao desfazer baixa: ", params, &TCommandPrevisao::DoDesfazerBaixa);
}

void TCommandPrevisao::SincAgenda(const std::string& ids) {
  SincIdsCSV(*this, CurrentCompanyID, ids);
  SincronizarAgendaFinResumos(*this, CurrentCompanyID);
}

std::string TCommandPrevisao::CompaniesOf(const std::string& ids) {
  std::string out;
  for (const auto& row : ExecuteQuery(kSqlEmpresasDosTitulos, {"ids", ids})) {
    const int32_t emp = TSqlValue(row.as_object().at("idemp")).AsInt();
    if (!CanEnterCompany(emp)) continue;
    if (!out.empty()) out += ",";
    out += std::to_string(emp);
  }
  return out;
}

TServerResponsePtr TCommandPrevisao::DoNovo(const json::object& params) {
  TServerResponse check;
  int32_t codemp = 0;
  if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
  const std::string tiplnc = RegisterUpper(RegisterReadText(params, "tiplnc", "C"));
  const std::string tipfav = RegisterUpper(RegisterReadText(params, "tipfav", "C"));
  const int32_t idfav = RegisterReadInt(params, "idfav", 0);
  const int32_t idhistp = RegisterReadInt(params, "idhistp", 0);
  const int32_t idtipdoc = RegisterReadInt(params, "idtipdoc", 0);
  const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
  const int32_t idccusto = RegisterReadInt(params, "idccusto", 0);
  const int32_t idsetor = RegisterReadInt(params, "idsetor", 0);
  const std::string vlr = ReadAmount(params, "vlr");
  int32_t parcelas = RegisterReadInt(params, "parcelas", 1);
  if (idfav <= 0) return Soft("Favorecido é obrigatório");
  if (idhistp <= 0) return Soft("Histórico padrão é obrigatório");
  if (idtipdoc <= 0) return Soft("Forma de pagamento é obrigatória");
  if (idcnt <= 0) return Soft("Conta caixa/banco é obrigatória");
  if (!Positive(vlr)) return Soft("Valor deve ser maior que zero");
  parcelas = std::clamp(parcelas, 1, 60);
  std::string dtaemiss = RegisterReadText(params, "dtaemiss");
  if (dtaemiss.empty()) dtaemiss = Hoje();
  std::string base = ParseDataISO(RegisterReadText(params, "dtavnc"));
  if (base.empty()) base = Hoje();

  const std::string histcmp = RegisterReadText(params, "histcmp");
  const std::string ndoc = RegisterReadText(params, "ndoc");
  const std::string obs = RegisterReadText(params, "obs");

  std::string ids;
  {
    TTransactionScope scope(*this);
    for (int32_t i = 1; i <= parcelas; ++i) {
      const int32_t id =
          ExecuteScalar(kSqlInserirTitulo,
                        {"idemp", codemp, "iduser", CurrentUserID, "tiplnc", tiplnc, "idhistp", idhistp, "idccusto",
                         idccusto, "idsetor", idsetor, "idtipdoc", idtipdoc, "idcnt", idcnt, "dtaemiss", dtaemiss,
                         "base", base, "prc", i, "vlr", vlr, "histcmp", histcmp, "ndoc", ndoc, "obs", obs, "tipfav", tipfav,
                         "idfav", idfav, "totprc", parcelas})
              .AsInt();
      if (!ids.empty()) ids += ",";
      ids += std::to_string(id);
    }
    scope.Commit();
  }
  SincIdsCSV(*this, codemp, ids);
  SincronizarAgendaFinResumos(*this, codemp);
  Logger().Info(fmt::format("previsao.novo | codemp={} | tiplnc={} | ids={}", codemp, tiplnc, ids));
  auto reply = Reply(TRequestStatus::rsSuccess, RegisterFormat("%d parcela(s) cadastrada(s) com sucesso", parcelas));
  JAdd(reply->Data, "ids", json::string(ids));
  JAdd(reply->Data, "parcelas", parcelas);
  return reply;
}

TServerResponsePtr TCommandPrevisao::DoAlterar(const json::object& params) {
  const int32_t id = RegisterReadInt(params, "id", 0);
  const int32_t idfav = RegisterReadInt(params, "idfav", 0);
  const std::string vlr = ReadAmount(params, "vlr");
  if (id <= 0) return Soft("Id é obrigatório");
  if (idfav <= 0) return Soft("Favorecido é obrigatório");
  if (!Positive(vlr)) return Soft("Valor deve ser maior que zero");
  const std::string emps = CompaniesOf(std::to_string(id));
  const std::string tiplnc = RegisterUpper(RegisterReadText(params, "tiplnc", "C"));
  const std::string tipfav = RegisterUpper(RegisterReadText(params, "tipfav", "C"));
  const int32_t idhistp = RegisterReadInt(params, "idhistp", 0);
  const int32_t idccusto = RegisterReadInt(params, "idccusto", 0);
  const int32_t idsetor = RegisterReadInt(params, "idsetor", 0);
  const int32_t idtipdoc = RegisterReadInt(params, "idtipdoc", 0);
  const int32_t idcnt = RegisterReadInt(params, "idcnt", 0);
  const std::string dtaemiss = RegisterReadText(params, "dtaemiss");
  const std::string dtavnc = RegisterReadText(params, "dtavnc");
  const std::string histcmp = RegisterReadText(params, "histcmp");
  const std::string ndoc = RegisterReadText(params, "ndoc");
  const std::string obs = RegisterReadText(params, "obs");
  const int32_t n = ExecuteCommand(
      kSqlAlterarTitulo,
      {"iduser", CurrentUserID, "tiplnc", tiplnc, "idhistp", idhistp, "idccusto", idccusto, "idsetor", idsetor,
       "idtipdoc", idtipdoc, "idcnt", idcnt, "dtaemiss", dtaemiss, "dtavnc", dtavnc, "vlr", vlr, "histcmp", histcmp,
       "ndoc", ndoc, "obs", obs, "tipfav", tipfav, "idfav", idfav, "id", id, "emps", emps});
  if (n == 0) return Soft("Registro não encontrado ou não pode ser alterado (status inválido)");
  SincronizarAgendaFinTitulo(*this, CurrentCompanyID, id);
  SincronizarAgendaFinResumos(*this, CurrentCompanyID);
  auto reply = Reply(TRequestStatus::rsSuccess, "Registro alterado com sucesso");
  JAdd(reply->Data, "id", id);
  return reply;
}

TServerResponsePtr TCommandPrevisao::DoExcluir(const json::object& params) {
  const std::string ids = RegisterReadText(params, "ids");
  if (ids.empty()) return Soft("Informe os ids para excluir");
  if (!IdsValidos(ids)) return Soft(kMsgListaIdsInvalida);
  const std::string usuario = std::to_string(CurrentUserID);
  const std::string emps = CompaniesOf(ids);
  const int32_t n =
      ExecuteCommand(kSqlExcluirTitulos, {"iduser", CurrentUserID, "usuario", usuario, "ids", ids, "emps", emps});
  SincAgenda(ids);
  auto reply = Reply(TRequestStatus::rsSuccess, RegisterFormat("%d registro(s) movido(s) para lixeira", n));
  JAdd(reply->Data, "afetados", n);
  return reply;
}

TServerResponsePtr TCommandPrevisao::DoDesfazerExcl(const json::object& params) {
  const std::string ids = RegisterReadText(params, "ids");
  if (ids.empty()) return Soft("Informe os ids para restaurar");
  if (!IdsValidos(ids)) return Soft(kMsgListaIdsInvalida);
  const std::string emps = CompaniesOf(ids);
  const int32_t n = ExecuteCommand(kSqlRestaurarTitulos, {"iduser", CurrentUserID, "ids", ids, "emps", emps});
  SincAgenda(ids);
  auto reply = Reply(TRequestStatus::rsSuccess, RegisterFormat("%d registro(s) restaurado(s)", n));
  JAdd(reply->Data, "afetados", n);
  return reply;
}

TServerResponsePtr TCommandPrevisao::DoBaixar(const json::object& params) {
  const std::string ids = RegisterReadText(params, "ids");
  if (ids.empty()) return Soft("Informe os ids para baixar");
  if (!IdsValidos(ids)) return Soft(kMsgListaIdsInvalida);
  std::string dtabaixa = RegisterReadText(params, "dtabaixa");
  if (dtabaixa.empty()) dtabaixa = Hoje();
  const json::array* lancs = JArr(params, "lancamentos");
  if (lancs == nullptr || lancs->empty()) return Soft("Informe pelo menos um lançamento");

  // Every line is checked before anything is written; a line that is not
  // an object reads as an empty one.
  static const json::object kVazio;
  std::vector<const json::object*> linhas;
  for (const auto& v : *lancs) linhas.push_back(v.is_object() ? &v.as_object() : &kVazio);
  for (size_t i = 0; i < linhas.size(); ++i) {
    const json::object& l = *linhas[i];
    const auto pos = static_cast<int64_t>(i + 1);
    if (RegisterReadInt(l, "idcnt", 0) < 1) return Soft(RegisterFormat("Lançamento %d: conta é obrigatória", pos));
    if (RegisterReadInt(l, "idhistp", 0) < 1)
      return Soft(RegisterFormat("Lançamento %d: histórico é obrigatório", pos));
    if (RegisterReadInt(l, "idtipdoc", 0) < 1)
      return Soft(RegisterFormat("Lançamento %d: forma de pgto é obrigatória", pos));
    if (!Positive(ReadAmount(l, "vlr"))) return Soft(RegisterFormat("Lançamento %d: valor deve ser > zero", pos));
  }

  int32_t afetados = 0;
  {
    TTransactionScope scope(*this);
    const std::string emps = CompaniesOf(ids);
    json::array titulo = ExecuteQuery(kSqlTituloPendente, {"ids", ids, "emps", emps});
    if (titulo.empty()) return Soft("Nenhum registro pendente encontrado para baixar");
    const json::object& t = titulo.front().as_object();
    int32_t idemp = TSqlValue(t.at("idemp")).AsInt();
    if (TSqlValue(t.at("idemp")).IsNull()) idemp = CurrentCompanyID;
    const TSqlValue tipfav(t.at("tipfav"));
    const TSqlValue idfav(t.at("idfav"));
    const std::string usuario = std::to_string(CurrentUserID);
    afetados = ExecuteCommand(kSqlBaixarTitulos, {"iduser", CurrentUserID, "dtabx", dtabaixa, "usuario", usuario,
                                                  "ids", ids, "emps", emps});
    if (afetados == 0) return Soft("Falha ao atualizar os registros (status inesperado)");
    for (const json::object* lp : linhas) {
      const json::object& l = *lp;
      std::string dtalnc = RegisterReadText(l, "dtalnc");
      if (dtalnc.empty()) dtalnc = dtabaixa;
      const std::string tiplnc = RegisterReadText(l, "tiplnc", "C");
      const int32_t idcnt = RegisterReadInt(l, "idcnt", 0);
      const int32_t idhistp = RegisterReadInt(l, "idhistp", 0);
      const int32_t idccusto = RegisterReadInt(l, "idccusto", 0);
      const int32_t idsetor = RegisterReadInt(l, "idsetor", 0);
      const int32_t idfrmpgto = RegisterReadInt(l, "idtipdoc", 0);
      const std::string vlr = ReadAmount(l, "vlr");
      const std::string histcmp = RegisterReadText(l, "histcmp");
      const std::string obs = RegisterReadText(l, "obs");
      const std::string ndoc = "IDs Prv: " + ids;
      ExecuteCommand(kSqlInserirLancamento,
                     {"idemp", idemp, "iduser", CurrentUserID, "tiplnc", tiplnc, "idcnt", idcnt, "idhistp", idhistp,
                      "idccusto", idccusto, "idsetor", idsetor, "idfrmpgto", idfrmpgto, "dtalnc", dtalnc, "vlr", vlr,
                      "histcmp", histcmp, "obs", obs, "ndoc", ndoc, "tipfav", tipfav, "idfav", idfav, "idstb001",
                      ids});
    }
    scope.Commit();
  }
  SincAgenda(ids);
  Logger().Info(fmt::format("previsao.baixar | ids={} | lancamentos={} | afetados={}", ids, linhas.size(), afetados));
  auto reply = Reply(TRequestStatus::rsSuccess,
                     RegisterFormat("%d título(s) baixado(s), %d lançamento(s) gerado(s)", afetados,
                                    static_cast<int64_t>(linhas.size())));
  JAdd(reply->Data, "afetados", afetados);
  return reply;
}

TServerResponsePtr TCommandPrevisao::DoDesfazerBaixa(const json::object& params) {
  const std::string ids = RegisterReadText(params, "ids");
  if (ids.empty()) return Soft("Informe os ids para desfazer baixa");
  if (!IdsValidos(ids)) return Soft(kMsgListaIdsInvalida);
  const std::string usuario = std::to_string(CurrentUserID);
  const std::string emps = CompaniesOf(ids);
  const int32_t n =
      ExecuteCommand(kSqlDesfazerBaixa, {"iduser", CurrentUserID, "usuario", usuario, "ids", ids, "emps", emps});
  if (n == 0) return Soft("Nenhum registro encontrado com status baixado");
  SincAgenda(ids);
  auto reply = Reply(TRequestStatus::rsSuccess, RegisterFormat("%d registro(s) reaberto(s) com sucesso", n));
  JAdd(reply->Data, "afetados", n);
  return reply;
}

}  // namespace velmar
