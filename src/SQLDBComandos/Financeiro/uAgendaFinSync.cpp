/*
 * Keeps the agenda table in step with the finance titles. Each sync reads the current state, then
 * either upserts an event or deletes it, using a text key (origem_chave) that is the same on every
 * run, so repeated calls refresh one row instead of adding more. Amounts leave the database as
 * whole cents and are turned into text by FormatBRLCents. SincIdsCSV feeds single titles to
 * SincronizarAgendaFinTitulo, while SincronizarAgendaFinResumos covers the four company summaries.
 */
#include "SQLDBComandos/Financeiro/uAgendaFinSync.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>

namespace velmar {

namespace {

// The counterparty is chosen by the title's kind; supplier and employee
// codes are per company, so the title's own company is preferred.
const char* const kSqlTituloAgenda =
    "SELECT t.tiplnc, UPPER(TRIM(COALESCE(t.status, ''))) AS status,"
    " CAST(ROUND(COALESCE(t.vlrsld, 0) * 100) AS bigint) AS centavos,"
    " COALESCE(to_char(t.dtavnc, 'YYYY-MM-DD'), '') AS dtavnc,"
    " COALESCE(t.dtavnc BETWEEN CURRENT_DATE AND CURRENT_DATE + 7, false) AS na_janela,"
    " COALESCE(CASE TRIM(t.tipfav)"
    "  WHEN 'C' THEN (SELECT c.nome FROM geral.clientes c WHERE c.cod = t.idfav)"
    "  WHEN 'F' THEN (SELECT f.nome FROM geral.frndor f WHERE f.cod = t.idfav"
    "   ORDER BY (f.codemp = t.idemp) DESC LIMIT 1)"
    "  WHEN 'L' THEN (SELECT l.nome FROM geral.funcnr l WHERE l.cod = t.idfav"
    "   ORDER BY (l.codemp = t.idemp) DESC LIMIT 1)"
    " END, '') AS nomefav"
    " FROM financeiro.tb001 t WHERE t.id = :id AND t.idemp = :codemp";

const char* const kSqlApagarEvento =
    "DELETE FROM geral.agenda_eventos WHERE codemp = :codemp AND origem_chave = :chave";

// The upsert needs a unique index on (codemp, origem_chave). On conflict tipo and status stay as
// stored, so a status changed in the agenda survives the next sync. The event runs from 08:00 on
// the due day to midnight at its end, the start of the day after.
const char* const kSqlGravarEventoTitulo =
    "INSERT INTO geral.agenda_eventos (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, observacao, origem,"
    " origem_id, origem_chave, sincronizado_em, dtacad, dtalter)"
    " VALUES (:codemp, :titulo, :tipo, 'agendado', CAST(CAST(:dtavnc AS text) || 'T08:00:00' AS timestamp),"
    " CAST(CAST(:dtavnc AS date) + 1 AS timestamp), TRUE, :observacao, 'financeiro', :id, :chave, NOW(), NOW(),"
    " NOW())"
    " ON CONFLICT (codemp, origem_chave) DO UPDATE SET titulo = EXCLUDED.titulo, inicio = EXCLUDED.inicio,"
    " fim = EXCLUDED.fim, observacao = EXCLUDED.observacao, sincronizado_em = NOW(), dtalter = NOW()";

const char* const kSqlResumoAtraso =
    "SELECT count(*) AS n, CAST(ROUND(COALESCE(SUM(vlrsld), 0) * 100) AS bigint) AS centavos"
    " FROM financeiro.tb001 WHERE idemp = :codemp AND tiplnc = :tiplnc AND status IN ('A', 'P', 'I')"
    " AND vlrsld > 0 AND dtavnc < CURRENT_DATE";
const char* const kSqlResumoHoje =
    "SELECT count(*) AS n, CAST(ROUND(COALESCE(SUM(vlrsld), 0) * 100) AS bigint) AS centavos"
    " FROM financeiro.tb001 WHERE idemp = :codemp AND tiplnc = :tiplnc AND status IN ('A', 'P', 'I')"
    " AND vlrsld > 0 AND dtavnc = CURRENT_DATE";

// The key holds no date, so yesterday's summary row is moved to today rather than joined by a
// second one.
const char* const kSqlGravarResumo =
    "INSERT INTO geral.agenda_eventos (codemp, titulo, tipo, status, inicio, fim, dia_inteiro, observacao, origem,"
    " origem_chave, sincronizado_em, dtacad, dtalter)"
    " VALUES (:codemp, :titulo, :tipo, 'agendado', CAST(CURRENT_DATE AS timestamp),"
    " CAST(CURRENT_DATE + 1 AS timestamp), TRUE, :observacao, 'financeiro', :chave, NOW(), NOW(), NOW())"
    " ON CONFLICT (codemp, origem_chave) DO UPDATE SET titulo = EXCLUDED.titulo,"
    " observacao = EXCLUDED.observacao, inicio = EXCLUDED.inicio, fim = EXCLUDED.fim, sincronizado_em = NOW(),"
    " dtalter = NOW()";

// Anything but "C" counts as a payment, here and in the labels below.
std::string Tipo(const std::string& tiplnc) { return tiplnc == "C" ? "RECEBIMENTO" : "PAGAMENTO"; }

void DeleteEventoFin(TCommandBase& cmd, int32_t codEmp, const std::string& chave) {
  cmd.RunCommand(kSqlApagarEvento, {"codemp", codEmp, "chave", chave});
}

// Company 3 with "D" and "HOJE" uses the key FIN_PAGAR_HOJE:3. Any periodo other than "ATRASO" is
// treated as today.
void SincResumo(TCommandBase& cmd, int32_t codEmp, const std::string& tiplnc, const std::string& periodo) {
  const bool atraso = periodo == "ATRASO";
  const std::string chave =
      fmt::format("FIN_{}_{}:{}", tiplnc == "C" ? "RECEBER" : "PAGAR", atraso ? "ATRASO" : "HOJE", codEmp);
  json::array rows = cmd.RunQuery(atraso ? kSqlResumoAtraso : kSqlResumoHoje, {"codemp", codEmp, "tiplnc", tiplnc});
  const int64_t n = rows.empty() ? 0 : TSqlValue(rows.front().as_object().at("n")).AsInt64();
  // With nothing left to report, the event of an earlier run has to go, or the agenda would keep
  // showing an old total.
  if (n == 0) {
    DeleteEventoFin(cmd, codEmp, chave);
    return;
  }
  const int64_t centavos = TSqlValue(rows.front().as_object().at("centavos")).AsInt64();
  const char* rotulo =
      tiplnc == "C" ? (atraso ? "Receber vencido" : "Receber hoje") : (atraso ? "Pagar vencido" : "Pagar hoje");
  const std::string titulo =
      fmt::format("{} {} — {} título{}", tiplnc == "C" ? "📥" : "📤", rotulo, n, n == 1 ? "" : "s");
  // clang-format off
  cmd.RunCommand(kSqlGravarResumo, {"codemp", codEmp, "titulo", titulo, "tipo", Tipo(tiplnc), "observacao",
                                    FormatBRLCents(centavos), "chave", chave});
  // clang-format on
}

}  // namespace

std::string FormatBRLCents(int64_t cents) {
  const bool negativo = cents < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose positive value does not fit
  // int64_t.
  const uint64_t abs = negativo ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  const std::string digitos = std::to_string(abs / 100);
  std::string inteiro;
  inteiro.reserve(digitos.size() + digitos.size() / 3);
  for (size_t i = 0; i < digitos.size(); ++i) {
    // A dot goes in where the digits still to come are a multiple of three: 123456789 cents gives
    // "1234567", with dots before index 1 (6 left) and index 4 (3 left), so "R$ 1.234.567,89".
    if (i > 0 && (digitos.size() - i) % 3 == 0) inteiro += '.';
    inteiro += digitos[i];
  }
  return fmt::format("R$ {}{},{:02}", negativo ? "-" : "", inteiro, abs % 100);
}

std::string FormatBRL(double v) {
  // NaN and infinities have no integer value to cast to, so they print as "R$ 0,00".
  if (!std::isfinite(v)) return FormatBRLCents(0);
  // nearbyint under the default rounding mode: halves to even.
  return FormatBRLCents(static_cast<int64_t>(std::nearbyint(v * 100.0)));
}

void SincronizarAgendaFinTitulo(TCommandBase& cmd, int32_t codEmp, int32_t id) {
  if (codEmp <= 0 || id <= 0) return;
  const std::string chave = fmt::format("FIN_TITULO:{}:{}", codEmp, id);
  try {
    json::array rows = cmd.RunQuery(kSqlTituloAgenda, {"id", id, "codemp", codEmp});
    // A title that is no longer found goes the same way as one that no longer qualifies: its event
    // is deleted.
    bool manter = !rows.empty();
    std::string tiplnc, dtavnc, nomefav;
    int64_t centavos = 0;
    if (manter) {
      const json::object& r = rows.front().as_object();
      const std::string status = TSqlValue(r.at("status")).AsString();
      tiplnc = TSqlValue(r.at("tiplnc")).AsString();
      centavos = TSqlValue(r.at("centavos")).AsInt64();
      dtavnc = TSqlValue(r.at("dtavnc")).AsString();
      nomefav = TSqlValue(r.at("nomefav")).AsString();
      const bool aberto = status == "A" || status == "P" || status == "I";
      // The title keeps its event only while its status is A, P or I, cents are left to pay, and
      // the due date lies from today to seven days ahead, both ends included.
      manter = aberto && centavos > 0 && !dtavnc.empty() && r.at("na_janela").is_bool() && r.at("na_janela").as_bool();
    }
    if (!manter) {
      DeleteEventoFin(cmd, codEmp, chave);
      return;
    }
    std::string titulo = (tiplnc == "C" ? "📥 Receber: " : "📤 Pagar: ") + FormatBRLCents(centavos);
    if (!nomefav.empty()) titulo += " — " + nomefav;
    // clang-format off
    cmd.RunCommand(kSqlGravarEventoTitulo, {"codemp", codEmp, "titulo", titulo, "tipo", Tipo(tiplnc), "dtavnc", dtavnc,
                                            "observacao", "Vcto: " + dtavnc, "id", id, "chave", chave});
    // clang-format on
    Logger().Info(fmt::format("AgendaFinSync: evento individual {}", chave));
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("AgendaFinSync.Titulo: {} [{}]", e.what(), chave));
  }
}

void SincronizarAgendaFinResumos(TCommandBase& cmd, int32_t codEmp) {
  if (codEmp <= 0) return;
  // One try covers the four calls, so a failure skips the summaries after it; those already
  // written are not undone here.
  try {
    SincResumo(cmd, codEmp, "C", "ATRASO");
    SincResumo(cmd, codEmp, "D", "ATRASO");
    SincResumo(cmd, codEmp, "C", "HOJE");
    SincResumo(cmd, codEmp, "D", "HOJE");
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("AgendaFinSync.Resumos: {} [codemp={}]", e.what(), codEmp));
  }
}

void SincIdsCSV(TCommandBase& cmd, int32_t codEmp, const std::string& idsCsv) {
  size_t start = 0;
  // "<=" permits a last pass on an empty item after a trailing comma, which the test below drops.
  while (start <= idsCsv.size()) {
    size_t comma = idsCsv.find(',', start);
    if (comma == std::string::npos) comma = idsCsv.size();
    const std::string item = Trim(std::string_view(idsCsv).substr(start, comma - start));
    char* end = nullptr;
    const long id = item.empty() ? 0 : std::strtol(item.c_str(), &end, 10);
    // strtol must consume the whole item: "12, 7x,9" syncs 12 and 9 and passes over "7x".
    if (!item.empty() && end == item.c_str() + item.size() && id > 0 && id <= INT32_MAX)
      SincronizarAgendaFinTitulo(cmd, codEmp, static_cast<int32_t>(id));
    start = comma + 1;
  }
}

}  // namespace velmar
