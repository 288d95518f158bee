/*
 * Answers three lookups that need no SQL: a postal code and a vehicle plate, both asked of outside
 * web services, and a CNPJ check done locally. Each handler cleans its input first, and the two
 * web lookups refuse a malformed value before any call goes out. They then fetch a body, parse it,
 * test the service's own error members and copy a fixed set of fields into the reply.
 */
#include "SQLDBComandos/Cadastros/uCommandGeral.h"

#include "Core/uDocumentosBR.h"
#include "Core/uHttpClient.h"
#include "Core/uJsonBounded.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velmar {

namespace {

// Time-outs of the two outside calls (connect, whole call); the postal-code
// lookup's whole call is [Servicos] CepTimeoutSegundos (8 + 15 s by default).
constexpr long kCepConnectMs = 8000;
constexpr long kPlacaConnectMs = 10000;
// The whole call includes connecting: 10 s for that plus 20 s for the answer, 30 s in all.
constexpr long kPlacaTotalMs = 10000 + 20000;

}  // namespace

// Keeps only the ASCII digits, in order: "12345-678" becomes "12345678", and text without digits
// becomes empty.
std::string LimparNumeros(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

TServerResponsePtr TCommandGeral::Execute(const std::string& command, const json::object& params) {
  Logger().Debug("TCommandGeral.Execute: " + LogValue(command));
  // Each action answers its failures in its own frame.
  static constexpr TAction<TCommandGeral> kAcoes[] = {
      {"geral.consultarcep", &TCommandGeral::ProcessConsultarCep},
      {"geral.validarcnpj", &TCommandGeral::ProcessValidarCnpj},
      {"geral.consultarplaca", &TCommandGeral::ProcessConsultarPlaca},
  };
  // Calls the handler directly, since each one wraps its own work in RunAction; an unknown command
  // gives null and is logged below.
  if (const auto* a = FindAction(kAcoes, command)) return (this->*a->Body)(params);
  Logger().Warning("Comando inválido em geral: " + LogValue(command));
  return std::make_unique<TServerResponse>(TRequestStatus::rsInvalidCommand, "Comando não reconhecido: " + command);
}

TServerResponsePtr TCommandGeral::ProcessConsultarCep(const json::object& params) {
  const std::string cep = LimparNumeros(Trim(JStr(params, "cep")));
  // The length is tested after cleaning, so masked input passes. What remains is eight digits,
  // which can go into the URL path without encoding.
  if (cep.size() != 8) return Refusal("CEP inválido. Informe 8 dígitos");
  Logger().Debug(fmt::format("geral.consultarcep | cep={}", cep));
  return RunAction("geral.consultarcep", "Erro ao consultar CEP: ", [&]() -> TServerResponsePtr {
    THttpOptions opt;
    opt.TotalTimeoutMs = ServicosCepTimeoutSegundos * 1000L;
    // Connecting may not outlast the whole call: with a configured total of 5 s the limit becomes
    // 5 s instead of 8.
    opt.ConnectTimeoutMs = std::min(kCepConnectMs, opt.TotalTimeoutMs);
    const std::string body = HttpGetOk(TrimBaseUrl(ServicosCepURL) + "/ws/" + cep + "/json/", opt);
    if (body.empty()) return Refusal("Serviço ViaCEP não respondeu");
    TCountedJson counted;  // the parse counts with the line's reads
    const json::value parsed = counted.Parse(body);
    // Thrown inside RunAction, so it is answered as an error with that action's prefix, unlike a
    // refusal.
    if (!parsed.is_object()) throw EJSONError("Resposta do serviço de CEP não é um objeto JSON");
    const json::object& o = parsed.as_object();
    auto erro = o.find("erro");
    // An unknown postal code arrives as a normal JSON object marked by erro. The type is tested
    // first because as_bool throws on a value that is not a boolean.
    if (erro != o.end() && erro->value().is_bool() && erro->value().as_bool()) return Refusal("CEP não encontrado");

    auto resp = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "CEP encontrado");
    for (const char* key : {"cep", "logradouro", "complemento", "bairro", "localidade", "uf", "ibge", "ddd"})
      resp->Data[key] = JStr(o, key);
    Logger().Debug(
        fmt::format("geral.consultarcep | cep={} localidade={} uf={}", cep, JStr(o, "localidade"), JStr(o, "uf")));
    return resp;
  });
}

TServerResponsePtr TCommandGeral::ProcessValidarCnpj(const json::object& params) {
  return RunAction("geral.validarcnpj", "Erro ao validar CNPJ: ", [&]() -> TServerResponsePtr {
    // The answer names the CNPJ without its mask, letters in capitals as the
    // registers store it; the rule is CnpjValido's.
    std::string cnpj = CnpjDigitado(JStr(params, "cnpj"));
    // When CnpjDigitado yields nothing, the raw text without mask signs and blanks is used, so the
    // refusal still names what was sent: "12.AB/3-4" becomes "12AB34".
    if (cnpj.empty())
      for (char c : JStr(params, "cnpj"))
        if (c != '.' && c != '/' && c != '-' && c != ' ' && c != '\t') cnpj += c;
    const bool valido = CnpjValido(cnpj);
    auto resp =
        valido ? std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "CNPJ válido") : Refusal("CNPJ inválido");
    // Set for both outcomes, so a refusal carries the number and valido = false as well.
    resp->Data["cnpj"] = cnpj;
    resp->Data["valido"] = valido;
    Logger().Debug(fmt::format("geral.validarcnpj | cnpj={} valido={}", cnpj, valido ? "sim" : "não"));
    return resp;
  });
}

TServerResponsePtr TCommandGeral::ProcessConsultarPlaca(const json::object& params) {
  std::string placa = ToUpper(Trim(JStr(params, "placa")));
  // Erases hyphens and spaces wherever they stand, so "abc-1d23", already in capitals, becomes
  // "ABC1D23".
  placa.erase(std::remove_if(placa.begin(), placa.end(), [](char c) { return c == '-' || c == ' '; }), placa.end());
  // Counts characters and not bytes, so a letter outside ASCII may still pass; the plate is
  // therefore URL-encoded below.
  if (Utf8Length(placa) != 7) return Refusal("Placa inválida");
  // The server's own account: without it no call is made at all.
  if (ServicosPlacaCredencial.empty()) return Refusal("API ConsultarPlaca não configurada");
  return RunAction("geral.consultarplaca", "Erro ao consultar placa: ", [&]() -> TServerResponsePtr {
    THttpOptions opt;
    opt.ConnectTimeoutMs = kPlacaConnectMs;
    opt.TotalTimeoutMs = kPlacaTotalMs;
    // Splits at the first colon only, so "user:a:b" gives the secret "a:b". Without a colon the
    // whole text is the user and the secret is empty; that case needs its own test because npos +
    // 1 wraps to 0 and would copy the whole text.
    const auto sep = ServicosPlacaCredencial.find(':');
    const std::string user = ServicosPlacaCredencial.substr(0, sep);
    const std::string secret = sep == std::string::npos ? std::string() : ServicosPlacaCredencial.substr(sep + 1);
    opt.Headers = {{"Authorization", BasicAuthHeader(user, secret)}, {"Accept", "application/json"}};
    const std::string body =
        HttpGetOk(TrimBaseUrl(ServicosPlacaURL) + "/v2/consultarPlaca?placa=" + UrlEncode(placa), opt);
    if (body.empty()) return Refusal("API ConsultarPlaca não respondeu");
    TCountedJson counted;  // the parse counts with the line's reads
    const json::value parsed = counted.Parse(body);
    if (!parsed.is_object()) throw EJSONError("Resposta da API de placas não é um objeto JSON");
    const json::object& o = parsed.as_object();

    auto status = o.find("status");
    // Only the string "ok" counts as success; a missing status or one of another type is handled
    // as a failure. The tests run in this order so that the value is read only once it is known to
    // be a string.
    if (status == o.end() || !status->value().is_string() || status->value().as_string() != "ok") {
      if (JStr(o, "tipo_do_erro") == "credito_insuficiente")
        return Refusal("Créditos insuficientes na conta ConsultarPlaca");
      // The service's own message is passed on when it gives one.
      const std::string msg = JStr(o, "mensagem");
      return Refusal(msg.empty() ? "Placa não encontrada" : msg);
    }
    // Walks down three nested objects. A missing level gives null and stops the walk, so a single
    // test at the end covers all of them.
    const json::object* dados = JObj(o, "dados");
    const json::object* info = dados ? JObj(*dados, "informacoes_veiculo") : nullptr;
    const json::object* dv = info ? JObj(*info, "dados_veiculo") : nullptr;
    if (!dv) return Refusal("Dados não disponíveis para esta placa");

    auto resp = std::make_unique<TServerResponse>(TRequestStatus::rsSuccess, "Veículo encontrado");
    for (const char* key : {"marca", "modelo", "ano_fabricacao", "ano_modelo", "cor", "combustivel"})
      resp->Data[key] = JStr(*dv, key);
    Logger().Debug(fmt::format("geral.consultarplaca | placa={} marca={} modelo={}", placa, JStr(*dv, "marca"),
                               JStr(*dv, "modelo")));
    return resp;
  });
}

}  // namespace velmar
