#pragma once
// The mark a CT-e, an MDF-e or an NFS-e carries while a call has it at the
// tax authority ("transmissao_desde", "transmissao_dono" of its row). The
// command that sends the document's content (and the NFS-e's cancellation,
// whose lost answer the status query settles) takes it, under the document's
// row lock, in a transaction of its own before it reads what it sends; every
// change to the document, its header and its lists reads it under the same
// lock and is refused while it stands. It goes by the call's outcome
// (Core/uFiscalOutcome): in the transaction that records the authority's
// answer, or at once when the request never left. When the outcome is
// unknown (the request left and no code of the authority came back) it stays,
// lapsed at once: changes stay refused, and the status query (or the next
// emission, which asks the authority first) settles it, removing the lapsed
// mark with the answer it records, and only with an answer that tells the
// document's situation (CodigoAutoridade in Core/uFiscalOutcome). A server that died during the call leaves
// it too; it lapses once older than the longest call plus a margin.
//
//   TMarcaTransmissao marca(cmd, kMarcaCTe, id, CurrentCompanyID);
//   { TTransactionScope s(cmd); ...row lock, checks...; marca.Tomar(); s.Commit(); }
//   ...read what is sent, call...
//   NaoEnviado: return;            // the guard gives the mark back
//   Desconhecido: return marca.SemResultado("[CTe] enviar", reply->Message);
//   Respondido: marca.Manter();
//   { TTransactionScope s(cmd); ...record...; marca.Entregar(); s.Commit(); }
//
// A mark not handed over, kept nor lapsed is given back when the guard goes
// (the checks refused, the request never left, something raised before it).
// A kept one lapses when the guard goes, unless it was handed over and
// nothing raised after (the outcome's write failed, its COMMIT's reply lost):
// no path leaves it standing as if the call were still running.
//
// A mark taken over from a send whose outcome is unknown (`Tomar(true)`) is
// that send's claim as well: it is never given back, only handed over with
// an answer of the authority that decides the document. Whatever else
// becomes of the takeover (its own request never left, a check refused it,
// something raised) leaves it lapsed as it was found, for the status query:
// the earlier send may still land.

#include "Core/uFiscalOutcome.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uServerTypes.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace velmar {

struct TTordixProfile;

struct TDocumentoMarcado {
  const char* Tabela;                 // "cte.cte": a fixed table name, never the client's
  const char* Rotulo;                 // "CT-e"
  const char* Autoridade;             // "SEFAZ", "prefeitura"
  bool Feminino;                      // "a NFS-e", "alterada"
  const TTordixProfile& (*Perfil)();  // whose time-outs bound the call
  // The key column written before any send ("chave_acesso"), nullptr when
  // the document has none: a lapsed mark without a key sent nothing.
  const char* ColunaChave = nullptr;
};

extern const TDocumentoMarcado kMarcaCTe;
extern const TDocumentoMarcado kMarcaMDFe;
extern const TDocumentoMarcado kMarcaNFSe;

// The select-list member a row lock of the document adds (table alias `a`,
// "" for none): 'viva', 'caducada', 'caducada_sem_envio' (lapsed, no key:
// nothing was sent) or '' as "transmissao".
std::string SqlEstadoMarca(const TDocumentoMarcado& doc, const char* alias = "");

// What a change to a marked document is answered: it is at the authority.
std::string MsgDocumentoNaSefaz(const TDocumentoMarcado& doc, const std::string& estado);

// The refusal for a change when the locked row `linha` (read with
// SqlEstadoMarca) is marked; nullptr when it may change.
TServerResponsePtr RecusaSeEmTransmissao(const TDocumentoMarcado& doc, const json::object& linha);

// The reply to a call whose outcome is unknown: `detalhe` is what the
// service's client said.
std::string MsgResultadoDesconhecido(const TDocumentoMarcado& doc, const std::string& detalhe);

// What MsgResultadoDesconhecido says of an answer whose code (`cStat`)
// decides nothing of the document, whatever the service's wrapper ("ok" or
// "error"): the code and the authority's text.
std::string DetalheSemDecisao(const TServerResponse& reply, int32_t cStat);

// What a takeover whose own request never left answers: `detalhe` (what the
// service's client said), nothing sent now, and the earlier send still
// without a known outcome.
std::string MsgRetomadaNaoEnviada(const TDocumentoMarcado& doc, const std::string& detalhe);

// The reply to a status query whose answer did not settle a lapsed mark (a
// code about the request itself, or "not there" while an earlier send may
// still land): an error keeping the service's data, with "id" and
// "resultado" = "desconhecido".
TServerResponsePtr SituacaoNaoDefinida(const TDocumentoMarcado& doc, TServerResponsePtr reply, int64_t id,
                                       int32_t cStat);

// An emission's answer that says the authority may hold the document already:
// a duplicate or, on a resend after a send whose outcome was unknown
// (`retomada`) of a document whose key is not kept from one send to the next
// (no ColunaChave), its number held under another key (539): the first send
// may be the one it holds. A resend under the key written before the first
// send hears 539 only for another document. Never a refusal: the mark lapses
// and the status query settles it.
bool EnvioJaNaAutoridade(const TDocumentoMarcado& doc, int32_t cStat, bool retomada);

// The start of an emission whose document may carry the mark of a send
// whose outcome is unknown. `marcar(reenviar, consultar)` holds the row and
// takes the mark, or answers a refusal; finding the lapsed mark of a send
// that may have reached the authority, it takes nothing and sets
// `consultar`. The authority is then asked first (`consultarAntes`): any
// answer but "not there" (217) ends the emission with the status query's
// reply; "not there" lets the lapsed mark be taken over (`marcar(true, …)`)
// and the same content go again (no change could land while the mark
// stood), so whichever send lands first is the one the other finds as a
// duplicate. nullptr: send; `retomada` says the send takes an earlier one
// over.
using TMarcarParaEnvio = std::function<TServerResponsePtr(bool reenviar, bool& consultar)>;
using TConsultarAntes = std::function<TServerResponsePtr(TCodigoAutoridade& codigo)>;
TServerResponsePtr IniciarEnvio(const TMarcarParaEnvio& marcar, const TConsultarAntes& consultarAntes, bool& retomada);
// The numbers a voiding asks the authority for: series and model 0 stand
// for any (the request did not say).
struct TFaixaNumeros {
  int32_t Modelo = 0;
  int32_t Serie = 0;
  int32_t Inicio = 0;
  int32_t Fim = 0;
};

// Documents whose numbers a transmission claim may hold: `SqlPrimeiroNaFaixa`
// reads the first number (as "numero") of the company's documents in a range
// whose claim stands, at the authority or sent with its outcome unknown,
// bound to :idemp, :mod, :serie, :ini and :fin.
struct TNumeracaoReivindicada {
  const char* SqlPrimeiroNaFaixa;
  const char* Rotulo;  // "NF-e"
  bool Feminino;
};

// The refusal of a voiding whose range holds such a document (the authority
// would void its number before it lands, or refuse it); nullptr when none
// does. Inside the caller's scope when it holds what keeps new claims out.
TServerResponsePtr RecusaSeFaixaEmTransmissao(TCommandBase& cmd, const TNumeracaoReivindicada& doc, int32_t idemp,
                                              const TFaixaNumeros& faixa);

// A write of the authority's answer failed with `e`: true when it may have
// been written all the same (its COMMIT went out and the transaction's fate
// could not be read), false when it provably was not.
bool GravacaoIncerta(const std::exception& e);

// What follows the authority's word in the reply to an answer whose write
// failed: not recorded, or (`incerto`) perhaps not recorded; `consulta` is
// the status query that records it.
std::string MsgResultadoNaoGravado(bool incerto, const std::string& consulta);

// The reply member "resultado" of such an answer: "nao_registrado" or
// "registro_incerto".
const char* ResultadoNaoGravado(bool incerto);

// The authority answered and its answer was not recorded (the write failed
// with `causa`), or perhaps was not (its COMMIT went out and its reply was
// lost): never a success nor a plain failure, and the status query records
// it. Raised where the write fails; the action frame answers the reply it
// carries as it is (its message whole, its data kept).
//
//   try { TTransactionScope s(*this); ...record...; s.Commit(); }
//   catch (const std::exception& e) { throw EmissaoNaoGravada(kMarcaCTe, id, cstat, e); }
class EResultadoNaoGravado : public EWholeReply {
 public:
  // `causa`: the write's failure, for the log.
  EResultadoNaoGravado(const TServerResponse& reply, std::string causa);
};

// An emission's answer: "<doc> respondido pela <authority> (cStat n), mas o
// resultado não foi registrado | pode não ter sido registrado (...); o <doc>
// fica bloqueado ... até a consulta da situação registrá-lo", with "id" and
// "resultado"; `prefixo` heads the message ("mdfe.enviar: ").
EResultadoNaoGravado EmissaoNaoGravada(const TDocumentoMarcado& doc, int64_t id, int32_t cStat,
                                       const std::exception& causa, std::string_view prefixo = "");

// An event's answer (`reply`, the service's: its data kept): the message is
// `palavra` (the authority's word, "CT-e cancelado na SEFAZ (cStat 101)")
// followed by MsgResultadoNaoGravado(…, `consulta`); "id" and "resultado" are
// added.
EResultadoNaoGravado EventoNaoGravado(TServerResponse& reply, const std::string& palavra, const std::string& consulta,
                                      int64_t id, const std::exception& causa);

// A failure of the service around an event (`reply`, its message kept) that
// decides nothing of it: when the request may have reached the authority and
// no code came back (`chamada`, `cStat` 0), or the code it carries decides
// nothing for a call of kind `tipo` (the outcome table, which the service's
// wrapper never changes: 999, 108, a cancellation's 573, ...), the reply says
// the outcome is unknown ("resultado": "desconhecido"; the status query
// settles it), never a plain failure. A refusal stays the service's failure.
TServerResponsePtr SemPalavraDaAutoridade(TServerResponsePtr reply, const TFiscalChamada& chamada, int32_t cStat,
                                          TChamadaFiscal tipo);

// A status query the service failed around without the authority's word on
// the document's situation (`reply`, its message kept): once the query may
// have reached the authority, whatever it carries (no code, a code that
// decides nothing, a refusal of the query, an event's code) leaves the
// document's situation unknown: "resultado": "desconhecido".
TServerResponsePtr ConsultaSemPalavra(TServerResponsePtr reply, const TFiscalChamada& chamada, int32_t cStat);

// The first key an answer (`data`) names other than `chave`, "" when none:
// its member `membro` ("chNFe", "chCTe", "chMDFe") and, in every XML text
// it carries (a complete document, a protocol, an event), the document's
// own Id ("NFe…" of infNFe, "CTe…" of infCte, "MDFe…" of infMDFe) and the
// `membro` of each protocol (infProt) and event (infEvento). Keys the
// document merely cites (the NF-e an MDF-e carries, a CT-e's earlier
// documents) are not read.
std::string OutraChaveNomeada(const json::object& data, std::string_view membro, const std::string& chave);

// A status answer naming a key (OutraChaveNomeada) that is not `chave`, the
// one asked about, says nothing of the document: nothing is recorded and a
// lapsed claim stays. Then `reply` as an unknown outcome ("A SEFAZ respondeu
// sobre outra chave (…), não a `documento` (…)", "resultado"
// "desconhecido", `idMembro` = `id`); nullptr when the answer is the
// document's or names no key.
TServerResponsePtr RespostaDeOutraChave(TServerResponsePtr& reply, std::string_view membro, const std::string& chave,
                                        std::string_view documento, std::string_view idMembro, int64_t id);
// The same for a key read elsewhere in the answer (`outra`, its complete XML
// say); nullptr when it is empty or `chave`.
TServerResponsePtr RespostaNomeandoOutraChave(TServerResponsePtr& reply, const std::string& outra,
                                              const std::string& chave, std::string_view documento,
                                              std::string_view idMembro, int64_t id);

// Seconds after which a mark has lapsed: the call's connect and read
// time-outs and a margin for recording the outcome.
int32_t LapsoMarca(const TDocumentoMarcado& doc);

// Removes a lapsed mark of the document, in the caller's scope: the status
// answer recorded with it settles the call the mark was left by.
void SoltarMarcaCaducada(TCommandBase& cmd, const TDocumentoMarcado& doc, int64_t id, int32_t idemp);

// A lapse the database could not take when its call ended (the tenant
// database cut as the outcome was written): the mark would stand as if the
// call still ran until its age lapsed it. The server keeps what it owes
// (`sql`, one of its own statements bound to :dono, :id and :idemp, for
// `tabela` of `database`) and writes it when the document's status query
// or next emission on this server starts (PagarCaducidade), so the mark
// lapses at once for them. A newer owner's mark is never touched (the
// statement names the owner), and what is owed past any lapse is dropped.
void DeverCaducidade(const std::string& database, std::string_view tabela, std::string sql, int64_t id, int32_t idemp,
                     const std::string& dono);
// Writes the lapse owed for the document, if any, outside any transaction;
// when it cannot be written it stays owed.
void PagarCaducidade(TCommandBase& cmd, std::string_view tabela, int64_t id, int32_t idemp);
inline void PagarCaducidade(TCommandBase& cmd, const TDocumentoMarcado& doc, int64_t id, int32_t idemp) {
  PagarCaducidade(cmd, doc.Tabela, id, idemp);
}

class TMarcaTransmissao {
 public:
  TMarcaTransmissao(TCommandBase& cmd, const TDocumentoMarcado& doc, int64_t id, int32_t idemp);
  ~TMarcaTransmissao();
  TMarcaTransmissao(const TMarcaTransmissao&) = delete;
  TMarcaTransmissao& operator=(const TMarcaTransmissao&) = delete;

  // In the caller's scope, the row held: the mark is this call's. With
  // `retomada` it takes over the lapsed mark of a send whose outcome is
  // unknown, and keeps that send's claim (see above).
  void Tomar(bool retomada = false);
  // The mark was taken over from a send whose outcome is unknown.
  bool Retomada() const { return FRetomada; }
  // The reply to a request of this call that never left (`reply`, the
  // service's client's): as it is, unless the mark was taken over; then the
  // earlier send's outcome is still unknown and the reply says so (an error
  // with "id" and "resultado" = "desconhecido"), the mark left lapsed.
  TServerResponsePtr NaoEnviado(TServerResponsePtr reply);
  // The authority may hold the document now: the guard no longer gives the
  // mark back; it goes with the outcome, or lapses when the guard goes.
  void Manter();
  // In the scope that records the outcome: the mark goes with it (when that
  // scope raises, the guard lapses the mark).
  void Entregar();
  // The outcome is unknown: the mark stays, lapsed at once, for the status
  // query to settle. When the database cannot be reached the lapse is owed
  // (DeverCaducidade) and written when the status query or the next
  // emission starts on this server; else the mark lapses by its age.
  void Caducar();
  // The request left and no code of the authority came back, or none that
  // decides the document: Caducar, and the reply that says so (an error
  // with "id" and "resultado" = "desconhecido"). `detalhe` is what the
  // service's client said; `contexto` ("[CTe] enviar") heads the log line.
  TServerResponsePtr SemResultado(std::string_view contexto, const std::string& detalhe);

 private:
  void Soltar();

  // Fixed at construction.
  TCommandBase& FCmd;
  const TDocumentoMarcado& FDoc;
  const int64_t FId;
  const int32_t FIdemp;

  // What the guard does with the mark when it goes.
  enum class TSaida { Nada, Devolver, Caducar };

  std::string FDono;  // this call's, once taken
  TSaida FSaida = TSaida::Nada;
  bool FEntregue = false;  // handed over in the scope that records the outcome
  bool FRetomada = false;  // taken over from a send whose outcome is unknown
  const int FExcecoes;     // exceptions in flight when the guard was made
};

}  // namespace velmar
