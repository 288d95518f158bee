/*
 * Runs the commands on uploaded finance documents and on the posting rules kept per CNPJ, all
 * within the session company. Execute checks the reading right, finds the command in its table,
 * checks a second right for writes and calls the method, which binds its values to one of the SQL
 * texts below. Most conditions on a write sit in the SQL itself, so a statement that returns no
 * row is how a method learns that the write did not apply. Processar alone also calls an outside
 * service, before it hands the posting to the database.
 */
#include "SQLDBComandos/Financeiro/uCommandDocFinanceiro.h"

#include "Core/uDocumentosBR.h"
#include "Core/uHttpClient.h"
#include "Core/uJson.h"
#include "Core/uJsonBounded.h"
#include "Core/uPgConnection.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace velmar {

namespace {

const char* const kMsgSessao = "Sessão operacional necessária";
// Only the prefix: RequirePermission appends the right and the action, as in "Sem permissão:
// FIN_PAGAR / salvar".
const char* const kMsgSemPermissao = "Sem permissão: ";
const char* const kMsgDesconhecido = "Comando de documento financeiro desconhecido";
const char* const kMsgTamanho = "Arquivo deve ter até 2 MB";
const char* const kMsgInvalido = "Arquivo inválido";
const char* const kMsgTipo = "Envie PDF, JPG, PNG ou WebP válido";
const char* const kMsgConflito = "Conflito de integridade do arquivo";
const char* const kMsgLeituraAusente = "Dados de leitura ausentes";
const char* const kMsgLeituraGrande = "Dados de leitura muito grandes";
// Answers three cases that kSqlExtracao cannot tell apart: no such document in this company, one
// already PROCESSADO, or stored data that differs from "esperado".
const char* const kMsgNaoEditavel = "Documento não editável ou não encontrado";
const char* const kMsgJaLancado = "Documento já lançado ou não encontrado";
const char* const kMsgEscolhas = "Escolhas ausentes";
const char* const kMsgCnpjRegra = "CNPJ inválido para regra";
const char* const kMsgNaoEncontrado = "Documento não encontrado";

// Base64 turns each 3 bytes, or a last part of them, into 4 characters: 2097152 bytes make 699051
// groups, hence 2796204 characters. Change this limit and kMaxBytes together.
constexpr size_t kMaxBase64 = 2796204;
constexpr size_t kMaxBytes = 2097152;
// Counted in characters of the serialized JSON, not in bytes.
constexpr size_t kMaxExtracao = 16000;
constexpr size_t kMaxNome = 180;
constexpr size_t kMaxMotivo = 1000;

// The casts give the text parameters a fixed type for the function call. RequirePermission reads
// the result by the column name "permitido".
const char* const kSqlPermissao =
    "SELECT integracao.doc_permissao(:u, CAST(:p AS text), CAST(:a AS text)) AS permitido";

// Leaves out the file column "arquivo", so a list of up to 100 documents does not carry their
// contents; kSqlObter returns the whole row.
const char* const kSqlListar =
    "SELECT id, nome, mime, status, motivo, resultado, extraido, criado_em, atualizado_em"
    " FROM integracao.documento_financeiro WHERE idemp = :idemp ORDER BY id DESC LIMIT 100";

const char* const kSqlObter = "SELECT * FROM integracao.documento_financeiro WHERE idemp = :idemp AND id = :id";

// An event row is tied to its document only, so the join on the document is what limits the
// history to the session company. Another company's id gives no rows.
const char* const kSqlHistorico =
    "SELECT e.acao, e.dados, e.criado_em, e.usuario_id"
    " FROM integracao.documento_financeiro_evento e"
    " JOIN integracao.documento_financeiro d ON d.id = e.documento_id AND d.idemp = :idemp"
    " WHERE e.documento_id = :id ORDER BY e.id";

const char* const kSqlRegras =
    "SELECT cnpj, tipo, escolhas, atualizado_em FROM integracao.documento_financeiro_regra"
    " WHERE idemp = :idemp ORDER BY cnpj, tipo";

// RETURNING makes the deleted rule the reply; when nothing matched, the reply has empty items and
// is no refusal.
const char* const kSqlRemoverRegra =
    "DELETE FROM integracao.documento_financeiro_regra"
    " WHERE idemp = :idemp AND cnpj = CAST(:cnpj AS text) AND tipo = CAST(:tipo AS text) RETURNING cnpj";

// Same content again: the stored row comes back as it is (the no-op update
// also waits for a concurrent upload of the same file). Same hash but other
// content: no row.
const char* const kSqlReceber =
    "INSERT INTO integracao.documento_financeiro (idemp, usuario_id, nome, mime, arquivo, hash)"
    " VALUES (:idemp, :usr, :nome, :mime, :arquivo, :hash)"
    " ON CONFLICT (idemp, hash) DO UPDATE SET arquivo = integracao.documento_financeiro.arquivo"
    " WHERE integracao.documento_financeiro.arquivo = EXCLUDED.arquivo"
    " RETURNING id, status, extraido, resultado";

// Update and event are one statement, so an edit and its history entry are stored together or not
// at all; PostgreSQL runs the insert in "e" although the final SELECT does not read it. The
// "esperado" test is the edit guard: it compares as jsonb, so key order and spacing do not count,
// and NULLIF keeps a missing value from being cast to jsonb, which would fail. A successful edit
// also takes an ERRO or IGNORADO document back to PENDENTE and clears its reason.
const char* const kSqlExtracao =
    "WITH u AS ("
    " UPDATE integracao.documento_financeiro SET extraido = CAST(:extraido AS jsonb), status = 'PENDENTE',"
    " motivo = '', atualizado_em = now()"
    " WHERE idemp = :idemp AND id = :id AND status <> 'PROCESSADO'"
    " AND (CAST(:esperado AS text) = '' OR extraido = CAST(NULLIF(CAST(:esperado AS text), '') AS jsonb))"
    " RETURNING id, extraido),"
    " e AS (INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao, dados)"
    " SELECT id, :usr, :acao, extraido FROM u)"
    " SELECT id FROM u";

// The status list keeps a late reading failure from overwriting a document that was meanwhile
// ignored or posted. No event is written here.
const char* const kSqlErro =
    "UPDATE integracao.documento_financeiro SET status = 'ERRO', motivo = :motivo, atualizado_em = now()"
    " WHERE idemp = :idemp AND id = :id AND status IN ('NOVO', 'ERRO', 'PENDENTE') RETURNING id";

// A document already IGNORADO matches again and gets one more event; only PROCESSADO is left out.
const char* const kSqlIgnorar =
    "WITH u AS ("
    " UPDATE integracao.documento_financeiro SET status = 'IGNORADO', atualizado_em = now()"
    " WHERE idemp = :idemp AND id = :id AND status <> 'PROCESSADO' RETURNING id),"
    " e AS (INSERT INTO integracao.documento_financeiro_evento (documento_id, usuario_id, acao)"
    " SELECT id, :usr, 'IGNORADO' FROM u)"
    " SELECT id FROM u";

// FOR UPDATE holds the row until the transaction ends, so the status cannot become PROCESSADO
// between this test and the deletes that follow.
const char* const kSqlLimparTravar =
    "SELECT id FROM integracao.documento_financeiro"
    " WHERE idemp = :idemp AND id = :id AND status <> 'PROCESSADO' FOR UPDATE";
// Neither this delete nor the next filters by company or status: both rely on kSqlLimparTravar
// having found and locked the row in the same transaction.
const char* const kSqlLimparEventos = "DELETE FROM integracao.documento_financeiro_evento WHERE documento_id = :id";
const char* const kSqlLimparDocumento = "DELETE FROM integracao.documento_financeiro WHERE id = :id RETURNING id";

// The values come from a SELECT so that its WHERE can hold the insert back: a CNPJ the function
// does not accept gives no row, which Regra turns into a refusal. Saving again for the same
// company, CNPJ and type replaces the choices.
const char* const kSqlRegra =
    "INSERT INTO integracao.documento_financeiro_regra (idemp, cnpj, tipo, escolhas, usuario_id)"
    " SELECT :idemp, CAST(:cnpj AS text), CAST(:tipo AS text), CAST(:escolhas AS jsonb), :usr"
    " WHERE integracao.doc_cnpj_valido(CAST(:cnpj AS text))"
    " ON CONFLICT (idemp, cnpj, tipo) DO UPDATE SET escolhas = EXCLUDED.escolhas,"
    " usuario_id = EXCLUDED.usuario_id, atualizado_em = now()"
    " RETURNING cnpj";

// A JSON string stored as the extraction is handed back as its text.
const char* const kSqlExtraido =
    "SELECT CASE WHEN jsonb_typeof(extraido) = 'string' THEN extraido #>> '{}' ELSE extraido::text END AS extraido"
    " FROM integracao.documento_financeiro WHERE idemp = :idemp AND id = :id";

// The stored number is stripped of dots, slashes, spaces and hyphens and upper-cased before the
// comparison, so "12.345.678/0001-95" equals "12345678000195". A supplier counts when it belongs
// to the company or when its cmpemp is true; a null cmpemp does not count.
const char* const kSqlFornecedor =
    "SELECT integracao.doc_cnpj_valido(CAST(:cnpj AS text)) AS valido,"
    " EXISTS (SELECT 1 FROM geral.frndor f"
    " WHERE upper(regexp_replace(COALESCE(f.cgc, ''), '[./[:space:]-]', '', 'g')) = CAST(:cnpj AS text)"
    " AND (f.codemp = :idemp OR f.cmpemp IS TRUE)) AS existente";

// The result is cast to text, so the caller gets the function's answer in one column, "resultado".
const char* const kSqlProcessar =
    "SELECT integracao.doc_processar(:idemp, :usr, CAST(:id AS bigint), CAST(:manual AS boolean),"
    " CAST(:escolhas AS jsonb), CAST(:cadastro AS jsonb))::text AS resultado";

bool StartsWith(std::string_view data, std::string_view prefix) {
  return data.size() >= prefix.size() && data.substr(0, prefix.size()) == prefix;
}

// Compares the first bytes with the declared type, so a renamed file of another kind is refused.
// The mime text must match exactly: "image/jpg" fails. For WebP, bytes 4 to 7 hold the RIFF size,
// which differs by file and is therefore skipped.
bool TipoConfere(const std::string& mime, std::string_view data) {
  if (mime == "application/pdf") return StartsWith(data, "%PDF-");
  if (mime == "image/jpeg") return StartsWith(data, "\xFF\xD8\xFF");
  if (mime == "image/png") return StartsWith(data, std::string_view("\x89PNG\r\n\x1A\n", 8));
  if (mime == "image/webp") return data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP";
  return false;
}

// The part after the last path or drive separator, cut to 180 characters.
std::string NomeArquivo(const std::string& nome) {
  // "C:\docs\nota.pdf" gives "nota.pdf". A name that ends in a separator gives an empty text.
  const size_t pos = nome.find_last_of("/\\:");
  return std::string(Utf8Left(pos == std::string::npos ? nome : nome.substr(pos + 1), kMaxNome));
}

// The database message without the " (SQLSTATE: xxxxx)" our connection adds.
std::string SemCodigoSql(const std::string& msg) {
  // "Conta fechada (SQLSTATE: P0001)" becomes "Conta fechada". The last occurrence is taken, and
  // only when the message ends with the parenthesis, so the same words inside the text stay.
  const size_t pos = msg.rfind(" (SQLSTATE: ");
  return pos != std::string::npos && !msg.empty() && msg.back() == ')' ? msg.substr(0, pos) : msg;
}

// Common success reply of this module: the rows travel as "items", and an empty list is still a
// success.
TServerResponsePtr Items(TRowListPtr rows) {
  auto reply = Ok("");
  reply->AddWireMember("items", std::move(rows));
  return reply;
}

// The right each write needs besides "FIN_PAGAR" / "consulta".
struct TDireito {
  // Must equal the command's name in the table of Execute, in lower case.
  std::string_view Comando;
  const char* Direito;
  const char* Acao;
};
constexpr TDireito kDireitos[] = {
    {"docfinanceiro.remover_regra", "FIN_CONFIG", "salvar"}, {"docfinanceiro.receber", "FIN_PAGAR", "novo"},
    {"docfinanceiro.extracao", "FIN_PAGAR", "salvar"},       {"docfinanceiro.erro", "FIN_PAGAR", "salvar"},
    {"docfinanceiro.ignorar", "FIN_PAGAR", "alterar"},       {"docfinanceiro.limpar", "FIN_PAGAR", "alterar"},
    {"docfinanceiro.regra", "FIN_CONFIG", "salvar"},         {"docfinanceiro.processar", "FIN_PAGAR", "salvar"},
};

// Null means that no further right is needed, as for the four reading commands. A new write
// command needs its row in kDireitos, or the reading right alone would open it.
const TDireito* DireitoDe(std::string_view comando) {
  for (const TDireito& d : kDireitos)
    if (d.Comando == comando) return &d;
  return nullptr;
}

}  // namespace

TServerResponsePtr TCommandDocumentoFinanceiro::Execute(const std::string& command, const json::object& params) {
  using T = TCommandDocumentoFinanceiro;
  static constexpr TAction<T> kAcoes[] = {
      {"docfinanceiro.listar", &T::Listar},
      {"docfinanceiro.obter", &T::Obter},
      {"docfinanceiro.historico", &T::Historico},
      {"docfinanceiro.regras", &T::Regras},
      {"docfinanceiro.remover_regra", &T::RemoverRegra},
      {"docfinanceiro.receber", &T::Receber},
      {"docfinanceiro.extracao", &T::Extracao},
      {"docfinanceiro.erro", &T::Erro},
      {"docfinanceiro.ignorar", &T::Ignorar},
      {"docfinanceiro.limpar", &T::Limpar},
      {"docfinanceiro.regra", &T::Regra},
      {"docfinanceiro.processar", &T::Processar},
  };
  // One frame for the module: the reading right is checked before the
  // command is even looked up. The tenant functions' own refusals (RAISE)
  // reach the user as written, without their SQL code; any other database
  // failure is answered by the frame with its SQLSTATE only.
  const std::string cmd = ToLower(command);
  return RunAction(cmd, "", [&]() -> TServerResponsePtr {
    try {
      if (std::string refused = RequirePermission("FIN_PAGAR", "consulta"); !refused.empty()) return Refusal(refused);
      const TAction<T>* a = FindAction(kAcoes, cmd);
      if (!a) return Refusal(kMsgDesconhecido);
      // Looked up by the name in the table, so both tables use one spelling whatever the case of
      // the request.
      if (const TDireito* d = DireitoDe(a->Name)) {
        if (std::string refused = RequirePermission(d->Direito, d->Acao); !refused.empty()) return Refusal(refused);
      }
      return (this->*a->Body)(params);
    } catch (const EPgError& e) {
      // P0001 is the code PostgreSQL gives a RAISE EXCEPTION that names no other. A function that
      // raises with its own ERRCODE takes the rethrow, and its text is not passed on here.
      if (e.SqlState() != "P0001") throw;
      throw ECommandError(SemCodigoSql(e.what()));
    }
  });
}

std::string TCommandDocumentoFinanceiro::RequirePermission(const std::string& right, const std::string& action) {
  // Without a user and a company there is nobody to ask the database about, so the query is
  // skipped.
  if (CurrentUserID < 1 || CurrentCompanyID < 1) return kMsgSessao;
  json::array rows = ExecuteQuery(kSqlPermissao, {"u", CurrentUserID, "p", right, "a", action});
  // Only a JSON true grants the right: no row, a null or a value of another type is a refusal.
  const bool permitido = !rows.empty() && rows[0].is_object() && rows[0].as_object().contains("permitido") &&
                         rows[0].as_object().at("permitido").is_bool() && rows[0].as_object().at("permitido").as_bool();
  return permitido ? std::string() : kMsgSemPermissao + right + " / " + action;
}

TServerResponsePtr TCommandDocumentoFinanceiro::Listar(const json::object&) {
  return Items(ExecuteRows(kSqlListar, {"idemp", CurrentCompanyID}));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Obter(const json::object& params) {
  return Items(ExecuteRows(kSqlObter, {"idemp", CurrentCompanyID, "id", ParamId(params, "id")}));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Historico(const json::object& params) {
  return Items(ExecuteRows(kSqlHistorico, {"idemp", CurrentCompanyID, "id", ParamId(params, "id")}));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Regras(const json::object&) {
  return Items(ExecuteRows(kSqlRegras, {"idemp", CurrentCompanyID}));
}

TServerResponsePtr TCommandDocumentoFinanceiro::RemoverRegra(const json::object& params) {
  // The same conversion as in Regra, so a rule can be removed by the masked or the plain form of
  // its CNPJ.
  const std::string cnpj = CnpjParaCadastro(JStr(params, "cnpj"));
  return Items(ExecuteRows(kSqlRemoverRegra, {"idemp", CurrentCompanyID, "cnpj", cnpj, "tipo", JStr(params, "tipo")}));
}

// Cuts the reason to 1000 characters. A document whose status does not allow the change gives
// empty items, not a refusal.
TServerResponsePtr TCommandDocumentoFinanceiro::Erro(const json::object& params) {
  const std::string motivo(Utf8Left(JStr(params, "motivo", "Falha na leitura"), kMaxMotivo));
  return Items(ExecuteRows(kSqlErro, {"idemp", CurrentCompanyID, "id", ParamId(params, "id"), "motivo", motivo}));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Ignorar(const json::object& params) {
  return Items(
      ExecuteRows(kSqlIgnorar, {"idemp", CurrentCompanyID, "id", ParamId(params, "id"), "usr", CurrentUserID}));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Receber(const json::object& params) {
  const std::string arquivo = JStr(params, "arquivo");
  const std::string mime = JStr(params, "mime");
  // The length is tested before decoding, so an oversized text costs no decoding work.
  if (arquivo.empty() || arquivo.size() > kMaxBase64) return Refusal(kMsgTamanho);
  const std::string conteudo = Base64DecodeLenient(arquivo);
  // The size is tested again because a text of 2796204 characters without padding decodes to
  // 2097153 bytes, one too many. Encoding the bytes again must give the text sent, so each content
  // has a single Base64 form; kSqlReceber relies on this when it compares "arquivo" as text for
  // equal hashes.
  if (conteudo.empty() || conteudo.size() > kMaxBytes || Base64Encode(conteudo) != arquivo)
    return Refusal(kMsgInvalido);
  if (!TipoConfere(mime, conteudo)) return Refusal(kMsgTipo);
  const std::string nome = NomeArquivo(JStr(params, "nome", "documento"));
  // clang-format off
  TRowListPtr rows = ExecuteRows(kSqlReceber, {"idemp", CurrentCompanyID, "usr", CurrentUserID, "nome", nome, "mime",
                                               mime, "arquivo", arquivo, "hash", Md5Hex(conteudo)});
  // clang-format on
  if (!rows || rows->Count() == 0) return Refusal(kMsgConflito);
  // For a repeated upload these are the stored row's id, status and extraction, so the caller can
  // go on from there.
  return Items(std::move(rows));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Extracao(const json::object& params) {
  auto it = params.find("extraido");
  if (it == params.end() || !it->value().is_object()) return Refusal(kMsgLeituraAusente);
  const std::string extraido = json::serialize(it->value());
  if (Utf8Length(extraido) > kMaxExtracao) return Refusal(kMsgLeituraGrande);
  auto esp = params.find("esperado");
  // Without "esperado" the edit is not guarded. An explicit JSON null is serialized as the text
  // null and compared like any other value.
  const std::string esperado = esp == params.end() ? std::string() : json::serialize(esp->value());
  std::string acao = JStr(params, "acao");
  // Name of the event in the history when the caller gives none.
  if (acao.empty()) acao = "LEITURA";
  // clang-format off
  TRowListPtr rows =
      ExecuteRows(kSqlExtracao, {"idemp", CurrentCompanyID, "id", ParamId(params, "id"), "usr", CurrentUserID,
                                 "extraido", extraido, "esperado", esperado, "acao", acao});
  // clang-format on
  if (!rows || rows->Count() == 0) return Refusal(kMsgNaoEditavel);
  return Items(std::move(rows));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Limpar(const json::object& params) {
  const int64_t id = ParamId(params, "id");
  // The lock, both deletes and the commit need this one transaction; the refusal below leaves
  // before anything was written.
  TTransactionScope scope(*this);
  if (ExecuteQuery(kSqlLimparTravar, {"idemp", CurrentCompanyID, "id", id}).empty()) return Refusal(kMsgJaLancado);
  // The events go before their document, and the commit makes both deletions visible together.
  ExecuteCommand(kSqlLimparEventos, {"id", id});
  TRowListPtr rows = ExecuteRows(kSqlLimparDocumento, {"id", id});
  scope.Commit();
  return Items(std::move(rows));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Regra(const json::object& params) {
  auto it = params.find("escolhas");
  // Only a JSON object is accepted, as the choices are stored as sent.
  if (it == params.end() || !it->value().is_object()) return Refusal(kMsgEscolhas);
  // A CNPJ typed with its mask or in lower case is stored as the registers
  // store it; any other text reaches doc_cnpj_valido as sent and is refused.
  const std::string cnpj = CnpjParaCadastro(JStr(params, "cnpj"));
  // clang-format off
  TRowListPtr rows = ExecuteRows(kSqlRegra, {"idemp", CurrentCompanyID, "cnpj", cnpj, "tipo",
                                             JStr(params, "tipo"), "escolhas", json::serialize(it->value()), "usr",
                                             CurrentUserID});
  // clang-format on
  if (!rows || rows->Count() == 0) return Refusal(kMsgCnpjRegra);
  return Items(std::move(rows));
}

TServerResponsePtr TCommandDocumentoFinanceiro::Processar(const json::object& params) {
  const int64_t id = ParamId(params, "id");
  json::array stored = ExecuteQuery(kSqlExtraido, {"idemp", CurrentCompanyID, "id", id});
  if (stored.empty()) return Refusal(kMsgNaoEncontrado);
  std::string cnpj;
  if (stored[0].is_object() && stored[0].as_object().contains("extraido") &&
      stored[0].as_object().at("extraido").is_string()) {
    // With the error code, boost reports unreadable text instead of throwing; the CNPJ then stays
    // empty and the posting goes on without registration data.
    boost::system::error_code ec;
    json::value x = json::parse(stored[0].as_object().at("extraido").as_string(), ec);
    if (!ec && x.is_object()) cnpj = JStr(x.as_object(), "fornecedor_cnpj");
  }
  // The lookup may take seconds, so it comes before the posting statement and not while that
  // statement holds its locks.
  const std::string cadastro = SupplierRegistry(cnpj);
  auto esc = params.find("escolhas");
  const std::string escolhas = esc == params.end() ? std::string("{}") : json::serialize(esc->value());
  bool manual = false;
  // Only a JSON boolean counts: the text "true" or the number 1 leaves it false.
  if (auto m = params.find("manual"); m != params.end() && m->value().is_bool()) manual = m->value().as_bool();
  // clang-format off
  return Items(ExecuteRows(kSqlProcessar, {"idemp", CurrentCompanyID, "usr", CurrentUserID, "id", id, "manual",
                                           manual, "escolhas", escolhas, "cadastro", cadastro}));
  // clang-format on
}

// Fetches data only for a valid CNPJ that no visible supplier has yet. The query stands outside
// the try block, so its failure reaches the caller, while a failure of the service gives "{}" and
// does not stop the posting.
std::string TCommandDocumentoFinanceiro::SupplierRegistry(const std::string& cnpj) {
  json::array rows = ExecuteQuery(kSqlFornecedor, {"cnpj", cnpj, "idemp", CurrentCompanyID});
  if (rows.empty() || !rows[0].is_object()) return "{}";
  const json::object& r = rows[0].as_object();
  const bool valido = r.contains("valido") && r.at("valido").is_bool() && r.at("valido").as_bool();
  const bool existente = r.contains("existente") && r.at("existente").is_bool() && r.at("existente").as_bool();
  if (!valido || existente) return "{}";

  const std::string base = TrimBaseUrl(ServicosCnpjURL);
  const std::string esquema = ToLower(base.substr(0, base.find("://") == std::string::npos ? 0 : base.find("://")));
  if (esquema != "http" && esquema != "https") return "{}";
  THttpOptions opt;
  opt.ConnectTimeoutMs = 4000;
  opt.TotalTimeoutMs = 9000;  // connect plus a read of at most 5 s
  // An answer that redirects is not followed, so the request stays with the configured host.
  opt.FollowRedirects = false;
  opt.MaxResponseBytes = 1024u * 1024u;
  opt.Headers = {{"User-Agent", "VelmarERP/DocumentoFinanceiro"}};
  try {
    // The CNPJ passed doc_cnpj_valido (letters and digits only): it cannot
    // change the path.
    const std::string body = HttpGetOk(base + "/api/cnpj/v1/" + cnpj, opt);
    // Its parse counts with the line's reads; one that cannot fit fails the
    // lookup as an unreadable answer does.
    TCountedJson counted;
    const json::value v = counted.Parse(body);
    if (!v.is_object()) return "{}";
    const json::object& o = v.as_object();
    // The answer must name the very CNPJ asked for, in the same plain form; otherwise the data
    // could belong to another supplier.
    if (!o.contains("cnpj") || !o.at("cnpj").is_string() || o.at("cnpj").as_string() != cnpj) return "{}";
    return json::serialize(v);
  } catch (const std::exception& e) {
    // A hanging service's refusals are logged where refused, a few lines at a time.
    if (!IsBusyRefusal(e)) Logger().Warning(std::string("Consulta de CNPJ indisponível: ") + e.what());
    return "{}";
  }
}

}  // namespace velmar
