// Point of sale: the product groups (estoque.ctaprd) an administrator shows
// on or hides from the sales screen, creates, renames and deletes.

#include "SQLDBComandos/Comercial/uCommandPDV.h"

#include "Core/uJson.h"
#include "uLogger.h"

#include <fmt/format.h>

#include <utility>

namespace velmar {

namespace {

// The groups are listed whatever the company; only the product count depends on it, taking active
// products of the company plus those marked 'T' in multemp. A group whose pdvfood is NULL is
// reported as shown.
const char* const kSqlListarGruposAdmin =
    "SELECT g.cod, g.nome, COALESCE(g.pdvfood, true) AS pdvfood,"
    " (SELECT COUNT(*) FROM estoque.prdto p"
    " WHERE p.codctaprd = g.cod AND p.staprod = true AND (p.codemp = :codemp OR p.multemp = 'T'))"
    " AS total_produtos"
    " FROM estoque.ctaprd g"
    " ORDER BY g.nome";

// Touches only the flag, so showing or hiding a group leaves its name alone.
const char* const kSqlAtivarGrupo = "UPDATE estoque.ctaprd SET pdvfood = :pdvfood WHERE cod = :cod";

// MIN over no rows is NULL, so a company without any entry gets 1. The subgroup query below works
// the same way.
const char* const kSqlPrimeiroNivel = "SELECT COALESCE(MIN(cod), 1) FROM estoque.grpprd WHERE codemp = :codemp";
const char* const kSqlPrimeiroSubgrupo = "SELECT COALESCE(MIN(cod), 1) FROM estoque.subgrpprd1 WHERE codemp = :codemp";

// The key comes from the table's own sequence, as the product catalogue's
// categories get theirs: a MAX + 1 would collide with a concurrent creation.
const char* const kSqlNovoGrupo =
    "INSERT INTO estoque.ctaprd (codemp, codgrpprd, codsubgrpprd, nome, pdvfood)"
    " VALUES (:codemp, :codgrpprd, :codsubgrpprd, :nome, :pdvfood)"
    " RETURNING cod";

// Writes name and flag together, so the caller has to supply both each time.
const char* const kSqlAlterarGrupo = "UPDATE estoque.ctaprd SET nome = :nome, pdvfood = :pdvfood WHERE cod = :cod";

// Counts the active products of all companies, unlike the count in the list, so a group shown with
// 0 products there may still be refused here.
const char* const kSqlProdutosAtivosDoGrupo =
    "SELECT COUNT(*) FROM estoque.prdto WHERE codctaprd = :cod AND staprod = true";

// Deletes only while no active product points to the group, also when one
// was activated after the count.
const char* const kSqlExcluirGrupo =
    "DELETE FROM estoque.ctaprd g"
    " WHERE g.cod = :cod"
    " AND NOT EXISTS (SELECT 1 FROM estoque.prdto p WHERE p.codctaprd = g.cod AND p.staprod = true)";

}  // namespace

// Hands the rows to the reply as a list of their own, beside the data object that carries the
// total.
TServerResponsePtr TCommandPDV::ProcessListarGruposAdmin(const json::object& params) {
  return RunAction("pdv.listarGruposAdmin", "Erro ao listar grupos admin: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    Logger().Debug(fmt::format("pdv.listarGruposAdmin | codemp={}", codemp));
    TRowListPtr rows = ExecuteRows(kSqlListarGruposAdmin, {"codemp", codemp});
    // Read before the rows are moved into the reply; after that move the pointer no longer owns
    // them.
    const size_t total = rows->Count();
    Logger().Debug(fmt::format("pdv.listarGruposAdmin retornou {} grupos", total));
    auto reply = Ok(CountText("%d grupo(s)", static_cast<int64_t>(total)));
    reply->AddWireMember("grupos", std::move(rows));
    JAdd(reply->Data, "total", total);
    return reply;
  });
}

// A single UPDATE does the work, so no transaction scope is opened. Without pdvfood in the request
// the group is shown.
TServerResponsePtr TCommandPDV::ProcessAtivarGrupo(const json::object& params) {
  return RunAction("pdv.ativarGrupo", "Erro ao atualizar grupo: ", [&]() -> TServerResponsePtr {
    const int32_t codgrupo = ParamInt(params, "codgrupo");
    if (codgrupo <= 0) return Refusal("codgrupo é obrigatório");
    const bool pdvfood = JBool(params, "pdvfood", true);
    Logger().Debug(fmt::format("pdv.ativarGrupo | codgrupo={} pdvfood={}", codgrupo, pdvfood ? "TRUE" : "FALSE"));
    // The number of rows changed doubles as the existence check: 0 means that no group has this
    // code.
    if (ExecuteCommand(kSqlAtivarGrupo, {"pdvfood", pdvfood, "cod", codgrupo}) <= 0)
      return Refusal(fmt::format("Grupo não encontrado (cod={})", codgrupo));
    json::object data;
    JAdd(data, "codgrupo", codgrupo);
    JAdd(data, "pdvfood", pdvfood);
    return Ok(pdvfood ? "Grupo ativado no PDV" : "Grupo desativado no PDV", std::move(data));
  });
}

// Fills in the two parent codes when the request leaves them out, then inserts the group and
// returns the key the database gave it.
TServerResponsePtr TCommandPDV::ProcessNovoGrupo(const json::object& params) {
  return RunAction("pdv.novoGrupo", "Erro ao cadastrar grupo: ", [&]() -> TServerResponsePtr {
    TServerResponse check;
    int32_t codemp = 0;
    if (!RequestCompany(params, "codemp", check, codemp)) return CompanyAccessRefused();
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    int32_t codgrpprd = ParamInt(params, "codgrpprd");
    int32_t codsubgrpprd = ParamInt(params, "codsubgrpprd");
    // A code of 0 or less counts as not given and is replaced by the company's lowest one. If the
    // lowest is 12, the group goes under 12; with none registered it gets 1.
    if (codgrpprd <= 0) codgrpprd = ExecuteScalar(kSqlPrimeiroNivel, {"codemp", codemp}).AsInt(1);
    if (codsubgrpprd <= 0) codsubgrpprd = ExecuteScalar(kSqlPrimeiroSubgrupo, {"codemp", codemp}).AsInt(1);

    // clang-format off
    const int32_t cod = ExecuteScalar(kSqlNovoGrupo, {"codemp", codemp, "codgrpprd", codgrpprd, "codsubgrpprd",
                                                      codsubgrpprd, "nome", nome, "pdvfood",
                                                      JBool(params, "pdvfood", true)})
            // clang-format on
            .AsInt();
    LogAudit("pdv.novoGrupo", params);
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Grupo PDV cadastrado com sucesso", std::move(data));
  });
}

// Existence is not queried beforehand: the update itself tells, by changing no row, that the code
// is unknown, and in that case nothing is audited.
TServerResponsePtr TCommandPDV::ProcessAlterarGrupo(const json::object& params) {
  return RunAction("pdv.alterarGrupo", "Erro ao alterar grupo: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("cod obrigatório");
    const std::string nome = ParamText(params, "nome");
    ValidateRequired(nome, "Nome");
    if (ExecuteCommand(kSqlAlterarGrupo, {"nome", nome, "pdvfood", JBool(params, "pdvfood", true), "cod", cod}) <= 0)
      return Refusal("Grupo não encontrado");
    LogAudit("pdv.alterarGrupo", params);
    json::object data;
    JAdd(data, "cod", cod);
    return Ok("Grupo PDV alterado com sucesso", std::move(data));
  });
}

// Works in two steps: a count that can explain a refusal, then a DELETE that repeats the
// condition. The count alone would not be enough, since a product can be activated between the
// two.
TServerResponsePtr TCommandPDV::ProcessExcluirGrupo(const json::object& params) {
  return RunAction("pdv.excluirGrupo", "Erro ao excluir grupo: ", [&]() -> TServerResponsePtr {
    const int32_t cod = ParamInt(params, "cod");
    if (cod <= 0) return Refusal("cod obrigatório");
    // Only active products block the removal; inactive ones that still point to the group are not
    // counted.
    const int64_t vinculados = ExecuteScalar(kSqlProdutosAtivosDoGrupo, {"cod", cod}).AsInt64();
    if (vinculados > 0)
      return Refusal(fmt::format("Não é possível excluir: {} produto(s) vinculado(s) a este grupo", vinculados));
    ExecuteCommand(kSqlExcluirGrupo, {"cod", cod});
    LogAudit("pdv.excluirGrupo", params);
    return Ok("Grupo PDV excluído com sucesso");
  });
}

}  // namespace velmar
