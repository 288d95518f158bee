#pragma once
// Service orders: module "os". An order (servico.os, keyed by `cod`) records
// equipment a customer brought in; it is opened (starting its workflow when
// it names a model), edited, moved through its statuses with a timeline
// (servico.tbupdmsn), concluded, cancelled or deleted. Its parts
// (servico.ositens) and services (servico.ossrv) are replaced as a whole; it
// is closed into the books by the tenant database's closing function or as
// a warranty job without finance, and invoiced through an NF-e draft of the
// sales-order machinery. After every change its agenda event is brought in
// step (uAgendaSync), after the change is committed.
//
// Orders are reached only in a company the caller may enter; an order of
// another company answers as a missing one. An order takes only a customer
// the session may use, and shows no other customer's data. Every write of several
// statements runs in one transaction.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandOS : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

  // Record and lifecycle (uCommandOS.cpp).
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessObter(const json::object& params);
  TServerResponsePtr ProcessNovo(const json::object& params);
  TServerResponsePtr ProcessAlterar(const json::object& params);
  TServerResponsePtr ProcessAvancar(const json::object& params);
  TServerResponsePtr ProcessConcluir(const json::object& params);
  TServerResponsePtr ProcessCancelar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessTimelineListar(const json::object& params);
  TServerResponsePtr ProcessTimelineAdd(const json::object& params);

  // Parts, services, closing and invoicing (uCommandOSFechamento.cpp).
  TServerResponsePtr ProcessItensSalvar(const json::object& params);
  TServerResponsePtr ProcessServicosSalvar(const json::object& params);
  TServerResponsePtr ProcessFinalizar(const json::object& params);
  TServerResponsePtr ProcessGerarNFe(const json::object& params);

 private:
  // The order as the caller may reach it: false when it does not exist or
  // belongs to a company the caller may not enter. `lock` takes the row
  // lock (inside a transaction scope only).
  struct TOrdem {
    int32_t Codemp = 0;
    std::string Staos;
  };
  bool LerOrdem(int32_t cod, TOrdem& ordem, bool lock = false);
  // A company named by the request: the session's or one the user may enter.
  bool EmpresaPermitida(int32_t codemp);
  // The request's customer ("codcli"), when it names one, is one the session
  // may use (CanUseCustomer); the caller answers "Cliente não encontrado".
  bool ClientePermitido(const json::object& params);
  // The companies whose unshared customers the session may see on the
  // orders of `codemp` (only order `cod`'s when above 0), bound as
  // :empresas_cliente of the customer join.
  std::string EmpresasDosClientes(int32_t codemp, int32_t cod);
  // The company's first timeline message (lowest id), 0 when it has none.
  int32_t PrimeiraMensagem(int32_t codemp);
  // One timeline entry of the session user with that message, and the
  // order's latest message set to it.
  void RegistrarTimeline(int32_t codemp, int32_t cod, int32_t idmsn, const std::string& obs);
  // Replaces the parts or the services of an order.
  TServerResponsePtr SalvarLinhas(const json::object& params, bool servicos);
};

}  // namespace velmar
