/*
 * Turns the "nfe.*" and "nfce.*" commands into work on the nfe.nfe table: listing, reading,
 * creating, changing and trashing drafts, with the rest of the fiscal commands handed to the base
 * class. A command enters through Execute, which picks a handler from a table, and RunAction
 * frames the handler with its error text. Writes keep two records in step, the draft and its row
 * in the fiscal document index. Insert and update share one table of header members, so its names
 * must match the placeholders of both statements. A failed insert or update is also recorded in
 * the inbox, after the action has ended.
 */
#include "SQLDBComandos/Fiscal/uCommandNFe.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"
#include "SQLDBComandos/Fiscal/uFiscalReaders.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace velmar {

namespace {

// Shared by the four actions that need an existing document, so a missing id gets the same answer
// from reading, changing and trashing.
const char* const kMsgNfeIdObrigatorio = "Parâmetro nfe_id obrigatório";
const char* const kMsgNfeNaoEncontrada = "NF-e não encontrada";
// Answered only after an update has matched no row although the document exists.
const char* const kMsgNfeNaoAlteravel = "NF-e autorizada ou cancelada não pode ser alterada";

// A NULL status counts as 'A', so old rows stay listed while trashed ones ('L') drop out. The text
// ends inside its WHERE clause, so ProcessListar can append " AND ..." filters directly.
const char* const kSqlListarNFe =
    "SELECT id, idnfe, nnf, serie, tpamb, situacao, cstat, msnstat, nprot,"
    " TO_CHAR(demi, 'DD/MM/YYYY') AS demi, TO_CHAR(dtaaut, 'DD/MM/YYYY HH24:MI') AS dtaaut,"
    " COALESCE(emailsend, 0) AS emailsend, COALESCE(status, 'A') AS status,"
    " COALESCE(CAST(mod AS integer), 55) AS mod"
    " FROM nfe.nfe"
    " WHERE idemp = :idemp"
    " AND COALESCE(status, 'A') = 'A'";
const char* const kSqlFiltroSituacao = " AND situacao = :situacao";
// The column is compared as text, so the parameter is bound as a string and cast to varchar.
const char* const kSqlFiltroModelo = " AND mod = CAST(:mod AS varchar)";
// Appended after the optional filters, since ORDER BY and LIMIT must close the statement.
// Descending id puts the latest drafts on the first page and keeps the order of pages stable.
const char* const kSqlPaginaNFe =
    " ORDER BY id DESC"
    " LIMIT :limite OFFSET :offset";

// No filter on status here, unlike the listing: a trashed document can still be read by its id.
const char* const kSqlObterNFe =
    "SELECT id, idemp, idnfe, nnf, serie, tpamb, cstat, msnstat, nprot, situacao,"
    " TO_CHAR(demi, 'DD/MM/YYYY') AS demi, TO_CHAR(dtaaut, 'DD/MM/YYYY HH24:MI') AS dtaaut,"
    " cli_nome, COALESCE(emailsend, 0) AS emailsend, COALESCE(status, 'A') AS status"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// The full header. Dates come as YYYY-MM-DD, not the DD/MM/YYYY of the listing, and most of the
// optional members get a default in place of NULL, such as 9 for the freight and 1058, 'Brasil'
// for the country.
const char* const kSqlBuscarNFe =
    "SELECT id, idemp, idnfe, idvnd, idcontrato, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres,"
    " mod, TO_CHAR(demi, 'YYYY-MM-DD') AS demi, TO_CHAR(dsaient, 'YYYY-MM-DD') AS dsaient,"
    " TO_CHAR(dtaaut, 'YYYY-MM-DD') AS dtaaut, natop, tpnf, regime, refnfe,"
    " cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_end, cli_num, cli_bairro, cli_cep,"
    " cli_codcidade, cli_nomecidade, cli_uf,"
    " COALESCE(cli_pais, 1058) AS cli_pais, COALESCE(cli_nomepais, 'Brasil') AS cli_nomepais,"
    " COALESCE(cli_inscst, '') AS cli_inscst, COALESCE(cli_inscsufrm, '') AS cli_inscsufrm,"
    " COALESCE(cli_fone, '') AS cli_fone, COALESCE(cli_email, '') AS cli_email,"
    " COALESCE(cli_consumidorfinal, false) AS cli_consumidorfinal, COALESCE(indiedest, 0) AS indiedest,"
    " COALESCE(trans_frete, 9) AS trans_frete, COALESCE(trans_nome, '') AS trans_nome,"
    " COALESCE(trans_cnpjcpf, '') AS trans_cnpjcpf, COALESCE(trans_inscst, '') AS trans_inscst,"
    " COALESCE(trans_end, '') AS trans_end, COALESCE(trans_ufend, '') AS trans_ufend,"
    " COALESCE(trans_cidade, '') AS trans_cidade, COALESCE(trans_placa, '') AS trans_placa,"
    " COALESCE(trans_ufplc, '') AS trans_ufplc, COALESCE(trans_qtde, 0) AS trans_qtde,"
    " COALESCE(trans_especie, '') AS trans_especie, COALESCE(trans_marca, '') AS trans_marca,"
    " COALESCE(trans_num, 0) AS trans_num, COALESCE(trans_pesob, 0) AS trans_pesob,"
    " COALESCE(trans_pesol, 0) AS trans_pesol, COALESCE(icmsst, false) AS icmsst,"
    " COALESCE(aliqst, 0) AS aliqst, COALESCE(prcmarg, 0) AS prcmarg,"
    " COALESCE(adicionais, '') AS adicionais, COALESCE(infcpl, '') AS infcpl, COALESCE(obs, '') AS obs,"
    " situacao, cstat, msnstat, nprot, COALESCE(status, 'A') AS status, COALESCE(vl_doc, 0) AS vl_doc,"
    " COALESCE(origem, 'manual') AS origem"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// NFC-e and NF-e keep separate series in the company's row; InserirRascunho chooses between these
// two statements by the model.
const char* const kSqlSerieNFCe = "SELECT COALESCE(nfe_serie, 1) FROM empresa WHERE cod = :idemp";
const char* const kSqlSerieNFe = "SELECT COALESCE(serie, 1) FROM empresa WHERE cod = :idemp";

// With no rows yet MAX is NULL and the result is 1; with a highest number of 41 it is 42. Trashed
// rows still count, as status is not looked at, so their numbers are not handed out again. Two
// callers could read the same maximum, so it must run under the numbering lock.
const char* const kSqlProximoNumero =
    "SELECT COALESCE(MAX(nnf), 0) + 1"
    " FROM nfe.nfe"
    " WHERE idemp = :idemp AND mod = CAST(:mod AS varchar) AND serie = :serie";

// A new row starts as 'Em Digitação', active and with the country fixed to 1058, 'Brasil',
// whatever the client sent. Empty dates and a house number of 0 are stored as NULL. RETURNING
// hands back the id that the index row needs.
const char* const kSqlInserirNFe =
    "INSERT INTO nfe.nfe (idemp, tpamb, finnfe, serie, nnf, tpemis, indpag, tpag, indpres, mod, demi, dsaient,"
    " natop, tpnf, regime, refnfe, cli_nome, cli_nomefnt, cli_cnpjcpf, cli_tipdoc, cli_end, cli_num,"
    " cli_bairro, cli_cep, cli_codcidade, cli_nomecidade, cli_uf, cli_pais, cli_nomepais, cli_inscst,"
    " cli_fone, cli_email, cli_consumidorfinal, indiedest, trans_frete, trans_nome, trans_cnpjcpf,"
    " trans_inscst, trans_end, trans_ufend, trans_cidade, trans_placa, trans_ufplc, trans_qtde,"
    " trans_especie, trans_marca, trans_num, trans_pesob, trans_pesol, icmsst, aliqst, prcmarg,"
    " adicionais, infcpl, origem, situacao, cstat, msnstat, status)"
    " VALUES (:idemp, :tpamb, :finnfe, :serie, :nnf, :tpemis, :indpag, :tpag, :indpres, CAST(:mod AS varchar),"
    " CAST(NULLIF(:demi, '') AS date), CAST(NULLIF(:dsaient, '') AS date),"
    " :natop, :tpnf, :regime, :refnfe, :cli_nome, :cli_nomefnt, :cli_cnpjcpf, :cli_tipdoc, :cli_end,"
    " NULLIF(:cli_num, 0), :cli_bairro, :cli_cep, :cli_codcidade, :cli_nomecidade, :cli_uf, 1058, 'Brasil',"
    " :cli_inscst, :cli_fone, :cli_email, :cli_consumidorfinal, :indiedest, :trans_frete, :trans_nome,"
    " :trans_cnpjcpf, :trans_inscst, :trans_end, :trans_ufend, :trans_cidade, :trans_placa, :trans_ufplc,"
    " :trans_qtde, :trans_especie, :trans_marca, :trans_num, CAST(:trans_pesob AS numeric),"
    " CAST(:trans_pesol AS numeric), :icmsst, CAST(:aliqst AS numeric), CAST(:prcmarg AS numeric),"
    " :adicionais, :infcpl, :origem, 'Em Digitação', 0, '', 'A')"
    " RETURNING id";

// The signed XML goes: a changed draft must be signed again.
const char* const kSqlAtualizarNFe =
    "UPDATE nfe.nfe"
    " SET finnfe = :finnfe, serie = :serie, tpemis = :tpemis, indpag = :indpag, tpag = :tpag,"
    " indpres = :indpres, demi = CAST(NULLIF(:demi, '') AS date), dsaient = CAST(NULLIF(:dsaient, '') AS date),"
    " natop = :natop, tpnf = :tpnf, regime = :regime, refnfe = :refnfe, cli_nome = :cli_nome,"
    " cli_nomefnt = :cli_nomefnt, cli_cnpjcpf = :cli_cnpjcpf, cli_tipdoc = :cli_tipdoc, cli_end = :cli_end,"
    " cli_num = NULLIF(:cli_num, 0), cli_bairro = :cli_bairro, cli_cep = :cli_cep,"
    " cli_codcidade = :cli_codcidade, cli_nomecidade = :cli_nomecidade, cli_uf = :cli_uf,"
    " cli_inscst = :cli_inscst, cli_fone = :cli_fone, cli_email = :cli_email,"
    " cli_consumidorfinal = :cli_consumidorfinal, indiedest = :indiedest, trans_frete = :trans_frete,"
    " trans_nome = :trans_nome, trans_cnpjcpf = :trans_cnpjcpf, trans_inscst = :trans_inscst,"
    " trans_end = :trans_end, trans_ufend = :trans_ufend, trans_cidade = :trans_cidade,"
    " trans_placa = :trans_placa, trans_ufplc = :trans_ufplc, trans_qtde = :trans_qtde,"
    " trans_especie = :trans_especie, trans_marca = :trans_marca, trans_num = :trans_num,"
    " trans_pesob = CAST(:trans_pesob AS numeric), trans_pesol = CAST(:trans_pesol AS numeric),"
    " icmsst = :icmsst, aliqst = CAST(:aliqst AS numeric), prcmarg = CAST(:prcmarg AS numeric),"
    " adicionais = :adicionais, infcpl = :infcpl,"
    " vl_doc = GREATEST(NULLIF(CAST(:vl_doc AS numeric), 0.0), vl_doc),"
    " xml_assinado = NULL"
    " WHERE id = :id AND idemp = :idemp"
    " AND COALESCE(situacao, 'Em Digitação') NOT IN ('Autorizada', 'Cancelada')";

// Run only when the update matched nothing, to tell a document that is not there from one that may
// no longer change.
const char* const kSqlExisteNFe = "SELECT id FROM nfe.nfe WHERE id = :id AND idemp = :idemp";

// NULLs become empty text, so MoverParaLixeira can decide with plain string comparisons.
const char* const kSqlEstadoExclusao =
    "SELECT COALESCE(status, '') AS status, COALESCE(nprot, '') AS nprot"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

// The checks repeat in the WHERE: a document authorised or trashed meanwhile stays as it is.
const char* const kSqlExcluirNFe =
    "UPDATE nfe.nfe"
    " SET status = 'L', iduserdel = NULLIF(:iduser, 0),"
    " histcmp = COALESCE(histcmp, '') || ' Excluido Usuario: (' || CAST(:iduser AS text) || '), no dia: '"
    " || TO_CHAR(CURRENT_TIMESTAMP, 'DD/MM/YYYY HH24:MI')"
    " WHERE id = :id AND idemp = :idemp"
    " AND COALESCE(status, '') <> 'L' AND COALESCE(nprot, '') = ''";

// The same :motivo fills both the summary and the error message. A reference of 0, as a failed
// insert has no document yet, is stored as NULL.
const char* const kSqlRegistrarErroCentral =
    "INSERT INTO integracao.caixa_entrada (idemp, origem, tipo, status, prioridade, titulo, resumo, remetente,"
    " referencia_tipo, referencia_id, payload, mensagem_erro)"
    " VALUES (:idemp, 'FISCAL', 'VALIDACAO', 'COM_ERRO', 3, 'Falha ao salvar NF-e', :motivo, 'Pralix',"
    " 'NFE', NULLIF(:referencia_id, 0), CAST(:payload AS jsonb), :motivo)";

// "cli_num" counts only as text holding a whole number.
int32_t CliNum(const json::object& params) {
  // Returns 0 for anything unusable, and both statements turn that 0 into NULL: "120" gives 120,
  // while "S/N" or an empty text leaves the house number unset.
  const std::string text = Trim(JStr(params, "cli_num"));
  int32_t out = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it can't use, so "120A" parses as 120 without an
  // error; comparing the end pointer is what rejects it. A number too large for int32_t comes back
  // as an error and also gives 0.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return 0;
  return out;
}

// The header members insert and update read the same way (besides these,
// "natop", "cli_num" and "trans_cnpjcpf", read by rules of their own).
const TNFeCampo kCamposCabecalho[] = {
    {"finnfe", TNFeCampo::Inteiro, 1},    {"tpemis", TNFeCampo::Inteiro, 1},
    {"tpnf", TNFeCampo::Inteiro, 1},      {"regime", TNFeCampo::Inteiro, 1},
    {"indpag", TNFeCampo::Inteiro},       {"tpag", TNFeCampo::Inteiro},
    {"indpres", TNFeCampo::Inteiro},      {"demi", TNFeCampo::Texto},
    {"dsaient", TNFeCampo::Texto},        {"refnfe", TNFeCampo::Texto},
    {"cli_nome", TNFeCampo::Texto},       {"cli_nomefnt", TNFeCampo::Texto},
    {"cli_cnpjcpf", TNFeCampo::Cnpj},     {"cli_tipdoc", TNFeCampo::Texto},
    {"cli_end", TNFeCampo::Texto},        {"cli_bairro", TNFeCampo::Texto},
    {"cli_cep", TNFeCampo::Texto},        {"cli_codcidade", TNFeCampo::Inteiro},
    {"cli_nomecidade", TNFeCampo::Texto}, {"cli_uf", TNFeCampo::Texto},
    {"cli_inscst", TNFeCampo::Texto},     {"cli_fone", TNFeCampo::Texto},
    {"cli_email", TNFeCampo::Texto},      {"cli_consumidorfinal", TNFeCampo::Booleano},
    {"indiedest", TNFeCampo::Inteiro, 9}, {"trans_frete", TNFeCampo::Inteiro, 9},
    {"trans_nome", TNFeCampo::Texto},     {"trans_inscst", TNFeCampo::Texto},
    {"trans_end", TNFeCampo::Texto},      {"trans_ufend", TNFeCampo::Texto},
    {"trans_cidade", TNFeCampo::Texto},   {"trans_placa", TNFeCampo::Texto},
    {"trans_ufplc", TNFeCampo::Texto},    {"trans_qtde", TNFeCampo::Inteiro},
    {"trans_especie", TNFeCampo::Texto},  {"trans_marca", TNFeCampo::Texto},
    {"trans_num", TNFeCampo::Inteiro},    {"trans_pesob", TNFeCampo::Decimal},
    {"trans_pesol", TNFeCampo::Decimal},  {"icmsst", TNFeCampo::Booleano},
    {"aliqst", TNFeCampo::Decimal},       {"prcmarg", TNFeCampo::Decimal},
    {"adicionais", TNFeCampo::Texto},     {"infcpl", TNFeCampo::Texto},
};

// Appends name and value pairs to args, after those the caller already put there. A new header
// member needs its entry in kCamposCabecalho and its placeholder in both the insert and the update
// statement. The caller passes natop already trimmed and checked for length.
void ValoresCabecalho(const json::object& p, const std::string& natop, TSqlParams& args) {
  LerCamposNFe(p, kCamposCabecalho, args);
  // clang-format off
  args.insert(args.end(), {"natop", natop, "cli_num", CliNum(p), "trans_cnpjcpf",
                           NormalizarDocumentoTransporte(JStr(p, "trans_cnpjcpf"))});
  // clang-format on
}

// The over-length refusal of the nature of the operation, or nothing.
std::string NatopExcedido(const std::string& natop) {
  // Counted in characters, not bytes: "Operação" is 8 characters but 10 bytes in UTF-8, and a byte
  // count would refuse accented text too early.
  const size_t len = Utf8Length(natop);
  // Empty means the text fits, and a text of exactly the limit still does; callers test the result
  // for emptiness before they refuse.
  if (len <= NFE_NATOP_MAX_LENGTH) return {};
  return fmt::format("Natureza da operação excede o limite da NF-e: {}/{} caracteres. Reduza o texto para salvar.", len,
                     NFE_NATOP_MAX_LENGTH);
}

// The document's index row: NF-e first, then NFC-e; 0 when none.
int64_t BuscarIndice(TFiscalDocumentoIndex& index, int32_t nfeId, int32_t empresa) {
  // The index is keyed by document type as well as id, and the callers know only the id. The
  // second search runs only when the first finds nothing.
  const int64_t id = index.BuscarId(TD_NFE, nfeId, empresa);
  return id > 0 ? id : index.BuscarId(TD_NFCE, nfeId, empresa);
}

// "modelo" 55 unless the client sent one: it only travels to the fiscal service.
json::object ComModelo55(const json::object& params) {
  // Works on a copy, as the caller's params are const. A "modelo" the client sent is kept, even
  // when its value is null, because only the presence of the key is tested.
  json::object p = params;
  if (!p.contains("modelo")) p["modelo"] = 55;
  return p;
}

}  // namespace

// Turns a table of members into SQL parameters, reading each one by its declared type and with its
// own default. An entry such as {"finnfe", Inteiro, 1} adds "finnfe" and then the number sent, or
// 1 when there is none.
void LerCamposNFe(const json::object& params, std::span<const TNFeCampo> campos, TSqlParams& args) {
  for (const TNFeCampo& c : campos) {
    // args alternates names and values, so every case below must push exactly one value; a case
    // that pushed none or two would shift all the pairs after it.
    args.push_back(c.Nome);
    switch (c.Tipo) {
      case TNFeCampo::Texto: args.push_back(JStr(params, c.Nome, c.PadraoTexto)); break;
      // The same conversion fills CpfCnpj in the index row, so the draft and its index entry hold
      // the customer's document in one form.
      case TNFeCampo::Cnpj: args.push_back(CnpjParaCadastro(JStr(params, c.Nome, c.PadraoTexto))); break;
      case TNFeCampo::Inteiro: args.push_back(SafeInt(params, c.Nome, static_cast<int32_t>(c.Padrao))); break;
      case TNFeCampo::Decimal: args.push_back(SafeFloat(params, c.Nome, c.Padrao)); break;
      // The numeric default doubles as the boolean one: anything but 0 means true.
      case TNFeCampo::Booleano: args.push_back(JBool(params, c.Nome, c.Padrao != 0)); break;
    }
  }
}

// A carrier may be identified by something other than a CNPJ, so when CnpjDigitado yields nothing
// the text is kept without its punctuation: "111.222.333-44" becomes "11122233344".
std::string NormalizarDocumentoTransporte(std::string_view doc) {
  if (std::string cnpj = CnpjDigitado(doc); !cnpj.empty()) return cnpj;
  std::string out;
  // Only dots, slashes, hyphens and spaces are dropped; letters and other characters stay as
  // typed.
  for (char c : Trim(doc))
    if (c != '.' && c != '/' && c != '-' && c != ' ') out.push_back(c);
  return out;
}

TServerResponsePtr TCommandNFe::Execute(const std::string& command, const json::object& params) {
  // Logged before the lookup, so a command that matches no entry leaves a trace too.
  Logger().Info(fmt::format("[NFe] Execute | cmd={} | empresa={}", LogValue(command), CurrentCompanyID));
  using T = TCommandNFe;
  // Where a command exists for both documents, one handler serves them and the wrapper around it
  // sets the model apart, 65 for the "nfce.*" entries. A command added here is taken before the
  // fiscal base sees it.
  static constexpr TAction<T> kAcoes[] = {
      {"nfe.listar", &T::ProcessListar},
      {"nfe.obter", &T::ProcessObter},
      {"nfe.buscar", &T::ProcessBuscar},
      {"nfe.inserir", &T::ProcessInserir},
      {"nfe.atualizar", &T::ProcessAtualizar},
      {"nfe.excluir", &T::ProcessExcluir},
      {"nfe.itens_listar", &T::ProcessItensListar},
      {"nfe.item_inserir", &T::ProcessItemInserir},
      {"nfe.item_atualizar", &T::ProcessItemAtualizar},
      {"nfe.item_excluir", &T::ProcessItemExcluir},
      {"nfe.duplicatas_listar", &T::ProcessDuplicatasListar},
      {"nfe.duplicata_inserir", &T::ProcessDuplicataInserir},
      {"nfe.duplicata_excluir", &T::ProcessDuplicataExcluir},
      {"nfe.verificarservico", &T::Modelo55<&T::ProcessFiscalVerificarServico>},
      {"nfe.assinar", &T::Modelo55<&T::ProcessFiscalAssinar>},
      {"nfce.assinar", &T::ComModelo<&T::ProcessFiscalAssinar, 65>},
      {"nfe.transmitir", &T::Modelo55<&T::ProcessFiscalTransmitir>},
      {"nfce.transmitir", &T::ComModelo<&T::ProcessFiscalTransmitir, 65>},
      {"nfe.consultar", &T::ProcessFiscalConsultar},
      {"nfe.atualizar_status", &T::Modelo55<&T::ProcessFiscalAtualizarStatus>},
      // A test message through the company's mail account, to any address.
      {"nfe.emailtestar", &T::ProcessEmailTestar, "", true},
      {"nfe.cancelar", &T::ComModelo<&T::ProcessFiscalCancelar, 55>},
      {"nfe.cce", &T::ComModelo<&T::ProcessFiscalCCe, 55>},
      {"nfe.inutilizar", &T::ComModelo<&T::ProcessFiscalInutilizar, 55>},
      {"nfe.danfe", &T::ComModelo<&T::ProcessFiscalDanfe, 55>},
      {"nfe.email", &T::ComModelo<&T::ProcessFiscalEmail, 55>},
      {"nfe.obterxml", &T::ProcessObterXml},
      {"nfe.importarxml", &T::ProcessImportarXml},
      {"nfe.removerassinatura", &T::ProcessRemoverAssinatura},
      {"nfe.cce_listar", &T::ProcessCceListar},
  };
  // Failures are logged under the command as received; the fiscal base
  // answers the rest ("fiscal.*") in the same way.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "")) return r;
  // Reached only when no entry of the table matched. RunAction gives the base's commands the same
  // framing as the handlers above.
  return RunAction(command, "", [&] { return TCommandFiscal::Execute(command, params); });
}

TServerResponsePtr TCommandNFe::ProcessEmailTestar(const json::object& params) {
  // No draft is looked up and no nfe_id is required: the client's params go on as they came, apart
  // from the default model.
  return ProxyFiscal("/nfe/email", ComModelo55(params), 90000);
}

// ---------------------------------------------------------------- inbox

void TCommandNFe::RegistrarErroCentral(const std::string& acao, const std::string& motivo, int64_t referenciaId) {
  // Called once the action has already failed, so an exception in here is only logged; letting it
  // out would replace the reply that tells the client what went wrong.
  try {
    // Built as a JSON object and then serialised, so quotes or line breaks in the message cannot
    // spoil the cast to jsonb.
    json::object payload;
    JAdd(payload, "acao", json::string(acao));
    JAdd(payload, "motivo", json::string(motivo));
    // clang-format off
    ExecuteCommand(kSqlRegistrarErroCentral, {"idemp", CurrentCompanyID, "motivo", motivo, "referencia_id",
                                              referenciaId, "payload", JsonToCompact(payload)});
    // clang-format on
  } catch (const std::exception& e) {
    Logger().Error(std::string("Falha ao registrar erro da NF-e na Central: ") + e.what());
  }
}

// ---------------------------------------------------------------- reads

TServerResponsePtr TCommandNFe::ProcessListar(const json::object& params) {
  return RunAction("nfe.listar", "Erro ao listar NF-e: ", [&]() -> TServerResponsePtr {
    int64_t limite = JInt(params, "limite", 50);
    // Too large a page is cut to 200, but zero or a negative value goes back to the default of 50
    // and not to 1: 500 gives 200, and -3 gives 50.
    if (limite > 200) limite = 200;
    if (limite < 1) limite = 50;
    // PostgreSQL rejects a negative OFFSET, so anything below 0 starts at the first row.
    const int64_t offset = std::max<int64_t>(0, JInt(params, "offset", 0));
    std::string sql = kSqlListarNFe;
    TSqlParams args{"idemp", CurrentCompanyID};
    // An empty "situacao" means no filter. Only constant text is added to the statement; the
    // client's value travels as a parameter.
    if (const std::string situacao = JStr(params, "situacao"); !situacao.empty()) {
      sql += kSqlFiltroSituacao;
      args.insert(args.end(), {"situacao", situacao});
    }
    if (JHas(params, "mod")) {
      sql += kSqlFiltroModelo;
      args.insert(args.end(), {"mod", std::to_string(JInt(params, "mod", 55))});
    }
    sql += kSqlPaginaNFe;
    args.insert(args.end(), {"limite", limite, "offset", offset});
    TRowListPtr rows = ExecuteRows(sql, args);
    // The count is of this page and not of all matches: with 120 documents and a limit of 50 it
    // says 50. It must be taken before the rows are moved into the reply below.
    const int64_t count = static_cast<int64_t>(rows->Count());
    auto reply = Ok(CountText("%d NF-e(s) encontrada(s)", count));
    reply->AddWireMember("nfes", std::move(rows));
    JAdd(reply->Data, "count", count);
    return reply;
  });
}

TServerResponsePtr TCommandNFe::ProcessObter(const json::object& params) {
  return RunAction("nfe.obter", "Erro ao obter NF-e: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = NfeIdDe(params);
    if (nfeId < 1) return Refusal(kMsgNfeIdObrigatorio);
    json::array rows = ExecuteQuery(kSqlObterNFe, {"id", nfeId, "idemp", CurrentCompanyID});
    // The company is part of the WHERE clause, so another company's document gets the same answer
    // as one that doesn't exist.
    if (rows.empty()) return Refusal(kMsgNfeNaoEncontrada);
    json::object data;
    JAdd(data, "nfe", std::move(rows.front()));
    return Ok("NF-e obtida com sucesso", std::move(data));
  });
}

// Same path as ProcessObter but with the full header, in the date format that insert and update
// take back through CAST.
TServerResponsePtr TCommandNFe::ProcessBuscar(const json::object& params) {
  return RunAction("nfe.buscar", "Erro ao buscar NF-e: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = NfeIdDe(params);
    if (nfeId < 1) return Refusal(kMsgNfeIdObrigatorio);
    json::array rows = ExecuteQuery(kSqlBuscarNFe, {"id", nfeId, "idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgNfeNaoEncontrada);
    json::object data;
    JAdd(data, "nfe", std::move(rows.front()));
    return Ok("NF-e obtida", std::move(data));
  });
}

// ---------------------------------------------------------------- insert

TServerResponsePtr TCommandNFe::ProcessInserir(const json::object& params) {
  // The reply is held instead of returned at once, so that its status can be checked after
  // RunAction has turned any failure into a reply.
  TServerResponsePtr reply =
      RunAction("nfe.inserir", "Erro ao inserir NF-e: ", [&] { return InserirRascunho(params); });
  // Outside the numbering transaction, which has ended by now either way.
  if (reply->Status != TRequestStatus::rsSuccess) RegistrarErroCentral("nfe.inserir", reply->Message, 0);
  return reply;
}

// Creates the draft in a fixed order: checks and defaults first, then in one transaction the lock,
// the next number, the row and its index entry. Keeping the first part outside shortens the time
// other drafts of the same series wait.
TServerResponsePtr TCommandNFe::InserirRascunho(const json::object& params) {
  const int32_t modelo = static_cast<int32_t>(JInt(params, "mod", 55));
  const std::string natop = Trim(JStr(params, "natop"));
  // Refused before the transaction opens, so an over-long text neither takes the lock nor uses a
  // number.
  if (std::string excedido = NatopExcedido(natop); !excedido.empty()) return Refusal(std::move(excedido));

  // A new draft always takes the company's current environment.
  CarregarEmpresa();
  // Anything but 1 becomes 2, so the draft always carries one of these two values even when the
  // company's setting is unset.
  const int32_t tpamb = FEmpresa.AmbienteDB == 1 ? 1 : 2;
  const std::string mod = std::to_string(modelo);

  // Zero, a negative value or no value at all means the client chose no series; the company's own
  // series for the model is then used.
  int32_t serie = SafeInt(params, "serie", 0);
  if (serie <= 0)
    serie = ExecuteScalar(modelo == 65 ? kSqlSerieNFCe : kSqlSerieNFe, {"idemp", CurrentCompanyID}).AsInt(1);

  TTransactionScope scope(*this);
  // Two drafts of one company, model and series never read the same maximum.
  LockKey(fmt::format("nfe.numero.{}.{}.{}", CurrentCompanyID, mod, serie));
  // Has to come after LockKey: read before it, two requests could both see 41 and both take 42.
  // The lock's key names the same company, model and series as this query.
  const int32_t nnf =
      ExecuteScalar(kSqlProximoNumero, {"idemp", CurrentCompanyID, "mod", mod, "serie", serie}).AsInt(1);
  // clang-format off
  TSqlParams args{"idemp",  CurrentCompanyID,
                  "tpamb",  tpamb,
                  "serie",  serie,
                  "nnf",    nnf,
                  "mod",    mod,
                  "origem", JStr(params, "origem", "manual")};
  // clang-format on
  ValoresCabecalho(params, natop, args);
  // This id links the two records: it goes into the index row as IdDocumento, and BuscarIndice
  // later finds the row by it.
  const int32_t id = ExecuteScalar(kSqlInserirNFe, args).AsInt(0);

  // The index row commits with the draft: a crash never leaves a numbered
  // draft the fiscal listing does not show.
  TFiscalDocParams doc;
  doc.Empresa = CurrentCompanyID;
  // Every model other than 65 is indexed as an NF-e. BuscarIndice searches just these two types,
  // so a third one here would have to be added there.
  doc.Tipo = modelo == 65 ? TD_NFCE : TD_NFE;
  doc.Modelo = static_cast<int16_t>(modelo);
  doc.IdDocumento = id;
  doc.Numero = nnf;
  doc.Serie = serie;
  doc.DataEmissao = JStr(params, "demi");
  doc.NomeCliente = JStr(params, "cli_nome");
  doc.CpfCnpj = CnpjParaCadastro(JStr(params, "cli_cnpjcpf"));
  doc.StatusFiscal = SF_RASCUNHO;
  doc.Ambiente = static_cast<int16_t>(tpamb);
  doc.Origem = TFiscalOrigem::foERP;
  TFiscalDocumentoIndex(*this).Inserir(doc);
  scope.Commit();

  json::object data;
  JAdd(data, "id", id);
  JAdd(data, "nnf", nnf);
  auto reply = Ok("NF-e criada com sucesso", std::move(data));
  // Comes after the commit, so the audit entry stands for a draft that was really stored.
  LogAudit("nfe.inserir", params);
  return reply;
}

// ---------------------------------------------------------------- update

TServerResponsePtr TCommandNFe::ProcessAtualizar(const json::object& params) {
  const int32_t nfeId = NfeIdDe(params);
  // Checked outside RunAction, and the early return also skips the inbox: a request without an id
  // is refused but not recorded there.
  if (nfeId < 1) return Refusal(kMsgNfeIdObrigatorio);
  TServerResponsePtr reply = RunAction("nfe.atualizar", "Erro ao atualizar NF-e: ", [&] {
    return AlterarNFe(nfeId, true, [&] { return AtualizarRascunho(params, nfeId); });
  });
  if (reply->Status != TRequestStatus::rsSuccess) RegistrarErroCentral("nfe.atualizar", reply->Message, nfeId);
  return reply;
}

// Runs inside AlterarNFe and rewrites the whole header: a member missing from params is written
// with its default, not left as it was, so the client must send the full header. The number,
// model, environment and origin stay as the insert set them.
TServerResponsePtr TCommandNFe::AtualizarRascunho(const json::object& params, int32_t nfeId) {
  const std::string natop = Trim(JStr(params, "natop"));
  if (std::string excedido = NatopExcedido(natop); !excedido.empty()) return Refusal(std::move(excedido));
  // The signed-XML column (it comes with signing) is there: AlterarNFe saw to it before its scope.

  const int32_t serie = SafeInt(params, "serie", 1);
  // A missing or zero value leaves the stored total alone: NULLIF makes it NULL, and PostgreSQL's
  // GREATEST ignores NULLs.
  const double vlDoc = SafeFloat(params, "vl_doc", 0);
  TSqlParams args{"id", nfeId, "idemp", CurrentCompanyID, "serie", serie, "vl_doc", vlDoc};
  ValoresCabecalho(params, natop, args);
  // Zero rows can mean a missing document or one already 'Autorizada' or 'Cancelada', since the
  // WHERE clause tests both; the second query finds out which message applies.
  if (ExecuteCommand(kSqlAtualizarNFe, args) == 0) {
    if (ExecuteQuery(kSqlExisteNFe, {"id", nfeId, "idemp", CurrentCompanyID}).empty())
      return Refusal(kMsgNfeNaoEncontrada);
    return Refusal(kMsgNfeNaoAlteravel);
  }
  auto reply = Ok("NF-e atualizada com sucesso");
  LogAudit("nfe.atualizar", params);

  TFiscalDocumentoIndex index(*this);
  // A document without an index row is still updated; only the index step is skipped.
  if (const int64_t indexId = BuscarIndice(index, nfeId, CurrentCompanyID); indexId > 0) {
    TFiscalDocParams doc;
    // The update never touches nnf and does not read it back, so there is no number to give here.
    doc.Numero = 0;
    doc.Serie = serie;
    doc.NomeCliente = JStr(params, "cli_nome");
    doc.CpfCnpj = CnpjParaCadastro(JStr(params, "cli_cnpjcpf"));
    doc.ValorTotal = vlDoc;
    // The update has just cleared the signed XML, so the index shows the document as a draft
    // again.
    doc.StatusFiscal = SF_RASCUNHO;
    index.Atualizar(indexId, doc);
  }
  return reply;
}

// ---------------------------------------------------------------- trash

TServerResponsePtr TCommandNFe::ProcessExcluir(const json::object& params) {
  return RunAction("nfe.excluir", "Erro ao excluir documento: ", [&]() -> TServerResponsePtr {
    const int32_t nfeId = NfeIdDe(params);
    if (nfeId < 1) return Refusal(kMsgNfeIdObrigatorio);
    // The signed-in user acts; the request names the user only for a
    // session without one.
    const int32_t usuario = CurrentUserID > 0 ? CurrentUserID : ParamInt(params, "idusuario");

    // The user is settled before AlterarNFe takes over, and the actual checks and the write run
    // inside it, as they do for an update.
    return AlterarNFe(nfeId, false, [&] { return MoverParaLixeira(nfeId, usuario); });
  });
}

// The row is not deleted: its status becomes 'L', which takes it out of the listing, while its
// number still counts towards the next one. Reading the state first lets each refusal name its own
// reason.
TServerResponsePtr TCommandNFe::MoverParaLixeira(int32_t nfeId, int32_t usuario) {
  json::array rows = ExecuteQuery(kSqlEstadoExclusao, {"id", nfeId, "idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("Documento não encontrado");
  const json::object& r = rows.front().as_object();
  if (JStr(r, "status") == "L") return Refusal("Documento já está na lixeira");
  // A protocol number is what marks a document as authorised here, not the text in situacao that
  // the update goes by.
  if (!JStr(r, "nprot").empty())
    return Refusal("Documento autorizado pela SEFAZ não pode ser excluído. Use o cancelamento.");

  // No row changed means it stopped matching between the read above and this write; returning here
  // leaves the index row untouched.
  if (ExecuteCommand(kSqlExcluirNFe, {"iduser", usuario, "id", nfeId, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Documento já está na lixeira");
  json::object data;
  JAdd(data, "id", nfeId);
  auto reply = Ok("Documento movido para a lixeira", std::move(data));
  Logger().Info(fmt::format("[NFe] Excluir | doc={} | usuario={} | empresa={}", nfeId, usuario, CurrentCompanyID));

  TFiscalDocumentoIndex index(*this);
  // Removed only after the document itself has been trashed. A document that was never indexed is
  // trashed all the same.
  if (const int64_t indexId = BuscarIndice(index, nfeId, CurrentCompanyID); indexId > 0) index.Excluir(indexId);
  return reply;
}

}  // namespace velmar
