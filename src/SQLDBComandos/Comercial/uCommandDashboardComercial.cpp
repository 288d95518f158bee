/*
 * Answers the dashboard.* commands and comercial.dashboard by turning request parameters into SQL
 * over the sales tables and sending back the rows. Execute hands a command to Despachar, which
 * checks dates and business rules and then finds the handler in a table of member functions. The
 * handlers written here fill a TDashSql in the order of the SQL text: an open WHERE, then the
 * filters, then grouping, ordering and limit. Serie carries the plain indicators and
 * FiltrosDimensao the ones with many filters, while Indicador wraps both with logging and failure
 * handling. CurrentCompanyID is the shared state that narrows the queries to one company.
 */
#include "SQLDBComandos/Comercial/uCommandDashboardComercial.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <stdexcept>

namespace velmar {

namespace {

const char* const kMsgComandoNaoReconhecido = "Comando não reconhecido: ";
const char* const kSeparador = "========================================";

// The indicators not built yet answer only their text.
constexpr char kReservadoVendasRegiao[] = "Vendas por região - Implementar";
// These are named arrays and not pointers to literals because each one is a template argument of
// Reservado in the action table, and a string literal cannot be used there directly.
constexpr char kReservadoDevolucoes[] = "Devoluções - Implementar";
constexpr char kReservadoComissoes[] = "Comissões - Implementar";
constexpr char kReservadoMargemLucro[] = "Margem de lucro - Implementar";
constexpr char kReservadoPrevisaoVendas[] = "Previsão de vendas - Implementar";
constexpr char kReservadoComparativoPeriodos[] = "Comparativo de períodos - Implementar";
constexpr char kReservadoFunilVendas[] = "Funil de vendas - Implementar";
constexpr char kReservadoRetencaoClientes[] = "Retenção de clientes - Implementar";
constexpr char kReservadoLtv[] = "LTV - Implementar";
constexpr char kReservadoRfv[] = "RFV - Implementar";
constexpr char kReservadoCohortAnalysis[] = "Análise de Coorte - Implementar";

// With the default of 0, callers here read "absent" and "zero" the same way, which is why their
// tests are written as > 0 or >= 1.
int32_t IntOf(const json::object& req, std::string_view key, int32_t def = 0) {
  return TCommandBase::GetIntField(req, key, def);
}

// A value made of blanks counts as empty, so a form field sent with spaces does not activate a
// rule.
bool NonEmpty(const json::object& req, std::string_view key) { return !Trim(JStr(req, key)).empty(); }

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  // The year is made to start in March, which puts the leap day last and keeps it out of the month
  // arithmetic. January and February therefore belong to the year before: 2024-02-29 is worked out
  // with y = 2023.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted by 399 first to round
  // down to the right 400-year block.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before the month, counted from March: March gives 2 / 5 = 0 and April gives 155 / 5 = 31.
  // Adding -3 to an unsigned month wraps, but the sum is still right because m is above 2 on that
  // branch.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year block has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 2024-02-29: era 5, doe 8765, so 730485 + 8765 - 719468 = 19782.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, written as zero-padded ISO text. Day 19782 gives era 5, doe 8765, yoe
// 23, doy 365 and mp 11, which is 2024-02-29 again.
std::string CivilText(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before dividing by 365. The last term is 1 only on the final day
  // of a 400-year block, which would otherwise spill into a year 400 that the block does not have.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the previous year, so that year is given back here.
  return fmt::format("{:04}-{:02}-{:02}", y + (m <= 2), m, d);
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month must be 1 to 12, since it indexes the table without a check; StrictDate tests the
// range before calling.
unsigned DaysInMonth(int y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : days[m - 1];
}

// "yyyy-mm-dd" exactly, else the conversion error.
int64_t StrictDate(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  // Receives any character left after the day. "2024-2-290" is also ten characters long, but it
  // fills this fourth field, so sscanf returns 4 and the date is refused.
  char tail = 0;
  // The order of the tests matters: the month range is settled before DaysInMonth uses it as an
  // index, and a failed scan stops the chain before y, m and d are judged.
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3 || m < 1 || m > 12 ||
      d < 1 || d > DaysInMonth(y, m))
    throw std::runtime_error("\"" + text + "\" is not a valid date");
  return DaysFromCivil(y, m, d);
}

// An ISO 8601 date, optionally followed by a time; else the conversion error.
int64_t IsoDate(const std::string& text) {
  const std::string t = Trim(text);
  // The time is cut off without being checked: "2024-05-10T08:00" becomes "2024-05-10". Without a
  // T or blank at position 10 the whole text goes on, so "2024-05-100" fails the length test in
  // StrictDate.
  return StrictDate(t.size() > 10 && (t[10] == 'T' || t[10] == ' ') ? t.substr(0, 10) : t);
}

// Current time in the machine's local zone. localtime_r fills the local struct and not a shared
// buffer, so concurrent requests do not overwrite each other. Callers must add 1900 to tm_year and
// 1 to tm_mon.
std::tm Agora() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

}  // namespace

// Values is a flat list where a parameter's name is followed by its value, so both must be
// appended together. The counter rises before use: from 0, the first call stores "db1" and returns
// ":db1" for the SQL text.
std::string TDashSql::Bind(TSqlValue value) {
  std::string name = fmt::format("db{}", ++Next);
  Values.emplace_back(name);
  Values.emplace_back(std::move(value));
  return ":" + name;
}

// ---- Periods ----------------------------------------------------------------

double TCommandDashboardComercial::DeltaPct(double current, double previous) {
  // Change relative to the earlier figure: 150 against 100 gives 50, and 80 against 100 gives -20.
  if (previous != 0) return (current - previous) / previous * 100;
  // With nothing to divide by, zero against zero is no change and any other current value is
  // reported as 100.
  return current == 0 ? 0 : 100;
}

// Works by writing ano and mes into the request, not by adding SQL, so it has to run before the
// filters that read those keys. A request that already names a period is left untouched; for
// ultimos_dias that means a value of at least 1.
void TCommandDashboardComercial::ApplyDefaultDateFilter(json::object& req) {
  const bool namesPeriod = NonEmpty(req, "dataini") || NonEmpty(req, "datafim") || IntOf(req, "ano") > 0 ||
                           IntOf(req, "mes") > 0 || NonEmpty(req, "periodo_relativo") ||
                           IntOf(req, "ultimos_dias") >= 1;
  if (namesPeriod) return;
  const std::tm now = Agora();
  req["ano"] = now.tm_year + 1900;
  req["mes"] = now.tm_mon + 1;
  Logger().Debug(fmt::format("DATA PADRÃO APLICADA: Mês {}/{}", now.tm_mon + 1, now.tm_year + 1900));
}

// Fills the requested period and the one just before it as ISO texts. The first match wins: both
// dates, then year with month, then year alone, then the current month. A month outside 1 to 12
// falls through to the whole year, and a malformed date throws from StrictDate.
void TCommandDashboardComercial::ResolverPeriodoComparativo(const json::object& req, std::string& ini, std::string& fim,
                                                            std::string& iniAnt, std::string& fimAnt) {
  int64_t start = 0, end = 0;
  const std::string di = Trim(JStr(req, "dataini")), df = Trim(JStr(req, "datafim"));
  const int32_t ano = IntOf(req, "ano"), mes = IntOf(req, "mes");
  // Both ends are needed here; a single date is ignored and the choice moves on to ano and mes.
  if (!di.empty() && !df.empty()) {
    start = StrictDate(di);
    end = StrictDate(df);
  } else if (ano >= 1 && mes >= 1 && mes <= 12) {
    start = DaysFromCivil(ano, mes, 1);
    end = DaysFromCivil(ano, mes, DaysInMonth(ano, mes));
  } else if (ano >= 1) {
    start = DaysFromCivil(ano, 1, 1);
    end = DaysFromCivil(ano, 12, 31);
  } else {
    const std::tm now = Agora();
    const int y = now.tm_year + 1900;
    const unsigned m = now.tm_mon + 1;
    start = DaysFromCivil(y, m, 1);
    end = DaysFromCivil(y, m, DaysInMonth(y, m));
  }
  // Both ends count, hence the + 1. The previous period has the same number of days and ends the
  // day before, so it need not be a calendar month: March 2024 has 31 days and is compared with
  // 2024-01-30 to 2024-02-29.
  const int64_t days = end - start + 1;
  const int64_t prevEnd = start - 1;
  ini = CivilText(start);
  fim = CivilText(end);
  fimAnt = CivilText(prevEnd);
  iniAnt = CivilText(prevEnd - days + 1);
}

// ---- Request rules ----------------------------------------------------------

bool TCommandDashboardComercial::ValidateDateParams(const json::object& req) {
  // Any year passes: the indicators simply find nothing outside the data.
  if (NonEmpty(req, "dataini") && NonEmpty(req, "datafim") &&
      SafeDate(JStr(req, "dataini")) > SafeDate(JStr(req, "datafim"))) {
    Logger().Error("Data inicial maior que data final!");
    return false;
  }
  // A request with one date or none arrives here without any comparison, since there is no
  // interval to check.
  return true;
}

// Only three commands have rules; any other passes. A broken rule returns false, but a malformed
// date in the monthly sales throws from IsoDate, so that case leaves through the exception path of
// Execute and not through the refusal in Despachar.
bool TCommandDashboardComercial::ValidateBusinessRules(const json::object& req, const std::string& endpoint) {
  const std::string cmd = ToLower(endpoint);
  bool ok = true;
  if (cmd == "dashboard.vendas_mensais") {
    if (NonEmpty(req, "dataini") && NonEmpty(req, "datafim")) {
      // The gap is a plain difference of day numbers, so the end day is not counted. 2022-01-01 to
      // 2024-01-01 is 730 and passes; 2023-01-01 to 2025-01-01 spans the leap year 2024, is 731
      // and fails.
      const int64_t a = IsoDate(JStr(req, "dataini")), b = IsoDate(JStr(req, "datafim"));
      if (a > b) {
        Logger().Warning("Data inicial maior que data final");
        ok = false;
      } else if (b - a > 730) {
        Logger().Warning(fmt::format("Intervalo de {} dias excede o máximo de {} dias", b - a, 730));
        ok = false;
      }
    }
  } else if (cmd == "dashboard.top_clientes") {
    // An absent limit is tested as 10 and passes, although the query itself then uses its own
    // default of 5. An explicit 0 is refused here, before Limite could read it as "no limit".
    const int32_t limit = IntOf(req, "limit", 10);
    if (limit < 1 || limit > 100) {
      Logger().Warning(fmt::format("Validação falhou: {} = {} (deve estar entre {} e {})", "limit", limit, 1, 100));
      ok = false;
    }
  } else if (cmd == "dashboard.kpis") {
    // Zero is accepted for both bounds; one negative bound is enough to refuse the request.
    if (JFloat(req, "valor_minimo") < 0 || JFloat(req, "valor_maximo") < 0) {
      Logger().Warning("Valores negativos não permitidos em KPIs");
      ok = false;
    }
  }
  if (!ok) Logger().Warning("Validação de regras de negócio falhou para: " + endpoint);
  return ok;
}

// ---- Filters ----------------------------------------------------------------

void TCommandDashboardComercial::ApplyCompany(TDashSql& q) const {
  // The condition names the alias v, so a query passed here must call the sales table v and
  // already have an open WHERE.
  if (CurrentCompanyID > 0) q.Filtro.Equal("v.codemp", CurrentCompanyID);
}

// Takes the request by mutable reference because it may write the default period into it; callers
// pass their own copy.
void TCommandDashboardComercial::ApplyCommonFilters(TDashSql& q, json::object& req) {
  if (CurrentCompanyID >= 1)
    q.Filtro.Equal("v.codemp", CurrentCompanyID);
  else
    Logger().Warning("✗ CurrentCompanyID = 0!");
  // A first gate on the presence of the keys. ApplyDefaultDateFilter then looks at the values too,
  // so a request with only ultimos_dias = 30 gets past this test but still receives no default
  // month.
  if (!JHas(req, "dataini") && !JHas(req, "datafim") && !JHas(req, "ano") && !JHas(req, "mes") &&
      !JHas(req, "periodo_relativo"))
    ApplyDefaultDateFilter(req);
  // Must follow the default period, which may just have set ano. The month is not filtered in this
  // method; ApplyDateFilters picks up mes later.
  q.Filtro.Int("EXTRACT(YEAR FROM v.dtalnc)", req, "ano");
  // The year range needs both ends; with just one of them neither condition is added.
  if (IntOf(req, "ano_inicio") > 0 && IntOf(req, "ano_fim") > 0) {
    q.Filtro.DatePart("YEAR", "v.dtalnc", req, "ano_inicio", TOperadorComparacao::opMaiorOuIgual);
    q.Filtro.DatePart("YEAR", "v.dtalnc", req, "ano_fim", TOperadorComparacao::opMenorOuIgual);
  }
  const int32_t trimestre = IntOf(req, "trimestre");
  if (trimestre >= 1 && trimestre <= 4)
    q.Filtro.DatePart("QUARTER", "v.dtalnc", req, "trimestre", TOperadorComparacao::opIgual);
  q.Filtro.Int("EXTRACT(DOW FROM v.dtalnc)", req, "dia_semana");
  q.Filtro.List("v.stavnd", req, "stavnd_list");
  q.Filtro.Str("v.stavnd", req, "stavnd");
  q.Filtro.List("v.codfun", req, "codfun_list");
  q.Filtro.List("v.codcli", req, "codcli_list");
  q.Filtro.List("i.codprod", req, "codprod_list");
  q.Filtro.List("e.codfrmpgto", req, "codfrmpgto_list");
  q.Filtro.Between("v.vlrtotliq", req, "valor_minimo", "valor_maximo");
  // The hours are inclusive and the four words cover the day without overlap: hour 12 belongs to
  // "manha" and hour 13 to "tarde". An unknown word leaves range null and adds nothing. Only the
  // fixed texts below enter the SQL, not the request's own word.
  if (JHas(req, "periodo_dia")) {
    const std::string p = ToLower(JStr(req, "periodo_dia"));
    const char* range = p == "manha"       ? "6 AND 12"
                        : p == "tarde"     ? "13 AND 18"
                        : p == "noite"     ? "19 AND 23"
                        : p == "madrugada" ? "0 AND 5"
                                           : nullptr;
    if (range) q.Filtro.Raw(fmt::format(" AND EXTRACT(HOUR FROM v.dtalnc) BETWEEN {}", range));
  }
}

// Each parameter present adds its own AND, so several together narrow the result and do not
// replace one another. The column is formatted into the SQL as it stands, so it must be a name
// fixed in the code and not a value from the request.
void TCommandDashboardComercial::ApplyDateFilters(TDashSql& q, const json::object& req, const char* column) {
  static const std::pair<const char*, const char*> kParts[] = {
      {"ano", "YEAR"},    {"mes", "MONTH"},      {"dia", "DAY"},  {"trimestre", "QUARTER"},
      {"semana", "WEEK"}, {"dia_semana", "DOW"}, {"hora", "HOUR"}};
  for (const auto& [key, part] : kParts) q.Filtro.DatePart(part, column, req, key, TOperadorComparacao::opIgual);
  static const std::pair<const char*, const char*> kTrunc[] = {{"mes_ano", "month"}, {"ano_trunc", "year"}};
  // The truncated column is compared for equality, so the bound date has to be the first day of
  // its month or year: for March 2024, 2024-03-01.
  for (const auto& [key, precision] : kTrunc) {
    const std::string text = Trim(JStr(req, key));
    if (!text.empty())
      q.Filtro.Raw(
          fmt::format(" AND DATE_TRUNC('{}', {}) = CAST({} AS date)", precision, column, q.Bind(SafeDate(text))));
  }
  // Compared without regard to case or outer blanks; a word outside the chain below adds no
  // condition.
  const std::string rel = ToLower(Trim(JStr(req, "periodo_relativo")));
  // Casting to DATE drops the time of day, so the equality tests against CURRENT_DATE match a
  // whole day.
  const std::string d = fmt::format("CAST({} AS DATE)", column);
  // The range is half open: the start is included and the end is not. For last_month during March
  // 2024 it runs from 2024-02-01 up to but excluding 2024-03-01, with no need to know how long
  // February is.
  auto range = [&](const std::string& from, const std::string& to) {
    q.Filtro.Raw(fmt::format(" AND {} >= {} AND {} < {}", d, from, d, to));
  };
  if (rel == "today")
    q.Filtro.Raw(fmt::format(" AND {} = CURRENT_DATE", d));
  else if (rel == "yesterday")
    q.Filtro.Raw(fmt::format(" AND {} = CURRENT_DATE - 1", d));
  else if (rel == "tomorrow")
    q.Filtro.Raw(fmt::format(" AND {} = CURRENT_DATE + 1", d));
  else if (rel == "this_week")
    range("DATE_TRUNC('week', CURRENT_DATE)", "DATE_TRUNC('week', CURRENT_DATE) + 7");
  else if (rel == "last_week")
    range("DATE_TRUNC('week', CURRENT_DATE) - 7", "DATE_TRUNC('week', CURRENT_DATE)");
  else if (rel == "this_month")
    range("DATE_TRUNC('month', CURRENT_DATE)", "DATE_TRUNC('month', CURRENT_DATE) + INTERVAL '1 month'");
  else if (rel == "last_month")
    range("DATE_TRUNC('month', CURRENT_DATE) - INTERVAL '1 month'", "DATE_TRUNC('month', CURRENT_DATE)");
  else if (rel == "this_year")
    range("DATE_TRUNC('year', CURRENT_DATE)", "DATE_TRUNC('year', CURRENT_DATE) + INTERVAL '1 year'");
  else if (rel == "last_year")
    range("DATE_TRUNC('year', CURRENT_DATE) - INTERVAL '1 year'", "DATE_TRUNC('year', CURRENT_DATE)");
  else if (rel == "last_7_days")
    q.Filtro.Raw(fmt::format(" AND {} >= CURRENT_DATE - 7", d));
  else if (rel == "last_30_days")
    q.Filtro.Raw(fmt::format(" AND {} >= CURRENT_DATE - 30", d));
  else if (rel == "last_90_days")
    q.Filtro.Raw(fmt::format(" AND {} >= CURRENT_DATE - 90", d));
  else if (rel == "next_7_days")
    q.Filtro.Raw(fmt::format(" AND {} BETWEEN CURRENT_DATE AND CURRENT_DATE + 7", d));
  else if (rel == "next_30_days")
    q.Filtro.Raw(fmt::format(" AND {} BETWEEN CURRENT_DATE AND CURRENT_DATE + 30", d));
  // Here the number of days is free, so it is bound as a parameter, unlike the fixed spans above.
  // Zero and negative values add nothing.
  const int32_t ultimos = IntOf(req, "ultimos_dias");
  if (ultimos > 0) q.Filtro.Raw(fmt::format(" AND {} >= CURRENT_DATE - {}", column, q.Bind(ultimos)));
  static const std::pair<const char*, const char*> kEste[] = {
      {"esta_semana", "'week'"}, {"este_mes", "'month'"}, {"este_ano", "'year'"}};
  // Read with the same index as kEste, so the two tables must keep the same order and length;
  // otherwise a month would be closed with the step of a week or a year.
  static const char* const kPasso[] = {"INTERVAL '7 days'", "INTERVAL '1 month'", "INTERVAL '1 year'"};
  // The three flags are independent: two set together add both conditions, and the narrower period
  // decides.
  for (int k = 0; k < 3; ++k)
    if (JBool(req, kEste[k].first))
      q.Filtro.Raw(fmt::format(" AND {} >= DATE_TRUNC({}, CURRENT_DATE) AND {} < DATE_TRUNC({}, CURRENT_DATE) + {}",
                               column, kEste[k].second, column, kEste[k].second, kPasso[k]));
  const std::string ant = ToLower(Trim(JStr(req, "periodo_anterior")));
  if (ant == "day")
    q.Filtro.Raw(fmt::format(" AND {} = CURRENT_DATE - 1", d));
  else if (ant == "week" || ant == "month" || ant == "year" || ant == "quarter") {
    // A quarter is stepped back as three months, while DATE_TRUNC still takes the word "quarter".
    // In May 2024 the range starts at 2024-04-01 minus 3 months, 2024-01-01, and stops before
    // 2024-04-01. The text can be put straight into the SQL because the test above admits only
    // these four words.
    const std::string unit = ant == "week" ? "7 days" : ant == "quarter" ? "3 months" : "1 " + ant;
    q.Filtro.Raw(
        fmt::format(" AND {} >= DATE_TRUNC('{}', CURRENT_DATE) - INTERVAL '{}'"
                    " AND {} < DATE_TRUNC('{}', CURRENT_DATE)",
                    column, ant, unit, column, ant));
  }
  // Both hours are required. BETWEEN includes both ends and needs the start to be no later than
  // the end.
  const std::string hi = Trim(JStr(req, "hora_ini")), hf = Trim(JStr(req, "hora_fim"));
  if (!hi.empty() && !hf.empty()) {
    // Bound in its own statement because C++ leaves the order of evaluating arguments open; this
    // way the start gets the lower parameter number on any compiler.
    const std::string a = q.Bind(hi);
    q.Filtro.Raw(
        fmt::format(" AND CAST({} AS TIME) BETWEEN CAST({} AS time) AND CAST({} AS time)", column, a, q.Bind(hf)));
  }
  // The hour test is inclusive, so 18:59 still counts. In PostgreSQL DOW is 0 for Sunday, which
  // makes 1 to 5 Monday to Friday.
  if (JBool(req, "horario_comercial"))
    q.Filtro.Raw(
        fmt::format(" AND EXTRACT(HOUR FROM {0}) BETWEEN 8 AND 18 AND EXTRACT(DOW FROM {0}) BETWEEN 1 AND 5", column));
  // Keeps customers registered at most this many years ago. A placeholder cannot stand inside a
  // quoted INTERVAL literal, so the number goes through make_interval.
  const int32_t anos = IntOf(req, "cliente_desde");
  if (anos > 0) q.Filtro.Raw(fmt::format(" AND AGE(c.datacadastro) <= make_interval(years => {})", q.Bind(anos)));
}

// ---- Pipeline ---------------------------------------------------------------

TServerResponsePtr TCommandDashboardComercial::Execute(const std::string& command, const json::object& params) {
  // The catch only records which command failed and then rethrows, so that RunAction still sees
  // the failure.
  return RunAction(command, "", [&]() -> TServerResponsePtr {
    try {
      return Despachar(command, params);
    } catch (const std::exception& e) {
      Logger().Error("=== ERRO CRÍTICO EM DASHBOARD ===");
      Logger().Error("Comando: " + LogValue(command));
      Logger().Error(std::string("Erro: ") + e.what());
      throw;
    }
  });
}

// Both checks come before the table lookup, so even an unknown command with reversed dates is
// answered with the date refusal. The business rules run only after the dates have passed.
TServerResponsePtr TCommandDashboardComercial::Despachar(const std::string& command, const json::object& params) {
  Logger().Debug(kSeparador);
  Logger().Debug("DASHBOARD COMMAND: " + LogValue(command));
  Logger().Debug("Token: " + CurrentToken().substr(0, 12) + "...");
  Logger().Debug(kSeparador);
  Logger().Debug("=== PARÂMETROS RECEBIDOS ===");
  for (const auto& member : params)
    Logger().Debug(fmt::format("  {} = {}", std::string(member.key()), JsonToCompact(member.value())));
  Logger().Debug("============================");

  if (!ValidateDateParams(params)) return Refusal("Parâmetros de data inválidos");
  if (!ValidateBusinessRules(params, command)) return Refusal("Parâmetros não atendem às regras de negócio");

  using T = TCommandDashboardComercial;
  // Maps a command to the member that answers it. A new indicator needs a row here to be
  // reachable; the Reservado rows share one template and differ only in the text they answer.
  static constexpr TAction<T> kAcoes[] = {
      {"dashboard.vendas_mensais", &T::ProcessVendasMensais},
      {"dashboard.vendas_produto", &T::ProcessVendasProduto},
      {"dashboard.metas_vendedores", &T::ProcessMetasVendedores},
      {"dashboard.top_clientes", &T::ProcessTopClientes},
      {"dashboard.kpis", &T::ProcessKPIs},
      {"dashboard.status", &T::ProcessStatus},
      {"dashboard.vendas_canal", &T::ProcessVendasCanal},
      {"dashboard.vendas_hora_dia", &T::ProcessVendasHoraDia},
      {"dashboard.performance_vendedores", &T::ProcessPerformanceVendedores},
      {"dashboard.evolucao_mensal", &T::ProcessEvolucaoMensal},
      {"dashboard.vendas_regiao", &T::Reservado<kReservadoVendasRegiao>},
      {"dashboard.vendas_categoria", &T::ProcessVendasCategoria},
      {"dashboard.vendas_forma_pagamento", &T::ProcessVendasFormaPagamento},
      {"dashboard.devolucoes", &T::Reservado<kReservadoDevolucoes>},
      {"dashboard.comissoes", &T::Reservado<kReservadoComissoes>},
      {"dashboard.margem_lucro", &T::Reservado<kReservadoMargemLucro>},
      {"dashboard.mix_produtos", &T::ProcessMixProdutos},
      {"dashboard.sazonalidade", &T::ProcessSazonalidade},
      {"dashboard.previsao_vendas", &T::Reservado<kReservadoPrevisaoVendas>},
      {"dashboard.comparativo_periodos", &T::Reservado<kReservadoComparativoPeriodos>},
      {"dashboard.funil_vendas", &T::Reservado<kReservadoFunilVendas>},
      {"dashboard.retencao_clientes", &T::Reservado<kReservadoRetencaoClientes>},
      {"dashboard.ltv", &T::Reservado<kReservadoLtv>},
      {"dashboard.rfv", &T::Reservado<kReservadoRfv>},
      {"dashboard.cohort_analysis", &T::Reservado<kReservadoCohortAnalysis>},
      {"dashboard.abc_classification", &T::ProcessABCClassification},
      {"dashboard.produtos_relacionados", &T::ProcessProdutosRelacionados},
      {"dashboard.previsao_estoque", &T::ProcessPrevisaoEstoque},
      {"dashboard.orcamentos", &T::ProcessOrcamentos},
      {"dashboard.pedidos_abertos", &T::ProcessPedidosAbertos},
      {"dashboard.produtos_top", &T::ProcessProdutosTop},
      {"dashboard.alertas", &T::ProcessAlertas},
      {"comercial.dashboard", &T::ProcessDashboardComercial},
  };
  // Each action answers its own failures.
  if (const TAction<T>* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  Logger().Warning("Comando inválido em dashboard: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoNaoReconhecido + command);
}

// Runs body inside its own RunAction, nested in the one from Execute. logPrefix goes to the log
// and failPrefix is handed to RunAction; the rethrow after logging is what lets that failure reach
// it.
TServerResponsePtr TCommandDashboardComercial::Indicador(const char* command, const char* failPrefix,
                                                         const char* logPrefix, bool audit,
                                                         const std::function<TServerResponsePtr()>& body) {
  // Only the audited indicators have ever written the action's log line.
  return RunAction(audit ? command : "", failPrefix, [&]() -> TServerResponsePtr {
    try {
      // The reply is held back until the audit line is written, so a body that throws leaves no
      // audit entry. LogAudit is inside the same try, and an exception from it is treated as a
      // failure of the indicator.
      auto reply = body();
      if (audit) LogAudit(command);
      return reply;
    } catch (const std::exception& e) {
      Logger().Error(logPrefix + std::string(e.what()));
      throw;
    }
  });
}

// Takes ownership of the rows and moves them into the reply under the given key, so a caller that
// needs their count must read it beforehand.
TServerResponsePtr TCommandDashboardComercial::Linhas(const std::string& message, const char* key, TRowListPtr rows) {
  auto reply = Ok(message);
  reply->AddWireMember(key, std::move(rows));
  return reply;
}

// Year and month only; mes = false leaves the month out even when the request carries one.
void TCommandDashboardComercial::AnoMes(TDashSql& q, const json::object& req, bool mes) {
  q.Filtro.Int("EXTRACT(YEAR FROM v.dtalnc)", req, "ano");
  if (mes) q.Filtro.Int("EXTRACT(MONTH FROM v.dtalnc)", req, "mes");
}

// Appends to the end of the text, so it must be called after ORDER BY. def applies when the
// request has no limit, and a result of 0 or less adds no clause: a def of 0 means all rows unless
// the request asks for fewer.
void TCommandDashboardComercial::Limite(TDashSql& q, const json::object& req, int32_t def) {
  const int32_t limit = IntOf(req, "limit", def);
  if (limit > 0) q.Sql += " LIMIT " + q.Bind(limit);
}

// ---- Sales over time ----------------------------------------------------------

TServerResponsePtr TCommandDashboardComercial::Serie(const TSerieVendas& s, const json::object& req) {
  // Select has to end in an open WHERE, because the company and period conditions are appended to
  // it before Tail closes the query. The callers pass s as a temporary and the lambda holds it by
  // reference, so the body must run before Indicador returns.
  return Indicador(s.Command, s.FailPrefix, "ERRO: ", false, [&] {
    TDashSql q(s.Select);
    ApplyCompany(q);
    AnoMes(q, req, s.Mes);
    q.Sql += s.Tail;
    return Linhas(s.Message, s.Key, ExecuteRows(q.Sql, q.Values));
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessVendasMensais(const json::object& req) {
  // The braces fill TSerieVendas by position: command, failure prefix, SELECT, month flag, tail,
  // message and reply key. The limit acts after the ascending order, so with more than 100 groups
  // the earliest ones are kept.
  return Serie(
      {"dashboard.vendas_mensais", "Erro ao carregar vendas mensais: ",
       "SELECT EXTRACT(MONTH FROM v.dtalnc)::int AS mes, EXTRACT(YEAR FROM v.dtalnc)::int AS ano,"
       " TO_CHAR(v.dtalnc, 'MM/YYYY') AS periodo, COUNT(DISTINCT v.cod) AS quantidade,"
       " COALESCE(SUM(v.vlrtotliq), 0) AS total, COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio"
       " FROM vendas.vnd v WHERE 1=1",
       true, " GROUP BY 1, 2, 3 ORDER BY ano, mes LIMIT 100", "Vendas mensais carregadas com sucesso", "dados"},
      req);
}

TServerResponsePtr TCommandDashboardComercial::ProcessEvolucaoMensal(const json::object& req) {
  // The month flag is false so that the series keeps all months of the chosen year even if the
  // request names one.
  return Serie({"dashboard.evolucao_mensal", "Erro: ",
                "SELECT EXTRACT(YEAR FROM v.dtalnc)::int AS ano, EXTRACT(MONTH FROM v.dtalnc)::int AS mes,"
                " TO_CHAR(v.dtalnc, 'YYYY-MM') AS periodo, COUNT(*) AS total_pedidos,"
                " COALESCE(SUM(v.vlrtotliq), 0) AS valor_total, COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio"
                " FROM vendas.vnd v WHERE 1=1",
                false, " GROUP BY 1, 2, 3 ORDER BY ano, mes", "Evolução mensal carregada", "evolucao"},
               req);
}

// ---- Sales by dimension -----------------------------------------------------------

void TCommandDashboardComercial::FiltrosDimensao(TDashSql& q, json::object& req, const char* primeira,
                                                 const char* segunda) {
  // Gathers the filters shared by the status, seller and customer indicators. primeira and segunda
  // serve twice, as the request key and, with "v." in front, as the column: "codfun" reads codfun
  // and codfun_list and filters v.codfun. They become SQL text, so they must be column names fixed
  // in the code.
  ApplyCompany(q);
  ApplyCommonFilters(q, req);
  // Must come after ApplyCommonFilters, which may have just written the current ano and mes into
  // req; in the other order the default month would not be applied.
  ApplyDateFilters(q, req, "v.dtalnc");
  const auto coluna = [](const char* chave) { return std::string("v.") + chave; };
  q.Filtro.List(coluna(primeira), req, std::string(primeira) + "_list");
  q.Filtro.List(coluna(segunda), req, std::string(segunda) + "_list");
  q.Filtro.DateRange("v.dtalnc", req, "dataini", "datafim");
  q.Filtro.Int(coluna(primeira), req, primeira);
  // The status is a letter; the other dimensions are codes.
  if (std::string_view(segunda) == "stavnd")
    q.Filtro.Str(coluna(segunda), req, segunda);
  else
    q.Filtro.Int(coluna(segunda), req, segunda);
}

TServerResponsePtr TCommandDashboardComercial::ProcessStatus(const json::object& params) {
  // The filters write the default period into the request.
  json::object req = params;
  return Indicador("dashboard.status", "Erro ao carregar status: ", "ERRO em status: ", true, [&] {
    TDashSql q("SELECT v.stavnd, COUNT(*) AS qtd, COALESCE(SUM(v.vlrtotliq), 0) AS total FROM vendas.vnd v WHERE 1=1");
    // Neither dimension is the status, so both are filtered as integer codes. A request for one
    // status still works, through the stavnd filter in ApplyCommonFilters.
    FiltrosDimensao(q, req, "codfun", "codcli");
    q.Sql += " GROUP BY v.stavnd ORDER BY v.stavnd";
    return Linhas("Status carregados", "status", ExecuteRows(q.Sql, q.Values));
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessMetasVendedores(const json::object& params) {
  // The filters write the default period into the request.
  json::object req = params;
  return Indicador("dashboard.metas_vendedores",
                   "Erro ao carregar metas de vendedores: ", "ERRO em metas_vendedores: ", true, [&] {
                     // The inner join to the employees drops sales whose codfun matches nobody, so
                     // the totals cover only sales with a known seller.
                     TDashSql q(
                         "SELECT f.nome AS vendedor, COALESCE(SUM(v.vlrtotliq), 0) AS total"
                         " FROM vendas.vnd v JOIN geral.funcnr f ON f.cod = v.codfun WHERE 1=1");
                     FiltrosDimensao(q, req, "codfun", "stavnd");
                     q.Sql += " GROUP BY f.nome ORDER BY total DESC";
                     // Default 0: all sellers are listed unless the request sets a positive limit.
                     Limite(q, req, 0);
                     return Linhas("Metas de vendedores carregadas", "vendedores", ExecuteRows(q.Sql, q.Values));
                   });
}

TServerResponsePtr TCommandDashboardComercial::ProcessTopClientes(const json::object& params) {
  // The filters write the default period into the request.
  json::object req = params;
  return Indicador("dashboard.top_clientes", "Erro ao carregar top clientes: ", "ERRO em top_clientes: ", true, [&] {
    TDashSql q(
        "SELECT c.nome AS cliente, COALESCE(SUM(v.vlrtotliq), 0) AS total"
        " FROM vendas.vnd v JOIN geral.clientes c ON c.cod = v.codcli WHERE 1=1");
    FiltrosDimensao(q, req, "codcli", "stavnd");
    q.Sql += " GROUP BY c.nome ORDER BY total DESC";
    // Five customers when no limit is given; a limit in the request has already been held to 1 to
    // 100 by ValidateBusinessRules.
    Limite(q, req, 5);
    return Linhas("Top clientes carregados", "clientes", ExecuteRows(q.Sql, q.Values));
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessPerformanceVendedores(const json::object& req) {
  // Grouping by f.cod as well as by name keeps two employees with the same name in separate rows.
  // The month flag is false, so only ano narrows the period.
  return Serie(
      {"dashboard.performance_vendedores", "Erro: ",
       "SELECT f.nome AS vendedor, COUNT(*) AS total_pedidos, COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,"
       " COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio, MIN(v.dtalnc) AS primeira_venda,"
       " MAX(v.dtalnc) AS ultima_venda"
       " FROM vendas.vnd v JOIN geral.funcnr f ON f.cod = v.codfun WHERE 1=1",
       false, " GROUP BY f.nome, f.cod ORDER BY valor_total DESC", "Performance de vendedores carregada", "vendedores"},
      req);
}

TServerResponsePtr TCommandDashboardComercial::ProcessVendasCanal(const json::object& req) {
  // Any type code outside 1 to 3, including null, is labelled 'Outros' by the ELSE branch.
  return Serie({"dashboard.vendas_canal", "Erro: ",
                "SELECT CASE v.idtipvnd WHEN 1 THEN 'Venda' WHEN 2 THEN 'Orçamento' WHEN 3 THEN 'Devolução'"
                " ELSE 'Outros' END AS canal, COUNT(*) AS quantidade, COALESCE(SUM(v.vlrtotliq), 0) AS total"
                " FROM vendas.vnd v WHERE 1=1",
                true, " GROUP BY v.idtipvnd ORDER BY total DESC", "Vendas por canal carregadas", "canais"},
               req);
}

TServerResponsePtr TCommandDashboardComercial::ProcessVendasHoraDia(const json::object& req) {
  // The hour comes from hrslnc while the year and month filters use dtalnc. An hour without sales
  // has no row, so a chart over the whole day must fill the gaps itself.
  return Serie({"dashboard.vendas_hora_dia", "Erro: ",
                "SELECT EXTRACT(HOUR FROM v.hrslnc)::int AS hora, COUNT(*) AS quantidade,"
                " COALESCE(SUM(v.vlrtotliq), 0) AS total, COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio"
                " FROM vendas.vnd v WHERE 1=1",
                true, " GROUP BY 1 ORDER BY hora", "Vendas por hora do dia carregadas", "horas"},
               req);
}

TServerResponsePtr TCommandDashboardComercial::ProcessVendasFormaPagamento(const json::object& req) {
  // The LEFT JOIN keeps sales without a matching payment method; they appear as 'NÃO INFORMADO'
  // with a null sigla and do not vanish from the totals.
  return Serie({"dashboard.vendas_forma_pagamento", "Erro ao carregar vendas por forma de pagamento: ",
                "SELECT COALESCE(fp.nome, 'NÃO INFORMADO') AS forma_pagamento, fp.abv AS sigla,"
                " COUNT(DISTINCT v.cod) AS quantidade_pedidos, COUNT(*) AS quantidade_parcelas,"
                " COALESCE(SUM(v.vlrtotliq), 0) AS total, COALESCE(AVG(v.vlrtotliq), 0) AS ticket_medio"
                " FROM vendas.vnd v LEFT JOIN financeiro.tb003 fp ON fp.id = v.idfrmpgto WHERE 1=1",
                true, " GROUP BY fp.nome, fp.abv, fp.id ORDER BY total DESC",
                "Vendas por forma de pagamento carregadas", "formas_pagamento"},
               req);
}

// ---- Open quotes and orders ----------------------------------------------------

namespace {

// An fmt pattern with two slots: the name of the number column and the status letter. A literal
// brace added to this SQL would have to be doubled. The LEFT JOINs keep sales without seller or
// items, and COUNT(i.codprod) skips nulls, so a sale with no items shows 0.
constexpr const char kSqlAbertosLista[] =
    "SELECT v.cod AS {}, TO_CHAR(v.dtalnc, 'DD/MM/YYYY') AS data, c.nome AS cliente, f.nome AS vendedor,"
    " v.vlrtotliq AS valor, COUNT(i.codprod) AS itens, (CURRENT_DATE - v.dtalnc) AS dias_aberto"
    " FROM vendas.vnd v JOIN geral.clientes c ON c.cod = v.codcli LEFT JOIN geral.funcnr f ON f.cod = v.codfun"
    " LEFT JOIN vendas.vnditns i ON i.codvnd = v.cod WHERE v.stavnd = '{}'";
// The item join repeats a sale once per item, and this grouping folds it back into one row. It
// must list each selected column that is not aggregated, so a column added to the list above has
// to be added here too.
const char* const kSqlAbertosAgrupa = " GROUP BY v.cod, v.dtalnc, c.nome, f.nome, v.vlrtotliq";

}  // namespace

TServerResponsePtr TCommandDashboardComercial::ProcessOrcamentos(const json::object& req) {
  return Indicador("dashboard.orcamentos", "Erro ao carregar orçamentos: ", "ERRO: ", false, [&] {
    TDashSql q(fmt::format(fmt::runtime(kSqlAbertosLista), "numero_orcamento", "O"));
    ApplyCompany(q);
    AnoMes(q, req);
    // These two narrow the list only; the totals query below is filtered just by company and
    // period.
    q.Filtro.Int("v.codcli", req, "codcli");
    q.Filtro.Int("v.codfun", req, "codfun");
    q.Sql += std::string(kSqlAbertosAgrupa) + " ORDER BY v.dtalnc DESC";
    Limite(q, req, 10);
    TRowListPtr lista = ExecuteRows(q.Sql, q.Values);
    // A separate query because the list is cut by its limit: with 40 quotes and the default of 10,
    // the totals still cover all 40. It leaves out the item join, so a sale's value is summed once
    // and not once per item.
    TDashSql t(
        "SELECT COUNT(*) AS total_orcamentos, COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,"
        " COALESCE(AVG(v.vlrtotliq), 0) AS valor_medio, COALESCE(MIN(v.vlrtotliq), 0) AS valor_minimo,"
        " COALESCE(MAX(v.vlrtotliq), 0) AS valor_maximo FROM vendas.vnd v WHERE v.stavnd = 'O'");
    ApplyCompany(t);
    AnoMes(t, req);
    json::array totais = ExecuteQuery(t.Sql, t.Values);
    auto reply = Ok("Orçamentos carregados com sucesso");
    if (!totais.empty()) JAdd(reply->Data, "totais", totais.front());
    // The count is read before the move on the next line; afterwards lista no longer holds the
    // rows.
    const auto n = static_cast<int64_t>(lista->Count());
    reply->AddWireMember("orcamentos", std::move(lista));
    JAdd(reply->Data, "total_registros", n);
    return reply;
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessPedidosAbertos(const json::object& req) {
  return Indicador("dashboard.pedidos_abertos", "Erro ao carregar pedidos em aberto: ", "ERRO: ", false, [&] {
    TDashSql q(fmt::format(fmt::runtime(kSqlAbertosLista), "numero_pedido", "A"));
    ApplyCompany(q);
    AnoMes(q, req);
    // Minimum age in days, inclusive: 30 keeps orders open for 30 days or more. Zero or absent
    // sets no minimum.
    const int32_t minimo = IntOf(req, "dias_abertos_min");
    if (minimo > 0) q.Filtro.Raw(" AND (CURRENT_DATE - v.dtalnc) >= " + q.Bind(minimo));
    // Oldest orders first, so that the limit cuts off the most recent ones.
    q.Sql += std::string(kSqlAbertosAgrupa) + " ORDER BY dias_aberto DESC, v.dtalnc";
    Limite(q, req, 10);
    TRowListPtr lista = ExecuteRows(q.Sql, q.Values);
    TDashSql t(
        "SELECT COUNT(*) AS total_pedidos, COALESCE(SUM(v.vlrtotliq), 0) AS valor_total,"
        " COALESCE(AVG(v.vlrtotliq), 0) AS valor_medio, COALESCE(MAX(CURRENT_DATE - v.dtalnc), 0) AS max_dias_aberto"
        " FROM vendas.vnd v WHERE v.stavnd = 'A'");
    ApplyCompany(t);
    // The month is left out on purpose of the flag: the totals follow only the company and ano,
    // while the list above also follows mes.
    AnoMes(t, req, false);
    json::array totais = ExecuteQuery(t.Sql, t.Values);
    auto reply = Ok("Pedidos em aberto carregados com sucesso");
    if (!totais.empty()) JAdd(reply->Data, "totais", totais.front());
    // Taken while lista still owns the rows, which the next line moves into the reply.
    const auto n = static_cast<int64_t>(lista->Count());
    reply->AddWireMember("pedidos", std::move(lista));
    JAdd(reply->Data, "total_registros", n);
    return reply;
  });
}

// ---- Products -------------------------------------------------------------------

TServerResponsePtr TCommandDashboardComercial::ProcessProdutosRelacionados(const json::object& req) {
  // Checked before Indicador, so a missing, zero or negative product is refused without running a
  // query.
  const int32_t produto = IntOf(req, "codproduto");
  if (produto <= 0) return Refusal("Parâmetro codproduto é obrigatório");
  return Indicador("dashboard.produtos_relacionados", "Erro ao carregar produtos relacionados: ", "ERRO: ", false, [&] {
    // Only sales of the session company count.
    TDashSql q(
        "SELECT p.cod, p.nome AS produto, c.nome AS categoria, COUNT(DISTINCT i.codvnd) AS vezes_comprados_juntos,"
        " COALESCE(SUM(i.qtde), 0) AS quantidade_total, COALESCE(SUM(i.vlrtot), 0) AS valor_total"
        " FROM vendas.vnditns i JOIN vendas.vnd v ON v.cod = i.codvnd JOIN estoque.prdto p ON p.cod = i.codprod"
        " LEFT JOIN estoque.ctaprd c ON c.cod = p.codctaprd"
        " WHERE i.codvnd IN (SELECT codvnd FROM vendas.vnditns WHERE codprod = :prod)"
        " AND i.codprod <> :prod");
    // This assignment replaces the whole parameter list, so it must stay ahead of the filter
    // below, which adds its own value. :prod appears twice in the SQL but is bound once by name.
    q.Values = {"prod", produto};
    // Added without the test for a positive id that ApplyCompany makes, so the condition is
    // present for any value of CurrentCompanyID.
    q.Filtro.Equal("v.codemp", CurrentCompanyID);
    // The product code breaks ties, so that products bought together equally often give the same
    // ten rows on each run.
    q.Sql += " GROUP BY p.cod, p.nome, c.nome ORDER BY vezes_comprados_juntos DESC, p.cod LIMIT 10";
    return Linhas("Produtos relacionados carregados", "produtos_relacionados", ExecuteRows(q.Sql, q.Values));
  });
}

TServerResponsePtr TCommandDashboardComercial::ProcessABCClassification(const json::object& req) {
  return Indicador("dashboard.abc_classification", "Erro ao carregar classificação ABC: ", "ERRO: ", false, [&] {
    TDashSql q(
        "SELECT c.codgrpprd, c.nome AS grupo, c.codsubgrpprd, c.cod AS cod_conta, c.nome AS conta,"
        " SUM(i.vlrtot) AS valor_total"
        " FROM vendas.vnditns i JOIN vendas.vnd v ON v.cod = i.codvnd JOIN estoque.prdto p ON p.cod = i.codprod"
        " JOIN estoque.ctaprd c ON c.cod = p.codctaprd WHERE 1=1");
    // Company and period must be applied before the text is wrapped below, because they belong to
    // the inner query that sums each account.
    ApplyCompany(q);
    AnoMes(q, req);
    // Ranks accounts by their running share of the total. Values 700, 200, 60 and 40 give 70, 90,
    // 96 and 100 percent, so A, B, C and C. An account's own value is part of its share, and equal
    // values share one percentage. NULLIF turns a zero total into a null percentage instead of a
    // division error, and null then falls to 'C'.
    q.Sql = "WITH contas AS (" + q.Sql +
            " GROUP BY c.codgrpprd, c.nome, c.codsubgrpprd, c.cod),"
            " acumulado AS (SELECT *, ROUND(100.0 * SUM(valor_total) OVER (ORDER BY valor_total DESC)"
            " / NULLIF(SUM(valor_total) OVER (), 0), 2) AS percentual_acumulado FROM contas)"
            " SELECT codgrpprd, grupo, codsubgrpprd, cod_conta, conta, valor_total, percentual_acumulado,"
            " CASE WHEN percentual_acumulado <= 80 THEN 'A' WHEN percentual_acumulado <= 95 THEN 'B' ELSE 'C' END"
            " AS classificacao FROM acumulado ORDER BY valor_total DESC";
    return Linhas("Classificação ABC carregada com sucesso", "abc_classificacao", ExecuteRows(q.Sql, q.Values));
  });
}

}  // namespace velmar
