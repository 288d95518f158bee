#pragma once
// Intake of bills to pay: module "docfinanceiro". Uploaded bills, slips,
// invoices and payment receipts are stored once per content, their
// extracted data kept under an edit guard, posting choices kept per
// supplier, and the posting itself left to the tenant database's
// integracao.doc_processar. Rights are decided by integracao.doc_permissao.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandDocumentoFinanceiro : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  // Refusal text when the session lacks the right, else empty.
  std::string RequirePermission(const std::string& right, const std::string& action);

  TServerResponsePtr Listar(const json::object& params);
  TServerResponsePtr Obter(const json::object& params);
  TServerResponsePtr Historico(const json::object& params);
  TServerResponsePtr Regras(const json::object& params);
  TServerResponsePtr RemoverRegra(const json::object& params);
  TServerResponsePtr Receber(const json::object& params);
  TServerResponsePtr Erro(const json::object& params);
  TServerResponsePtr Ignorar(const json::object& params);
  TServerResponsePtr Extracao(const json::object& params);
  TServerResponsePtr Limpar(const json::object& params);
  TServerResponsePtr Regra(const json::object& params);
  TServerResponsePtr Processar(const json::object& params);

  // The supplier's registration data as JSON text, "{}" when nothing was
  // fetched; only a failure of the database query raises.
  std::string SupplierRegistry(const std::string& cnpj);
};

}  // namespace velmar
