#pragma once
// A voiding's hold on its numbers while it is at the authority, or its
// outcome unknown: a row of nfe.faixa_em_inutilizacao (NF-e and CT-e alike,
// told apart by the model), so that no document of the range is sent
// meanwhile.
//
// The hold is taken under the lock `trava` ("nfe.inutilizacao.<company>")
// held exclusive, after the check for documents whose transmission claim
// stands, and committed before the call; a transmission reads the holds
// under the same lock held shared, before it takes its own claim. So neither
// goes out while the other may be at the authority, and transmissions never
// wait for each other.
//
// The row goes with the recorded voiding, the authority's refusal or a
// request that never left. An unknown outcome keeps it, lapsed; only the
// same voiding (numbers, model, series, year, CNPJ, state and environment)
// sent again and
// answered by the authority settles it, taking it over (a resend that never
// left leaves it lapsed as it found it). Meanwhile no other voiding goes
// over its numbers, and no document of them is sent.
//
//   TFaixaEmInutilizacao faixa(cmd, kTravaNFe, idemp, validade, escrever);
//   { TTransactionScope s(cmd); faixa.Travar(); ...claims checked...;
//     if (auto recusa = faixa.Tomar(pedido)) return recusa; s.Commit(); }
//   ...call...
//   no answer known: faixa.Caducar();  never left: faixa.SoltarNaoRespondida();
//   answered: faixa.Devolver() (or kSqlDevolverFaixa in the scope recording it)

#include "Core/uFiscalOutcome.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uServerTypes.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmar {

// What one voiding asks the authority: its numbers, the year and the CNPJ
// (digits) it goes under, and the authority it goes to ("SP|2": the state
// and the environment), as the request sent carries them.
struct TPedidoInutilizacao {
  TFaixaNumeros Faixa;
  int32_t Ano = 0;
  std::string Cnpj;
  std::string Destino;
};

// A member of a request as it is sent: a text trimmed and in capitals, any
// other value as JSON writes it; "" when absent or null.
std::string MembroEnviado(const json::object& req, std::string_view key);

// "uf|ambiente" of a voiding's request as it is sent: its own members ("uf",
// "ambiente", or "tpamb" where the service reads it: `leTpamb`), else the
// company's (`uf`, `ambiente`).
std::string DestinoInutilizacao(const json::object& req, const std::string& uf, int32_t ambiente, bool leTpamb);

// The lock of each family's voidings, formatted with the company.
extern const char* const kTravaInutilizacaoNFe;  // "nfe.inutilizacao.{}"
extern const char* const kTravaInutilizacaoCTe;  // "cte.inutilizacao.{}"

// Removes the hold `dono` of company `idemp` (bound as :idemp and :dono), in
// the scope that records the voiding.
extern const char* const kSqlDevolverFaixa;

// A give-back the database could not take when the voiding's answer was
// known (the tenant database cut as it was recorded): the hold would stand
// as if the voiding were still at the authority, then lapse as an unknown
// outcome. The server keeps what it owes and writes it, outside any
// transaction, when a voiding or a transmission of the company starts on
// this server; what cannot be written stays owed.
void PagarDevolucoesDeFaixa(TCommandBase& cmd, int32_t idemp);

// True when the tenant has the holds' table (a tenant not yet migrated sends
// no voiding, and so holds nothing).
bool FaixasInstaladas(TCommandBase& cmd);

// The refusal of sending document number `numero` of `modelo`/`serie` while
// a voiding holds it (a series or number 0, not known, may be any); nullptr
// when none does. In the caller's scope, before
// its claim is taken: holds the family's lock shared. `documento` words the
// refusal: "a NF-e não pode ser transmitida".
TServerResponsePtr RecusaSeNumeroEmInutilizacao(TCommandBase& cmd, const char* trava, int32_t idemp, int32_t modelo,
                                                int32_t serie, int32_t numero, int32_t validade,
                                                const std::string& documento);

class TFaixaEmInutilizacao {
 public:
  // A write of the hold, given its statement and what it fails with in the
  // log; it never raises, and says whether it was written. The default
  // writes with the command's session.
  using TEscrever = std::function<bool(const char* sql, const char* seFalhar)>;

  // `validade`: seconds after which a hold has lapsed (the call's time-outs
  // and a margin).
  TFaixaEmInutilizacao(TCommandBase& cmd, const char* trava, int32_t idemp, int32_t validade);

  // In the caller's scope: the family's lock, exclusive.
  void Travar();
  // In the caller's scope, under Travar: the refusal while another voiding
  // may hold any of the numbers; else the hold is this voiding's (a lapsed
  // hold of the same voiding taken over).
  TServerResponsePtr Tomar(const TPedidoInutilizacao& pedido);

  // The authority's answer is known: the numbers go back (owed when the
  // database cannot take it: PagarDevolucoesDeFaixa).
  void Devolver();
  // The outcome is unknown: the hold stays, lapsed at once.
  void Caducar();
  // The request never left: the numbers go back, unless the hold was taken
  // over from a voiding sent without a recorded outcome (that one may hold
  // them: it stays lapsed as it was found).
  void SoltarNaoRespondida();
  // A call the service failed around, by the outcome table
  // (Core/uFiscalOutcome): never left, SoltarNaoRespondida; a code deciding
  // the voiding, Devolver (the caller records a voided range); anything
  // else, Caducar.
  void AposFalha(const TFiscalChamada& chamada, int32_t cStat);

  const std::string& Dono() const { return FDono; }
  bool Retomada() const { return FRetomada; }
  // Writes the hold with `escrever` instead of the session alone.
  void EscreverCom(TEscrever escrever) { FEscrever = std::move(escrever); }
  // Runs `sql` bound to the hold's company and owner.
  void Executar(const char* sql);

 private:
  bool Escrever(const char* sql, const char* seFalhar);

  TCommandBase& FCmd;
  const std::string FDatabase;  // the tenant database the hold is written in
  const char* const FTrava;
  const int32_t FIdemp;
  const int32_t FValidade;
  TEscrever FEscrever;
  std::string FDono;  // this voiding's hold, once taken
  bool FRetomada = false;
};

}  // namespace velmar
