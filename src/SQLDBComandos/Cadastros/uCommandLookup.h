#pragma once
// Quick lookup: one provider per entity kind turns whatever the user typed
// into result cards of one shape, so a client shows customers, products,
// technicians, vehicles, suppliers and service orders in the same widget.
// Providers only read, and reach the tenant database through the query
// function the command hands them.

#include "Core/uJson.h"
#include "Core/uSqlParams.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velmar {

// Runs one statement; raises on any failure.
using TLookupQueryFunc = std::function<json::array(const std::string& sql, const TSqlParams& params)>;

class ILookupProvider {
 public:
  virtual ~ILookupProvider() = default;
  // `filtro` may be null.
  virtual json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) = 0;
  // One card, or an empty object when nothing matches.
  virtual json::object GetById(int32_t id) = 0;
  virtual json::object GetDashboard(int32_t id) = 0;
  // `empresas`: the companies, as "1,2", whose records the list may show.
  virtual json::array GetRecent(int32_t limite, const std::string& empresas) = 0;
  virtual json::array GetFavorites(int32_t limite) = 0;
};

using ILookupProviderPtr = std::unique_ptr<ILookupProvider>;

// Parameters every search derives from the typed text.
struct TLookupSearchParams {
  std::string QExact;  // the text itself
  std::string QStart;  // text + "%"
  std::string QLike;   // "%" + text + "%", empty when the text is empty (filter off)
  int32_t Lim = 0;
  int32_t Off = 0;
  static TLookupSearchParams From(const std::string& texto, int32_t pagina, int32_t limite);
};

class TLookupProviderBase : public ILookupProvider {
 public:
  explicit TLookupProviderBase(TLookupQueryFunc queryFunc) : FQuery(std::move(queryFunc)) {}
  json::object GetDashboard(int32_t id) override;
  json::array GetRecent(int32_t limite, const std::string& empresas) override;
  json::array GetFavorites(int32_t limite) override;

 protected:
  // The card built from the first row `sql` returns for :id, or an empty object.
  json::object CardById(const std::string& sql, int32_t id,
                        const std::function<json::object(const json::object&)>& build);
  // The first row `sql` returns for :id, or an empty one.
  json::object RowById(const std::string& sql, int32_t id);

  TLookupQueryFunc FQuery;
};

class TClienteLookupProvider : public TLookupProviderBase {
 public:
  using TLookupProviderBase::TLookupProviderBase;
  json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) override;
  json::object GetById(int32_t id) override;
  json::object GetDashboard(int32_t id) override;
  json::array GetRecent(int32_t limite, const std::string& empresas) override;
};

class TProdutoLookupProvider : public TLookupProviderBase {
 public:
  using TLookupProviderBase::TLookupProviderBase;
  json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) override;
  json::object GetById(int32_t id) override;
  json::object GetDashboard(int32_t id) override;
};

class TTecnicoLookupProvider : public TLookupProviderBase {
 public:
  using TLookupProviderBase::TLookupProviderBase;
  json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) override;
  json::object GetById(int32_t id) override;
  json::object GetDashboard(int32_t id) override;
};

class TVeiculoLookupProvider : public TLookupProviderBase {
 public:
  TVeiculoLookupProvider(TLookupQueryFunc queryFunc, int32_t idCliente)
      : TLookupProviderBase(std::move(queryFunc)), FIdCliente(idCliente) {}
  json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) override;
  json::object GetById(int32_t id) override;

 private:
  int32_t FIdCliente;
};

class TFornecedorLookupProvider : public TLookupProviderBase {
 public:
  using TLookupProviderBase::TLookupProviderBase;
  json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) override;
  json::object GetById(int32_t id) override;
};

class TOSLookupProvider : public TLookupProviderBase {
 public:
  using TLookupProviderBase::TLookupProviderBase;
  json::array Search(const std::string& texto, int32_t pagina, int32_t limite, const json::object* filtro) override;
  json::object GetById(int32_t id) override;
};

// Card builders, shared by Search and GetById (rows as the statements give them).
json::object ClienteCard(const json::object& row, bool withExtra);
json::object ProdutoCard(const json::object& row);
json::object TecnicoCard(const json::object& row);
json::object VeiculoCard(const json::object& row, bool withExtra);
json::object FornecedorCard(const json::object& row);
json::object OSCard(const json::object& row, bool withExtra);

class TCommandLookup : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;
  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // A provider for the lower-cased entity name, or nullptr.
  ILookupProviderPtr GetProvider(const std::string& entity, int32_t idCliente);

 private:
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessBuscarPorId(const json::object& params);
  TServerResponsePtr ProcessDashboard(const json::object& params);
  TServerResponsePtr ProcessPorId(const json::object& params, const char* dataKey, const char* action,
                                  json::object (ILookupProvider::*read)(int32_t));
  TServerResponsePtr ProcessLista(const json::object& params, const char* action,
                                  const std::function<json::array(ILookupProvider&)>& read);
  TServerResponsePtr ProcessRecentes(const json::object& params);
  TServerResponsePtr ProcessFavoritos(const json::object& params);
  // True when the session's user may enter `codemp`.
  bool UserMayEnterCompany(int32_t codemp);
};

}  // namespace velmar
