#pragma once
// Vehicle (or any serial-numbered asset) identification for workshops: the
// company's own service-order history first, then the plate cache that all
// tenants of this server share, then the outside vehicle service the
// company chose in its sales settings. Outside answers go back into the
// shared cache so the next tenant asking for the plate does not pay again.

#include "Core/uJson.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmar {

inline constexpr int CACHE_TTL_DAYS = 180;
inline constexpr const char* CACHE_SHARED_CLIENT = "__veiculo_cache__";
inline constexpr const char* CACHE_SHARED_DB = "velmardsk";
inline constexpr const char* CACHE_SHARED_USER = "velmardsk";

// Only the ASCII letters (upper-cased) and digits of the text, in order.
std::string NormalizaQuery(std::string_view text);

struct TVeiculoResolveResult {
  bool Encontrado = false;
  std::string Origem = "none";
  bool ConfirmacaoNecessaria = false;
  std::optional<json::object> Dados;

  json::object ToJson() const;
};

class IVehicleProvider {
 public:
  virtual ~IVehicleProvider() = default;
  // The vehicle, or nullopt when the service cannot or did not identify it.
  // Never raises.
  virtual std::optional<json::object> Resolve(const std::string& query, const std::string& searchBy) = 0;
  virtual std::string GetProviderName() const = 0;
};

class TNullVehicleProvider : public IVehicleProvider {
 public:
  std::optional<json::object> Resolve(const std::string&, const std::string&) override { return std::nullopt; }
  std::string GetProviderName() const override { return "none"; }
};

// The public vehicle web API (base address: ServicosVeiculoURL).
class TBrasilAPIProvider : public IVehicleProvider {
 public:
  std::optional<json::object> Resolve(const std::string& query, const std::string& searchBy) override;
  std::string GetProviderName() const override { return "brasilapi"; }
  // Completes a service answer with the lower-case copies and "placa".
  static void CompletarResposta(json::object& answer, const std::string& placa);
};

// The paid plate web API (base address: ServicosPlacaURL) with the
// company's own account.
class TConsultarPlacaProvider : public IVehicleProvider {
 public:
  TConsultarPlacaProvider(std::string email, std::string apiKey)
      : FEmail(std::move(email)), FApiKey(std::move(apiKey)) {}
  std::optional<json::object> Resolve(const std::string& query, const std::string& searchBy) override;
  std::string GetProviderName() const override { return "consultarplaca"; }
  // The vehicle object built from a parsed answer, or nullopt.
  static std::optional<json::object> LerResposta(const json::object& answer, const std::string& placa);

 private:
  const std::string FEmail;
  const std::string FApiKey;
};

class TCommandVeiculo : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessResolver(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessListarCliente(const json::object& params);
  TServerResponsePtr ProcessHistorico(const json::object& params);

  // `historyRow` receives the history row when one came back.
  TVeiculoResolveResult ResolveLocal(const std::string& key, const std::string& searchBy,
                                     std::optional<json::object>& historyRow);
  TVeiculoResolveResult ResolveCache(const std::string& key);
  std::unique_ptr<IVehicleProvider> GetExternalProvider();
  TVeiculoResolveResult ResolveExterno(IVehicleProvider& provider, const std::string& key, const std::string& searchBy);
  void SalvarCache(const std::string& placa, const json::object& dados, const std::string& fonte);
};

}  // namespace velmar
