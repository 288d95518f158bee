/*
 * Writes the audit trail of the commands the server runs, settles events whose outcome was never
 * recorded, and answers the "auditoria." commands that read the trail and handle approvals.
 * ParametrosEvento turns a command, its data and its reply into the parameters of one insert,
 * masking secrets and NUL characters on the way. An event is either inserted once the reply is
 * known, or written provisionally with the change and completed by id later. RegistrarComando
 * first settles what earlier commands left open, then writes its own outcome; a completion that
 * fails goes to TEventosSemDesfecho, which holds it by database for the next audit.
 */
#include "SQLDBComandos/Sistema/uCommandAuditoria.h"

#include "Core/uPgConnection.h"
#include "SQLDBComandos/uCommandRegistry.h"
#include "SQLDBComandos/uEventoNaTransacao.h"
#include "SQLDBComandos/uEventosSemDesfecho.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

namespace {

// The parameter names must match the list ParametrosEvento builds. NULLIF turns its "nothing"
// values (0 or an empty text) into NULL, so a missing user is stored as no user and not as user 0.
// InserirEvento needs the returned id for the field rows.
const char* const kSqlInserirEvento =
    "INSERT INTO auditoria.evento"
    " (idemp,modulo,entidade,entidade_id,entidade_chave,acao,comando,origem,usuario_id,usuario_nome,terminal,endereco_ip,sessao_id,aprovacao_id,resumo,dados_anteriores,dados_novos,resultado,sucesso,mensagem_erro)"
    " VALUES"
    " (:idemp,:modulo,:entidade,NULLIF(:entidade_id,0),NULLIF(:chave,''),:acao,:comando,:origem,NULLIF(:usuario,0),NULLIF(:usuario_nome,''),NULLIF(:terminal,''),NULLIF(:ip,'')::inet,NULLIF(:sessao,''),NULLIF(:aprovacao,0),:resumo,:anteriores::jsonb,:novos::jsonb,:resultado::jsonb,:sucesso,NULLIF(:erro,''))"
    " RETURNING id";

// An event written with its change before the command answered.
const char* const kMsgEventoSemDesfecho = "Resultado ainda não conhecido";

// The outcome of an event written with its change, once the command answered.
// Written by id whatever the row says (it wins over a settling), so a second
// run leaves the row as the first did: a completion whose reply was lost is
// kept for the next audit (TEventosSemDesfecho), which writes it again.
const char* const kSqlCompletarEvento =
    "UPDATE auditoria.evento"
    " SET resultado = :resultado::jsonb, sucesso = :sucesso, mensagem_erro = NULLIF(:erro,'')"
    " WHERE id = :id AND idemp = :idemp";

// An event written with its change whose command sent a request outside
// (TEventoNaTransacao::EnvioSaindo) before its reply.
const char* const kMsgEnvioSemDesfecho = "Resultado ainda não conhecido; pedido enviado ao serviço externo";

// Swaps the first provisional text for the one that says a request left. The row stays
// unsuccessful and unsettled, but AcertarGravados will then report the outside call as unknown,
// not the change as simply recorded.
const char* const kSqlMarcarEnvio =
    "UPDATE auditoria.evento"
    " SET resultado = '{}'::jsonb, sucesso = false, mensagem_erro = :envio"
    " WHERE id = :id AND idemp = :idemp";

// Events still unknown whose reply nobody kept: each is read, so its
// transaction committed, and the change it records is written.
const char* const kSqlEventosSemDesfecho =
    "SELECT id, comando, mensagem_erro"
    " FROM auditoria.evento"
    " WHERE sucesso = false AND mensagem_erro IN (:pendente, :envio)";
// The WHERE repeats the pending test of the SELECT, so an event completed between the two
// statements keeps its real outcome. The ids arrive as one array literal, such as "{12,15}".
const char* const kSqlAcertarGravados =
    "UPDATE auditoria.evento"
    " SET resultado = :resultado::jsonb, sucesso = :sucesso, mensagem_erro = NULLIF(:erro, '')"
    " WHERE id = ANY(CAST(:ids AS bigint[]))"
    " AND sucesso = false AND mensagem_erro IN (:pendente, :envio)";
// Goes into resultado only: these events settle as successful, with no error text.
const char* const kMsgGravadoSemResposta = "Alteração gravada; a resposta do comando não foi registrada";
// Also stored as mensagem_erro with sucesso false, so it must differ from both pending texts; an
// equal text would make every later settling pick the same row again.
const char* const kMsgEnvioDesconhecido =
    "Alteração gravada; pedido enviado ao serviço externo sem resposta registrada: o resultado da chamada não é "
    "conhecido";
// For a command that calls outside but whose event was never marked as sent. It is stored as
// mensagem_erro too, and so must differ from the pending texts.
const char* const kMsgNadaEnviado =
    "Alteração gravada; nenhum pedido ao serviço externo foi registrado como enviado (a resposta do comando não foi "
    "registrada)";

// The reply of an event that the database could not take.
const char* const kMsgRespostaNaoGravavel = "A resposta do comando não pôde ser registrada";

// SQLSTATE classes of a value the database refused (22 data exception, 54
// program limit): writing it again fails the same way.
bool ValorRecusado(const std::exception& e) {
  // The cast gives null for an exception that is not a database error, and the answer is then
  // false: the caller treats the write as worth trying again.
  const auto* db = dynamic_cast<const EDatabaseError*>(&e);
  // For example, 22P05 (a character jsonb cannot hold) gives true, while 08006 (connection
  // failure) gives false.
  return db && (db->SqlState().starts_with("22") || db->SqlState().starts_with("54"));
}

// The database takes the difference over the union of both documents' keys.
const char* const kSqlInserirCampos =
    "INSERT INTO auditoria.campo (idevento,idemp,campo,rotulo,valor_anterior,valor_novo,sensivel)"
    " SELECT :evento,:idemp,k,k,CASE WHEN :protegido THEN '[PROTEGIDO]' ELSE a->>k END,CASE WHEN :protegido"
    " THEN '[PROTEGIDO]' ELSE n->>k END,:protegido"
    " FROM (SELECT :anteriores::jsonb a,:novos::jsonb n) x,"
    " LATERAL (SELECT jsonb_object_keys(a) k UNION SELECT jsonb_object_keys(n) k) ch"
    " WHERE (a->k) IS DISTINCT FROM (n->k)";

// Shared by the count and the page in ProcessListar, so the total always speaks of the same rows.
// An empty text or a zero user switches its condition off. The COALESCE calls matter in the
// search: one NULL part would make the whole joined text NULL and hide the row.
const char* const kSqlFiltroEventos =
    "WHERE idemp=:idemp"
    " AND (:modulo='' OR modulo=:modulo)"
    " AND (:entidade='' OR entidade=:entidade)"
    " AND (:acao='' OR acao=:acao)"
    " AND (:origem='' OR origem=:origem)"
    " AND (:usuario=0 OR usuario_id=:usuario)"
    " AND (:busca=''"
    " OR"
    " lower(comando||' '||COALESCE(resumo,'')||' '||COALESCE(usuario_nome,'')||' '||COALESCE(entidade_chave,'')) LIKE lower(:termo))";

// The lists show criado_em as text under its own name; they are ordered by
// the stored time (qualified, or ORDER BY would take the text), newest first.
const char* const kSqlListarEventos =
    "SELECT id,idemp,COALESCE(modulo,'') modulo,COALESCE(entidade,'') entidade,COALESCE(entidade_id,0)"
    " entidade_id,COALESCE(entidade_chave,'') entidade_chave,COALESCE(acao,'') acao,COALESCE(comando,'')"
    " comando,COALESCE(origem,'') origem,COALESCE(usuario_id,0) usuario_id,COALESCE(usuario_nome,'')"
    " usuario_nome,COALESCE(terminal,'') terminal,COALESCE(endereco_ip::text,'')"
    " endereco_ip,COALESCE(resumo,'') resumo,sucesso,COALESCE(mensagem_erro,'')"
    " mensagem_erro,to_char(criado_em,'YYYY-MM-DD\"T\"HH24:MI:SS') criado_em"
    " FROM auditoria.evento ";

// The trailing space is needed, as the filter's WHERE is appended directly.
const char* const kSqlContarEventos = "SELECT COUNT(*) total FROM auditoria.evento ";

// The company is part of the key here: an id belonging to another company finds no row.
const char* const kSqlObterEvento =
    "SELECT *,to_char(criado_em,'DD/MM/YYYY HH24:MI:SS') criado_em_formatado"
    " FROM auditoria.evento"
    " WHERE id=:id"
    " AND idemp=:idemp";

// Sensitive rows are masked again on reading, whatever the table holds. A key that existed on one
// side of the change only has a NULL on the other, shown as an empty text.
const char* const kSqlCamposEvento =
    "SELECT campo,COALESCE(rotulo,campo) rotulo,CASE WHEN sensivel THEN '[PROTEGIDO]' ELSE"
    " COALESCE(valor_anterior,'') END valor_anterior,CASE WHEN sensivel THEN '[PROTEGIDO]' ELSE"
    " COALESCE(valor_novo,'') END valor_novo"
    " FROM auditoria.campo"
    " WHERE idevento=:id"
    " AND idemp=:idemp"
    " ORDER BY campo";

// Counts only the last 30 days, up to the moment of the query, with the most frequent action
// first.
const char* const kSqlResumoAcoes =
    "SELECT acao,COUNT(*) quantidade"
    " FROM auditoria.evento"
    " WHERE idemp=:idemp"
    " AND criado_em>=NOW()-INTERVAL '30 days'"
    " GROUP BY acao"
    " ORDER BY quantidade DESC";

// Keeps the same 30-day window as kSqlResumoAcoes, since ProcessResumo returns both in one reply;
// change them together.
const char* const kSqlResumoOrigens =
    "SELECT origem,COUNT(*) quantidade"
    " FROM auditoria.evento"
    " WHERE idemp=:idemp"
    " AND criado_em>=NOW()-INTERVAL '30 days'"
    " GROUP BY origem"
    " ORDER BY quantidade DESC";

// The sort column is qualified because the output name criado_em is day-first text: sorted as
// text, 31/01 would come out newer than 01/02. The id settles equal times, and at most 500 events
// come back.
const char* const kSqlTimeline =
    "SELECT id,acao,comando,origem,COALESCE(usuario_nome,'') usuario_nome,COALESCE(resumo,'')"
    " resumo,sucesso,to_char(criado_em,'DD/MM/YYYY HH24:MI:SS') criado_em"
    " FROM auditoria.evento"
    " WHERE idemp=:idemp"
    " AND entidade=:entidade"
    " AND entidade_id=:entidade_id"
    " ORDER BY evento.criado_em DESC, evento.id DESC"
    " LIMIT 500";

// The formatted date has a name of its own, so ORDER BY still takes the stored time. An empty
// status lists every request of the company.
const char* const kSqlListarAprovacoes =
    "SELECT *,to_char(solicitado_em,'DD/MM/YYYY HH24:MI:SS') solicitado_em_formatado"
    " FROM auditoria.aprovacao"
    " WHERE idemp=:idemp"
    " AND (:status='' OR status=:status)"
    " ORDER BY solicitado_em DESC";

// The status is not given here but left to the table; kSqlDecidirAprovacao accepts a request only
// while its status reads PENDENTE.
const char* const kSqlSolicitarAprovacao =
    "INSERT INTO auditoria.aprovacao (idemp,entidade,entidade_id,tipo,solicitado_por,justificativa)"
    " VALUES (:idemp,:entidade,NULLIF(:entidade_id,0),:tipo,NULLIF(:usuario,0),NULLIF(:justificativa,''))"
    " RETURNING id";

// Testing PENDENTE in the UPDATE itself makes a decision final: of two users deciding at once, the
// second changes no row. The decision's justificativa replaces the one given with the request.
const char* const kSqlDecidirAprovacao =
    "UPDATE auditoria.aprovacao"
    " SET status=:status,decidido_por=:usuario,decidido_em=NOW(),justificativa=:justificativa"
    " WHERE id=:id"
    " AND idemp=:idemp"
    " AND status='PENDENTE'";

// The SQL of the field rows spells out the same text, so change them together. A secret present in
// both documents becomes this text on both sides, and the comparison then finds no difference to
// write.
const char* const kProtegido = "[PROTEGIDO]";

// Matched anywhere in the lower-cased command, so keep the words in lower case. ".cancel" covers
// both ".cancelar" and ".cancelamento". The array size must equal the number of words: a larger
// one would leave null pointers at the end, which Contains would hand to find.
constexpr std::array<const char*, 20> kGateWords = {".novo",     ".criar",     ".incluir",  ".alterar",   ".atualizar",
                                                    ".salvar",   ".excluir",   ".remover",  ".cancel",    ".baixar",
                                                    ".desfazer", ".finalizar", ".aprovar",  ".autorizar", ".registrar",
                                                    ".emitir",   ".gerar",     ".publicar", ".status",    ".atribuir"};

// Changing commands whose names hold none of the words above: creating,
// switching on and off, resetting a password, and the settings forms saved
// as "<thing>_salvar" or cleared as "<thing>_remover".
constexpr std::array<const char*, 6> kMoreGateWords = {".inserir",      ".ativar", ".desativar",
                                                       ".resetarsenha", "_salvar", "_remover"};

// clang-format off
constexpr std::array<const char*, 14> kIdKeys = {"id",      "cod",       "codigo",    "codcli",      "codprd",
                                                 "codvnd",  "idos",      "idtitulo",  "idagenda",    "idpedido",
                                                 "idcompra", "idfornecedor", "idcobranca", "numero"};
// clang-format on

// Name fragments of keys whose values never reach the trail.
constexpr std::array<const char*, 12> kSensitiveFragments = {
    "senha",         "password",           "token",      "secret", "api_key", "apikey",
    "chave_privada", "certificado_base64", "pdf_base64", "pwd",    "passwd",  "base64"};
// "passuser": the password a cash register is opened with.
constexpr std::array<const char*, 4> kSensitiveNames = {"csc", "csc_token", "hash_integrador", "passuser"};

// Counts, for the life of the process, the commands whose audit failed in RegistrarComando. Atomic
// because commands may run on several threads.
std::atomic<int64_t> gFalhasRegistro{0};

bool Contains(const std::string& s, const char* fragment) { return s.find(fragment) != std::string::npos; }

// Texts above this many bytes (photos and files sent as Base64) are not kept
// in the trail, only their size.
constexpr size_t kMaxTextoAuditado = 65536;

// PostgreSQL's jsonb holds no NUL character (U+0000): a text carrying one
// (a fiscal service's XML, a client's data) is kept with U+FFFD in its place,
// and the member's path is named under kMembroNul.
const char* const kMembroNul = "_auditoria_nul";
// The three UTF-8 bytes of U+FFFD, so each NUL replaced makes the text two bytes longer.
const char* const kSubstitutoNul = "\xEF\xBF\xBD";

// Returns a copy of the text with each NUL replaced, and adds the member's path to nul once,
// however many were found. A text without NUL adds nothing, so an empty nul list means the
// document is unchanged in this respect.
std::string SemNul(std::string_view texto, const std::string& caminho, std::vector<std::string>& nul) {
  if (texto.find('\0') == std::string_view::npos) return std::string(texto);
  nul.push_back(caminho.empty() ? std::string("(raiz)") : caminho);
  std::string limpo;
  // Room for one replacement; further ones just let the string grow.
  limpo.reserve(texto.size() + 2);
  for (char c : texto) {
    if (c == '\0')
      limpo += kSubstitutoNul;
    else
      limpo += c;
  }
  return limpo;
}

// Joins path parts with dots: "cliente" and "nome" give "cliente.nome". At the root there is no
// leading dot.
std::string Caminho(const std::string& pai, std::string_view filho) {
  return pai.empty() ? std::string(filho) : pai + "." + std::string(filho);
}

// Builds a masked copy by walking the document, carrying the path so that nul can name where a NUL
// stood. The size test comes first, so a long text is replaced by its size and never scanned:
// 65536 bytes are kept, 65537 are not.
json::value Mask(const json::value& v, const std::string& caminho, std::vector<std::string>& nul) {
  if (v.is_string() && v.get_string().size() > kMaxTextoAuditado)
    return json::string(fmt::format("[omitido: {} bytes]", v.get_string().size()));
  if (v.is_string()) {
    const std::string_view texto(v.get_string());
    // The usual case: nothing to replace, and the value is copied as it is.
    if (texto.find('\0') == std::string_view::npos) return v;
    return json::string(SemNul(texto, caminho, nul));
  }
  if (v.is_object()) {
    json::object out;
    for (const auto& m : v.get_object()) {
      // Member names can hold a NUL too, and jsonb refuses it there as well. Such a name is
      // reported as "cliente.(nome)", under its parent. The replaced name is the one tested for
      // secrets and used in deeper paths; if two names become equal, emplace keeps the first.
      const std::string key = SemNul(std::string_view(m.key()), Caminho(caminho, "(nome)"), nul);
      // A sensitive member is replaced whole, even when it is an object or array. Its content is
      // not walked, so it adds no path to nul.
      if (TCommandAuditoria::IsSensitive(key))
        out.emplace(key, kProtegido);
      else
        out.emplace(key, Mask(m.value(), Caminho(caminho, key), nul));
    }
    return out;
  }
  if (v.is_array()) {
    // Elements are named by position, as in "itens[2].nome". A list under an ordinary name still
    // has the secrets inside its objects masked.
    json::array out;
    for (size_t i = 0; i < v.get_array().size(); ++i)
      out.push_back(Mask(v.get_array()[i], caminho + "[" + std::to_string(i) + "]", nul));
    return out;
  }
  // Numbers, booleans and null hold no text and pass unchanged.
  return v;
}

// Accepts a text only if all of it is one number within int64. from_chars takes a leading minus
// but no plus, so the plus is removed first.
bool ParseInt64(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end pointer rejects trailing characters: "12a" fails here although out already holds 12.
  // Callers must not use out after a false.
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Decides by the command's name alone, ignoring case: "Venda.Novo" is audited because of ".novo",
// "venda.listar" is not.
bool TCommandAuditoria::DeveAuditar(const std::string& command) {
  const std::string cmd = ToLower(command);
  // Commands on the trail itself leave no event, whatever words their names hold.
  if (cmd.starts_with("auditoria.")) return false;
  for (const char* w : kGateWords)
    if (Contains(cmd, w)) return true;
  for (const char* w : kMoreGateWords)
    if (Contains(cmd, w)) return true;
  return false;
}

// The wider test, which needs no known word in the name. GravarEvento accepts a command that
// passes either test, so an "auth." command is still recorded when its name holds a gate word, as
// "auth.resetarsenha" does.
bool TCommandAuditoria::AuditaEscrita(const std::string& command) {
  const std::string cmd = ToLower(command);
  return !cmd.starts_with("auditoria.") && !cmd.starts_with("auth.");
}

// Fragments match anywhere in the name, short names only as a whole: "senha_nova" is masked
// through "senha", and "csc" is masked while "csc_id" stays readable. A short word added as a
// fragment would also hide harmless keys that happen to contain it.
bool TCommandAuditoria::IsSensitive(const std::string& key) {
  const std::string k = ToLower(key);
  for (const char* f : kSensitiveFragments)
    if (Contains(k, f)) return true;
  for (const char* n : kSensitiveNames)
    if (k == n) return true;
  return false;
}

// Gives the compact JSON text stored in the jsonb columns, with secrets masked. A null pointer
// gives "{}", the text that InserirEvento compares with to know there are no earlier values.
std::string TCommandAuditoria::SanitizeObject(const json::object* obj) {
  if (!obj) return "{}";
  std::vector<std::string> nul;
  json::value masked = Mask(*obj, "", nul);
  if (!nul.empty()) {
    json::array caminhos;
    for (const std::string& c : nul) caminhos.emplace_back(c);
    // Mask returns an object for an object, so as_object cannot fail here. The paths are built
    // from names already replaced, so the note brings no NUL back. Assigning by key also
    // overwrites a member of this name sent by the client.
    masked.as_object()[kMembroNul] = json::object{
        {"aviso", "caractere NUL (U+0000) substituído por U+FFFD para o registro"}, {"membros", std::move(caminhos)}};
  }
  return JsonToCompact(masked);
}

// Derives the action code from the name; the first group with a match wins.
// "titulo.cancelar_baixa" gives CANCELAMENTO, since it holds ".cancel" but not ".baixar". A name
// matching no group, such as "cliente.salvar", is an ALTERACAO.
std::string TCommandAuditoria::DetectAction(const std::string& command) {
  struct Group {
    std::initializer_list<const char*> fragments;
    const char* code;
  };
  // Keep the table static: the arrays behind the initializer lists then live as long as the table
  // does. The order of the groups is the priority.
  static const Group kGroups[] = {
      {{".novo", ".criar", ".incluir", ".publicar"}, "CRIACAO"},
      {{".excluir", ".remover"}, "EXCLUSAO"},
      {{".cancel"}, "CANCELAMENTO"},
      {{".baixar", ".receber", ".pagar"}, "BAIXA"},
      {{".desfazer"}, "ESTORNO"},
      {{".finalizar"}, "FINALIZACAO"},
      {{".aprovar", ".autorizar"}, "APROVACAO"},
  };
  const std::string cmd = ToLower(command);
  for (const Group& g : kGroups)
    for (const char* f : g.fragments)
      if (Contains(cmd, f)) return g.code;
  return "ALTERACAO";
}

// A "_origem" in the request wins over the command's name; the later tests run from the most
// specific prefix to the ERP default.
std::string TCommandAuditoria::DetectOrigin(const std::string& command, const json::object& data) {
  const std::string hint = ToUpper(Trim(JStr(data, "_origem")));
  if (!hint.empty()) return hint;
  const std::string cmd = ToLower(command);
  if (cmd.starts_with("portal.")) return "LUPIVA";
  if (Contains(cmd, "flow")) return "BREVANO";
  // "fiscal" has no dot and so matches any name beginning with it; the others need the dot, so
  // "nfe.emitir" matches and "nfeconfig.salvar" does not.
  for (const char* p : {"fiscal", "nfe.", "nfce.", "cte.", "mdfe."})
    if (cmd.starts_with(p)) return "TORDIX";
  return "ERP";
}

// Looks for the record's id under the names of kIdKeys, in their order, at the top level only. A
// missing, zero or unusable value passes the turn to the next name: {"id": 0, "codcli": "42"}
// gives 42. A result of 0 is stored as NULL.
int64_t TCommandAuditoria::DetectEntityId(const json::object& data) {
  for (const char* key : kIdKeys) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    const json::value& v = it->value();
    int64_t id = 0;
    switch (v.kind()) {
      case json::kind::int64: id = v.get_int64(); break;
      case json::kind::uint64:
        // A number above INT64_MAX does not fit the signed id; id stays 0 and the search goes on.
        if (v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) id = static_cast<int64_t>(v.get_uint64());
        break;
      case json::kind::double_: {
        const double d = v.get_double();
        // 42.0 is taken as 42, while 42.5, NaN and infinities are skipped. The bound lies just
        // under 2^63 (about 9.223e18), because converting a double outside int64's range is
        // undefined.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) id = static_cast<int64_t>(d);
        break;
      }
      case json::kind::string:
        // The reset is needed: a text like "12a" fails but leaves 12 in id.
        if (!ParseInt64(std::string_view(v.get_string()), id)) id = 0;
        break;
      // null, booleans, objects and arrays hold no record id
      default: break;
    }
    if (id != 0) return id;
  }
  return 0;
}

bool TCommandAuditoria::IsInetText(const std::string& text) {
  std::string addr = text;
  const auto slash = text.find('/');
  if (slash != std::string::npos) {
    addr = text.substr(0, slash);
    const std::string bits = text.substr(slash + 1);
    int n = -1;
    auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    // The whole suffix must be a number from 0 up, so "/24x" and "/-1" are rejected before the
    // address is parsed.
    if (bits.empty() || ec != std::errc() || p != bits.data() + bits.size() || n < 0) return false;
    boost::system::error_code err;
    const auto a = boost::asio::ip::make_address(addr, err);
    // The upper limit depends on the family: 32 bits for IPv4, 128 for IPv6.
    return !err && n <= (a.is_v4() ? 32 : 128);
  }
  if (addr.find('%') != std::string::npos) return false;  // zone ids are not inet values
  boost::system::error_code err;
  boost::asio::ip::make_address(addr, err);
  return !err;
}

int64_t TCommandAuditoria::FalhasRegistro() { return gFalhasRegistro.load(); }

// Builds the name and value pairs for kSqlInserirEvento. anteriores and novos are outputs as well:
// InserirEvento compares them field by field, and EventoEmUmaInstrucao looks at anteriores to see
// whether one statement is enough. A null reply gives an empty result, sucesso false and no error
// text.
TSqlParams TCommandAuditoria::ParametrosEvento(const std::string& command, const json::object& data,
                                               const TServerResponse* reply, std::string& anteriores,
                                               std::string& novos) {
  // The whole request stands for the new values unless it carries "_dados_novos". Without
  // "_dados_anteriores", anteriores stays "{}" and no field rows are written.
  novos = SanitizeObject(&data);
  anteriores = "{}";
  if (const json::object* a = JObj(data, "_dados_anteriores")) anteriores = SanitizeObject(a);
  if (const json::object* n = JObj(data, "_dados_novos")) novos = SanitizeObject(n);
  const json::object dadosResposta = reply ? reply->ReadableData() : json::object();
  const std::string resultado = reply ? SanitizeObject(&dadosResposta) : "{}";

  const std::string lower = ToLower(command);
  // The part before the first dot: "venda.novo" gives "venda". With no dot, find returns npos and
  // substr takes the whole name. It is also the entity's default name.
  const std::string modulo = lower.substr(0, lower.find('.'));
  std::string entidade = ToLower(Trim(JStr(data, "_entidade", modulo)));
  const int64_t entidadeId = DetectEntityId(data);
  const std::string chave = Trim(JStr(data, "_entidade_chave"));
  const int64_t aprovacao = JInt(data, "_aprovacao_id", 0);
  const std::string acao = DetectAction(command);
  const std::string origem = DetectOrigin(command, data);
  const std::string terminal(Utf8Left(Trim(JStr(data, "_terminal")), 160));
  // The address the request came from, never one the client names.
  std::string ip = RequestPeerAddress;
  // An address the database cannot read must not cost the whole event.
  if (!ip.empty() && !IsInetText(ip)) {
    // The event goes on without an address, since the empty text becomes NULL in the insert.
    Logger().Warning("[AUDITORIA] endereço IP inválido ignorado em " + LogValue(command));
    ip.clear();
  }
  // A signed-in user is who the session says, whatever the request claims;
  // only a session without a user names itself through the hint.
  std::string usuarioNome;
  TClientInfoPtr info = FSessionManager ? FSessionManager->GetClientInfo(FToken) : nullptr;
  if (CurrentUserID > 0 && info) {
    usuarioNome = Utf8Left(Trim(info->SignedInName.empty() ? info->UserName : info->SignedInName), 160);
  } else {
    // The hint comes first here, and the session's own name only fills in when the hint is empty.
    usuarioNome = Utf8Left(Trim(JStr(data, "_usuario_nome")), 160);
    if (usuarioNome.empty() && info) usuarioNome = Utf8Left(Trim(info->UserName), 160);
  }
  // The summary is the command itself: a client-written one could disguise what ran.
  const std::string resumo(Utf8Left(command, 1000));
  // The trail keeps a digest of the token: whoever reads it cannot take over the session.
  const std::string sessao = FToken.empty() ? std::string() : Md5Hex(FToken);
  // The reply's message is kept as an error only when the command failed, so a successful event
  // has a NULL mensagem_erro.
  const bool sucesso = reply && reply->Status == TRequestStatus::rsSuccess;
  const std::string erro = (reply && !sucesso) ? reply->Message : std::string();

  // clang-format off
  return {"idemp", CurrentCompanyID, "modulo", modulo, "entidade", entidade, "entidade_id", entidadeId,
          "chave", chave, "acao", acao, "comando", command, "origem", origem, "usuario", CurrentUserID,
          "usuario_nome", usuarioNome, "terminal", terminal, "ip", ip, "sessao", sessao, "aprovacao", aprovacao,
          "resumo", resumo, "anteriores", anteriores, "novos", novos, "resultado", resultado, "sucesso", sucesso,
          "erro", erro};
  // clang-format on
}

// Writes the event first, then one row per changed field, which needs the event's id. Returns that
// id, or 0 if the insert gave back no row.
int64_t TCommandAuditoria::InserirEvento(const std::string& command, const json::object& data,
                                         const TServerResponse* reply) {
  std::string anteriores, novos;
  // This call also fills anteriores and novos, which the field rows below depend on.
  const json::array rows = ExecuteQuery(kSqlInserirEvento, ParametrosEvento(command, data, reply, anteriores, novos));
  const int64_t evento = rows.empty() ? 0 : JInt(rows.front().as_object(), "id", 0);

  // clang-format off
  if (evento > 0 && anteriores != "{}")
    ExecuteCommand(kSqlInserirCampos, {"evento", evento, "idemp", CurrentCompanyID, "protegido", false,
                                       "anteriores", anteriores, "novos", novos});
  // clang-format on
  return evento;
}

// Writes the event before the command's outcome is known and returns its id. A 0 means nothing was
// written, and RegistrarComando reads an eventoGravado of 0 in the same way.
int64_t TCommandAuditoria::GravarEvento(const std::string& command, const json::object& data) {
  // An event belongs to a company, so without one there is nothing to write.
  if (CurrentCompanyID <= 0 || (!DeveAuditar(command) && !AuditaEscrita(command))) return 0;
  // The command has not answered yet, and its COMMIT may still fail or go
  // unanswered: the event says so until CompletarEvento writes its outcome.
  const TServerResponse provisoria(TRequestStatus::rsError,
                                   TEventoNaTransacao::EnvioFeito() ? kMsgEnvioSemDesfecho : kMsgEventoSemDesfecho);
  return InserirEvento(command, data, &provisoria);
}

// Hands the caller the insert as text and parameters instead of running it, with the same
// provisional outcome as GravarEvento. On false, sql is untouched but params may already be
// filled, so use them only on true.
bool TCommandAuditoria::EventoEmUmaInstrucao(const std::string& command, const json::object& data, std::string& sql,
                                             TSqlParams& params) {
  if (CurrentCompanyID <= 0 || (!DeveAuditar(command) && !AuditaEscrita(command))) return false;
  const TServerResponse provisoria(TRequestStatus::rsError,
                                   TEventoNaTransacao::EnvioFeito() ? kMsgEnvioSemDesfecho : kMsgEventoSemDesfecho);
  std::string anteriores, novos;
  params = ParametrosEvento(command, data, &provisoria, anteriores, novos);
  if (anteriores != "{}") return false;  // its field differences need the event's id
  sql = kSqlInserirEvento;
  return true;
}

// Must run before the outside service's reply is awaited for the mark to tell anything: if the
// outcome is then lost, this text is all that shows a request left.
void TCommandAuditoria::MarcarEnvio(int64_t evento) {
  ExecuteCommand(kSqlMarcarEnvio, {"envio", kMsgEnvioSemDesfecho, "id", evento, "idemp", CurrentCompanyID});
}

// Writes the real outcome over the provisional one. It uses the company kept in the reply, not the
// current one, since a kept reply may come from another company's command on the same database.
void TCommandAuditoria::CompletarEvento(const TEventosSemDesfecho::TResposta& r) {
  try {
    // clang-format off
    ExecuteRepeatableWrite(kSqlCompletarEvento, {"resultado", r.Resultado, "sucesso", r.Sucesso, "erro", r.Erro,
                                                 "id", r.Evento, "idemp", r.Empresa});
    // clang-format on
    return;
  } catch (const std::exception& e) {
    // Only a refused value is worth a second write without the reply. Any other error goes to the
    // caller, which keeps the reply for later.
    if (!ValorRecusado(e)) throw;
    Logger().Warning(
        fmt::format("[AUDITORIA] evento {}: resposta recusada pelo banco, registrada como não gravável", r.Evento));
  }
  // Replaces just the reply with a note; sucesso and the error text stay. This write is outside
  // the try, so if it fails too, the caller learns of it.
  json::object nota;
  nota["desfecho"] = kMsgRespostaNaoGravavel;
  // clang-format off
  ExecuteRepeatableWrite(kSqlCompletarEvento, {"resultado", SanitizeObject(&nota), "sucesso", r.Sucesso,
                                               "erro", r.Erro, "id", r.Evento, "idemp", r.Empresa});
  // clang-format on
}

// Settles the events still pending, for all companies of the database, by what their rows can
// prove. A command that answers later is not harmed: CompletarEvento writes by id, whatever the
// row says by then.
void TCommandAuditoria::AcertarGravados() {
  // The same two texts select the rows and guard their update.
  const TSqlParams estados{"pendente", kMsgEventoSemDesfecho, "envio", kMsgEnvioSemDesfecho};
  const json::array linhas = ExecuteQuery(kSqlEventosSemDesfecho, estados);
  if (linhas.empty()) return;
  // By what each row tells: the request left, a command that calls outside
  // sent none, or the change is all there was.
  std::string enviados, nadaEnviado, gravados;
  for (const json::value& v : linhas) {
    const json::object& l = v.as_object();
    const std::string id = std::to_string(JInt(l, "id", 0));
    // The order of the tests matters: a command that calls outside and did send a request belongs
    // to the first list, so the stored text is looked at before the command's name.
    std::string& lista = JStr(l, "mensagem_erro") == kMsgEnvioSemDesfecho   ? enviados
                         : CommandCallsOutside(ToLower(JStr(l, "comando"))) ? nadaEnviado
                                                                            : gravados;
    lista += (lista.empty() ? "" : ",") + id;
  }
  // Settles one list. An event completed in the meantime is skipped by the UPDATE, so the number
  // logged can be lower than the number of ids. On success the error is emptied, which stores NULL
  // and takes the row out of the pending set.
  const auto acertar = [&](const std::string& ids, bool sucesso, const char* desfecho) {
    if (ids.empty()) return;
    json::object resultado;
    resultado["desfecho"] = desfecho;
    TSqlParams p{"resultado", SanitizeObject(&resultado),
                 "sucesso",   sucesso,
                 "erro",      sucesso ? std::string() : std::string(desfecho),
                 "ids",       "{" + ids + "}"};
    p.insert(p.end(), estados.begin(), estados.end());
    const int64_t n = ExecuteCommand(kSqlAcertarGravados, p);
    if (n > 0) Logger().Warning(fmt::format("[AUDITORIA] {} evento(s) sem desfecho acertado(s): {}", n, desfecho));
  };
  // Only events whose command calls nothing outside settle as successful: for them the committed
  // change was the whole work.
  acertar(enviados, false, kMsgEnvioDesconhecido);
  acertar(nadaEnviado, false, kMsgNadaEnviado);
  acertar(gravados, true, kMsgGravadoSemResposta);
}

// Takes the replies kept for this database, writes each one, and gives back those that failed.
// Known replies are written before AcertarGravados runs, so that it deals with the rows that have
// none.
void TCommandAuditoria::AcertarSemDesfecho() {
  const std::string banco = CurrentDatabaseName();
  std::vector<TEventosSemDesfecho::TResposta> respostas;
  if (banco.empty() || !TEventosSemDesfecho::Instancia().Tomar(banco, respostas)) return;
  // Each event on its own: one whose reply the database refuses is written
  // without it (CompletarEvento) and never holds back the others, nor the
  // commands audited after it. A database that cannot be reached keeps them
  // all, untried, for the next audit; the rows of the replies kept are not
  // settled without them meanwhile.
  std::vector<TEventosSemDesfecho::TResposta> ficam;
  // Also the sign that something failed: while it is empty, nothing is handed back.
  std::string falha;
  bool alcancado = true;
  for (TEventosSemDesfecho::TResposta& r : respostas) {
    // After the database was found out of reach, the rest is kept without an attempt and without
    // counting one.
    if (!alcancado) {
      ficam.push_back(std::move(r));
      continue;
    }
    try {
      CompletarEvento(r);
    } catch (const std::exception& e) {
      falha = e.what();
      // A refused value proves the database answered, so the loop goes on and the attempt counts
      // towards kMaxTentativas. Any other error is taken as out of reach and stops the attempts.
      alcancado = ValorRecusado(e);
      if (alcancado) ++r.Tentativas;
      ficam.push_back(std::move(r));
    }
  }
  // A refused reply's event may be settled here as well; a later successful completion still
  // overwrites that. A failure here is noted in falha and does not reach the audited command.
  if (alcancado) {
    try {
      AcertarGravados();
    } catch (const std::exception& e) {
      falha = e.what();
    }
  }
  if (falha.empty()) return;
  // Returns how many replies were given up because they had been refused too often; the others
  // wait for the next audit.
  const size_t largados = TEventosSemDesfecho::Instancia().Devolver(banco, std::move(ficam));
  Logger().Warning("[AUDITORIA] eventos sem desfecho ficam para o próximo registro: " + falha);
  if (largados > 0)
    Logger().Error(fmt::format(
        "[AUDITORIA] {} resposta(s) de evento recusada(s) {} vezes: o evento fica como alteração gravada sem ela",
        largados, TEventosSemDesfecho::kMaxTentativas));
}

// Records a command after it answered. With eventoGravado 0 a new event is inserted; with an id
// and a reply, that event is completed; with an id and no reply nothing is written, and the event
// stays pending until a settling.
void TCommandAuditoria::RegistrarComando(const std::string& command, const json::object& data,
                                         const TServerResponse* reply, bool alterou, int64_t eventoGravado) {
  if (CurrentCompanyID <= 0) return;
  if (!DeixaRastro(command, alterou, eventoGravado)) return;
  // Older events come first. This may also settle the very event in eventoGravado, still pending
  // at this point; the completion below then replaces that with the real outcome.
  AcertarSemDesfecho();
  TEventosSemDesfecho::TResposta resposta;
  try {
    if (eventoGravado == 0) {
      InserirEvento(command, data, reply);
    } else if (reply) {
      // Stays 0 on the insert path, so the catch block keeps a reply only for an event that
      // already exists.
      resposta.Evento = eventoGravado;
      resposta.Empresa = CurrentCompanyID;
      resposta.Sucesso = reply->Status == TRequestStatus::rsSuccess;
      const json::object dadosResposta = reply->ReadableData();
      resposta.Resultado = SanitizeObject(&dadosResposta);
      resposta.Erro = resposta.Sucesso ? std::string() : reply->Message;
      CompletarEvento(resposta);
    }
  } catch (const std::exception& e) {
    // The failure is counted and logged but not passed on: the command has already done its work,
    // and its reply must stand.
    ++gFalhasRegistro;
    Logger().Error(
        fmt::format("[AUDITORIA] Operação principal preservada; falha ao auditar {}: {}", LogValue(command), e.what()));
    // The event committed with the change: its reply waits for the next audit of this database.
    if (resposta.Evento != 0) TEventosSemDesfecho::Instancia().ConclusaoFalhou(CurrentDatabaseName(), resposta);
  }
}

// The table ties each command name to its method and error prefix, so a new command needs just a
// line here. A null from Dispatch means that no entry took the command.
TServerResponsePtr TCommandAuditoria::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandAuditoria> kAcoes[] = {
      {"auditoria.listar", &TCommandAuditoria::ProcessListar, "Erro ao listar auditoria: "},
      {"auditoria.obter", &TCommandAuditoria::ProcessObter, "Erro ao obter auditoria: "},
      {"auditoria.resumo", &TCommandAuditoria::ProcessResumo, "Erro ao resumir auditoria: "},
      {"auditoria.timeline", &TCommandAuditoria::ProcessTimeline, "Erro ao consultar linha do tempo: "},
      {"auditoria.aprovacoes", &TCommandAuditoria::ProcessAprovacaoListar, "Erro ao listar aprovações: "},
      {"auditoria.aprovacao_solicitar", &TCommandAuditoria::ProcessAprovacaoSolicitar, "Erro ao solicitar aprovação: "},
      {"auditoria.aprovacao_decidir", &TCommandAuditoria::ProcessAprovacaoDecidir, "Erro ao decidir aprovação: "},
  };
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand,
                                           "Comando de auditoria não reconhecido: " + command);
}

// Returns one page of events and the count of all that match. The filters are brought to the case
// the trail is stored in: lower for modulo and entidade, upper for acao and origem.
TServerResponsePtr TCommandAuditoria::ProcessListar(const json::object& params) {
  const std::string busca = Trim(JStr(params, "busca"));
  int64_t limite = JInt(params, "limite", 100);
  // A limit below 1 returns to the default and one above 500 is cut: 0 gives 100, and 900 gives
  // 500.
  if (limite < 1) limite = 100;
  if (limite > 500) limite = 500;
  const int64_t offset = JInt(params, "offset", 0);
  // clang-format off
  TSqlParams filtro = {"idemp",    CurrentCompanyID,
                       "modulo",   ToLower(Trim(JStr(params, "modulo"))),
                       "entidade", ToLower(Trim(JStr(params, "entidade"))),
                       "acao",     ToUpper(Trim(JStr(params, "acao"))),
                       "origem",   ToUpper(Trim(JStr(params, "origem"))),
                       "usuario",  static_cast<int32_t>(JInt(params, "usuario_id", 0)),
                       "busca",    busca,
                       "termo",    "%" + busca + "%"};
  // clang-format on
  const TSqlValue total = ExecuteScalar(std::string(kSqlContarEventos) + kSqlFiltroEventos, filtro);
  // A copy of the filter plus the two page values, which the count's statement does not have.
  TSqlParams pagina = filtro;
  pagina.insert(pagina.end(), {"limite", limite, "offset", offset});
  // The id breaks ties between equal times, so that a row does not move between pages. The
  // appended text begins with a space because the filter ends without one.
  TRowListPtr items = ExecuteRows(std::string(kSqlListarEventos) + kSqlFiltroEventos +
                                      " ORDER BY evento.criado_em DESC, evento.id DESC LIMIT :limite OFFSET :offset",
                                  pagina);
  auto reply = std::make_unique<TServerResponse>();
  reply->AddWireMember("items", std::move(items));
  // Counts every match, not the page: with 230 matches and a limit of 100, items holds 100 rows
  // and total says 230.
  reply->Data.emplace("total", total.AsInt64());
  return reply;
}

// The event is looked up with its company before its fields are read. An id of another company
// gets the same refusal as an unknown one.
TServerResponsePtr TCommandAuditoria::ProcessObter(const json::object& params) {
  const int64_t id = JInt(params, "id", 0);
  json::array rows = ExecuteQuery(kSqlObterEvento, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("Evento não encontrado");
  TRowListPtr campos = ExecuteRows(kSqlCamposEvento, {"id", id, "idemp", CurrentCompanyID});
  auto reply = std::make_unique<TServerResponse>();
  reply->Data.emplace("item", std::move(rows.front()));
  reply->AddWireMember("campos", std::move(campos));
  return reply;
}

// Takes no parameters: the period is fixed in the SQL and the company comes from the session.
TServerResponsePtr TCommandAuditoria::ProcessResumo(const json::object&) {
  TRowListPtr acoes = ExecuteRows(kSqlResumoAcoes, {"idemp", CurrentCompanyID});
  TRowListPtr origens = ExecuteRows(kSqlResumoOrigens, {"idemp", CurrentCompanyID});
  auto reply = std::make_unique<TServerResponse>();
  reply->AddWireMember("acoes", std::move(acoes));
  reply->AddWireMember("origens", std::move(origens));
  return reply;
}

// Lists the history of one record. Without an entidade_id it finds nothing, because events without
// a record id are stored with NULL, which never equals 0.
TServerResponsePtr TCommandAuditoria::ProcessTimeline(const json::object& params) {
  // clang-format off
  TRowListPtr items =
      ExecuteRows(kSqlTimeline, {"idemp", CurrentCompanyID, "entidade", ToLower(Trim(JStr(params, "entidade"))),
                                 "entidade_id", JInt(params, "entidade_id", 0)});
  // clang-format on
  auto reply = std::make_unique<TServerResponse>();
  reply->AddWireMember("items", std::move(items));
  return reply;
}

// The status is upper-cased to match the stored codes; left out, it does not filter.
TServerResponsePtr TCommandAuditoria::ProcessAprovacaoListar(const json::object& params) {
  TRowListPtr items =
      ExecuteRows(kSqlListarAprovacoes, {"idemp", CurrentCompanyID, "status", ToUpper(Trim(JStr(params, "status")))});
  auto reply = std::make_unique<TServerResponse>();
  reply->AddWireMember("items", std::move(items));
  return reply;
}

TServerResponsePtr TCommandAuditoria::ProcessAprovacaoSolicitar(const json::object& params) {
  const std::string entidade = ToLower(Trim(JStr(params, "entidade")));
  const std::string tipo = ToUpper(Trim(JStr(params, "tipo")));
  // Tested after trimming, so a text of spaces counts as missing. The record id and justificativa
  // are optional and stored as NULL when absent.
  if (entidade.empty() || tipo.empty()) return Refusal("Entidade e tipo são obrigatórios");
  // clang-format off
  const json::array rows = ExecuteQuery(
      kSqlSolicitarAprovacao, {"idemp", CurrentCompanyID, "entidade", entidade, "entidade_id",
                               JInt(params, "entidade_id", 0), "tipo", tipo, "usuario", CurrentUserID,
                               "justificativa", Trim(JStr(params, "justificativa"))});
  // clang-format on
  auto reply = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Aprovação solicitada");
  reply->Data.emplace("id", rows.empty() ? int64_t{0} : JInt(rows.front().as_object(), "id", 0));
  return reply;
}

TServerResponsePtr TCommandAuditoria::ProcessAprovacaoDecidir(const json::object& params) {
  const std::string status = ToUpper(Trim(JStr(params, "status")));
  // Upper-cased first, so "aprovada" is accepted. PENDENTE is not a decision, so this command
  // cannot reopen a request.
  if (status != "APROVADA" && status != "REJEITADA" && status != "CANCELADA") return Refusal("Decisão inválida");
  // clang-format off
  const int32_t linhas = ExecuteCommand(
      kSqlDecidirAprovacao, {"status", status, "usuario", CurrentUserID, "justificativa",
                             Trim(JStr(params, "justificativa")), "id", JInt(params, "id", 0), "idemp",
                             CurrentCompanyID});
  // clang-format on
  // Only pending requests move; anything else was unknown or decided already.
  if (linhas < 1) return Refusal("Aprovação não encontrada ou já decidida");
  return std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Aprovação atualizada");
}

}  // namespace velmar
