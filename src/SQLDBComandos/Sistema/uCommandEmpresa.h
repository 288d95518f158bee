#pragma once
// The company record of a tenant: list, read, create and update companies,
// switch them on and off, the company's certificate and NF-e settings, and
// the settings of the built-in AI assistant.

#include "SQLDBComandos/uCommandBase.h"

#include <string>

namespace velmar {

class TCommandEmpresa : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessBuscar(const json::object& params);
  TServerResponsePtr ProcessInserir(const json::object& params);
  TServerResponsePtr ProcessAtualizar(const json::object& params);
  TServerResponsePtr ProcessAtivar(const json::object& params);
  TServerResponsePtr ProcessDesativar(const json::object& params);
  TServerResponsePtr ProcessSalvarCertificado(const json::object& params);
  TServerResponsePtr ProcessInfoCertificado(const json::object& params);
  TServerResponsePtr ProcessNfeConfigBuscar(const json::object& params);
  TServerResponsePtr ProcessNfeConfigSalvar(const json::object& params);
  TServerResponsePtr ProcessBrevanoAIBuscar(const json::object& params);
  TServerResponsePtr ProcessBrevanoAISalvar(const json::object& params);
  TServerResponsePtr ProcessBrevanoAIRuntime(const json::object& params);

  TServerResponsePtr AlterarStatus(const json::object& params, bool ativo, const char* acao);

  static const TAction<TCommandEmpresa> kAcoes[];
};

// Replaces the company's secrets in a row read for a form (certificate and
// its password, SMTP and NFS-e passwords, CSC) by empty text, keeping the
// keys; the writers of those forms keep the stored value for an empty one.
void MascararSegredosEmpresa(json::object& row);

// "%" + text + "%", the letters a to z upper-cased and nothing else, as the
// stored names are compared with UPPER().
std::string PadraoBuscaMaiusculo(const std::string& text);

// Approximate size in kilobytes of the file a Base64 text decodes to,
// rounded to the nearest integer with halves to even.
int64_t TamanhoKbBase64(size_t base64Length);

}  // namespace velmar
