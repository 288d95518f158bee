/*
 * Answers requests on the suppliers in geral.frndor and on their addresses and contacts. Execute
 * picks the handler by command name, and the handlers for list, read, create and change run inside
 * RunAction, which receives their error prefix. Create and change bind the same field list from
 * CamposFornecedor, so a new column goes there and into both statements. Create numbers and
 * inserts the supplier in one statement under a lock, while change finds its row by code and
 * company.
 */
#include "SQLDBComandos/Cadastros/uCommandFornecedor.h"

#include "Core/uDocumentosBR.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uAcessoEmpresa.h"
#include "SQLDBComandos/uNumeracao.h"
#include "uLogger.h"

#include <algorithm>

namespace velmar {

namespace {

// Own rows plus those shared by other companies. The parentheses matter because AND conditions may
// follow, and a null cmpemp does not equal TRUE, so such a row shows only to its own company.
const char* const kSqlCondicaoEmpresa = "WHERE (f.codemp = :codemp OR f.cmpemp = TRUE) ";
// The type is bound, never written into the text.
const char* const kSqlCondicaoTipo = "AND f.stafisjrd = :tipo ";
// COALESCE takes the first value that is not null, so nome is searched only where nomefnt is null.
// The parentheses hold the alternatives together, so a match cannot bypass the company or type
// condition.
const char* const kSqlCondicaoBusca =
    "AND (LOWER(COALESCE(f.nomefnt, f.nome, '')) LIKE LOWER(:busca)"
    " OR LOWER(COALESCE(f.cgc, '')) LIKE LOWER(:busca)"
    " OR LOWER(COALESCE(f.cpf, '')) LIKE :busca"
    " OR LOWER(COALESCE(f.email, '')) LIKE LOWER(:busca)) ";

const char* const kSqlContarFornecedores = "SELECT COUNT(*) AS total FROM geral.frndor f ";

const char* const kSqlListarFornecedores =
    "SELECT f.cod, f.nome, f.nomefnt, f.email, f.stafisjrd, f.cpf, f.cgc, f.fone, f.fone2, f.nomemun, f.uf,"
    " f.endrco, f.numend, f.bairro, f.cep, f.dtacad, f.dtaultalt, f.cmpemp"
    " FROM geral.frndor f ";

// One code may exist in several companies: the caller's own row comes first,
// then the others the caller may reach.
const char* const kSqlObterFornecedor =
    "SELECT f.cod, f.codemp, f.nome, f.nomefnt, f.email, f.stafisjrd, f.cpf, f.rg, f.ssp, f.cgc, f.ine,"
    " f.fone, f.fone2, f.obs, f.cep, f.uf, f.codmun, f.nomemun, f.endrco, f.numend, f.bairro, f.compend,"
    " COALESCE(f.nfeconsumidorfinal, FALSE) AS nfeconsumidorfinal, COALESCE(f.cmpemp, FALSE) AS cmpemp,"
    " TO_CHAR(f.dtacad, 'DD/MM/YYYY') AS dtacad, TO_CHAR(f.dtaultalt, 'DD/MM/YYYY') AS dtaultalt,"
    " TO_CHAR(f.dtansc, 'DD/MM/YYYY') AS dtansc"
    " FROM geral.frndor f"
    " WHERE f.cod = :cod"
    " ORDER BY CASE WHEN f.codemp = :codemp THEN 0 ELSE 1 END, f.codemp";

// A supplier's code is its key across the tenant (the index is on the code
// alone): one series for every company, under one lock that the table's
// numbering trigger takes too. The maximum is counted by the insert itself,
// so it also waits for the document import, which numbers under a table lock.
const char* const kLockCodFornecedor = "fornecedor.cod";

// An aggregate without GROUP BY gives exactly one row even on an empty table, so the SELECT always
// inserts one supplier: code 1 in an empty table, 88 when the highest is 87. RETURNING passes that
// code back.
const char* const kSqlInserirFornecedor =
    "INSERT INTO geral.frndor (codemp, cod, nome, nomefnt, email, stafisjrd, cpf, rg, ssp, cgc, ine, fone,"
    " fone2, obs, cep, uf, codmun, nomemun, endrco, numend, bairro, compend, nfeconsumidorfinal, cmpemp,"
    " dtacad, dtaultalt)"
    " SELECT :codemp, COALESCE(MAX(cod), 0) + 1, :nome, :nomefnt, :email, :stafisjrd, :cpf, :rg, :ssp, :cgc,"
    " :ine, :fone, :fone2, :obs, :cep, :uf, :codmun, :nomemun, :endrco, :numend, :bairro, :compend,"
    " :nfeconsumidorfinal, :cmpemp, CURRENT_DATE, CURRENT_DATE"
    " FROM geral.frndor"
    " RETURNING cod";

// dtacad keeps the day of creation and only dtaultalt moves to today. The company is part of the
// condition and not of the SET list, so a change cannot move a supplier to another company.
const char* const kSqlAlterarFornecedor =
    "UPDATE geral.frndor"
    " SET nome = :nome, nomefnt = :nomefnt, email = :email, stafisjrd = :stafisjrd, cpf = :cpf, rg = :rg,"
    " ssp = :ssp, cgc = :cgc, ine = :ine, fone = :fone, fone2 = :fone2, obs = :obs, cep = :cep, uf = :uf,"
    " codmun = :codmun, nomemun = :nomemun, endrco = :endrco, numend = :numend, bairro = :bairro,"
    " compend = :compend, nfeconsumidorfinal = :nfeconsumidorfinal, cmpemp = :cmpemp,"
    " dtaultalt = CURRENT_DATE"
    " WHERE cod = :cod"
    " AND codemp = :codemp";

// The left joins keep an address whose municipality is not found; its cidade and uf then come back
// as empty text instead of the row being lost.
const char* const kSqlEnderecosFornecedor =
    "SELECT e.tpoend, e.endrco, e.numend, e.compend, COALESCE(e.bairro, '') AS bairro,"
    " COALESCE(e.cep, '') AS cep, COALESCE(m.nome, '') AS cidade, COALESCE(u.cod, '') AS uf"
    " FROM geral.frndorend e"
    " LEFT JOIN geral.municipio m ON m.cod = e.codmuncp"
    " LEFT JOIN geral.uf u ON u.cod = (SELECT uf FROM geral.municipio WHERE cod = e.codmuncp LIMIT 1)"
    " WHERE e.codfrn = :cod"
    " ORDER BY e.tpoend";

const char* const kSqlContatosFornecedor =
    "SELECT t.tpotel, COALESCE(t.dddtel, '') AS dddtel, COALESCE(t.numtel, '') AS numtel,"
    " COALESCE(t.cnt, '') AS cnt"
    " FROM geral.frndortel t"
    " WHERE t.codfrn = :cod"
    " ORDER BY t.tpotel";

// The fields of create and change, in statement order.
TSqlParams CamposFornecedor(const json::object& p) {
  // clang-format off
  return {"nome",    ParamText(p, "nome"),    "nomefnt", ParamText(p, "nomefnt"),
          "email",   ParamText(p, "email"),   "stafisjrd", ParamText(p, "stafisjrd", "J"),
          "cpf",     ParamText(p, "cpf"),     "rg",      ParamText(p, "rg"),
          "ssp",     ParamText(p, "ssp"),     "cgc",     CnpjParaCadastro(ParamText(p, "cgc")),
          "ine",     ParamText(p, "ine"),     "fone",    ParamText(p, "fone"),
          "fone2",   ParamText(p, "fone2"),   "obs",     ParamText(p, "obs"),
          "cep",     ParamText(p, "cep"),     "uf",      ParamText(p, "uf"),
          "codmun",  ParamInt(p, "codmun", 0), "nomemun", ParamText(p, "nomemun"),
          "endrco",  ParamText(p, "endrco"),  "numend",  ParamInt(p, "numend", 0),
          "bairro",  ParamText(p, "bairro"),  "compend", ParamText(p, "compend"),
          "nfeconsumidorfinal", JBool(p, "nfeconsumidorfinal", false),
          "cmpemp",  JBool(p, "cmpemp", false)};
  // clang-format on
}

}  // namespace

TServerResponsePtr TCommandFornecedor::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandFornecedor: " + LogValue(command));
  static constexpr TAction<TCommandFornecedor> kAcoes[] = {
      {"fornecedor.listar", &TCommandFornecedor::ProcessListar},
      {"fornecedor.obter", &TCommandFornecedor::ProcessObter},
      {"fornecedor.novo", &TCommandFornecedor::ProcessNovo},
      {"fornecedor.alterar", &TCommandFornecedor::ProcessAlterar},
      {"fornecedor.enderecos", &TCommandFornecedor::ProcessEnderecos},
      {"fornecedor.contatos", &TCommandFornecedor::ProcessContatos},
  };
  // Dispatch gives null when it handles nothing, which leads to the invalid-command reply below.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "fornecedor.")) return r;
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandFornecedor::ProcessListar(const json::object& params) {
  return RunAction("fornecedor.listar", "Erro ao listar fornecedores: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    const std::string busca = ParamText(params, "busca");
    const std::string tipo = ParamText(params, "tipo");

    std::string where = kSqlCondicaoEmpresa;
    TSqlParams p{"codemp", codemp};
    // Both filters are optional, and each adds its condition and its value as a pair. With tipo
    // "J" and busca "silva", p holds codemp, tipo "J" and busca "%silva%"; with neither, only the
    // company is bound.
    if (!tipo.empty()) {
      where += kSqlCondicaoTipo;
      p.insert(p.end(), {"tipo", tipo});
    }
    if (!busca.empty()) {
      where += kSqlCondicaoBusca;
      p.insert(p.end(), {"busca", "%" + busca + "%"});
    }
    // Counts with the filters alone, then leaves limite and offset in p for the list query, which
    // names both. The order of these two calls therefore matters.
    const int64_t total = CountAndPage(std::string(kSqlContarFornecedores) + where, p, params);
    // Sorted by the same nomefnt-or-nome expression that the search looks in.
    TRowListPtr rows = ExecuteRows(std::string(kSqlListarFornecedores) + where +
                                       "ORDER BY COALESCE(f.nomefnt, f.nome) LIMIT :limite OFFSET :offset",
                                   p);
    // Read while rows still owns the list; the next line moves it into the reply.
    const int64_t n = static_cast<int64_t>(rows->Count());
    r->AddWireMember("items", std::move(rows));
    JAdd(r->Data, "total", total);
    r->Message = CountText("%d de %d fornecedor(es)", n, total);
    return r;
  });
}

TServerResponsePtr TCommandFornecedor::ProcessObter(const json::object& params) {
  return RunAction("fornecedor.obter", "Erro ao obter fornecedor: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    if (cod <= 0) return Refusal("cod é obrigatório");
    // The query has no LIMIT because its first row may belong to a company closed to the user, and
    // a later one may still be open.
    json::array rows = ExecuteQuery(kSqlObterFornecedor, {"cod", cod, "codemp", CurrentCompanyID});
    // A shared supplier, one of no company, or one of a company the user may enter.
    auto alcancavel = [this](const json::object& f) {
      // A null or missing company reads as 0 and counts as no company. CanEnterCompany is asked
      // last, only when the simpler tests have not settled the matter.
      const int32_t codemp = static_cast<int32_t>(JInt(f, "codemp", 0));
      return JBool(f, "cmpemp", false) || codemp < 1 || codemp == CurrentCompanyID || CanEnterCompany(codemp);
    };
    // Takes the first open row in query order. If code 7 exists unshared in companies 2 and 3 and
    // the user may enter only 3, the row of company 3 is returned.
    auto achado =
        std::find_if(rows.begin(), rows.end(), [&](const json::value& f) { return alcancavel(f.as_object()); });
    // The same answer serves an unknown code and one out of reach, so the reply does not reveal
    // that the supplier exists elsewhere.
    if (achado == rows.end()) return Refusal("Fornecedor não encontrado");
    JAdd(r->Data, "fornecedor", std::move(*achado));
    r->Message = "OK";
    return r;
  });
}

TServerResponsePtr TCommandFornecedor::ProcessNovo(const json::object& params) {
  return RunAction("fornecedor.novo", "Erro ao criar fornecedor: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    TSqlParams p{"codemp", codemp};
    // Kept in a variable because begin and end have to come from the same list; two calls to
    // CamposFornecedor would give iterators into two different ones.
    const TSqlParams campos = CamposFornecedor(params);
    p.insert(p.end(), campos.begin(), campos.end());
    TTransactionScope scope(*this);
    // The insert itself is passed as the numbering query, so the code returned is the one already
    // stored and no separate insert follows.
    const int32_t cod = NextNumber(*this, kLockCodFornecedor, kSqlInserirFornecedor, p);
    scope.Commit();
    // Set only after the commit, so the caller never receives the code of a supplier that was not
    // saved.
    JAdd(r->Data, "cod", cod);
    r->Message = "Fornecedor criado com sucesso";
    return r;
  });
}

TServerResponsePtr TCommandFornecedor::ProcessAlterar(const json::object& params) {
  return RunAction("fornecedor.alterar", "Erro ao alterar fornecedor: ", [&]() -> TServerResponsePtr {
    auto r = std::make_unique<TServerResponse>();
    const int32_t cod = ParamInt(params, "cod", 0);
    if (cod <= 0) return Refusal("cod é obrigatório");
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", *r, codemp)) return r;
    // Every field is overwritten, not just those sent: a missing stafisjrd is stored as "J", and
    // missing nfeconsumidorfinal and cmpemp as false. Callers have to send the complete record.
    TSqlParams p = CamposFornecedor(params);
    p.insert(p.end(), {"cod", cod, "codemp", codemp});
    // A code the company does not have changed nothing: say so.
    if (ExecuteCommand(kSqlAlterarFornecedor, p) == 0) return Refusal("Fornecedor não encontrado");
    r->Message = "Fornecedor atualizado com sucesso";
    return r;
  });
}

// ListByCode does the work from this description: action name, error prefix, SQL, reply member,
// count message and the refusal for a missing code. The SQL has to use :cod as its placeholder.
TServerResponsePtr TCommandFornecedor::ProcessEnderecos(const json::object& params) {
  return ListByCode(params, {"fornecedor.enderecos", "Erro ao obter endereços: ", kSqlEnderecosFornecedor, "enderecos",
                             "%d endereço(s)", "cod é obrigatório"});
}

// Same path as the addresses, with the telephone table and its own reply member.
TServerResponsePtr TCommandFornecedor::ProcessContatos(const json::object& params) {
  return ListByCode(params, {"fornecedor.contatos", "Erro ao obter contatos: ", kSqlContatosFornecedor, "contatos",
                             "%d contato(s)", "cod é obrigatório"});
}

}  // namespace velmar
