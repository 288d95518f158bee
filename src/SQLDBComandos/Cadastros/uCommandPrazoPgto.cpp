/*
 * Describes the register over financeiro.przpgto for the shared engine. Build ties each action to
 * a statement that takes the company as :emp, gives every field a check made by Rule, and adds a
 * guard that counts the sales in vendas.vnd using a term, for the deletion. Register keeps the
 * descriptor in a static and the constructor passes it to TCommandRegister.
 */
#include "SQLDBComandos/Cadastros/uCommandPrazoPgto.h"

#include "Core/uPlatform.h"

#include <stdexcept>

namespace velmar {

namespace {

// The search text is bound, never written into the statement.
#define PRAZO_COLUNAS                                                                     \
  "SELECT cod, nome, COALESCE(qtdeprc, 0) AS qtdeprc, COALESCE(qtdedias, 0) AS qtdedias," \
  " COALESCE(qtdedp, 0) AS qtdedp"                                                        \
  " FROM financeiro.przpgto"
const char* const kSqlListarPrazos = PRAZO_COLUNAS
    " WHERE codemp = :emp"
    " ORDER BY ";
// The term arrives lower-cased.
const char* const kSqlListarPrazosBusca = PRAZO_COLUNAS
    " WHERE codemp = :emp"
    " AND LOWER(nome) LIKE :termo"
    " ORDER BY ";
const char* const kSqlBuscarPrazo = PRAZO_COLUNAS
    " WHERE cod = :id"
    " AND codemp = :emp";
#undef PRAZO_COLUNAS

// cod is returned under the name id, the KeyColumn set in Build, because the table's own key
// column is called cod.
const char* const kSqlInserirPrazo =
    "INSERT INTO financeiro.przpgto (codemp, nome, qtdeprc, qtdedias, qtdedp)"
    " VALUES (:emp, :nome, :qtdeprc, :qtdedias, :qtdedp)"
    " RETURNING cod AS id";

// A term of another company matches no row because codemp is part of the condition, as in the
// delete.
const char* const kSqlAlterarPrazo =
    "UPDATE financeiro.przpgto"
    " SET nome = :nome, qtdeprc = :qtdeprc, qtdedias = :qtdedias, qtdedp = :qtdedp"
    " WHERE cod = :id"
    " AND codemp = :emp";

const char* const kSqlContarVendasDoPrazo =
    "SELECT COUNT(*)"
    " FROM vendas.vnd"
    " WHERE codprzpgto = :id"
    " AND codemp = :emp";
const char* const kSqlExcluirPrazo = "DELETE FROM financeiro.przpgto WHERE cod = :id AND codemp = :emp";

// A check that refuses a value with `message` (under the action's prefix).
std::function<void(const TSqlValue&)> Rule(bool (*wrong)(const TSqlValue&), const char* message) {
  // Both captures are plain pointers: the checks passed in Build are lambdas without captures,
  // which convert to a function pointer, and the messages are literals, so nothing dangles when
  // the check runs later.
  return [wrong, message](const TSqlValue& v) {
    if (wrong(v)) throw std::runtime_error(message);
  };
}

TRegisterDescriptor Build() {
  TRegisterDescriptor d;
  d.ClassName = "TCommandPrazoPgto";
  d.Module = "prazo";
  d.KeyColumn = "id";
  d.DataKey = "prazo";
  d.CompanyParam = "emp";
  d.WholeInts = true;
  d.Quiet = true;
  d.DefaultOrder = "nome";
  d.SqlListar = kSqlListarPrazos;
  d.SqlListarTermo = kSqlListarPrazosBusca;
  d.TermMember = "busca";
  // The statement lowers only the nome side of the comparison, so without this a term such as
  // "Boleto" would match nothing.
  d.TermNormalize = [](const std::string& termo) { return ToLower(termo); };
  d.ListKey = "prazos";
  // Here buscar reads one term by its id; searching by text belongs to the listing, through
  // TermMember.
  d.ObterAction = "buscar";
  d.SqlObter = kSqlBuscarPrazo;
  d.SqlNovo = kSqlInserirPrazo;
  d.SqlAlterar = kSqlAlterarPrazo;
  d.SqlExcluir = kSqlExcluirPrazo;
  // The count fills the %d of the message: three sales on the term give "Prazo em uso em 3
  // pedido(s)".
  d.Guard =
      TRegisterGuard{kSqlContarVendasDoPrazo, true, "Prazo em uso em %d pedido(s) — remova o vínculo antes de excluir"};
  d.RefusalsRaise = true;
  d.ChangeAnswersKey = false;
  d.AnswerAfetados = false;
  d.DeleteAnswersKey = false;
  d.Audited = false;
  d.UnknownMessage = "Comando desconhecido: ";
  // Checked in this order, each under the action's prefix.
  d.Fields = {
      RegisterText("nome").Checked(
          Rule([](const TSqlValue& v) { return v.AsString().empty(); }, "Descrição é obrigatória")),
      RegisterInt("qtdeprc", 1)
          .Checked(Rule([](const TSqlValue& v) { return v.AsInt() < 1; }, "Número de parcelas deve ser ≥ 1")),
      RegisterInt("qtdedp", 30)
          .Checked(Rule([](const TSqlValue& v) { return v.AsInt() < 0; }, "Dias da 1ª parcela deve ser ≥ 0")),
      RegisterInt("qtdedias", 30)
          .Checked(Rule([](const TSqlValue& v) { return v.AsInt() < 1; }, "Intervalo entre parcelas deve ser ≥ 1")),
  };
  d.Msg.Listed = "Prazos carregados";
  d.Msg.KeyMissing = "id é obrigatório";
  d.Msg.NotFound = "Prazo não encontrado";
  d.Msg.Read = "Prazo encontrado";
  d.Msg.Created = "Prazo criado com sucesso";
  d.Msg.Changed = "Prazo atualizado";
  d.Msg.NotChanged = "Prazo não encontrado";  // also a term of another company
  d.Msg.Deleted = "Prazo excluído";
  d.Msg.NotDeleted = "Prazo não encontrado";
  d.Msg.ListFailed = "Erro: ";
  d.Msg.ReadFailed = "Erro: ";
  d.Msg.CreateError = "Erro ao criar: ";
  d.Msg.ChangeError = "Erro ao alterar: ";
  d.Msg.DeleteError = "Erro ao excluir: ";
  return d;
}

}  // namespace

TCommandPrazoPgto::TCommandPrazoPgto(TClientSessionManager* sessionManager, TDatabaseManager* databaseManager,
                                     std::string token)
    : TCommandRegister(sessionManager, databaseManager, std::move(token), Register()) {}

const TRegisterDescriptor& TCommandPrazoPgto::Register() {
  static const TRegisterDescriptor descriptor = Build();
  return descriptor;
}

}  // namespace velmar
