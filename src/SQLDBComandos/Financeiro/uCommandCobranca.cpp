/*
 * Issues bank slips for open receivable titles and groups them into remittance batches. Execute
 * picks the method by command name, and the state lives in the status column of the slip and batch
 * rows, not in the object. A slip is prepared as RASCUNHO, goes to PENDENTE_GERACAO on request and
 * ends as GERADA or REJEITADA, after which it can be registered, consulted or cancelled. Those
 * four service calls share ExecutarTordix, which builds an INI text from the database, posts it
 * and stores the reply. A batch is created, requested, confirmed and marked as sent in that order;
 * a step taken in the wrong state updates no row and is refused.
 */
#include "SQLDBComandos/Financeiro/uCommandCobranca.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Financeiro/uFinanceiroApoio.h"
#include "SQLDBComandos/Fiscal/uFiscalIni.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <stdexcept>

namespace velmar {

namespace {

const char* const kMsgComandoDesconhecido = "Comando de cobrança não reconhecido: ";

// An empty status or busca switches its filter off, and the casts give the reused parameters a
// definite text type. The name search ignores case, while the document search is a plain substring
// match: busca "12" finds ndoc "0012-A". The PDF is reduced to a yes/no flag so the list doesn't
// carry the base64 text. Rejected slips come first because the CASE ranks them 0; cancelled ones
// fall to the ELSE rank, 6.
const char* const kSqlListar =
    "SELECT cb.id, cb.idemp, cb.idtitulo, cb.idconta, cb.status, cb.ambiente, cb.modalidade, cb.nosso_numero,"
    " cb.numero_documento, cb.data_emissao, cb.data_vencimento, cb.valor, cb.linha_digitavel, cb.codigo_barras,"
    " cb.protocolo_externo, cb.mensagem_erro, cb.situacao_banco, cb.gerado_em, cb.registrado_em, cb.cancelado_em,"
    " cb.criado_em, cb.atualizado_em, COALESCE(cb.pdf_base64, '') <> '' AS pdf_disponivel,"
    " t.ndoc, t.prc, t.totprc, COALESCE(cl.nome, '') AS cliente, COALESCE(c.nome, '') AS conta"
    " FROM financeiro.cobranca_bancaria cb"
    " JOIN financeiro.tb001 t ON t.id = cb.idtitulo AND t.idemp = cb.idemp"
    " LEFT JOIN geral.clientes cl ON cl.cod = t.idfav AND t.tipfav = 'C'"
    " LEFT JOIN financeiro.tb002 c ON c.id = cb.idconta"
    " WHERE cb.idemp = :idemp"
    " AND (CAST(:status AS text) = '' OR cb.status = CAST(:status AS text))"
    " AND (CAST(:busca AS text) = ''"
    "   OR lower(COALESCE(cl.nome, '')) LIKE '%' || lower(CAST(:busca AS text)) || '%'"
    "   OR COALESCE(t.ndoc, '') LIKE '%' || CAST(:busca AS text) || '%')"
    " ORDER BY CASE cb.status WHEN 'REJEITADA' THEN 0 WHEN 'RASCUNHO' THEN 1 WHEN 'PENDENTE_GERACAO' THEN 2"
    " WHEN 'GERADA' THEN 3 WHEN 'REGISTRADA' THEN 4 WHEN 'PAGA' THEN 5 ELSE 6 END,"
    " cb.data_vencimento, cliente, cb.id";

// ABS lets a balance stored with either sign count, and a zero or null balance drops the title.
// NOT EXISTS looks at slips in whatever state, so a title whose slip was cancelled isn't offered
// again. At most 500 titles are returned, earliest due date first.
const char* const kSqlTitulosDisponiveis =
    "SELECT t.id, t.ndoc, t.dtavnc, ABS(t.vlrsld) AS valor, t.prc, t.totprc, COALESCE(cl.nome, '') AS cliente"
    " FROM financeiro.tb001 t"
    " LEFT JOIN geral.clientes cl ON cl.cod = t.idfav"
    " WHERE t.idemp = :idemp AND t.tiplnc = 'C' AND t.tipfav = 'C' AND t.status IN ('A', 'P', 'I')"
    " AND ABS(COALESCE(t.vlrsld, 0)) > 0"
    " AND NOT EXISTS (SELECT 1 FROM financeiro.cobranca_bancaria cb WHERE cb.idemp = t.idemp AND cb.idtitulo = t.id)"
    " ORDER BY t.dtavnc, cliente, t.id LIMIT 500";

// Selecting from title and account together makes the rules part of the insert: if the title isn't
// an open receivable with a balance, or the account is inactive or not enabled for slips, no row
// comes back and Preparar sees a null id. A title that already has a slip takes the conflict
// branch, which changes only the account and the timestamp; status, value and due date stay, and
// the same id is returned. Title 812 with an empty ndoc gets document number '812'.
const char* const kSqlPreparar =
    "INSERT INTO financeiro.cobranca_bancaria (idemp, idtitulo, idconta, status, ambiente, modalidade,"
    " numero_documento, data_emissao, data_vencimento, valor)"
    " SELECT t.idemp, t.id, c.id, 'RASCUNHO', COALESCE(NULLIF(c.cobranca_ambiente, ''), 'HOMOLOGACAO'),"
    " COALESCE(NULLIF(c.cobranca_modalidade, ''), 'CNAB_MANUAL'), COALESCE(NULLIF(t.ndoc, ''), t.id::text),"
    " CURRENT_DATE, t.dtavnc, ABS(t.vlrsld)"
    " FROM financeiro.tb001 t JOIN financeiro.tb002 c ON c.id = :idconta AND c.idemp = t.idemp"
    " WHERE t.id = :idtitulo AND t.idemp = :idemp AND t.tiplnc = 'C' AND t.status IN ('A', 'P', 'I')"
    " AND ABS(COALESCE(t.vlrsld, 0)) > 0 AND COALESCE(c.ativo, true) AND COALESCE(c.boleto_habilitado, false)"
    " ON CONFLICT (idemp, idtitulo) DO UPDATE SET idconta = EXCLUDED.idconta, atualizado_em = now()"
    " RETURNING id";

// Every value of the INI as text, so nothing passes through a float.
// Percentages accept a decimal comma; an empty one counts as 0.
template <TSqlFragment Column>
constexpr auto kSqlNumTexto =
    JoinSql<"COALESCE(CAST(NULLIF(replace(btrim(COALESCE(", Column, "::text, '')), ',', '.'), '') AS numeric), 0)">();

// Dates and amounts are formatted here, so the C++ code only copies text. The value is the first
// non-zero of slip value, title balance and title amount. Daily interest is the monthly rate over
// 30 days: 2% on 1500.00 gives 2 * 1500 / 100 / 30 = 1.00. Without banco_codigo, cobbanco 1 is
// padded to '001'. A missing account or company yields no row at all, whereas a missing client
// only leaves the payer columns null.
const char* const kSqlDadosIni = SqlJoin<
    "WITH d AS (SELECT cb.id, cb.ambiente, t.id AS idtitulo, t.ndoc, t.histcmp,"
    "  CASE WHEN COALESCE(cb.valor, 0) <> 0 THEN cb.valor WHEN COALESCE(t.vlrsld, 0) <> 0 THEN t.vlrsld"
    "   ELSE COALESCE(t.vlr, 0) END AS valor,"
    "  COALESCE(t.dtaemiss, cb.data_emissao) AS emissao, cb.data_vencimento AS vencimento,"
    "  ",
    kSqlNumTexto<"c.cobpercjuros">, " AS juros, ", kSqlNumTexto<"c.cobmulta">,
    " AS multa,"
    "  trunc(",
    kSqlNumTexto<"c.cobdiasprotsto">,
    ")::int AS diasprot,"
    "  COALESCE(c.cobbanco, 0) AS cobbanco,"
    "  COALESCE(NULLIF(btrim(c.banco_codigo), ''), lpad(COALESCE(c.cobbanco, 0)::text, 3, '0')) AS banco,"
    "  c.cobag, c.cobagdig, c.cobcnt, c.cobcntdig, c.cobcarteira, c.cobcarteiravariacao, c.cobcodcedente,"
    "  c.cobconvenio, c.coblocalpgto, c.cobinst, COALESCE(c.cobaceite, 'N') AS cobaceite,"
    "  COALESCE(c.cobespdoc, 'DM') AS cobespdoc,"
    "  COALESCE(NULLIF(cl.nomebol, ''), cl.nome) AS sacado_nome, COALESCE(NULLIF(cl.cgc, ''), cl.cpf) AS sacado_doc,"
    "  COALESCE(NULLIF(cl.fone2, ''), cl.fone) AS sacado_fone, cl.endrco, cl.numend, cl.compend,"
    "  cl.bairro AS sacado_bairro, cl.nomemun, cl.uf AS sacado_uf, cl.cep AS sacado_cep, cl.email,"
    "  COALESCE(NULLIF(btrim(e.fantazia), ''), btrim(e.nome)) AS cedente_nome, btrim(e.cnpj) AS cedente_cnpj,"
    "  e.ender, e.numero, e.bairro, e.cidade, e.cep, e.uf, e.tel"
    " FROM financeiro.cobranca_bancaria cb"
    " JOIN financeiro.tb001 t ON t.id = cb.idtitulo AND t.idemp = cb.idemp"
    " JOIN financeiro.tb002 c ON c.id = cb.idconta AND c.idemp = cb.idemp"
    " LEFT JOIN geral.clientes cl ON cl.cod = t.idfav AND t.tipfav = 'C'"
    " JOIN public.empresa e ON e.cod = cb.idemp"
    " WHERE cb.id = :id AND cb.idemp = :idemp)"
    " SELECT d.*, to_char(d.emissao, 'DD/MM/YYYY') AS emissao_txt, to_char(d.vencimento, 'DD/MM/YYYY') AS venc_txt,"
    " to_char(d.vencimento + 1, 'DD/MM/YYYY') AS mora_txt,"
    " to_char(d.vencimento + GREATEST(d.diasprot, 0), 'DD/MM/YYYY') AS prot_txt,"
    " round(d.valor, 2)::text AS valor_txt, round(d.juros, 4)::text AS juros_txt,"
    " round(d.juros, 2)::text AS juros2_txt, round(d.multa, 4)::text AS multa_txt,"
    " round(d.juros * d.valor / 100 / 30, 2)::text AS jurosdia_txt, d.juros > 0 AS tem_juros, d.multa > 0 AS tem_multa"
    " FROM d">;

const char* const kSqlAmbiente = "SELECT ambiente FROM financeiro.cobranca_bancaria WHERE id = :id AND idemp = :idemp";

// An empty :nosso keeps the number already stored, while the typed line and bar code are replaced
// by what the reply held. The INI text is kept with the slip, as a record of what was sent. There
// is no status test because SolicitarDocumento has already moved the slip to PENDENTE_GERACAO.
const char* const kSqlGerado =
    "UPDATE financeiro.cobranca_bancaria SET status = 'GERADA', ini_titulo = :ini, pdf_base64 = :pdf,"
    " linha_digitavel = :linha, codigo_barras = :barras, nosso_numero = COALESCE(NULLIF(:nosso, ''), nosso_numero),"
    " retorno_banco = :raw, mensagem_erro = NULL, gerado_em = now(), atualizado_em = now()"
    " WHERE id = :id AND idemp = :idemp";
// Copies the bank's number onto the title. Unlike the slip update, this one has no fallback for
// empty text, so the caller must skip it when the reply brought no number, or the title's number
// would be wiped.
const char* const kSqlTituloNossoNumero =
    "UPDATE financeiro.tb001 t SET nosso_numero_boleto = :nosso FROM financeiro.cobranca_bancaria cb"
    " WHERE cb.id = :id AND cb.idemp = :idemp AND t.id = cb.idtitulo AND t.idemp = cb.idemp";
// A registration reply may leave out the line, bar code or number; the NULLIF/COALESCE pairs then
// keep the values stored when the slip was generated. The reply's message is what goes into
// protocolo_externo.
const char* const kSqlRegistrado =
    "UPDATE financeiro.cobranca_bancaria SET status = 'REGISTRADA',"
    " linha_digitavel = COALESCE(NULLIF(:linha, ''), linha_digitavel),"
    " codigo_barras = COALESCE(NULLIF(:barras, ''), codigo_barras),"
    " nosso_numero = COALESCE(NULLIF(:nosso, ''), nosso_numero), protocolo_externo = :mensagem,"
    " retorno_banco = :raw, mensagem_erro = NULL, registrado_em = now(), atualizado_em = now()"
    " WHERE id = :id AND idemp = :idemp";
// A consultation records the bank's answer but leaves status alone, so asking about a slip doesn't
// move it to another state.
const char* const kSqlConsultado =
    "UPDATE financeiro.cobranca_bancaria SET situacao_banco = :mensagem, retorno_banco = :raw,"
    " consultado_em = now(), atualizado_em = now() WHERE id = :id AND idemp = :idemp";
const char* const kSqlCanceladoBanco =
    "UPDATE financeiro.cobranca_bancaria SET status = 'CANCELADA', situacao_banco = :mensagem, retorno_banco = :raw,"
    " cancelado_em = now(), atualizado_em = now() WHERE id = :id AND idemp = :idemp";
// Only a slip still waiting for generation becomes REJEITADA. A failed registration or
// cancellation keeps its status and just gains the error text: a GERADA slip stays GERADA and can
// be registered again.
const char* const kSqlFalhaServico =
    "UPDATE financeiro.cobranca_bancaria SET mensagem_erro = :erro, atualizado_em = now(),"
    " status = CASE WHEN status = 'PENDENTE_GERACAO' THEN 'REJEITADA' ELSE status END"
    " WHERE id = :id AND idemp = :idemp";

// Test and change happen in one statement, so of two simultaneous requests for a slip only one
// gets a row count of 1; under PostgreSQL's default isolation the other waits, finds
// PENDENTE_GERACAO and updates nothing. GERADA is in the list so that a slip can be generated
// again before it is registered.
const char* const kSqlSolicitar =
    "UPDATE financeiro.cobranca_bancaria SET status = 'PENDENTE_GERACAO', mensagem_erro = NULL, atualizado_em = now()"
    " WHERE id = :id AND idemp = :idemp AND status IN ('RASCUNHO', 'REJEITADA', 'GERADA')";
const char* const kSqlPdf =
    "SELECT COALESCE(pdf_base64, '') AS pdf_base64, COALESCE(linha_digitavel, '') AS linha_digitavel,"
    " COALESCE(codigo_barras, '') AS codigo_barras, COALESCE(nosso_numero, '') AS nosso_numero"
    " FROM financeiro.cobranca_bancaria WHERE id = :id AND idemp = :idemp";
// Accepts a result only while the slip is waiting for one, so a repeated confirmation updates no
// row. A rejection keeps the gerado_em of an earlier generation.
const char* const kSqlConfirmar =
    "UPDATE financeiro.cobranca_bancaria SET status = :status, nosso_numero = :nosso, linha_digitavel = :linha,"
    " codigo_barras = :barras, protocolo_externo = :protocolo, mensagem_erro = :erro,"
    " gerado_em = CASE WHEN :sucesso THEN now() ELSE gerado_em END, atualizado_em = now()"
    " WHERE id = :id AND idemp = :idemp AND status = 'PENDENTE_GERACAO'";
const char* const kSqlStatus = "SELECT status FROM financeiro.cobranca_bancaria WHERE id = :id AND idemp = :idemp";
// PAGA and CANCELADA are final for this statement. REGISTRADA would pass the test, but Cancelar
// sends such slips to the bank before it gets here.
const char* const kSqlCancelarLocal =
    "UPDATE financeiro.cobranca_bancaria SET status = 'CANCELADA', cancelado_em = now(), atualizado_em = now()"
    " WHERE id = :id AND idemp = :idemp AND status NOT IN ('PAGA', 'CANCELADA')";

// ------------------------------------------------------------ batches

const char* const kSqlListarRemessas =
    "SELECT r.*, COALESCE(c.nome, '') AS conta FROM financeiro.cobranca_remessa r"
    " LEFT JOIN financeiro.tb002 c ON c.id = r.idconta AND c.idemp = r.idemp"
    " WHERE r.idemp = :idemp ORDER BY r.criado_em DESC, r.id DESC";
// The account's row lock orders two creations for one account.
const char* const kSqlNovaRemessa =
    "WITH conta AS (UPDATE financeiro.tb002 SET ultnumremessa = COALESCE(ultnumremessa, 0) + 1"
    "  WHERE id = :idconta AND idemp = :idemp RETURNING id, idemp, ultnumremessa, coblayoutremss)"
    " INSERT INTO financeiro.cobranca_remessa (idemp, idconta, numero, layout_cnab)"
    " SELECT idemp, id, ultnumremessa, COALESCE(NULLIF(coblayoutremss, ''), '240') FROM conta RETURNING id";
// Ids of another company or account, or in another state, are left out without an error. The text
// '12, 15' is split at the comma and cast to bigint, which tolerates the space. A repeated id adds
// one item only, since ANY tests each slip once.
const char* const kSqlItensRemessa =
    "INSERT INTO financeiro.cobranca_remessa_item (idremessa, idcobranca)"
    " SELECT :idremessa, cb.id FROM financeiro.cobranca_bancaria cb"
    " WHERE cb.idemp = :idemp AND cb.idconta = :idconta AND cb.status IN ('GERADA', 'REGISTRADA')"
    " AND cb.id = ANY(string_to_array(CAST(:ids AS text), ',')::bigint[])"
    " ON CONFLICT DO NOTHING";
// Counts the items actually stored, not the ids requested. The aggregate returns a row even for a
// batch without items, and COALESCE turns its null sum into 0, so quantidade and valor_total are
// still written.
const char* const kSqlTotaisRemessa =
    "UPDATE financeiro.cobranca_remessa r SET quantidade = s.n, valor_total = s.v"
    " FROM (SELECT count(*) AS n, COALESCE(sum(cb.valor), 0) AS v FROM financeiro.cobranca_remessa_item i"
    "  JOIN financeiro.cobranca_bancaria cb ON cb.id = i.idcobranca WHERE i.idremessa = :idremessa) s"
    " WHERE r.id = :idremessa";
// An empty batch can't be requested, and one that has left EM_PREPARACAO can't be requested twice;
// both cases show up as 0 updated rows.
const char* const kSqlSolicitarRemessa =
    "UPDATE financeiro.cobranca_remessa SET status = 'AGUARDANDO_GERACAO', mensagem_erro = NULL"
    " WHERE id = :id AND idemp = :idemp AND quantidade > 0 AND status = 'EM_PREPARACAO'";
// Gathers the batch and its items in one row. The itens column is text holding a JSON array, with
// slip, title and payer in each element, ordered by slip id. A batch without items gives '[]', and
// pagador is null when the title's party isn't a client.
const char* const kSqlRequisicaoRemessa =
    "SELECT r.*, (SELECT COALESCE(json_agg(json_build_object('cobranca', to_jsonb(cb), 'titulo', to_jsonb(t),"
    "   'pagador', CASE WHEN t.tipfav = 'C' THEN to_jsonb(cl) END) ORDER BY cb.id), '[]'::json)::text"
    "  FROM financeiro.cobranca_remessa_item i"
    "  JOIN financeiro.cobranca_bancaria cb ON cb.id = i.idcobranca"
    "  LEFT JOIN financeiro.tb001 t ON t.id = cb.idtitulo AND t.idemp = cb.idemp"
    "  LEFT JOIN geral.clientes cl ON cl.cod = t.idfav AND t.tipfav = 'C'"
    "  WHERE i.idremessa = r.id) AS itens"
    " FROM financeiro.cobranca_remessa r WHERE r.id = :id AND r.idemp = :idemp";
// The status test ties a confirmation to a preceding request: only AGUARDANDO_GERACAO is accepted,
// so a late or repeated one changes nothing. gerado_em moves on success only.
const char* const kSqlConfirmarRemessa =
    "UPDATE financeiro.cobranca_remessa SET status = :status, nome_arquivo = :nome, hash_arquivo = :hash,"
    " mensagem_erro = :erro, gerado_em = CASE WHEN :sucesso THEN now() ELSE gerado_em END"
    " WHERE id = :id AND idemp = :idemp AND status = 'AGUARDANDO_GERACAO'";
const char* const kSqlMarcarEnviada =
    "UPDATE financeiro.cobranca_remessa SET status = 'ENVIADA', enviado_em = now()"
    " WHERE id = :id AND idemp = :idemp AND status = 'GERADA'";

// A column of a row as text; null and missing give `def`.
std::string Campo(const json::object& row, std::string_view key, std::string_view def = "") {
  const json::value* v = row.if_contains(key);
  // The default replaces null and missing values, not empty text: Campo(d, "numero", "0") gives
  // "0" for a null number but "" for a blank one.
  if (!v || v->is_null()) return std::string(def);
  if (v->is_string()) return std::string(v->get_string());
  // Numbers and booleans are converted to text here, so callers needn't care whether a column is
  // stored as text or as a number.
  return TSqlValue(*v).AsString();
}

// A text member of the service's reply; anything else gives empty text.
std::string Membro(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Looks at the characters, not at the shape of the list: an empty string passes, so CriarRemessa
// has to test for that first, and "12,,15" passes here but is rejected by the bigint cast in the
// database.
bool SoDigitosVirgulasEspacos(const std::string& s) {
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || ch == ',' || ch == ' ')) return false;
  return true;
}

// Leaves the bare characters of a CPF or CNPJ so its length can be compared: the 14 characters of
// 000.000.000-00 shrink to 11, the 18 of a formatted CNPJ to 14.
std::string SemPontuacao(const std::string& s) {
  std::string out;
  for (char ch : s)
    if (ch != '.' && ch != '-' && ch != '/') out += ch;
  return out;
}

json::object Resposta(const TServerResponse& r) { return r.Data; }

}  // namespace

// Derives the number from the title's id, so generating the same title again for the same bank and
// agreement gives the same number. For id 4321, code 3 gives "0004321", code 8 gives the agreement
// followed by "4321", code 11 gives "04321", and other codes, including the 0 of an account
// without one, give "00000004321". The code compared is cobbanco, not the banco_codigo text that
// the INI's bank section prefers.
std::string CobrancaNossoNumero(int64_t tituloId, int32_t bancoLegado, const std::string& convenio) {
  const std::string id = std::to_string(tituloId);
  // An id longer than the width is returned whole. Cutting it could give two titles the same
  // number; without this test the unsigned subtraction would also wrap to a huge length.
  auto zeros = [&](size_t width) { return id.size() >= width ? id : std::string(width - id.size(), '0') + id; };
  switch (bancoLegado) {
    case 3: return zeros(7);
    case 8: return convenio + id;
    case 11: return zeros(5);
    default: return zeros(11);
  }
}

TCommandCobrancaBancaria::TCommandCobrancaBancaria(TClientSessionManager* sessionManager,
                                                   TDatabaseManager* databaseManager, std::string token)
    : TCommandFiscal(sessionManager, databaseManager, std::move(token)) {}

TServerResponsePtr TCommandCobrancaBancaria::Execute(const std::string& command, const json::object& params) {
  using T = TCommandCobrancaBancaria;
  // An action without a frame of its own leaves its failures to the
  // request router.
  static constexpr TAction<T> kAcoes[] = {
      {"cobranca.listar", &T::Listar},
      {"cobranca.titulosdisponiveis", &T::TitulosDisponiveis},
      {"cobranca.preparar", &T::Preparar},
      {"cobranca.solicitardocumento", &T::SolicitarDocumento},
      {"cobranca.registrar", &T::Registrar},
      {"cobranca.consultar", &T::Consultar},
      {"cobranca.pdf", &T::ObterPDF},
      {"cobranca.confirmardocumento", &T::ConfirmarDocumento},
      {"cobranca.cancelar", &T::Cancelar},
      {"cobranca.remessas", &T::ListarRemessas},
      {"cobranca.criarremessa", &T::CriarRemessa},
      {"cobranca.solicitarremessa", &T::SolicitarRemessa},
      {"cobranca.confirmarremessa", &T::ConfirmarRemessa},
      {"cobranca.marcarremessaenviada", &T::MarcarEnviada},
  };
  // The parentheses are required: a call binds tighter than ->*, so the member pointer has to be
  // joined to this before the arguments are applied.
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  return Reply(TRequestStatus::rsInvalidCommand, kMsgComandoDesconhecido + command);
}

// Carries no SQL of its own. The word passed on selects both the service path and the statement
// that stores the reply, so it must match a branch in ExecutarTordix.
TServerResponsePtr TCommandCobrancaBancaria::Registrar(const json::object& params) {
  return ExecutarTordix(ParamInt(params, "id", 0), "registrar");
}

TServerResponsePtr TCommandCobrancaBancaria::Consultar(const json::object& params) {
  return ExecutarTordix(ParamInt(params, "id", 0), "consultar");
}

// ------------------------------------------------------------ slips

TServerResponsePtr TCommandCobrancaBancaria::Listar(const json::object& params) {
  return RunAction("cobranca.listar", "Erro ao listar cobranças: ", [&]() -> TServerResponsePtr {
    // Statuses are stored in upper case and compared exactly, so " gerada " has to become "GERADA"
    // to match. The search text keeps its case because the SQL lowers both sides of the name
    // comparison.
    const std::string status = ToUpper(Trim(ParamText(params, "status")));
    const std::string busca = Trim(ParamText(params, "busca"));
    return ListReply("", ExecuteRows(kSqlListar, {"idemp", CurrentCompanyID, "status", status, "busca", busca}));
  });
}

TServerResponsePtr TCommandCobrancaBancaria::TitulosDisponiveis(const json::object&) {
  return RunAction("cobranca.titulosdisponiveis", "Erro ao carregar títulos: ", [&]() -> TServerResponsePtr {
    auto reply = Ok("");
    reply->AddWireMember("items", ExecuteRows(kSqlTitulosDisponiveis, {"idemp", CurrentCompanyID}));
    return reply;
  });
}

TServerResponsePtr TCommandCobrancaBancaria::Preparar(const json::object& params) {
  return RunAction("cobranca.preparar", "Erro ao preparar cobrança: ", [&]() -> TServerResponsePtr {
    const int32_t idtitulo = ParamInt(params, "idtitulo", 0);
    const int32_t idconta = ParamInt(params, "idconta", 0);
    // A missing id reads as 0, so this test catches absent and negative ids before the database is
    // asked.
    if (idtitulo < 1 || idconta < 1) throw std::runtime_error("Título e conta financeira são obrigatórios");
    const TSqlValue id =
        ExecuteScalar(kSqlPreparar, {"idtitulo", idtitulo, "idconta", idconta, "idemp", CurrentCompanyID});
    // Null means the insert selected nothing. The statement doesn't tell which condition failed,
    // so the message covers title and account alike.
    if (id.IsNull()) throw std::runtime_error("Título ou conta inválidos para cobrança");
    return Ok("Cobrança preparada", {{"id", id.AsInt64()}});
  });
}

// Builds the INI text that goes along with each service action, not just generation, so a slip
// must still have complete issuer data when it is consulted or cancelled. It only reads: the
// caller decides whether the text is stored. Sections and keys are appended in a fixed order, with
// [Cedente], [Conta] and [Banco] ahead of the single [Titulo1].
std::string TCommandCobrancaBancaria::GerarIniTitulo(int64_t id) {
  const json::array rows = ExecuteQuery(kSqlDadosIni, {"id", id, "idemp", CurrentCompanyID});
  if (rows.empty()) throw std::runtime_error("Cobrança não encontrada");
  // A reference into rows, which must therefore stay alive and unchanged until the last field has
  // been read.
  const json::object& d = rows.front().as_object();

  const std::string cedenteNome = Campo(d, "cedente_nome");
  const std::string cedenteCnpj = Campo(d, "cedente_cnpj");
  // Issuer name and CNPJ are the only fields whose absence stops the text; the others are written
  // even when blank. Testing them first means that no request is sent with an anonymous issuer.
  if (cedenteNome.empty()) throw std::runtime_error("Nome do cedente não cadastrado nos dados da empresa");
  if (cedenteCnpj.empty()) throw std::runtime_error("CNPJ do cedente não cadastrado nos dados da empresa");

  const int64_t tituloId = TSqlValue(d.at("idtitulo")).AsInt64();
  const int32_t bancoLegado = TSqlValue(d.at("cobbanco")).AsInt();
  const int32_t diasProtesto = TSqlValue(d.at("diasprot")).AsInt();
  const bool temJuros = TSqlValue(d.at("tem_juros")).AsBool();
  const bool temMulta = TSqlValue(d.at("tem_multa")).AsBool();
  const std::string convenio = Campo(d, "cobconvenio");
  const std::string carteira = Campo(d, "cobcarteira");
  const std::string variacao = Campo(d, "cobcarteiravariacao");
  const std::string emissao = Campo(d, "emissao_txt");
  const std::string vencimento = Campo(d, "venc_txt");
  const std::string moraData = Campo(d, "mora_txt");
  const std::string jurosDia = Campo(d, "jurosdia_txt");
  const std::string sacadoDoc = Campo(d, "sacado_doc");

  std::string ini;
  // The key carries its own "=", which lets section headers and fixed lines go through the same
  // helper with an empty value. This one writes the value as it stands and suits constants and
  // text the query has formatted.
  auto linha = [&](std::string_view chave, std::string_view valor) { ini.append(chave).append(valor).append("\r\n"); };
  // For text typed by users: it passes through FiscalIniValue before it becomes part of a line.
  // New keys fed from stored text belong here rather than in linha.
  auto texto = [&](std::string_view chave, const std::string& valor) { linha(chave, FiscalIniValue(valor)); };

  linha("[Cedente]", "");
  texto("CNPJCPF=", cedenteCnpj);
  texto("Nome=", cedenteNome);
  texto("Logradouro=", Campo(d, "ender"));
  texto("Numero=", Campo(d, "numero", "0"));
  texto("Bairro=", Campo(d, "bairro"));
  texto("Cidade=", Campo(d, "cidade"));
  texto("CEP=", Campo(d, "cep"));
  texto("UF=", Campo(d, "uf"));
  texto("Telefone=", Campo(d, "tel"));
  linha("TipoPessoa=1", "");
  linha("RespEmis=0", "");
  texto("CodigoCedente=", Campo(d, "cobcodcedente"));
  texto("Convenio=", convenio);
  // The account with cobbanco 1 sends its portfolio variation as the modality, the others send the
  // portfolio itself. Both values are written again under their own keys in [Titulo1].
  texto("Modalidade=", bancoLegado == 1 ? variacao : carteira);
  linha("CaracTitulo=0", "");
  linha("[Conta]", "");
  texto("Agencia=", Campo(d, "cobag"));
  texto("DigitoAgencia=", Campo(d, "cobagdig"));
  texto("Conta=", Campo(d, "cobcnt"));
  texto("DigitoConta=", Campo(d, "cobcntdig"));
  linha("[Banco]", "");
  texto("Numero=", Campo(d, "banco"));
  linha("[Titulo1]", "");
  // The document number is the title's id, the same value NossoNumero is derived from; the number
  // the user knows, ndoc, goes out as SeuNumero.
  texto("NumeroDocumento=", std::to_string(tituloId));
  texto("NossoNumero=", CobrancaNossoNumero(tituloId, bancoLegado, convenio));
  texto("Carteira=", carteira);
  texto("CarteiraVariacao=", variacao);
  linha("DataDocumento=", emissao);
  linha("DataProcessamento=", emissao);
  texto("SeuNumero=", Campo(d, "ndoc"));
  linha("Vencimento=", vencimento);
  linha("ValorDocumento=", Campo(d, "valor_txt"));
  texto("Aceite=", Campo(d, "cobaceite"));
  texto("EspecieDoc=", Campo(d, "cobespdoc"));
  texto("LocalPagamento=", Campo(d, "coblocalpgto"));
  texto("Instrucao1=", Campo(d, "cobinst"));
  linha("PercentualMoraJuros=", Campo(d, "juros_txt"));
  linha("ValorMoraJuros=", jurosDia);
  // The rate and amount lines are written even at zero, but a start date only goes with a positive
  // rate. It is the day after the due date, so a slip due on the 10th bears interest from the
  // 11th; the fine uses the same day.
  if (temJuros) linha("DataMoraJuros=", moraData);
  linha("PercentualMulta=", Campo(d, "multa_txt"));
  if (temMulta) linha("DataMulta=", moraData);
  // Left out unless at least one day is configured. With 5 days and a due date on the 10th, the
  // protest date is the 15th.
  if (diasProtesto >= 1) linha("DataProtesto=", Campo(d, "prot_txt"));
  // The parts are converted one by one and then joined with "|", which separates them inside one
  // INI line. At 2% on 1500.00 the interest sentence reads "2.00% (1.00 por dia)".
  std::string mensagem = FiscalIniValue(Campo(d, "ndoc")) + "|" + FiscalIniValue(Campo(d, "histcmp")) + "|" +
                         FiscalIniValue(Campo(d, "cobinst"));
  if (temJuros)
    mensagem += "|Apos o vencimento cobrar juros de " + Campo(d, "juros2_txt") + "% (" + jurosDia + " por dia).";
  linha("Mensagem=N Doc: ", mensagem);
  texto("Sacado.NomeSacado=", Campo(d, "sacado_nome"));
  texto("Sacado.CNPJCPF=", sacadoDoc);
  // A CPF has 11 digits and a CNPJ 14, so more than 11 characters after stripping means a company,
  // "1". An empty document counts as a person, "0".
  linha("Sacado.Pessoa=", SemPontuacao(sacadoDoc).size() > 11 ? "1" : "0");
  texto("Sacado.Logradouro=", Campo(d, "endrco"));
  texto("Sacado.Numero=", Campo(d, "numend", "0"));
  texto("Sacado.Complemento=", Campo(d, "compend"));
  texto("Sacado.Bairro=", Campo(d, "sacado_bairro"));
  texto("Sacado.Cidade=", Campo(d, "nomemun"));
  texto("Sacado.UF=", Campo(d, "sacado_uf"));
  texto("Sacado.CEP=", Campo(d, "sacado_cep"));
  texto("Sacado.Email=", Campo(d, "email"));
  texto("Sacado.Fone=", Campo(d, "sacado_fone"));
  return ini;
}

// Common path of the actions gerar, registrar, consultar and cancelar: build the INI, post it,
// check the reply, then run the update that belongs to the action. The name is used both as the
// last part of the service path and to choose that update, so a new action needs a branch below or
// its reply won't be stored.
TServerResponsePtr TCommandCobrancaBancaria::ExecutarTordix(int64_t id, const std::string& action) {
  // A failure is written to the slip before it is answered, as a client may read it.
  const auto registrarFalha = [&](const std::exception& e) {
    Logger().Warning(fmt::format("[Cobranca] {} id={} falhou: {}", action, id, e.what()));
    // A database error while recording the failure is logged and swallowed here, so it can't take
    // the place of the original error in the answer.
    try {
      // The slip gets the wording meant for clients, while the log line above holds the raw
      // exception text.
      ExecuteCommand(kSqlFalhaServico, {"erro", TextoParaCliente(e), "id", id, "idemp", CurrentCompanyID});
    } catch (const std::exception& e2) {
      LogError("cobranca." + action, e2);
    }
  };
  return RunActionOwnLog(*this, "", registrarFalha, [&]() -> TServerResponsePtr {
    // Comes before the service call because it throws for an unknown slip or incomplete issuer
    // data, and nothing has been sent at that point.
    const std::string ini = GerarIniTitulo(id);
    const json::array amb = ExecuteQuery(kSqlAmbiente, {"id", id, "idemp", CurrentCompanyID});
    const std::string ambiente = amb.empty() ? "" : ToUpper(Campo(amb.front().as_object(), "ambiente"));
    json::object body;
    body["ini_titulo"] = ini;
    // Only the exact word PRODUCAO, in whichever case, selects 1. An empty or unknown environment
    // falls to 2, so a slip doesn't reach production by omission.
    body["ambiente"] = ambiente == "PRODUCAO" ? 1 : 2;
    TServerResponsePtr resposta = ProxyFiscal("/boleto/" + action, body, 90000);
    // Turning a refused call into an exception brings it to registrarFalha. Otherwise a slip being
    // generated would stay in PENDENTE_GERACAO, a state that kSqlSolicitar doesn't accept for
    // another try.
    if (resposta->Status != TRequestStatus::rsSuccess) throw std::runtime_error(resposta->Message);

    const json::object dados = Resposta(*resposta);
    std::string mensagem = Membro(dados, "message");
    // The outer message is used only when the reply has no "message" member. A member that is
    // there but isn't text leaves the message empty.
    if (!dados.contains("message")) mensagem = resposta->Message;
    const std::string raw = Membro(dados, "raw");
    std::string linhaDig, barras, nosso, pdf;
    // A reply without a "data" object is still accepted: the four texts stay empty, and the
    // updates decide what empty means, which for a registration is to keep the stored values.
    if (const json::value* inner = dados.if_contains("data"); inner && inner->is_object()) {
      const json::object& o = inner->as_object();
      linhaDig = Membro(o, "linhaDigitavel");
      barras = Membro(o, "codigoBarras");
      nosso = Membro(o, "nossoNumero");
      pdf = Membro(o, "pdfBase64");
    }
    // A successful reply without a PDF counts as a failed generation. Throwing before the update
    // makes the slip REJEITADA, which can be requested again, instead of GERADA with nothing to
    // print.
    if (action == "gerar" && pdf.empty())
      throw std::runtime_error("O Tordix não retornou o PDF do boleto: " + mensagem);

    const TSqlParams chave = {"id", id, "idemp", CurrentCompanyID};
    if (action == "gerar") {
      // clang-format off
      ExecuteCommand(kSqlGerado, {"ini", ini, "pdf", pdf, "linha", linhaDig, "barras", barras, "nosso", nosso, "raw",
                                  raw, "id", id, "idemp", CurrentCompanyID});
      // clang-format on
      if (!nosso.empty()) ExecuteCommand(kSqlTituloNossoNumero, {"nosso", nosso, "id", id, "idemp", CurrentCompanyID});
    } else if (action == "registrar") {
      // clang-format off
      ExecuteCommand(kSqlRegistrado, {"linha", linhaDig, "barras", barras, "nosso", nosso, "mensagem", mensagem,
                                      "raw", raw, "id", id, "idemp", CurrentCompanyID});
      // clang-format on
    } else if (action == "consultar") {
      ExecuteCommand(kSqlConsultado, {"mensagem", mensagem, "raw", raw, "id", id, "idemp", CurrentCompanyID});
    } else if (action == "cancelar") {
      ExecuteCommand(kSqlCanceladoBanco, {"mensagem", mensagem, "raw", raw, "id", id, "idemp", CurrentCompanyID});
    }

    json::object data;
    data["id"] = id;
    // The member is present only when the service returned a PDF, so clients have to treat it as
    // optional.
    if (!pdf.empty()) data["pdf_base64"] = pdf;
    return Ok(mensagem, std::move(data));
  });
}

TServerResponsePtr TCommandCobrancaBancaria::SolicitarDocumento(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  // The slip must be in PENDENTE_GERACAO before the service is called, since the failure update
  // turns only that state into REJEITADA. It also keeps a second request from starting while this
  // one is running. An unknown id takes the same refusal as a wrong state.
  if (ExecuteCommand(kSqlSolicitar, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Cobrança não pode ser gerada neste estado");
  return ExecutarTordix(id, "gerar");
}

TServerResponsePtr TCommandCobrancaBancaria::ObterPDF(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  const json::array rows = ExecuteQuery(kSqlPdf, {"id", id, "idemp", CurrentCompanyID});
  // The empty test has to come first, as front() needs an element. An unknown slip and one without
  // a PDF get the same answer.
  if (rows.empty() || Campo(rows.front().as_object(), "pdf_base64").empty())
    return Refusal("PDF do boleto ainda não foi gerado");
  const json::object& r = rows.front().as_object();
  json::object data;
  // The names serve both as column names in kSqlPdf and as members of the reply, so renaming one
  // means changing the query and the clients too.
  for (const char* key : {"pdf_base64", "linha_digitavel", "codigo_barras", "nosso_numero"}) data[key] = Campo(r, key);
  return Ok("", std::move(data));
}

TServerResponsePtr TCommandCobrancaBancaria::ConfirmarDocumento(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  // A request without "sucesso" counts as a failure and rejects the slip. The outcome is taken
  // from the request and no service is called; no PDF is stored on this path either.
  const bool sucesso = JBool(params, "sucesso", false);
  // clang-format off
  const int32_t n = ExecuteCommand(
      kSqlConfirmar, {"status", sucesso ? "GERADA" : "REJEITADA", "nosso", ParamText(params, "nosso_numero"), "linha",
                      ParamText(params, "linha_digitavel"), "barras", ParamText(params, "codigo_barras"), "protocolo",
                      ParamText(params, "protocolo"), "erro", ParamText(params, "erro"), "sucesso", sucesso, "id", id,
                      "idemp", CurrentCompanyID});
  // clang-format on
  if (n == 0) return Refusal("Cobrança não aguarda retorno");
  return Ok("Retorno do boleto registrado");
}

TServerResponsePtr TCommandCobrancaBancaria::Cancelar(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  const json::array rows = ExecuteQuery(kSqlStatus, {"id", id, "idemp", CurrentCompanyID});
  // A registered slip is known to the bank, so it is cancelled there and becomes CANCELADA only
  // after the service accepts. Slips in other states are closed by the local update alone; an
  // unknown id falls through to it, matches nothing and is refused.
  if (!rows.empty() && Campo(rows.front().as_object(), "status") == "REGISTRADA") return ExecutarTordix(id, "cancelar");
  if (ExecuteCommand(kSqlCancelarLocal, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Cobrança não pode ser cancelada");
  return Ok("Cobrança cancelada");
}

// ------------------------------------------------------------ batches

TServerResponsePtr TCommandCobrancaBancaria::ListarRemessas(const json::object&) {
  return ListReply("", ExecuteRows(kSqlListarRemessas, {"idemp", CurrentCompanyID}));
}

TServerResponsePtr TCommandCobrancaBancaria::CriarRemessa(const json::object& params) {
  return RunAction("cobranca.criarremessa", "Erro ao criar remessa: ", [&]() -> TServerResponsePtr {
    const int32_t idconta = ParamInt(params, "idconta", 0);
    const std::string ids = Trim(ParamText(params, "ids"));
    if (idconta < 1 || ids.empty()) throw std::runtime_error("Conta e cobranças são obrigatórias");
    // Checked before the transaction opens, so a malformed list uses up no batch number and takes
    // no lock on the account.
    if (!SoDigitosVirgulasEspacos(ids)) throw std::runtime_error("Lista de cobranças inválida");

    // Number, batch, items and totals stand or fall together: a failed
    // creation leaves neither a batch nor a used number behind.
    TTransactionScope scope(*this);
    const TSqlValue remessa = ExecuteScalar(kSqlNovaRemessa, {"idconta", idconta, "idemp", CurrentCompanyID});
    if (remessa.IsNull()) throw std::runtime_error("Conta financeira não encontrada");
    const int64_t idremessa = remessa.AsInt64();
    // The items need the id of the batch just inserted. With ids "3,4,5" where 5 is still
    // RASCUNHO, only 3 and 4 are stored.
    ExecuteCommand(kSqlItensRemessa,
                   {"idremessa", idremessa, "idemp", CurrentCompanyID, "idconta", idconta, "ids", ids});
    // Has to follow the item insert, because it counts those rows: 2 in the example above. If no
    // id qualified, the batch is still committed with quantity 0, and SolicitarRemessa will refuse
    // it.
    ExecuteCommand(kSqlTotaisRemessa, {"idremessa", idremessa});
    scope.Commit();
    return Ok("Lote de remessa criado", {{"id", idremessa}});
  });
}

TServerResponsePtr TCommandCobrancaBancaria::SolicitarRemessa(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  // The state changes before the data is read, so a caller that loses a race is refused and
  // doesn't receive a second copy of the request.
  if (ExecuteCommand(kSqlSolicitarRemessa, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Remessa vazia ou em estado inválido");
  json::array rows = ExecuteQuery(kSqlRequisicaoRemessa, {"id", id, "idemp", CurrentCompanyID});
  json::object data;
  // Nothing is sent to the service here. The batch goes back to the caller with
  // integracao_pendente set, and the result is expected later through ConfirmarRemessa.
  data["requisicao_tordix"] = rows.empty() ? json::value(nullptr) : rows.front();
  data["integracao_pendente"] = true;
  return Ok("Remessa pronta para geração pelo Tordix", std::move(data));
}

TServerResponsePtr TCommandCobrancaBancaria::ConfirmarRemessa(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  // As with slips, a missing "sucesso" is a failure and puts the batch in ERRO. Only a confirmed
  // GERADA batch can then be marked as sent.
  const bool sucesso = JBool(params, "sucesso", false);
  // clang-format off
  const int32_t n = ExecuteCommand(
      kSqlConfirmarRemessa, {"status", sucesso ? "GERADA" : "ERRO", "nome", ParamText(params, "nome_arquivo"), "hash",
                             ParamText(params, "hash_arquivo"), "erro", ParamText(params, "erro"), "sucesso", sucesso,
                             "id", id, "idemp", CurrentCompanyID});
  // clang-format on
  if (n == 0) return Refusal("Remessa não aguarda retorno");
  return Ok("Retorno da remessa registrado");
}

TServerResponsePtr TCommandCobrancaBancaria::MarcarEnviada(const json::object& params) {
  const int32_t id = ParamInt(params, "id", 0);
  // Records the sending and its time; it transmits nothing itself. A second call finds ENVIADA
  // instead of GERADA and is refused, so the first sending time is kept.
  if (ExecuteCommand(kSqlMarcarEnviada, {"id", id, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Remessa ainda não foi gerada");
  return Ok("Remessa marcada como enviada");
}

}  // namespace velmar
