#pragma once
// Module "mdfe": electronic cargo manifests (MDF-e, model 58) of the session
// company. The manifest header lives in mdfe.mdfe, its eight child lists in
// tables of their own; the class lists, reads, trashes and restores
// manifests, creates, duplicates and saves drafts, keeps the child lists and
// reaches the Tordix fiscal service with its own profile and its own copy of
// the company's fiscal settings.
//
// Sources, by action group:
//   uCommandMDFe.cpp          command table, fiscal service, status update,
//                             list, detail, trash and restore
//   uCommandMDFeRascunho.cpp  creation with numbering, duplicate, save
//   uCommandMDFeFilhos.cpp    the child lists (one engine fed by a table)
//   uCommandMDFeINI.cpp       the INI description the fiscal service signs
//   uCommandMDFeEmissao.cpp   send, query, cancel, close, files and e-mail
//   uCommandMDFeCIOT.cpp      CIOT settings, operation data and generation
//
// Numbering: a new number is MAX + 1 of the company's series, taken under
// the transaction lock "mdfe.numero.<company>.<series>" by both creation and
// duplication.

#include "SQLDBComandos/Fiscal/uFiscalServiceCommand.h"
#include "SQLDBComandos/Fiscal/uTordixClient.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// The situation words of a status update and the letter each leaves in
// mdfe.mdfe.status: "AUTORIZADO" and "CANCELADO" "A" (a cancelled manifest
// is told apart by cStat 101), "ENCERRADO" "F", "DENEGADO" "D" (denied: the
// authority holds its number for good), any other word "L" (a draft).
std::string MDFeStatusLetter(const std::string& situacao);

// SQL expressions over a mdfe.mdfe row: the situation a list or detail
// shows ("AUTORIZADO", ...) and the wording of the draft checks ("Autorizado",
// "Cancelado", "Encerrado", "Denegado", "Lixeira", "Rascunho").
extern const char* const kSqlMDFeSituacao;
extern const char* const kSqlMDFeSituacaoTexto;
// The wording of a manifest a call has at the authority.
inline constexpr const char* kMDFeNaSefaz = "Em transmissão na SEFAZ";
// The wording ("situacao") of manifest :id of company :idemp, its row held
// until the transaction ends: the lock every change of a manifest and of its
// lists takes, so a status or a transmission mark recorded meanwhile is seen.
extern const std::string kSqlMDFeTravarSituacao;
// An authorised, cancelled, closed or denied manifest ("Autorizado",
// "Cancelado", "Encerrado", "Denegado") is what the tax authority holds, and one in transmission is
// at the authority: neither its header nor its lists change here. The
// refusal names the wording.
bool MDFeFechado(const std::string& situacaoTexto);
std::string MDFeSomenteRascunho(const std::string& situacaoTexto);

// A non-integer number as the INI description writes it: one mantissa
// digit, "." and 16 decimals, "E", the sign and three exponent digits
// (1500.5 gives 1.5005000000000000E+003).
std::string MDFeIniFloat(double value);

// The access key a description gives, as the service signs the manifest
// under it: cUF, year and month of dhEmi, the issuer's CNPJ (a CPF padded to
// 14), model, series, number, emission type, numeric code ([Ide] and
// [Emit]) and the check digit. Empty when a member is missing or out of
// form.
std::string MDFeChaveDaDescricao(const std::string& ini);

// One child list of a manifest: its table, the columns an insert writes
// (each from the request key of the same name), the list order, the data
// key of the detail and the columns a duplicate copies.
enum class TMDFeLeitura {
  Texto,     // a JSON string, as sent; anything else the default
  Inteiro,   // a whole JSON number in 32 bits; anything else the default
  Numero,    // a JSON number; anything else (a numeric text too) the default
  Cnpj,      // Texto, a CNPJ as the registers store it (CnpjParaCadastro)
  ChaveNFe,  // Texto, an NF-e key: checked by the one rule, stored as its 44 characters (ChaveAcessoDigitada)
  ChaveCTe,  // the same for a CT-e key
};
struct TMDFeColuna {
  const char* Nome;
  TMDFeLeitura Leitura;
  const char* TextoPadrao = "";
  double NumeroPadrao = 0;
};
struct TMDFeFamilia {
  const char* Chave;    // "condutor": "mdfe.condutor.listar", ...
  const char* Tabela;   // "mdfe.mdfe_condutor"
  const char* DataKey;  // the detail's array: "condutores"
  const char* Ordem;    // list order
  std::vector<TMDFeColuna> Colunas;
  std::vector<const char*> Copiadas;  // by "mdfe.duplicar"
};
// The eight families, in the order of the detail and of the duplicate.
const std::vector<TMDFeFamilia>& MDFeFamilias();

class TMarcaTransmissao;
enum class TCodigoAutoridade;

class TCommandMDFe : public TFiscalServiceCommand {
 public:
  TCommandMDFe(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager, std::string token);

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Loads the company's certificate, UF, CNPJ and environment once per
  // command object; a failure is logged and leaves them empty.
  void CarregarEmpresa();
  // One POST to the fiscal service; `request` is completed in place with the
  // session company, certificate, UF, CNPJ and environment where absent.
  TServerResponsePtr ProxyTordix(const std::string& path, json::object& request, TTordixChamada* chamada = nullptr);
  // The claim of an emission, in one short transaction.
  TServerResponsePtr MarcarParaEnvio(TMarcaTransmissao& marca, int32_t id, bool reenviar, bool& consultar);
  // The status query; `codigo` says what the authority answered of the manifest.
  TServerResponsePtr ConsultarSituacao(const json::object& params, TCodigoAutoridade& codigo);
  // The status query in place of an emission that finds a lapsed mark.
  TServerResponsePtr ConsultarEnvioAnterior(int32_t id, TCodigoAutoridade& codigo);
  // Raises EResultadoNaoGravado when the answer could not be written. A
  // refusal drops a moment the send only described (`momentoDescrito`).
  void RegistrarEnvio(TMarcaTransmissao& marca, int32_t id, const TServerResponse& reply, int32_t cStat,
                      bool momentoDescrito);
  // Writes the outcome of a fiscal-service answer into one manifest (by id
  // only: the caller has found it in the company). Never raises.
  void AtualizarStatusMDFe(int32_t id, const std::string& chave, const std::string& protocolo,
                           const std::string& situacao, const std::string& xmotivo, int32_t cStat);
  // The same, raising when the row could not be written.
  void GravarStatusMDFe(int32_t id, const std::string& chave, const std::string& protocolo, const std::string& situacao,
                        const std::string& xmotivo, int32_t cStat);
  // A closing or cancellation the authority registered: recorded, or
  // EResultadoNaoGravado says it was not (or may not have been) and points
  // to the status query. `evento` names it in the reply ("cancelamento").
  TServerResponsePtr RegistrarEvento(TServerResponsePtr reply, int32_t id, const std::string& situacao,
                                     const char* evento, const char* prefixo, int32_t cStat);

  // The INI description of a manifest of the session company; raises
  // "MDF-e id=<id> não encontrado" without one, or the database's failure.
  std::string BuildMDFeINI(int32_t id);

 private:
  // An expected failure of an action: logged at ERROR as "[MDFe] <op> | "
  // and the message, answered with the action's prefix before it.
  static TServerResponsePtr Falha(std::string_view op, std::string_view prefix, const std::string& message);
  // An unexpected failure the same way: the exception's message logged, and
  // answered as a client may read it (TextoParaCliente: a database error by
  // its SQLSTATE only).
  static TServerResponsePtr Falha(std::string_view op, std::string_view prefix, const std::exception& e);
  // The frame of the draft-entry actions: every failure, a database one
  // included, goes to Falha.
  template <class Body>
  TServerResponsePtr RunRascunho(std::string_view op, std::string_view prefix, Body&& body) {
    try {
      return body();
    } catch (const std::exception& e) {
      return Falha(op, prefix, e);
    }
  }

  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessRestaurar(const json::object& params);
  TServerResponsePtr ProcessStatusServico(const json::object& params);

  // uCommandMDFeEmissao.cpp
  TServerResponsePtr ProcessEnviar(const json::object& params);
  // The parts of ProcessEnviar after the claim: the description and its key
  // written, and what the call's outcome leaves of the manifest and its mark.
  struct TEnvio;
  TServerResponsePtr DescreverEnvio(TEnvio& envio);
  TServerResponsePtr DesfechoDoEnvio(TMarcaTransmissao& marca, const TEnvio& envio, TServerResponsePtr reply,
                                     const TTordixChamada& chamada, bool retomada);
  void EsquecerMomentoDescrito(const TEnvio& envio);
  TServerResponsePtr ProcessConsultar(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);
  TServerResponsePtr ProcessEncerrar(const json::object& params);
  // Files, or with `email` the files mailed through the fiscal service.
  TServerResponsePtr ProcessDocumentos(const json::object& params, bool email);
  TServerResponsePtr ProcessDocumentosBaixar(const json::object& params);
  TServerResponsePtr ProcessDocumentosEmail(const json::object& params);
  TServerResponsePtr ProcessConsultarNaoEncerrado(const json::object& params);

  // uCommandMDFeCIOT.cpp
  TServerResponsePtr ProcessEfreteConfig(const json::object& params, bool salvar);
  TServerResponsePtr ProcessEfreteConfigBuscar(const json::object& params);
  TServerResponsePtr ProcessEfreteConfigSalvar(const json::object& params);
  TServerResponsePtr ProcessCIOTDados(const json::object& params, bool salvar);
  TServerResponsePtr ProcessCIOTDadosBuscar(const json::object& params);
  TServerResponsePtr ProcessCIOTDadosSalvar(const json::object& params);

  TServerResponsePtr ProcessGerarCIOT(const json::object& params);
  // A municipality of a trip as its IBGE code: a seven-digit code is kept,
  // a smaller number is the id of a geral.muncp row, anything else stays.
  std::string ResolveMunicipioIBGE(const std::string& valor);
  // "origem" and "destino" of each trip object, resolved as texts.
  void ResolveViagensMunicipios(json::array& viagens);

  // uCommandMDFeRascunho.cpp
  TServerResponsePtr ProcessCriar(const json::object& params);
  TServerResponsePtr ProcessDuplicar(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);

  // uCommandMDFeFilhos.cpp: "mdfe.<family>.listar|inserir|excluir"; nullptr
  // when `cmd` names no family action.
  TServerResponsePtr ProcessFilho(const std::string& cmd, const json::object& params);
  TServerResponsePtr ProcessFilhoListar(const TMDFeFamilia& f, const json::object& params);
  TServerResponsePtr ProcessFilhoInserir(const TMDFeFamilia& f, const json::object& params);
  TServerResponsePtr ProcessFilhoExcluir(const TMDFeFamilia& f, const json::object& params);

  // Enters manifest `id` of the session company in the fiscal document index
  // as a draft, unless it is there already (uCommandMDFeRascunho.cpp).
  void IndexarMDFe(int64_t id);

  // The company's fiscal settings, loaded by CarregarEmpresa.
  bool FEmpresaCarregada = false;
  // Certificate, UF, CNPJ and environment (AmbienteDB 0 until loaded).
  TTordixEmpresa FEmpresa;
};

}  // namespace velmar
