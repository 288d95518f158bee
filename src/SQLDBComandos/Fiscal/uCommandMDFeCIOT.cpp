// CIOT of a road manifest: the company's settings of the CIOT back end, the
// operation data a request needs, and the request itself through the fiscal
// service. A guard row per manifest (mdfe.efrete_operacao) makes sure only
// one request is ever under way: it is inserted before the call, removed
// only when the service says the request never left, and keeps the code
// once one came back.
//
// The integrator hash is a credential: it goes to the fiscal service inside
// the request and is never answered, logged or audited.

#include "SQLDBComandos/Fiscal/uCommandMDFe.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uPermissaoConfig.h"

#include <charconv>

namespace velmar {

namespace {

// The one answer for a setting out of form, a missing session and a database failure alike, so the
// client cannot tell from it which field was refused.
const char* const kFalhaConfig =
    "Não foi possível carregar/salvar a configuração CIOT. Confira os campos e a aplicação das migrações "
    "20260911_efrete_ciot.sql e 20260919_ciot_provider.sql.";

// Reads the hash itself beside tem_hash. ProcessGerarCIOT needs the first for its request, while
// ProcessEfreteConfig may put just the second into its answer.
const char* const kSqlBuscarEfreteConfig =
    "SELECT ambiente, url, COALESCE(provider, 'acbr') AS provider, hash_integrador,"
    " hash_integrador <> '' AS tem_hash"
    " FROM mdfe.efrete_config"
    " WHERE idemp = :idemp";

// An empty hash keeps the stored one.
const char* const kSqlSalvarEfreteConfig =
    "INSERT INTO mdfe.efrete_config (idemp, ambiente, url, usuario, senha, hash_integrador, provider)"
    " VALUES (:idemp, :ambiente, :url, '', '', :hash_integrador, :provider)"
    " ON CONFLICT (idemp) DO UPDATE"
    " SET ambiente = EXCLUDED.ambiente, url = EXCLUDED.url, provider = EXCLUDED.provider,"
    " hash_integrador = CASE WHEN :hash_integrador <> '' THEN :hash_integrador"
    " ELSE mdfe.efrete_config.hash_integrador END,"
    " atualizado_em = now()";

// Takes no lock, so what it shows may be out of date once the service has answered; kSqlGravarCIOT
// therefore tests the row again. A missing modal reads as 1 and passes for a road manifest.
const char* const kSqlManifestoCIOT =
    "SELECT COALESCE(status, '') AS status, COALESCE(cstat, 0) AS cstat, COALESCE(ide_modal, 1) AS modal,"
    " COALESCE(rodo_ciot, '') AS ciot, transmissao_desde IS NOT NULL AS em_transmissao"
    " FROM mdfe.mdfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlBuscarCIOTDados =
    "SELECT CAST(operacao AS text) AS operacao"
    " FROM mdfe.ciot_dados"
    " WHERE idemp = :idemp AND idmdfe = :id";

// One row per manifest, replaced whole: a member left out of the new object is gone, not kept from
// the old one.
const char* const kSqlSalvarCIOTDados =
    "INSERT INTO mdfe.ciot_dados (idemp, idmdfe, operacao)"
    " VALUES (:idemp, :id, CAST(:operacao AS jsonb))"
    " ON CONFLICT (idemp, idmdfe) DO UPDATE"
    " SET operacao = EXCLUDED.operacao, atualizado_em = now()";

// Affects 0 rows when the manifest has a guard in whatever state, and that count tells
// ProcessGerarCIOT not to call. No estado is given, so the release below depends on the column
// starting as 'pendente'.
const char* const kSqlInserirGuarda =
    "INSERT INTO mdfe.efrete_operacao (idemp, idmdfe)"
    " VALUES (:idemp, :id)"
    " ON CONFLICT (idemp, idmdfe) DO NOTHING";
const char* const kSqlLiberarGuarda =
    "DELETE FROM mdfe.efrete_operacao"
    " WHERE idemp = :idemp AND idmdfe = :id AND estado = 'pendente'";
const char* const kSqlGuardaGerada =
    "UPDATE mdfe.efrete_operacao"
    " SET ciot = :ciot, estado = 'gerado', atualizado_em = now()"
    " WHERE idemp = :idemp AND idmdfe = :id";
// The manifest must still be a draft, without a CIOT and not in transmission at the moment of
// writing. Otherwise no row changes, and the caller sees that in the count.
const char* const kSqlGravarCIOT =
    "UPDATE mdfe.mdfe SET rodo_ciot = :ciot"
    " WHERE id = :id AND idemp = :idemp AND status = 'L' AND COALESCE(rodo_ciot, '') = ''"
    " AND transmissao_desde IS NULL";

const char* const kSqlMunicipioPorId = "SELECT cod FROM geral.muncp WHERE id = :id";

// Limits in bytes, as std::string counts them, so an accented letter in UTF-8 takes two. The
// operation is measured as compact JSON and may reach 256 KiB.
constexpr size_t kMaxUrl = 2048;
constexpr size_t kMaxHash = 1024;
constexpr size_t kMaxOperacao = 262144;

// A whole decimal number filling the text; 0 otherwise.
int64_t InteiroOuZero(const std::string& t) {
  int64_t v = 0;
  // from_chars may stop early, so the end is compared as well: "812" gives 812, while "812a" and a
  // number beyond 64 bits give 0. "-5" gives -5, which the caller turns away by asking for n > 0.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

// An empty text passes too, so the length has to be checked before, as ProcessGerarCIOT does.
bool SoDigitos(const std::string& t) {
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- settings

TServerResponsePtr TCommandMDFe::ProcessEfreteConfig(const json::object& params, bool salvar) {
  return RunActionAnswering(
      [&]() -> TServerResponsePtr {
        if (CurrentCompanyID < 1 || CurrentUserID < 1) return Refusal(kFalhaConfig);
        // A save goes on into the reading part below, so its answer shows what the table holds
        // afterwards, not what was sent.
        if (salvar) {
          // The company's integrator and its credential.
          if (!SessaoPodeAdministrar(*this, CurrentUserID)) return Refusal(kMsgSemPermissaoOperacao);
          const std::string ambiente = JStr(params, "ambiente", "homologacao");
          const std::string provider = ToLower(Trim(JStr(params, "provider", "acbr")));
          const std::string url = Trim(JStr(params, "url"));
          const std::string hash = Trim(JStr(params, "hash_integrador"));
          if (ambiente != "homologacao" && ambiente != "producao") return Refusal(kFalhaConfig);
          if (provider != "antt" && provider != "acbr" && provider != "auto") return Refusal(kFalhaConfig);
          // An empty url is accepted. Another one must begin with the https scheme, in upper or
          // lower case, and hold no "@", "?" or "#", which leaves no room for a user name, a query
          // or a fragment.
          if (!url.empty() &&
              (ToLower(url.substr(0, 8)) != "https://" || url.find_first_of("@?#") != std::string::npos))
            return Refusal(kFalhaConfig);
          if (url.size() > kMaxUrl || hash.size() > kMaxHash) return Refusal(kFalhaConfig);
          // An empty hash will do when one is stored already, as the statement then keeps it. With
          // neither, the settings would be saved but ProcessGerarCIOT would refuse them. The other
          // two providers need no hash.
          if (provider == "acbr" && hash.empty()) {
            json::array atual = ExecuteQuery(kSqlBuscarEfreteConfig, {"idemp", CurrentCompanyID});
            if (atual.empty() || !JBool(atual.front().as_object(), "tem_hash")) return Refusal(kFalhaConfig);
          }
          // clang-format off
      ExecuteCommand(kSqlSalvarEfreteConfig, {"idemp", CurrentCompanyID, "ambiente", ambiente, "url", url,
                                              "hash_integrador", hash, "provider", provider});
          // clang-format on
        }

        json::array rows = ExecuteQuery(kSqlBuscarEfreteConfig, {"idemp", CurrentCompanyID});
        CarregarEmpresa();
        json::object data;
        // Without a row the answer carries the same defaults a save falls back on.
        if (rows.empty()) {
          data["ambiente"] = "homologacao";
          data["url"] = "";
          data["provider"] = "acbr";
          data["tem_hash_integrador"] = false;
        } else {
          const json::object& r = rows.front().as_object();
          data["ambiente"] = JStr(r, "ambiente");
          data["url"] = JStr(r, "url");
          data["provider"] = JStr(r, "provider");
          data["tem_hash_integrador"] = JBool(r, "tem_hash");
        }
        // Both parts count: a certificate without its password shows as none, the same test
        // ProcessGerarCIOT makes.
        data["tem_certificado"] = !FEmpresa.CertBase64.empty() && !FEmpresa.CertSenha.empty();
        return Ok(salvar ? "Configuração CIOT salva." : "", std::move(data));
      },
      // Whatever failed, the answer names no detail of the settings.
      [](const std::exception&) { return Refusal(kFalhaConfig); });
}

// ---------------------------------------------------------------- operation data

TServerResponsePtr TCommandMDFe::ProcessCIOTDados(const json::object& params, bool salvar) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (CurrentUserID < 1 || CurrentCompanyID < 1 || id < 1) return Refusal("Selecione a empresa e salve o MDF-e.");
    json::array manifesto = ExecuteQuery(kSqlManifestoCIOT, {"id", id, "idemp", CurrentCompanyID});
    if (manifesto.empty()) return Refusal("MDF-e não encontrado nesta empresa.");

    if (salvar) {
      const json::object& m = manifesto.front().as_object();
      if (JStr(m, "status") != "L" || !Trim(JStr(m, "ciot")).empty())
        return Refusal("Os dados CIOT só podem ser alterados em rascunho sem CIOT gerado.");
      const json::value* operacao = params.if_contains("operacao");
      if (!operacao || operacao->is_null()) return Refusal("Dados da operação obrigatórios.");
      if (!operacao->is_object()) return Refusal("Dados da operação inválidos.");
      const std::string texto = JsonToCompact(*operacao);
      if (texto.size() > kMaxOperacao) return Refusal("Dados da operação inválidos.");
      const std::string transporte = JStr(operacao->get_object(), "transporte");
      if (transporte != "proprio" && transporte != "contratado")
        return Refusal("Selecione transporte próprio ou contratado.");
      ExecuteCommand(kSqlSalvarCIOTDados, {"idemp", CurrentCompanyID, "id", id, "operacao", texto});
    }

    json::array rows = ExecuteQuery(kSqlBuscarCIOTDados, {"idemp", CurrentCompanyID, "id", id});
    // A manifest without operation data answers an empty object here, whereas ProcessGerarCIOT
    // refuses it.
    json::value operacao = json::object{};
    if (!rows.empty()) operacao = JsonParse(JStr(rows.front().as_object(), "operacao", "{}"));
    return Ok("", json::object{{"operacao", std::move(operacao)}});
  });
}

// ---------------------------------------------------------------- generation

std::string TCommandMDFe::ResolveMunicipioIBGE(const std::string& valor) {
  const std::string t = Trim(valor);
  const int64_t n = InteiroOuZero(t);
  // The test of the value keeps a leading zero from passing as a code: "5103403" is returned as it
  // is, while "0812345" is 812345 and goes on as an id.
  if (t.size() == 7 && n >= 1000000) return t;
  if (n > 0 && n <= INT32_MAX) {
    json::array rows = ExecuteQuery(kSqlMunicipioPorId, {"id", static_cast<int32_t>(n)});
    if (!rows.empty()) {
      const int64_t cod = JInt(rows.front().as_object(), "cod", 0);
      if (cod > 0) return std::to_string(cod);
    }
  }
  // A place name, or an id that has no row, is returned as typed, without its outer spaces; the
  // SQL of the CT-e details answers 0 there instead.
  return t;
}

void TCommandMDFe::ResolveViagensMunicipios(json::array& viagens) {
  // Works on the caller's array in place. Elements that are not objects are passed over, and both
  // members are written even when the trip lacked one.
  for (json::value& v : viagens) {
    json::object* viagem = v.if_object();
    if (!viagem) continue;
    for (const char* membro : {"origem", "destino"}) (*viagem)[membro] = ResolveMunicipioIBGE(JStr(*viagem, membro));
  }
}

// Up to the guard this method writes nothing, so a refusal there can simply be tried again. From
// then on the order is fixed: insert the guard, call the service, keep the code in the guard,
// write it into the manifest.
TServerResponsePtr TCommandMDFe::ProcessGerarCIOT(const json::object& params) {
  return RunAction("", "", [&]() -> TServerResponsePtr {
    const int32_t id = GetIntField(params, "id", 0);
    if (id < 1 || CurrentCompanyID < 1 || CurrentUserID < 1)
      return Refusal("Salve o MDF-e e selecione a empresa antes de gerar o CIOT.");
    json::array manifesto = ExecuteQuery(kSqlManifestoCIOT, {"id", id, "idemp", CurrentCompanyID});
    if (manifesto.empty()) return Refusal("MDF-e não encontrado nesta empresa.");
    const json::object& m = manifesto.front().as_object();
    const std::string existente = Trim(JStr(m, "ciot"));
    // A repeated request gets the stored code as a success, without another call to the service.
    if (!existente.empty()) return Ok("", json::object{{"ciot", existente}});
    // A manifest whose send may be at the authority keeps what was sent.
    if (JBool(m, "em_transmissao")) return Refusal(MDFeSomenteRascunho(kMDFeNaSefaz));
    if (JStr(m, "status") != "L" || JInt(m, "cstat") == 100 || JInt(m, "modal", 1) != 1)
      return Refusal("Gere o CIOT em um MDF-e rodoviário em rascunho.");

    CarregarEmpresa();
    if (FEmpresa.CertBase64.empty() || FEmpresa.CertSenha.empty())
      return Refusal("Cadastre o certificado digital A1 da empresa antes de gerar o CIOT.");

    json::array config = ExecuteQuery(kSqlBuscarEfreteConfig, {"idemp", CurrentCompanyID});
    if (config.empty()) return Refusal("Configure o backend CIOT para esta empresa (Fiscal → Configuração CIOT).");
    const json::object& c = config.front().as_object();
    const std::string provider = JStr(c, "provider", "acbr");
    if (provider == "acbr" && Trim(JStr(c, "hash_integrador")).empty())
      return Refusal("Configure o Hash do Integrador eFrete para esta empresa (Fiscal → Configuração CIOT).");

    json::object request;
    request["efrete"] = json::object{{"ambiente", JStr(c, "ambiente")},
                                     {"url", JStr(c, "url")},
                                     {"hash_integrador", JStr(c, "hash_integrador")},
                                     {"provider", provider}};
    request["provider"] = provider;
    // The detail of the manifest checked above: its id as read here, also
    // when the request sent it as a text the detail would not read.
    TServerResponsePtr documento = ProcessBuscar(json::object{{"id", id}});
    if (documento->Status != TRequestStatus::rsSuccess) return Refusal(documento->Message);
    request["documento"] = documento->ReadableData();

    json::array dados = ExecuteQuery(kSqlBuscarCIOTDados, {"idemp", CurrentCompanyID, "id", id});
    if (dados.empty()) return Refusal("Preencha os dados da operação CIOT.");
    json::value operacao = JsonParse(JStr(dados.front().as_object(), "operacao", "{}"));
    if (!operacao.is_object()) return Refusal("Preencha os dados da operação CIOT.");
    // The codes are resolved in this copy alone; the row in mdfe.ciot_dados keeps what was saved.
    if (json::value* viagens = operacao.get_object().if_contains("viagens"); viagens && viagens->is_array())
      ResolveViagensMunicipios(viagens->get_array());
    request["operacao"] = std::move(operacao);
    request["mdfe_id"] = id;

    // The one serialisation of two requests for one manifest.
    if (ExecuteCommand(kSqlInserirGuarda, {"idemp", CurrentCompanyID, "id", id}) == 0)
      return Refusal(
          "Existe uma solicitação de CIOT em andamento ou sem retorno confirmado. Aguarde ou consulte o status da "
          "operação antes de tentar novamente.");

    TServerResponsePtr reply = ProxyTordix("/mdfe/gerar-ciot", request);
    if (reply->Status != TRequestStatus::rsSuccess) {
      // A request that may have reached the provider keeps the guard: a
      // second one could pay the same freight twice.
      if (!JBool(reply->Data, "request_sent", false))
        ExecuteCommand(kSqlLiberarGuarda, {"idemp", CurrentCompanyID, "id", id});
      return reply;
    }

    // Turns the service's success into an error but keeps its Data, so the client still receives
    // what came back. It moves reply out, so nothing may use reply afterwards.
    const auto falha = [&reply](const char* message) {
      reply->Status = TRequestStatus::rsError;
      reply->Message = message;
      return std::move(reply);
    };
    const std::string ciot = JStr(reply->Data, "ciot");
    // A code has to be exactly twelve digits. On either refusal the guard stays as it was
    // inserted, so a repeated request stops there instead of calling the service again.
    if (ciot.size() != 12) return falha("Retorno sem CIOT válido; consulte a operação no portal CIOT.");
    if (!SoDigitos(ciot)) return falha("CIOT inválido no retorno do serviço.");

    // The guard takes the code before the manifest is touched. If the manifest was sent during the
    // call, the next update finds no draft and changes 0 rows, but the code is still held in
    // mdfe.efrete_operacao.
    ExecuteCommand(kSqlGuardaGerada, {"ciot", ciot, "idemp", CurrentCompanyID, "id", id});
    if (ExecuteCommand(kSqlGravarCIOT, {"ciot", ciot, "id", id, "idemp", CurrentCompanyID}) != 1)
      return falha("CIOT gerado, mas o MDF-e foi alterado. Consulte a operação antes de continuar.");
    reply->Message = "CIOT gerado e salvo no MDF-e.";
    return reply;
  });
}

}  // namespace velmar
