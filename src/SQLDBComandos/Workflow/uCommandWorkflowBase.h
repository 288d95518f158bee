#pragma once
// Base of the service-order workflow commands (runtime, designer, render):
// before a command reads or writes a row it names by id, it resolves that row
// to the company that owns it and judges the company here, once for every
// module.
//
// Rows of a service order (the order, its instance, the instance's
// approvals and attachments) follow the order's company: reached when the
// user may enter it (CanEnterCompany). Rows of a model (the model, its
// stages, transitions, fields, options, rules and permissions) and the
// components follow the designer's rule: read when the model is the session
// company's own or shared (company 0), changed only when it is the
// company's own.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

// A designer row addressed by id.
enum class TWorkflowAlvo { waModelo, waEtapa, waTransicao, waCampo, waOpcao, waRegra, waPermissao, waComponente };

// Who owns a designer row, seen from the session company.
enum class TWorkflowDono { wdAusente, wdProprio, wdCompartilhado, wdAlheio };

class TCommandWorkflowBase : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

 protected:
  // The service order exists and the user may enter its company.
  bool AlcancaOS(int64_t idos);
  // The instance's order (or sales order) lies in a company the user may
  // enter; an instance of no order follows its model's company.
  bool AlcancaInstancia(int64_t idinstancia);
  // The same for the instance of an approval or of an attachment.
  bool AlcancaAprovacao(int64_t idaprovacao);
  bool AlcancaAnexo(int64_t idanexo);
  // True when an attachment with that id exists at all.
  bool AnexoExiste(int64_t idanexo);

  TWorkflowDono DonoDoModelo(TWorkflowAlvo alvo, int64_t id);
  bool PodeLerModelo(TWorkflowAlvo alvo, int64_t id) {
    const TWorkflowDono d = DonoDoModelo(alvo, id);
    return d == TWorkflowDono::wdProprio || d == TWorkflowDono::wdCompartilhado;
  }
  bool PodeAlterarModelo(TWorkflowAlvo alvo, int64_t id) { return DonoDoModelo(alvo, id) == TWorkflowDono::wdProprio; }

  // The reply of a designer or runtime list: {<key>: rows} with an empty
  // message, the rows written as the database sent them.
  TServerResponsePtr Lista(const char* key, const std::string& sql, const TSqlParams& params) {
    auto r = Ok("");
    r->AddWireMember(key, ExecuteRows(sql, params));
    return r;
  }

 private:
  // The company of the first row `sql` returns under "codemp" passes
  // CanEnterCompany; no row, or NULL, does not.
  bool EmpresaAlcancavel(const std::string& sql, int64_t id);
};

}  // namespace velmar
