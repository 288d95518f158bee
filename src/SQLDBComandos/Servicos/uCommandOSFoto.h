#pragma once
// Module "os_foto": the photos taken on a service order (a full-size picture
// and a thumbnail per photo, both prepared by the client) and the signatures
// collected on it (one picture per order and kind). Pictures travel as Base64
// and are kept as files by the storage service (uStorageService); the rows of
// servico.os_foto and servico.os_assinatura hold their relative paths.
//
// Every path is built by the server: company code of the session's tenant,
// year and month, "os", the order number, the kind, a UUID from the database
// and a fixed extension. Nothing the client sends names a folder or a file.
//
// An order of a company the caller may not enter is answered as if it did
// not exist; the equipment history spans the tenant's companies.

#include "SQLDBComandos/Sistema/uStorageService.h"
#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandOSFoto : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessSalvar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessHistorico(const json::object& params);
  TServerResponsePtr ProcessListarAssinaturas(const json::object& params);
  TServerResponsePtr ProcessSalvarAssinatura(const json::object& params);
  TServerResponsePtr ProcessObterAssinatura(const json::object& params);

  // Where the files of order `idos` go.
  TStorageContext BuildCtx(int32_t idos) const;

  enum class TOrdem { Livre, Ausente, Alheia };
  // Whether order `idos` exists and the caller may enter its company.
  TOrdem Ordem(int32_t idos);
  // The same judged on rows whose first one carries the order's "codemp"
  // (none: Ausente; NULL: an order without a company, Livre).
  TOrdem Acesso(const json::array& rows);
};

}  // namespace velmar
