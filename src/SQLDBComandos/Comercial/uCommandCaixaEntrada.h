#pragma once
// The integration inbox of the session company: module "caixaentrada".
// Lists and summarises the entries, shows one, publishes one for a client,
// moves entries through their statuses, assigns them to a person and keeps
// the history of every such change. No request member chooses the company.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>

namespace velmar {

class TCommandCaixaEntrada : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr Listar(const json::object& params);
  TServerResponsePtr Resumo(const json::object& params);
  TServerResponsePtr Obter(const json::object& params);
  TServerResponsePtr Publicar(const json::object& params);
  TServerResponsePtr AlterarStatus(const json::object& params);
  TServerResponsePtr Atribuir(const json::object& params);
  TServerResponsePtr Historico(const json::object& params);

  // One history row of the session company and user; a failure raises and
  // fails the calling action (and its transaction).
  void RegistrarHistorico(int64_t idEntrada, const std::string& statusAnterior, const std::string& statusNovo,
                          const std::string& acao, const std::string& observacao, const std::string& usuarioNome);
};

}  // namespace velmar
