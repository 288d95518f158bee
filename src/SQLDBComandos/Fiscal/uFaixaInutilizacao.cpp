/*
 * Reserves ranges of document numbers in a table while their voiding is at the tax authority, so
 * that other voidings and documents keep off them. The expected order is Travar, Tomar, the
 * request itself, then Devolver, Caducar, SoltarNaoRespondida or AposFalha to end the hold. A hold
 * is live until it reaches an age limit in seconds; after that it still blocks its numbers, but
 * the same voiding may take it over. Later writes find the hold by its owner text. A failed
 * deletion is remembered in memory for PagarDevolucoesDeFaixa to repeat.
 */
#include "SQLDBComandos/Fiscal/uFaixaInutilizacao.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace velmar {

// The placeholder takes the company id: company 7 gives `nfe.inutilizacao.7`. Callers format these
// at run time, so a second placeholder would raise instead of failing to compile.
const char* const kTravaInutilizacaoNFe = "nfe.inutilizacao.{}";
const char* const kTravaInutilizacaoCTe = "cte.inutilizacao.{}";

// A takeover writes a new dono, so a late call by the former owner matches no row and cannot
// delete the new owner's hold.
const char* const kSqlDevolverFaixa =
    "DELETE FROM nfe.faixa_em_inutilizacao"
    " WHERE idemp = :idemp AND dono = :dono";

namespace {

// to_regclass gives NULL for a table that does not exist, where naming the table in a query would
// raise.
const char* const kSqlFaixasInstaladas = "SELECT to_regclass('nfe.faixa_em_inutilizacao') IS NOT NULL";

// Another voiding at the authority over these numbers, or one sent without a
// recorded outcome other than this same voiding (numbers, series, year, CNPJ
// and authority: only that one is taken over). A series 0 stands for any. A
// hold written before those were kept (0, "") may be this voiding's.
const char* const kSqlFaixasSobrepostas =
    "SELECT num_ini, num_fin, serie, desde > now() - CAST(:validade AS integer) * interval '1 second' AS viva"
    " FROM nfe.faixa_em_inutilizacao"
    " WHERE idemp = :idemp AND mod = CAST(:mod AS varchar)"
    " AND (serie = :serie OR serie = 0 OR CAST(:serie AS integer) = 0)"
    " AND num_ini <= :fin AND num_fin >= :ini"
    " AND (desde > now() - CAST(:validade AS integer) * interval '1 second'"
    " OR num_ini <> :ini OR num_fin <> :fin OR serie <> :serie"
    " OR ano NOT IN (:ano, 0) OR cnpj NOT IN (CAST(:cnpj AS text), '')"
    " OR destino NOT IN (CAST(:destino AS text), ''))"
    " ORDER BY num_ini"
    " LIMIT 1";

// A lapsed hold of the same voiding is taken over: this voiding's answer
// settles it. No row: the hold is another voiding's.
const char* const kSqlTomarFaixa =
    "INSERT INTO nfe.faixa_em_inutilizacao AS f"
    " (idemp, mod, serie, num_ini, num_fin, ano, cnpj, destino, dono, desde)"
    " VALUES (:idemp, CAST(:mod AS varchar), :serie, :ini, :fin, :ano, :cnpj, :destino, :dono, now())"
    " ON CONFLICT (idemp, mod, serie, num_ini, num_fin) DO UPDATE"
    " SET ano = EXCLUDED.ano, cnpj = EXCLUDED.cnpj, destino = EXCLUDED.destino, dono = EXCLUDED.dono,"
    " desde = EXCLUDED.desde"
    " WHERE f.ano IN (EXCLUDED.ano, 0) AND f.cnpj IN (EXCLUDED.cnpj, '') AND f.destino IN (EXCLUDED.destino, '')"
    " AND f.desde <= now() - CAST(:validade AS integer) * interval '1 second'"
    " RETURNING NOT (xmax = 0) AS retomada";

// Ages the hold at once without freeing its numbers: the row stays and blocks others, while the
// same voiding can take it over without waiting for the age limit.
const char* const kSqlCaducarFaixa =
    "UPDATE nfe.faixa_em_inutilizacao"
    " SET desde = timestamptz '-infinity'"
    " WHERE idemp = :idemp AND dono = :dono";

// The hold over one number, the newest first; a series or number 0 (the
// document does not say it) may be any.
const char* const kSqlFaixaDoNumero =
    "SELECT serie, num_ini, num_fin, desde > now() - CAST(:validade AS integer) * interval '1 second' AS viva"
    " FROM nfe.faixa_em_inutilizacao"
    " WHERE idemp = :idemp AND mod = CAST(:mod AS varchar)"
    " AND (serie = :serie OR serie = 0 OR CAST(:serie AS integer) = 0)"
    " AND (CAST(:numero AS integer) BETWEEN num_ini AND num_fin OR CAST(:numero AS integer) = 0)"
    " ORDER BY desde DESC"
    " LIMIT 1";

// The give-backs owed, by "database|company": each hold's owner and when it
// was owed. A hold left past a day has long lapsed and is dropped.
constexpr auto kDevolucaoDevidaValidade = std::chrono::hours(24);

// Held in process memory only. A restart loses the debts; the rows then stay in the table and
// block their numbers until the same voiding takes them over.
struct TDevolucoesDevidas {
  std::mutex Lock;  // guards Devidas
  std::map<std::string, std::map<std::string, std::chrono::steady_clock::time_point>> Devidas;
};

// Built on first use, and C++ runs that initialisation once even when several threads arrive
// together.
TDevolucoesDevidas& DevolucoesDevidas() {
  static TDevolucoesDevidas devidas;
  return devidas;
}

std::string ChaveDevida(const std::string& database, int32_t idemp) { return fmt::format("{}|{}", database, idemp); }

// Sweeps the debts of every company before adding the new one, dropping owners past the time limit
// and then entries left empty. Owing the same owner again renews its time.
void DeverDevolucao(const std::string& database, int32_t idemp, const std::string& dono) {
  if (database.empty() || dono.empty()) return;
  TDevolucoesDevidas& d = DevolucoesDevidas();
  const auto agora = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(d.Lock);
  for (auto it = d.Devidas.begin(); it != d.Devidas.end();) {
    std::erase_if(it->second, [&](const auto& e) { return agora - e.second > kDevolucaoDevidaValidade; });
    // Erasing invalidates the current iterator, so the loop goes on from the one that erase
    // returns.
    it = it->second.empty() ? d.Devidas.erase(it) : std::next(it);
  }
  d.Devidas[ChaveDevida(database, idemp)][dono] = agora;
}

std::string Numeros(const json::object& f) {
  return fmt::format("números {} a {} da série {}", JInt(f, "num_ini", 0), JInt(f, "num_fin", 0), JInt(f, "serie", 0));
}

}  // namespace

// Repeats the deletions owed for this company in the database cmd is connected to. Repeating one
// whose row is already gone deletes nothing and still clears the debt.
void PagarDevolucoesDeFaixa(TCommandBase& cmd, int32_t idemp) {
  TDevolucoesDevidas& d = DevolucoesDevidas();
  const std::string chave = ChaveDevida(cmd.CurrentDatabaseName(), idemp);
  std::vector<std::string> donos;
  {
    // The owners are copied and the lock released before any database call, so a slow connection
    // does not hold up other threads that owe or pay.
    std::lock_guard<std::mutex> lock(d.Lock);
    auto it = d.Devidas.find(chave);
    if (it == d.Devidas.end()) return;
    for (const auto& e : it->second) donos.push_back(e.first);
  }
  for (const std::string& dono : donos) {
    try {
      cmd.RunCommand(kSqlDevolverFaixa, {"idemp", idemp, "dono", dono});
    } catch (const std::exception& e) {
      Logger().Warning(fmt::format("[Fiscal] inutilizar | faixa ainda não devolvida: {}", e.what()));
      // Stops at the first failure; this owner and those after it stay owed for the next call.
      return;
    }
    Logger().Info("[Fiscal] inutilizar | faixa devolvida após a volta do banco de dados");
    std::lock_guard<std::mutex> lock(d.Lock);
    // Looked up again because another thread may have paid or swept this entry while the lock was
    // free.
    auto it = d.Devidas.find(chave);
    if (it == d.Devidas.end()) continue;
    it->second.erase(dono);
    if (it->second.empty()) d.Devidas.erase(it);
  }
}

// Gives one spelling for values that mean the same: the number 2 and the text " 2 " both become
// `2`. Absent and null both give an empty text, which lets the caller fall back.
std::string MembroEnviado(const json::object& req, std::string_view key) {
  const json::value* v = req.if_contains(key);
  if (!v || v->is_null()) return {};
  if (const json::string* s = v->if_string()) return ToUpper(Trim(std::string_view(s->data(), s->size())));
  return json::serialize(*v);
}

// The result is stored and compared as plain text, so it must come out alike for the same target.
// With uf " sp " in the request, no environment there and ambiente 2, it is `SP|2`.
std::string DestinoInutilizacao(const json::object& req, const std::string& uf, int32_t ambiente, bool leTpamb) {
  std::string estado = MembroEnviado(req, "uf");
  if (estado.empty()) estado = ToUpper(Trim(uf));
  std::string amb = MembroEnviado(req, "ambiente");
  if (amb.empty() && leTpamb) amb = MembroEnviado(req, "tpamb");
  if (amb.empty()) amb = std::to_string(ambiente);
  return estado + "|" + amb;
}

bool FaixasInstaladas(TCommandBase& cmd) { return cmd.ExecuteScalar(kSqlFaixasInstaladas).AsBool(); }

// nullptr means the number may be used. With a hold on 100 to 110 of series 1, number 105 of that
// series is refused and 111 is not; a lapsed hold refuses as well, with another message.
TServerResponsePtr RecusaSeNumeroEmInutilizacao(TCommandBase& cmd, const char* trava, int32_t idemp, int32_t modelo,
                                                int32_t serie, int32_t numero, int32_t validade,
                                                const std::string& documento) {
  // A tenant not yet migrated has no holds: no voiding goes out there.
  if (!FaixasInstaladas(cmd)) return nullptr;
  // Takes the shared form of the key that Travar locks, and does so before the hold is read.
  cmd.LockKeyShared(fmt::format(fmt::runtime(trava), idemp));
  json::array faixa = cmd.RunQuery(
      kSqlFaixaDoNumero, {"idemp", idemp, "mod", modelo, "serie", serie, "numero", numero, "validade", validade});
  if (faixa.empty()) return nullptr;
  const json::object& f = faixa.front().as_object();
  if (JBool(f, "viva", false))
    return Refusal(
        fmt::format("Inutilização dos {} em andamento na SEFAZ: {} até o resultado da inutilização ser "
                    "registrado",
                    Numeros(f), documento));
  return Refusal(
      fmt::format("Inutilização dos {} enviada à SEFAZ sem resultado registrado: {}; envie a mesma "
                  "inutilização novamente para conferir o resultado",
                  Numeros(f), documento));
}

// The database name is copied now so that a give-back owed later is filed under the database this
// object started with.
TFaixaEmInutilizacao::TFaixaEmInutilizacao(TCommandBase& cmd, const char* trava, int32_t idemp, int32_t validade)
    : FCmd(cmd), FDatabase(cmd.CurrentDatabaseName()), FTrava(trava), FIdemp(idemp), FValidade(validade) {}

// Call this before Tomar, which does not lock by itself. Its overlap check and its insert are two
// statements, and the insert's conflict rule only catches an identical range, not 105 to 120
// against 100 to 110.
void TFaixaEmInutilizacao::Travar() { FCmd.LockKey(fmt::format(fmt::runtime(FTrava), FIdemp)); }

// Returns nullptr once the hold is taken, else the refusal to send back. Ranges overlap when each
// starts no later than the other ends: a live hold on 100 to 110 blocks 105 to 120, since 100 <=
// 120 and 110 >= 105.
TServerResponsePtr TFaixaEmInutilizacao::Tomar(const TPedidoInutilizacao& pedido) {
  const TFaixaNumeros& n = pedido.Faixa;
  json::array outra = FCmd.RunQuery(
      kSqlFaixasSobrepostas, {"idemp", FIdemp, "mod", n.Modelo, "serie", n.Serie, "ini", n.Inicio, "fin", n.Fim, "ano",
                              pedido.Ano, "cnpj", pedido.Cnpj, "destino", pedido.Destino, "validade", FValidade});
  const std::string dono = NewGuidText();
  json::array tomada;
  if (outra.empty())
    tomada =
        FCmd.RunQuery(kSqlTomarFaixa, {"idemp",   FIdemp,         "mod",  n.Modelo, "serie",    n.Serie,  "ini",
                                       n.Inicio,  "fin",          n.Fim,  "ano",    pedido.Ano, "cnpj",   pedido.Cnpj,
                                       "destino", pedido.Destino, "dono", dono,     "validade", FValidade});
  // Empty for two reasons: an overlapping hold was found and no insert was tried, or the insert
  // met a row its WHERE would not take over. In the second case the message names the requested
  // numbers.
  if (tomada.empty()) {
    const bool viva = !outra.empty() && JBool(outra.front().as_object(), "viva", false);
    const std::string numeros = outra.empty() ? fmt::format("números {} a {} da série {}", n.Inicio, n.Fim, n.Serie)
                                              : Numeros(outra.front().as_object());
    if (viva)
      return Refusal(
          fmt::format("Inutilização dos {} em andamento na SEFAZ; aguarde o resultado antes de "
                      "inutilizar estes números",
                      numeros));
    return Refusal(
        fmt::format("Inutilização dos {} enviada à SEFAZ sem resultado registrado: envie a mesma "
                    "inutilização novamente para conferir o resultado antes de inutilizar estes números",
                    numeros));
  }
  // Set only after success, so after a first Tomar that was refused the closing methods find no
  // owner and write nothing.
  FDono = dono;
  // PostgreSQL leaves xmax at 0 on a freshly inserted row, so a nonzero value shows that an older
  // hold was updated.
  FRetomada = JBool(tomada.front().as_object(), "retomada", false);
  return nullptr;
}

// Only a failed deletion is recorded as owed; with no hold taken, Escrever reports success and
// nothing is owed.
void TFaixaEmInutilizacao::Devolver() {
  if (!Escrever(kSqlDevolverFaixa, "não devolvida")) DeverDevolucao(FDatabase, FIdemp, FDono);
}

// A failure here needs no debt, because the hold reaches its age limit by itself.
void TFaixaEmInutilizacao::Caducar() { Escrever(kSqlCaducarFaixa, "mantida até caducar"); }

// A hold taken over comes from an earlier send whose outcome is still unknown, so its numbers must
// stay blocked even if this attempt got no answer. A hold new to this attempt can be deleted.
void TFaixaEmInutilizacao::SoltarNaoRespondida() {
  if (FRetomada)
    Caducar();
  else
    Devolver();
}

// The numbers are freed only for the four decisions listed. Any other, including one added to the
// enum later, keeps them blocked until the same voiding is sent again.
void TFaixaEmInutilizacao::AposFalha(const TFiscalChamada& chamada, int32_t cStat) {
  switch (DecisaoFiscal(TChamadaFiscal::Inutilizacao, chamada, cStat, FRetomada)) {
    case TDecisaoFiscal::NaoEnviada:
    case TDecisaoFiscal::Recusada:
    case TDecisaoFiscal::Inutilizada:
    case TDecisaoFiscal::Duplicada: Devolver(); return;
    default: Caducar(); return;
  }
}

void TFaixaEmInutilizacao::Executar(const char* sql) { FCmd.RunCommand(sql, {"idemp", FIdemp, "dono", FDono}); }

// Never raises: a hold left as it was lapses by its age and then holds its
// numbers as an unknown outcome does, until the same voiding is answered
// (or a give-back owed is written).
bool TFaixaEmInutilizacao::Escrever(const char* sql, const char* seFalhar) {
  if (FDono.empty()) return true;
  // When set, this function replaces the direct write, and its result decides whether Devolver
  // records a debt.
  if (FEscrever) return FEscrever(sql, seFalhar);
  try {
    Executar(sql);
    return true;
  } catch (const std::exception& e) {
    Logger().Error(fmt::format("[Fiscal] inutilizar | faixa {}: {}", seFalhar, e.what()));
    return false;
  }
}

}  // namespace velmar
