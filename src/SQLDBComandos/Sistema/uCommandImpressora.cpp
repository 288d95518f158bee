/*
 * Keeps the print settings and the DANFE logo of the session's company in one row of
 * cfg_impressora. Every statement is keyed by CurrentCompanyID, so a request cannot name another
 * company. Execute passes the command to Dispatch with kAcoes. The settings are saved by an insert
 * that turns into an update, whereas the logo is written by a plain update and so needs
 * GarantirLinha to create the row first. Settings and logo share the row but are saved separately,
 * and neither save touches the other's columns.
 */
#include "SQLDBComandos/Sistema/uCommandImpressora.h"

#include "SQLDBComandos/Sistema/uCommandEmpresa.h"
#include "SQLDBComandos/uPermissaoConfig.h"
#include "uLogger.h"

#include <fmt/format.h>

namespace velmar {

namespace {

// Only idemp is given, so the other columns of a new row take the defaults of the table. An
// existing row is left untouched, which makes it harmless to run before each read.
const char* const kSqlGarantirLinhaImpressora =
    "INSERT INTO public.cfg_impressora (idemp)"
    " VALUES (:idemp)"
    " ON CONFLICT (idemp)"
    " DO NOTHING";

// Returns the flag tem_logo in place of the logo text, which is fetched by its own command. NULL
// and empty text both give false.
const char* const kSqlBuscarConfigImpressora =
    "SELECT largura_papel, cab1, cab2, rodape, auto_cupom, auto_vale, num_vias, corte_auto, etq_tamanho,"
    " etq_larg_mm, etq_alt_mm, etq_campos, etq_copias, danfe_orient, danfe_rodape, danfe_auto,"
    " (danfe_logo IS NOT NULL AND danfe_logo <> '') AS tem_logo, imp_danfe, imp_cupom, imp_boleto,"
    " imp_etiqueta, imp_relatorio"
    " FROM public.cfg_impressora"
    " WHERE idemp = :idemp";

// EXCLUDED is the row the INSERT proposed, so both paths store the same values. danfe_logo is left
// out on purpose of neither list being able to overwrite it: saving settings keeps the logo. A new
// setting has to be added to the column list, VALUES and SET here, to the parameters in
// ProcessConfigSalvar and to kSqlBuscarConfigImpressora.
const char* const kSqlSalvarConfigImpressora =
    "INSERT INTO public.cfg_impressora (idemp, largura_papel, cab1, cab2, rodape, auto_cupom, auto_vale,"
    " num_vias, corte_auto, etq_tamanho, etq_larg_mm, etq_alt_mm, etq_campos, etq_copias, danfe_orient,"
    " danfe_rodape, danfe_auto, imp_danfe, imp_cupom, imp_boleto, imp_etiqueta, imp_relatorio, updated_at)"
    " VALUES (:idemp, :largura_papel, :cab1, :cab2, :rodape, :auto_cupom, :auto_vale, :num_vias,"
    " :corte_auto, :etq_tamanho, :etq_larg_mm, :etq_alt_mm, :etq_campos, :etq_copias, :danfe_orient,"
    " :danfe_rodape, :danfe_auto, :imp_danfe, :imp_cupom, :imp_boleto, :imp_etiqueta, :imp_relatorio, now())"
    " ON CONFLICT (idemp)"
    " DO UPDATE"
    " SET largura_papel = EXCLUDED.largura_papel, cab1 = EXCLUDED.cab1, cab2 = EXCLUDED.cab2,"
    " rodape = EXCLUDED.rodape, auto_cupom = EXCLUDED.auto_cupom, auto_vale = EXCLUDED.auto_vale,"
    " num_vias = EXCLUDED.num_vias, corte_auto = EXCLUDED.corte_auto, etq_tamanho = EXCLUDED.etq_tamanho,"
    " etq_larg_mm = EXCLUDED.etq_larg_mm, etq_alt_mm = EXCLUDED.etq_alt_mm, etq_campos = EXCLUDED.etq_campos,"
    " etq_copias = EXCLUDED.etq_copias, danfe_orient = EXCLUDED.danfe_orient,"
    " danfe_rodape = EXCLUDED.danfe_rodape, danfe_auto = EXCLUDED.danfe_auto, imp_danfe = EXCLUDED.imp_danfe,"
    " imp_cupom = EXCLUDED.imp_cupom, imp_boleto = EXCLUDED.imp_boleto, imp_etiqueta = EXCLUDED.imp_etiqueta,"
    " imp_relatorio = EXCLUDED.imp_relatorio, updated_at = now()";

// Changes nothing when the company has no row yet, which is why ProcessLogoSalvar calls
// GarantirLinha beforehand.
const char* const kSqlSalvarLogoImpressora =
    "UPDATE public.cfg_impressora"
    " SET danfe_logo = :logo, updated_at = now()"
    " WHERE idemp = :idemp";
const char* const kSqlBuscarLogoImpressora =
    "SELECT COALESCE(danfe_logo, '') AS logo_base64"
    " FROM public.cfg_impressora"
    " WHERE idemp = :idemp";
// Writes empty text, not NULL; the queries above treat both as no logo.
const char* const kSqlRemoverLogoImpressora =
    "UPDATE public.cfg_impressora"
    " SET danfe_logo = '', updated_at = now()"
    " WHERE idemp = :idemp";

// A JSON array held as text, because etq_campos is read from the request and bound as a string.
const char* const kEtqCamposPadrao = "[\"nome\",\"preco\",\"codbarras\"]";

}  // namespace

// The flag is true for the commands that change settings or logo. It is false for the two reads,
// although these may insert the company's empty row through GarantirLinha.
const TCommandImpressora::TAction<TCommandImpressora> TCommandImpressora::kAcoes[] = {
    {"impressora.config_buscar", &TCommandImpressora::ProcessConfigBuscar, "Erro ao buscar config: ", false},
    {"impressora.config_salvar", &TCommandImpressora::ProcessConfigSalvar, "Erro ao salvar config: ", true},
    {"impressora.logo_salvar", &TCommandImpressora::ProcessLogoSalvar, "Erro ao salvar logo: ", true},
    {"impressora.logo_buscar", &TCommandImpressora::ProcessLogoBuscar, "Erro ao buscar logo: ", false},
    {"impressora.logo_remover", &TCommandImpressora::ProcessLogoRemover, "Erro ao remover logo: ", true},
};

TServerResponsePtr TCommandImpressora::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandImpressora.Execute: " + LogValue(command));
  if (TServerResponsePtr r = Dispatch(command, params, kAcoes)) return r;
  return Reply(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

// Can be called any number of times, as an existing row makes the insert do nothing.
void TCommandImpressora::GarantirLinha() { ExecuteCommand(kSqlGarantirLinhaImpressora, {"idemp", CurrentCompanyID}); }

TServerResponsePtr TCommandImpressora::ProcessConfigBuscar(const json::object&) {
  // Creating the row first lets a company that never saved anything receive the defaults of the
  // table instead of a refusal.
  GarantirLinha();
  json::array rows = ExecuteQuery(kSqlBuscarConfigImpressora, {"idemp", CurrentCompanyID});
  if (rows.empty()) return Refusal("Config não encontrada");
  json::object data;
  data["config"] = std::move(rows[0]);
  Logger().Info(fmt::format("impressora.config_buscar | empresa={}", CurrentCompanyID));
  return Ok("Config de impressão carregada", std::move(data));
}

// Needs no GarantirLinha, since the statement creates the row itself. A request holding only
// num_vias 2 stores 2 copies, but also paper "80mm", corte_auto true and a 50 by 30 label,
// whatever was there before.
TServerResponsePtr TCommandImpressora::ProcessConfigSalvar(const json::object& p) {
  // Every setting is written: one left out of the request goes back to its default.
  const TSqlParams params{
      "idemp",         CurrentCompanyID,
      "largura_papel", JStr(p, "largura_papel", "80mm"),
      "cab1",          JStr(p, "cab1"),
      "cab2",          JStr(p, "cab2"),
      "rodape",        JStr(p, "rodape"),
      "auto_cupom",    JBool(p, "auto_cupom", false),
      "auto_vale",     JBool(p, "auto_vale", false),
      "num_vias",      JInt(p, "num_vias", 1),
      "corte_auto",    JBool(p, "corte_auto", true),
      "etq_tamanho",   JStr(p, "etq_tamanho", "50x30"),
      "etq_larg_mm",   JInt(p, "etq_larg_mm", 50),
      "etq_alt_mm",    JInt(p, "etq_alt_mm", 30),
      "etq_campos",    JStr(p, "etq_campos", kEtqCamposPadrao),
      "etq_copias",    JInt(p, "etq_copias", 1),
      "danfe_orient",  JInt(p, "danfe_orient", 0),
      "danfe_rodape",  JStr(p, "danfe_rodape"),
      "danfe_auto",    JBool(p, "danfe_auto", false),
      "imp_danfe",     JStr(p, "imp_danfe"),
      "imp_cupom",     JStr(p, "imp_cupom"),
      "imp_boleto",    JStr(p, "imp_boleto"),
      "imp_etiqueta",  JStr(p, "imp_etiqueta"),
      "imp_relatorio", JStr(p, "imp_relatorio"),
  };
  // Insert and update both count as one affected row, so zero means that nothing was stored.
  if (ExecuteCommand(kSqlSalvarConfigImpressora, params) == 0) return Refusal("Nenhum registro afetado");
  LogAudit("impressora.config_salvar");
  Logger().Info(fmt::format("impressora.config_salvar | empresa={}", CurrentCompanyID));
  return Ok("Configuração de impressão salva");
}

TServerResponsePtr TCommandImpressora::ProcessLogoSalvar(const json::object& p) {
  // Trimming first makes a text of blanks count as missing, so this command cannot clear the logo;
  // that is left to ProcessLogoRemover.
  const std::string logo = Trim(JStr(p, "logo_base64"));
  if (logo.empty()) return Refusal("logo_base64 é obrigatório");
  GarantirLinha();
  if (ExecuteCommand(kSqlSalvarLogoImpressora, {"logo", logo, "idemp", CurrentCompanyID}) == 0)
    return Refusal("Empresa não encontrada");
  json::object data;
  // The length passed is that of the Base64 text, which holds three bytes in four characters:
  // 40,000 characters stand for about 30,000 bytes of image.
  data["tamanho_kb"] = TamanhoKbBase64(logo.size());
  Logger().Info(fmt::format("impressora.logo_salvar | empresa={}", CurrentCompanyID));
  return Ok("Logotipo DANFE salvo", std::move(data));
}

TServerResponsePtr TCommandImpressora::ProcessLogoBuscar(const json::object&) {
  GarantirLinha();
  json::array rows = ExecuteQuery(kSqlBuscarLogoImpressora, {"idemp", CurrentCompanyID});
  // A missing row and an empty column both end as empty text, so the reply is still Ok, with
  // tem_logo false.
  const std::string logo = rows.empty() ? std::string() : JStr(rows[0].as_object(), "logo_base64");
  json::object data;
  data["logo_base64"] = logo;
  data["tem_logo"] = !logo.empty();
  return Ok("Logotipo carregado", std::move(data));
}

// The affected count is not looked at: with no row there is no logo to remove, so the command
// succeeds then too, and can be repeated.
TServerResponsePtr TCommandImpressora::ProcessLogoRemover(const json::object&) {
  ExecuteCommand(kSqlRemoverLogoImpressora, {"idemp", CurrentCompanyID});
  Logger().Info(fmt::format("impressora.logo_remover | empresa={}", CurrentCompanyID));
  return Ok("Logotipo removido");
}

}  // namespace velmar
