/*
 * Reads, stores and clears the certificate columns (cert_base64 and pwdcert) of one empresa row.
 * Execute passes the command to Dispatch, which finds its handler in kAcoes, and each handler runs
 * its body inside RunAction and answers with Ok or Refusal. The row is always the one of
 * CurrentCompanyID: no handler takes a company code from the parameters. The replies say whether a
 * certificate exists and how large it is, but carry neither its text nor its password.
 */
#include "SQLDBComandos/Sistema/uCommandCertificado.h"

#include "SQLDBComandos/Sistema/uCommandEmpresa.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// The IS NOT NULL test keeps tem_certificado a real boolean: a NULL column gives FALSE AND NULL,
// which is FALSE, while the comparison with '' alone would give NULL.
const char* const kSqlVerificarCertificado =
    "SELECT nome, COALESCE(cnpj, '') AS cnpj,"
    " (cert_base64 IS NOT NULL AND cert_base64 <> '') AS tem_certificado"
    " FROM empresa"
    " WHERE cod = :idemp";

const char* const kSqlInfoCertificado =
    "SELECT nome, COALESCE(cnpj, '') AS cnpj,"
    " (cert_base64 IS NOT NULL AND cert_base64 <> '') AS tem_certificado,"
    " COALESCE(LENGTH(cert_base64), 0) AS tamanho_b64, COALESCE(dtavld_cert, NULL) AS validade"
    " FROM empresa"
    " WHERE cod = :idemp";

const char* const kSqlSalvarCertificado =
    "UPDATE empresa"
    " SET cert_base64 = :cert, pwdcert = :pwd"
    " WHERE cod = :idemp";

const char* const kSqlRemoverCertificado =
    "UPDATE empresa"
    " SET cert_base64 = NULL, pwdcert = NULL"
    " WHERE cod = :idemp";

const char* const kMsgEmpresaNaoEncontrada = "Empresa não encontrada";
// Used by the two writing handlers when their UPDATE matches no row; the reading ones answer
// kMsgEmpresaNaoEncontrada.
const char* const kMsgEmpresaSemPermissao = "Empresa não encontrada ou sem permissão";

// A PKCS#12 file of any real certificate is far longer; shorter text is a
// truncated paste or a placeholder.
constexpr size_t kTamanhoMinimoBase64 = 100;

// What both certificate answers start with.
json::object DadosCertificado(const json::object& row, bool tem, int32_t empresa) {
  // The key "empresa" holds the company's name; its code goes out as "empresa_id".
  json::object data;
  data["tem_certificado"] = tem;
  data["empresa"] = JStr(row, "nome");
  data["cnpj"] = JStr(row, "cnpj");
  data["empresa_id"] = empresa;
  return data;
}

}  // namespace

// The error texts are empty here because each handler passes its own to RunAction. The two
// commands that write carry true in the last column.
const TCommandCertificado::TAction<TCommandCertificado> TCommandCertificado::kAcoes[] = {
    {"certificado.verificar", &TCommandCertificado::ProcessVerificar, "", false},
    {"certificado.info", &TCommandCertificado::ProcessInfo, "", false},
    {"certificado.salvar", &TCommandCertificado::ProcessSalvar, "", true},
    {"certificado.remover", &TCommandCertificado::ProcessRemover, "", true},
};

TServerResponsePtr TCommandCertificado::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandCertificado.Execute: " + LogValue(command));
  // A null pointer from Dispatch means it produced no reply, and only then is the command answered
  // as unknown.
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes, "certificado.")) return r;
  Logger().Warning("Comando inválido em certificado: " + LogValue(command));
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandCertificado::ProcessVerificar(const json::object&) {
  return RunAction("certificado.verificar", "Erro ao verificar certificado: ", [&] {
    json::array rows = ExecuteQuery(kSqlVerificarCertificado, {"idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgEmpresaNaoEncontrada);
    const json::object& row = rows[0].as_object();
    const bool tem = JBool(row, "tem_certificado");
    json::object data = DadosCertificado(row, tem, CurrentCompanyID);
    // fmt prints a bool as true or false, so the capitalised words are chosen by hand.
    Logger().Info(fmt::format("certificado.verificar | empresa={} tem={}", CurrentCompanyID, tem ? "True" : "False"));
    return Ok(tem ? "Empresa possui certificado digital cadastrado"
                  : "Nenhum certificado digital cadastrado para esta empresa",
              std::move(data));
  });
}

TServerResponsePtr TCommandCertificado::ProcessInfo(const json::object&) {
  return RunAction("certificado.info", "Erro ao obter info do certificado: ", [&] {
    json::array rows = ExecuteQuery(kSqlInfoCertificado, {"idemp", CurrentCompanyID});
    if (rows.empty()) return Refusal(kMsgEmpresaNaoEncontrada);
    const json::object& row = rows[0].as_object();
    const bool tem = JBool(row, "tem_certificado");
    const int64_t tamanhoB64 = JInt(row, "tamanho_b64");
    json::object data = DadosCertificado(row, tem, CurrentCompanyID);
    // A negative length would turn into a huge number when cast to size_t, so it counts as 0.
    data["tamanho_kb"] = TamanhoKbBase64(static_cast<size_t>(tamanhoB64 < 0 ? 0 : tamanhoB64));
    data["validade"] = JStr(row, "validade");
    return Ok(tem ? "Certificado encontrado" : "Sem certificado", std::move(data));
  });
}

TServerResponsePtr TCommandCertificado::ProcessSalvar(const json::object& p) {
  return RunAction("certificado.salvar", "Erro ao salvar certificado: ", [&] {
    // Trimming comes before the checks, so surrounding blanks count neither as content nor towards
    // the minimum: 99 characters between blanks are refused, 100 pass. The same trimmed text is
    // stored and measured for tamanho_kb.
    const std::string cert = Trim(JStr(p, "cert_base64"));
    // The password is a secret as typed: blanks are part of it.
    const std::string senha = JStr(p, "senha");
    if (cert.empty()) return Refusal("cert_base64 é obrigatório");
    if (senha.empty()) return Refusal("Senha do certificado é obrigatória");
    if (cert.size() < kTamanhoMinimoBase64) return Refusal("cert_base64 parece inválido (muito curto)");
    const int32_t linhas =
        ExecuteCommand(kSqlSalvarCertificado, {"cert", cert, "pwd", senha, "idemp", CurrentCompanyID});
    // PostgreSQL counts a matched row even when the new values equal the old ones, so 0 means that
    // no row has this code.
    if (linhas == 0) return Refusal(kMsgEmpresaSemPermissao);
    json::object data;
    data["empresa_id"] = CurrentCompanyID;
    data["tamanho_kb"] = TamanhoKbBase64(cert.size());
    // The log gets the length only, never the certificate or its password.
    Logger().Info(fmt::format("certificado.salvar | empresa={} | tamanho_b64={} chars", CurrentCompanyID, cert.size()));
    LogAudit("certificado.salvar");
    return Ok("Certificado digital salvo com sucesso", std::move(data));
  });
}

TServerResponsePtr TCommandCertificado::ProcessRemover(const json::object&) {
  return RunAction("certificado.remover", "Erro ao remover certificado: ", [&] {
    // Clearing a company that has no certificate still matches its row and answers success; only a
    // missing row is refused.
    if (ExecuteCommand(kSqlRemoverCertificado, {"idemp", CurrentCompanyID}) == 0)
      return Refusal(kMsgEmpresaSemPermissao);
    json::object data;
    data["empresa_id"] = CurrentCompanyID;
    Logger().Info(fmt::format("certificado.remover | empresa={}", CurrentCompanyID));
    LogAudit("certificado.remover");
    return Ok("Certificado digital removido", std::move(data));
  });
}

}  // namespace velmar
