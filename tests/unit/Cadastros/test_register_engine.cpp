// The code registers without a database: every refusal that is decided
// before a statement runs (unknown action, missing key, blank term, required
// fields, ORDER BY), the request readers, and the parameters each register's
// statements ask for.

#include "Core/uPlatform.h"
#include "SQLDBComandos/Cadastros/uCommandCFOP.h"
#include "SQLDBComandos/Cadastros/uCommandCSTICMS.h"
#include "SQLDBComandos/Cadastros/uCommandCSTIPI.h"
#include "SQLDBComandos/Cadastros/uCommandCSTPISCOFINS.h"
#include "SQLDBComandos/Cadastros/uCommandClienteGrupo.h"
#include "SQLDBComandos/Cadastros/uCommandFabrCnt.h"
#include "SQLDBComandos/Cadastros/uCommandMuncp.h"
#include "SQLDBComandos/Cadastros/uCommandOrigemPrd.h"
#include "SQLDBComandos/Cadastros/uCommandPrazoPgto.h"
#include "SQLDBComandos/Cadastros/uCommandRegisterEngine.h"
#include "SQLDBComandos/Cadastros/uCommandSitPrd.h"
#include "SQLDBComandos/Cadastros/uCommandTbPrc.h"
#include "SQLDBComandos/Cadastros/uCommandTipDoc.h"
#include "SQLDBComandos/Cadastros/uCommandTpMv.h"
#include "SQLDBComandos/Cadastros/uCommandTrib.h"
#include "SQLDBComandos/Cadastros/uCommandUF.h"
#include "SQLDBComandos/Cadastros/uCommandUnd.h"
#include "SQLDBComandos/Estoque/uCommandLocEstq.h"
#include "SQLDBComandos/Estoque/uCommandLoteFab.h"
#include "SQLDBComandos/Financeiro/uCommandCCusto.h"
#include "SQLDBComandos/Financeiro/uCommandHistPad.h"
#include "SQLDBComandos/Financeiro/uCommandPlanoContas.h"
#include "SQLDBComandos/Financeiro/uCommandSetor.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmar {
namespace {

// Commands without a session: any statement would fail with "Conexão não
// disponível", so a reply that names something else was decided before SQL.
std::unique_ptr<TCommandRegister> Make(const std::string& module) {
  // Names are compared exactly and in lower case, so a caller holding a mixed-case command has to
  // lower its module part first. The two null arguments leave the command without a session.
  if (module == "cfop") return std::make_unique<TCommandCFOP>(nullptr, nullptr, "");
  if (module == "origemprd") return std::make_unique<TCommandOrigemPrd>(nullptr, nullptr, "");
  if (module == "cstipi") return std::make_unique<TCommandCSTIPI>(nullptr, nullptr, "");
  if (module == "csticms") return std::make_unique<TCommandCSTICMS>(nullptr, nullptr, "");
  if (module == "cstpiscofins") return std::make_unique<TCommandCSTPISCOFINS>(nullptr, nullptr, "");
  if (module == "trib") return std::make_unique<TCommandTrib>(nullptr, nullptr, "");
  if (module == "locestq") return std::make_unique<TCommandLocEstq>(nullptr, nullptr, "");
  if (module == "tipdoc") return std::make_unique<TCommandTipDoc>(nullptr, nullptr, "");
  if (module == "und") return std::make_unique<TCommandUnd>(nullptr, nullptr, "");
  if (module == "tpmv") return std::make_unique<TCommandTpMv>(nullptr, nullptr, "");
  if (module == "fabrcnt") return std::make_unique<TCommandFabrCnt>(nullptr, nullptr, "");
  if (module == "lotefab") return std::make_unique<TCommandLoteFab>(nullptr, nullptr, "");
  if (module == "sitprd") return std::make_unique<TCommandSitPrd>(nullptr, nullptr, "");
  if (module == "uf") return std::make_unique<TCommandUF>(nullptr, nullptr, "");
  if (module == "muncp") return std::make_unique<TCommandMuncp>(nullptr, nullptr, "");
  if (module == "ccusto") return std::make_unique<TCommandCCusto>(nullptr, nullptr, "");
  if (module == "planocontas") return std::make_unique<TCommandPlanoContas>(nullptr, nullptr, "");
  if (module == "setor") return std::make_unique<TCommandSetor>(nullptr, nullptr, "");
  if (module == "histpad") return std::make_unique<TCommandHistPad>(nullptr, nullptr, "");
  if (module == "clientegrupo") return std::make_unique<TCommandClienteGrupo>(nullptr, nullptr, "");
  if (module == "tbprc") return std::make_unique<TCommandTbPrc>(nullptr, nullptr, "");
  if (module == "prazo") return std::make_unique<TCommandPrazoPgto>(nullptr, nullptr, "");
  // A name without a branch above gives a null pointer. A new register needs a branch here and a
  // place in one of the module lists, or the loops over those lists pass without ever looking at
  // it.
  return nullptr;
}

// clang-format off
const std::vector<std::string> kModules = {"cfop", "origemprd", "cstipi",  "csticms", "cstpiscofins",
                                           "trib", "locestq",   "tipdoc",  "und",     "tpmv",
                                           "fabrcnt", "lotefab", "sitprd", "uf",      "muncp"};
// clang-format on

json::object Obj(std::string_view text) { return JsonParse(text).as_object(); }

TEST(RegisterEngine, EveryModuleAnswersUnknownActionsWithTheCommandAsSent) {
  for (const auto& module : kModules) {
    auto cmd = Make(module);
    ASSERT_TRUE(cmd) << module;
    // The capital A matters: the reply has to echo the command exactly as it was sent, although
    // the actions themselves are matched without regard to case.
    const std::string sent = module + ".Apagar";
    auto r = cmd->Execute(sent, {});
    EXPECT_EQ(r->Status, TRequestStatus::rsInvalidCommand) << module;
    EXPECT_EQ(r->Message, "Comando não reconhecido: " + sent) << module;
    EXPECT_TRUE(r->Data.empty()) << module;
  }
}

// Refusals that no statement decides. Command names in mixed case run the
// same action as their lower-case form.
TEST(RegisterEngine, RefusalsBeforeAnyStatement) {
  // Rows with several values missing pin the order of the checks. tipdoc.novo with {} is answered
  // for the name, and once a nome is given the next refusal names the model. Reordering the fields
  // of a register therefore changes which message a user sees first, and fails here.
  struct Case {
    std::string command;
    std::string data;
    std::string message;
  } cases[] = {
      // key missing, zero, negative or of another JSON type
      {"und.obter", "{}", "cod da unidade é obrigatório"},
      {"UND.OBTER", R"({"cod": "5"})", "cod da unidade é obrigatório"},
      {"und.excluir", R"({"cod": -1})", "cod da unidade é obrigatório"},
      {"cfop.obter", R"({"id": 0})", "ID do CFOP é obrigatório"},
      {"cstipi.obter", R"({"id": 3})", "cod do CST IPI é obrigatório"},  // its key is "cod"
      {"origemprd.excluir", R"({"id": true})", "ID da origem é obrigatório"},
      {"csticms.obter", "{}", "id do CST ICMS é obrigatório"},
      {"trib.excluir", "{}", "id da tributação é obrigatório"},
      {"locestq.obter", "{}", "cod do local de estoque é obrigatório"},
      {"tipdoc.excluir", "{}", "cod do tipo de documento é obrigatório"},
      {"tpmv.obter", "{}", "id do tipo de movimentação é obrigatório"},
      {"fabrcnt.obter", "{}", "cod do fabricante é obrigatório"},
      {"lotefab.obter", "{}", "id do lote de fabricação é obrigatório"},
      {"sitprd.obter", "{}", "id da situação é obrigatório"},
      {"uf.obter", R"({"id": "1"})", "id da UF é obrigatório"},
      {"uf.excluir", "{}", "id da UF é obrigatório"},
      {"muncp.obter", "{}", "id do município é obrigatório"},
      // a text key: a number is not a text, blanks are empty
      {"cstpiscofins.obter", R"({"id": 1})", "id do CST PIS/COFINS é obrigatório"},
      {"cstpiscofins.excluir", R"({"id": "   "})", "id do CST PIS/COFINS é obrigatório"},
      // "alterar" tests the key before any field
      {"fabrcnt.alterar", R"({"cod": 0})", "cod do fabricante é obrigatório"},
      {"cfop.alterar", "{}", "ID do CFOP é obrigatório"},
      {"uf.alterar", R"({"cod": "sp"})", "id da UF é obrigatório"},
      // blank search term, the same text everywhere
      {"und.buscar", R"({"termo": "   "})", "Informe um termo para busca"},
      {"uf.buscar", "{}", "Informe um termo para busca"},
      {"muncp.buscar", R"({"codest": "SP"})", "Informe um termo para busca"},
      // required fields, in each register's check order, under the action's prefix
      {"fabrcnt.novo", R"({"nome": "  "})", "Erro ao cadastrar fabricante: Campo \"Nome do fabricante\" é obrigatório"},
      {"und.novo", R"({"nomedsc": "Unidade"})", "Erro ao cadastrar unidade: Campo \"Sigla da unidade\" é obrigatório"},
      {"tipdoc.novo", "{}", "Erro ao cadastrar tipo de documento: Campo \"Nome do tipo de documento\" é obrigatório"},
      {"tipdoc.novo", R"({"nome": "Nota"})",
       "Erro ao cadastrar tipo de documento: Campo \"Modelo (mod)\" é obrigatório"},
      {"sitprd.novo", R"({"nome": "Corte"})",
       "Erro ao cadastrar situação de produção: Campo \"Sigla da situação\" é obrigatório"},
      {"lotefab.alterar", R"({"id": 4, "nome": "L1", "dtafab": "2024-01-01"})",
       "Erro ao alterar lote de fabricação: Campo \"Data de validade\" é obrigatório"},
      {"muncp.novo", R"({"nome": "Campinas"})", "Erro ao cadastrar município: Campo \"UF do município\" é obrigatório"},
      {"trib.novo", R"({"regime": 1})", "Erro ao cadastrar tributação: Campo \"Nome\" é obrigatório"},
      {"origemprd.novo", R"({"nome": "Nacional"})", "Erro ao cadastrar origem: Campo \"Código\" é obrigatório"},
      {"cstipi.alterar", R"({"cod": 2, "nome": "x"})", "Erro ao alterar CST IPI: Campo \"Código CST\" é obrigatório"},
      // the CFOP code comes before the description; a code sent as text reads 0
      {"cfop.novo", "{}", "Erro ao cadastrar CFOP: Código CFOP inválido"},
      {"cfop.novo", R"({"codop": "5102", "nome": "Venda"})", "Erro ao cadastrar CFOP: Código CFOP inválido"},
      {"cfop.alterar", R"({"id": 3, "codop": 5102})", "Erro ao alterar CFOP: Campo \"Descrição\" é obrigatório"},
      // the text key of PIS/COFINS has no soft check in "alterar": its field check answers
      {"cstpiscofins.alterar", R"({"nome": "x"})",
       "Erro ao alterar CST PIS/COFINS: Campo \"Código CST\" é obrigatório"},
      // ORDER BY allow-list
      {"tpmv.listar", R"({"ordem": "cod"})",
       "Erro ao listar tipos de movimentação: Campo de ordenação \"cod\" não é permitido"},
      {"und.listar", R"({"ordem": "nome desc"})",
       "Erro ao listar unidades: Campo de ordenação \"nome desc\" não é permitido"},
      {"sitprd.listar", R"({"ordem": "cor"})",
       "Erro ao listar situações de produção: Campo de ordenação \"cor\" não é permitido"},
      // the states register lets these escape to Execute: the bare text
      {"uf.novo", R"({"cod": "sp"})", "Campo \"Nome da UF\" é obrigatório"},
      {"uf.novo", R"({"nome": "São Paulo", "cod": "  "})", "Campo \"Sigla da UF\" é obrigatório"},
      {"uf.alterar", R"({"id": 1, "cod": "SP"})", "Campo \"Nome da UF\" é obrigatório"},
      {"uf.listar", R"({"ordem": "aliqicms"})", "Campo de ordenação \"aliqicms\" não é permitido"},
  };
  for (const auto& c : cases) {
    // Only the module part is lowered, and only to pick the class. UND.OBTER builds the "und"
    // register, but Execute below still receives the command in capitals.
    const std::string module = ToLower(c.command.substr(0, c.command.find('.')));
    auto cmd = Make(module);
    ASSERT_TRUE(cmd) << c.command;
    auto r = cmd->Execute(c.command, Obj(c.data));
    EXPECT_EQ(r->Status, TRequestStatus::rsError) << c.command << " " << c.data;
    // The whole text is compared, so a check that moves behind a statement shows up here: the
    // message would then end in the connection failure instead of naming the field or the key.
    EXPECT_EQ(r->Message, c.message) << c.command << " " << c.data;
    EXPECT_TRUE(r->Data.empty()) << c.command;
  }
}

// A statement that cannot run (no session here) is answered with the
// action's prefix and the failure, never as a soft refusal.
TEST(RegisterEngine, StatementFailuresCarryTheActionPrefix) {
  // Each row carries enough data to pass its register's own checks, so that the first thing to
  // fail is a statement. fabrcnt.alterar, for example, needs both a cod above zero and a nome;
  // without the nome it would stop at the required field. uf.excluir answers with the text for
  // verifying, which shows that its first statement is a check and not the delete.
  struct Case {
    std::string command;
    std::string data;
    std::string prefix;
  } cases[] = {
      {"fabrcnt.listar", "{}", "Erro ao listar fabricantes: "},
      {"fabrcnt.buscar", R"({"termo": "a"})", "Erro ao buscar fabricante: "},
      {"fabrcnt.obter", R"({"cod": 1})", "Erro ao obter fabricante: "},
      {"fabrcnt.novo", R"({"nome": "ACME"})", "Erro ao cadastrar fabricante: "},
      {"fabrcnt.alterar", R"({"cod": 1, "nome": "ACME"})", "Erro ao alterar fabricante: "},
      {"fabrcnt.excluir", R"({"cod": 1})", "Erro ao excluir fabricante: "},
      {"cstpiscofins.novo", R"({"id": "01", "nome": "x"})", "Erro ao cadastrar CST PIS/COFINS: "},
      // the states register: the count raises out of the action, the rest is its own
      {"uf.listar", "{}", ""},
      {"uf.buscar", R"({"termo": "s"})", "Erro ao buscar UF: "},
      {"uf.novo", R"({"cod": "sp", "nome": "São Paulo"})", "Erro ao cadastrar UF: "},
      {"uf.excluir", R"({"id": 1})", "Erro ao verificar UF: "},
  };
  for (const auto& c : cases) {
    // The module part is used without lowering, so rows added to this table must be written in
    // lower case.
    auto cmd = Make(c.command.substr(0, c.command.find('.')));
    auto r = cmd->Execute(c.command, Obj(c.data));
    EXPECT_EQ(r->Status, TRequestStatus::rsError) << c.command;
    // The prefix differs by action but the failure text is common to all rows. An empty prefix
    // means the exception left the action and reached Execute without being reworded.
    EXPECT_EQ(r->Message, c.prefix + "Conexão não disponível") << c.command;
  }
}

TEST(RegisterEngine, ReadersTakeOnlyTheirOwnJsonType) {
  // The members cover one value of each kind: a whole number, a fraction, a number written as
  // text, a boolean, a padded text, and a number to be asked for as text.
  const json::object p = Obj(R"({"n": 7, "f": 7.6, "s": "7", "b": true, "t": "  ab c  ", "x": 3})");
  struct IntCase {
    const char* name;
    int32_t expected;
  } ints[] = {{"n", 7}, {"f", 8}, {"s", -1}, {"b", -1}, {"missing", -1}};
  // The default is -1 so that a fallback cannot be mistaken for a value read as 0. The fraction
  // 7.6 is rounded to 8, not cut to 7, while the text "7" and true are not converted and give the
  // default.
  for (const auto& c : ints) EXPECT_EQ(RegisterReadInt(p, c.name, -1), c.expected) << c.name;
  // Only the outer blanks are trimmed; the one between ab and c stays.
  EXPECT_EQ(ParamText(p, "t"), "ab c");
  EXPECT_EQ(ParamText(p, "x", "def"), "def");  // a number is not a text
  EXPECT_EQ(ParamText(p, "missing", "nome"), "nome");
}

TEST(RegisterEngine, BindingsGiveEachStatementExactlyItsParameters) {
  // The bindings hold all the values an action knows, and For picks out those that one statement
  // names. This lets a single set serve several statements with different parameters.
  TRegisterBindings b;
  b.Set("codemp", 3);
  b.Set("termo", "%a%");
  b.Set("id", 9);
  b.Set("id", 10);  // the later value wins
  // termo occurs twice in the text but is bound once, and codemp is left out because the statement
  // does not name it. The result is two pairs in order of first appearance, flattened to four
  // entries: termo, %a%, id, 10.
  const TSqlParams p = b.For("SELECT 1 FROM t WHERE (a LIKE :termo OR b LIKE :termo) AND id = :id");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].AsString(), "termo");
  EXPECT_EQ(p[1].AsString(), "%a%");
  EXPECT_EQ(p[2].AsString(), "id");
  EXPECT_EQ(p[3].AsInt(), 10);
  // A name that was never set raises instead of being bound as null, so a misspelt parameter
  // cannot quietly turn into a condition that matches nothing.
  EXPECT_THROW(b.For("SELECT :nada"), std::exception);
}

TEST(RegisterEngine, CountTexts) {
  // The numbers fill the %d marks from left to right and are written without a thousands
  // separator, so 1234 stays 1234. The rest of the text, accents and parentheses included, is left
  // alone.
  EXPECT_EQ(CountText("%d de %d CFOP(s)", 10, 1234), "10 de 1234 CFOP(s)");
  EXPECT_EQ(CountText("Não é possível excluir: %d produto(s) usa(m) esta tributação", 3),
            "Não é possível excluir: 3 produto(s) usa(m) esta tributação");
}

// Every statement of every register names only values the engine supplies;
// a misspelt parameter would otherwise surface only when that action runs.
TEST(RegisterEngine, EveryStatementNamesOnlySuppliedParameters) {
  for (const auto& module : kModules) {
    // The command is a temporary that is destroyed at the end of this line, so the reference
    // depends on Descriptor() returning an object that outlives the command. A descriptor stored
    // as a member of the command would leave d dangling.
    const TRegisterDescriptor& d = Make(module)->Descriptor();
    // This set mirrors what the engine binds. When the engine starts to supply another value, its
    // name has to be added here, otherwise a correct statement that uses it is reported.
    std::set<std::string> supplied = {"coduser", "termo", d.KeyColumn};
    if (!d.CompanyParam.empty()) supplied.insert(d.CompanyParam);
    // limite and offset count as supplied only for a register with paging, so a statement that
    // names them in a register without paging fails the test.
    if (d.Paging) supplied.insert({"limite", "offset"});
    if (d.Filter) supplied.insert(d.Filter->Param);
    // Fields are listed by their bind name, since that is the name a statement has to use.
    for (const auto& f : d.Fields) supplied.insert(f.BindName());
    // The listing text stops where the sort column goes, so "x" fills that place before the suffix
    // is added. Any word would do, because the statements are only scanned for names and never
    // run.
    std::vector<std::string> statements = {
        d.SqlContar, d.SqlListar + "x" + d.ListSuffix, d.SqlBuscar, d.SqlObter, d.SqlNovo, d.SqlAlterar, d.SqlExiste,
        d.SqlExcluir};
    // The guard and the filter are optional, so their statements join the list only when the
    // register has them.
    if (d.Guard) statements.push_back(d.Guard->Sql);
    if (d.Filter) statements.insert(statements.end(), {d.Filter->SqlContar, d.Filter->SqlListar, d.Filter->SqlBuscar});
    for (const auto& sql : statements)
      for (const auto& name : ParseNamedParams(sql).Names)
        EXPECT_TRUE(supplied.count(name)) << module << ": " << name << " in " << sql;
    // The descriptor repeats the module name that the commands start with; the two have to agree.
    EXPECT_EQ(d.Module, module);
    // An empty text names no parameters and would slip through the loop above, so the six
    // statements these registers need are checked on their own. The count and existence statements
    // are not among them and may be empty.
    EXPECT_FALSE(d.SqlListar.empty() || d.SqlBuscar.empty() || d.SqlObter.empty() || d.SqlNovo.empty() ||
                 d.SqlAlterar.empty() || d.SqlExcluir.empty())
        << module;
  }
}

// The finance registers: no "buscar", a listing "termo", client-chosen
// cost-centre codes checked before the name.
const std::vector<std::string> kFinanceModules = {"ccusto", "planocontas", "setor", "histpad"};

TEST(RegisterEngine, FinanceRegistersRefuseBeforeAnyStatement) {
  // The expected status is part of each row because the table mixes two kinds of refusal: an
  // action these registers do not have is an invalid command, while bad data is an error. The
  // first ccusto.novo row lacks both a usable code and a name, and the answer names the code.
  struct Case {
    std::string command;
    std::string data;
    TRequestStatus status;
    std::string message;
  } cases[] = {
      {"ccusto.buscar", R"({"termo":"x"})", TRequestStatus::rsInvalidCommand, "Comando não reconhecido: ccusto.buscar"},
      {"HistPad.Buscar", "{}", TRequestStatus::rsInvalidCommand, "Comando não reconhecido: HistPad.Buscar"},
      {"ccusto.novo", R"({"cod":0,"nome":""})", TRequestStatus::rsError, "Código do centro de custo é obrigatório"},
      {"ccusto.novo", R"({"cod":"7","nome":"Adm"})", TRequestStatus::rsError,
       "Código do centro de custo é obrigatório"},
      {"ccusto.novo", R"({"cod":7,"nome":"  "})", TRequestStatus::rsError,
       "Erro ao cadastrar centro de custo: Campo \"Nome\" é obrigatório"},
      {"ccusto.alterar", R"({"nome":""})", TRequestStatus::rsError, "Código do centro de custo é obrigatório"},
      {"planocontas.novo", R"({"nome":"\t"})", TRequestStatus::rsError,
       "Erro ao cadastrar conta: Campo \"Nome\" é obrigatório"},
      {"planocontas.excluir", R"({"id":true})", TRequestStatus::rsError, "ID da conta é obrigatório"},
      {"setor.alterar", R"({"id":3})", TRequestStatus::rsError, "Erro ao alterar setor: Campo \"Nome\" é obrigatório"},
      {"histpad.obter", R"({"cod":-1})", TRequestStatus::rsError, "Código do histórico padrão é obrigatório"},
      {"histpad.novo", "{}", TRequestStatus::rsError,
       "Erro ao cadastrar histórico padrão: Campo \"Nome\" é obrigatório"},
  };
  for (const auto& c : cases) {
    // Lowered here so that HistPad.Buscar finds its class, while the reply must still show the
    // command with its capitals.
    auto cmd = Make(ToLower(c.command.substr(0, c.command.find('.'))));
    ASSERT_TRUE(cmd) << c.command;
    auto r = cmd->Execute(c.command, Obj(c.data));
    EXPECT_EQ(r->Status, c.status) << c.command << " " << c.data;
    EXPECT_EQ(r->Message, c.message) << c.command << " " << c.data;
  }
}

TEST(RegisterEngine, FinanceStatementsNameOnlySuppliedParameters) {
  for (const auto& module : kFinanceModules) {
    const TRegisterDescriptor& d = Make(module)->Descriptor();
    // termo is left out on purpose. Only the listings receive it, so it joins the separate set
    // below, and a get, insert, update or delete statement that names it is reported.
    std::set<std::string> supplied = {"coduser", d.KeyColumn};
    if (!d.CompanyParam.empty()) supplied.insert(d.CompanyParam);
    // ListInts pairs a request member with its default, and only the member name matters for this
    // check.
    for (const auto& [member, def] : d.ListInts) supplied.insert(member);
    for (const auto& f : d.Fields) supplied.insert(f.BindName());
    std::set<std::string> listing = supplied;
    listing.insert("termo");
    // Both forms of the listing are checked, the plain one and the one with a search term, each
    // completed with the fixed order.
    for (const auto& sql : {d.SqlListar + d.DefaultOrder, d.SqlListarTermo + d.DefaultOrder})
      for (const auto& name : ParseNamedParams(sql).Names)
        EXPECT_TRUE(listing.count(name)) << module << ": " << name << " in " << sql;
    std::vector<std::string> statements = {d.SqlObter, d.SqlNovo, d.SqlAlterar, d.SqlExiste, d.SqlExcluir};
    if (d.Guard) statements.push_back(d.Guard->Sql);
    if (d.CreateGuard) statements.push_back(d.CreateGuard->Sql);
    for (const auto& sql : statements)
      for (const auto& name : ParseNamedParams(sql).Names)
        EXPECT_TRUE(supplied.count(name)) << module << ": " << name << " in " << sql;
    EXPECT_EQ(d.Module, module);
    // No search statement goes with the refusal of "buscar" in the test above, and an empty
    // OrderBy means there are no sort columns to choose from. A finance register that gains either
    // one has to be covered by new cases.
    EXPECT_TRUE(d.SqlBuscar.empty()) << module;
    EXPECT_TRUE(d.OrderBy.empty()) << module;
  }
}

// The registers of a company's own records: keys and numbers read as whole
// numbers, the company checked where a statement names it (a code below 1
// never passes), before the fields or after them.
TEST(RegisterEngine, CompanyRegistersRefuseBeforeAnyStatement) {
  const std::string semAcesso = "Usuário não possui acesso à empresa selecionada";
  // The rows with company -5 show where each register checks the company. clientegrupo.novo with a
  // blank name and -5 is answered for the name, so its fields come first; tbprc.novo with the same
  // faults is answered for the company. A request that leaves the company out passes this check
  // and goes on to the next rule. Key 2.0 is refused here, although RegisterReadInt would round a
  // fraction.
  struct Case {
    std::string command;
    std::string data;
    std::string message;
  } cases[] = {
      {"clientegrupo.obter", R"({"id": 2.0})", "ID do grupo é obrigatório"},
      {"clientegrupo.excluir", R"({"id": "2"})", "ID do grupo é obrigatório"},
      {"clientegrupo.alterar", R"({"id": 0, "nome": ""})", "ID do grupo é obrigatório"},
      {"clientegrupo.novo", R"({"nome": " ", "idemp": -5})",
       "Erro ao cadastrar grupo de cliente: Campo \"Nome\" é obrigatório"},
      {"clientegrupo.novo", R"({"nome": "Atacado", "idemp": -5})", semAcesso},
      {"clientegrupo.listar", R"({"idemp": -5, "ordem": "idemp"})", semAcesso},
      {"clientegrupo.listar", R"({"ordem": "idemp"})",
       "Erro ao listar grupos de clientes: Campo de ordenação \"idemp\" não é permitido"},
      {"clientegrupo.buscar", R"({"idemp": -5})", "Informe um termo para busca"},
      {"clientegrupo.buscar", R"({"idemp": -5, "termo": "a"})", semAcesso},
      {"tbprc.novo", R"({"nome": " ", "codemp": -5})", semAcesso},
      {"tbprc.novo", R"({"nome": " "})", "Erro ao cadastrar tabela de preço: Campo \"Nome\" é obrigatório"},
      {"tbprc.alterar", R"({"cod": 0, "codemp": -5})", semAcesso},
      {"tbprc.alterar", R"({"cod": 1.0, "nome": "x"})", "cod obrigatório"},
      {"tbprc.excluir", R"({"cod": "1"})", "cod obrigatório"},
      {"tbprc.listar", R"({"codemp": -5})", semAcesso},
      {"tbprc.formulas", R"({"cod": 0})", "Código da tabela é obrigatório"},
      // payment terms: the key and every rule raise, under the action's prefix
      {"prazo.buscar", R"({"id": 0})", "Erro: id é obrigatório"},
      {"prazo.alterar", R"({"id": 1.0, "nome": ""})", "Erro ao alterar: id é obrigatório"},
      {"prazo.excluir", "{}", "Erro ao excluir: id é obrigatório"},
      {"prazo.novo", R"({"nome": " ", "qtdeprc": 0})", "Erro ao criar: Descrição é obrigatória"},
      {"prazo.novo", R"({"nome": "x", "qtdeprc": 0, "qtdedp": -1})", "Erro ao criar: Número de parcelas deve ser ≥ 1"},
      {"prazo.novo", R"({"nome": "x", "qtdedp": -1, "qtdedias": 0})", "Erro ao criar: Dias da 1ª parcela deve ser ≥ 0"},
      {"prazo.alterar", R"({"id": 1, "nome": "x", "qtdedias": 0})",
       "Erro ao alterar: Intervalo entre parcelas deve ser ≥ 1"},
  };
  for (const auto& c : cases) {
    auto cmd = Make(c.command.substr(0, c.command.find('.')));
    ASSERT_TRUE(cmd) << c.command;
    auto r = cmd->Execute(c.command, Obj(c.data));
    // Status and message are compared as one pair, so a failure prints both together.
    EXPECT_EQ((std::pair{r->Status, r->Message}), (std::pair{TRequestStatus::rsError, c.message}))
        << c.command << " " << c.data;
    EXPECT_TRUE(r->Data.empty()) << c.command;
  }
  // Price tables have neither "obter" nor "buscar"; payment terms read one
  // term with "buscar".
  for (const std::string command : {"tbprc.obter", "tbprc.buscar", "prazo.obter"}) {
    // The data holds both a cod and an id, so a missing key cannot be the cause of the refusal;
    // the action itself has to be unknown.
    auto r = Make(command.substr(0, command.find('.')))->Execute(command, Obj(R"({"cod": 1, "id": 1})"));
    // Payment terms word this refusal differently from the price tables, and both wordings end
    // with the command as sent.
    const std::string unknown = command.starts_with("prazo") ? "Comando desconhecido: " : "Comando não reconhecido: ";
    EXPECT_EQ((std::pair{r->Status, r->Message}), (std::pair{TRequestStatus::rsInvalidCommand, unknown + command}));
  }
}

TEST(RegisterEngine, CompanyRegisterStatementsNameOnlySuppliedParameters) {
  for (const std::string module : {"clientegrupo", "tbprc", "prazo"}) {
    const TRegisterDescriptor& d = Make(module)->Descriptor();
    // The company parameter goes in without a test for empty, unlike in the two tests above,
    // because these registers hold records that belong to a company.
    std::set<std::string> supplied = {"coduser", "termo", d.KeyColumn, d.CompanyParam};
    if (d.Paging) supplied.insert({"limite", "offset"});
    for (const auto& f : d.Fields) supplied.insert(f.BindName());
    // The list also takes in the statements for the next key and for the owner, which the earlier
    // tests do not look at. A register that has no use for one of them may leave it empty, since
    // an empty text names nothing.
    std::vector<std::string> statements = {d.SqlContar,
                                           d.SqlListar + d.DefaultOrder + d.ListSuffix,
                                           d.SqlListarTermo + d.DefaultOrder,
                                           d.SqlBuscar,
                                           d.SqlObter,
                                           d.SqlNovo,
                                           d.SqlNextKey,
                                           d.SqlAlterar,
                                           d.SqlOwner,
                                           d.SqlExiste,
                                           d.SqlExcluir};
    if (d.Guard) statements.push_back(d.Guard->Sql);
    for (const auto& sql : statements)
      for (const auto& name : ParseNamedParams(sql).Names)
        EXPECT_TRUE(supplied.count(name)) << module << ": " << name << " in " << sql;
    // Child lists are held to a stricter rule than the other statements: each must name cod and
    // nothing else, so even coduser or the company parameter would fail here.
    for (const auto& list : d.ChildLists)
      EXPECT_EQ(ParseNamedParams(list.Sql).Names, std::vector<std::string>{"cod"}) << list.Action;
    EXPECT_EQ(d.Module, module);
  }
}

}  // namespace
}  // namespace velmar
