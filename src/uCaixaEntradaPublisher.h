#pragma once
// The integration inbox (integracao.caixa_entrada): a per-company work list
// of things that arrived from outside or went wrong and need a person.
// Producers put an entry in it with PublicarNaCaixa, which never fails their
// own work; an entry with a reference key is unique per company, and
// publishing that key again updates the entry instead of adding one.

#include <cstdint>
#include <string>

namespace velmar {

class TCommandBase;

struct TCaixaEntradaPublicacao {
  int32_t IdEmp = 0;
  std::string Origem;
  std::string Tipo;
  std::string Titulo;
  std::string Resumo;
  std::string Remetente;
  std::string ReferenciaTipo;
  std::string ReferenciaChave;  // empty: every publication is a new entry
  int64_t ReferenciaId = 0;     // 0: none
  int32_t Prioridade = 2;
  std::string Payload = "{}";  // JSON text; anything else fails the statement
  std::string MensagemErro;    // not empty: the entry is (again) "COM_ERRO"
};

// The status a publication gives a new entry: "COM_ERRO" with an error
// message, else "NOVO".
std::string StatusPublicacao(const TCaixaEntradaPublicacao& e);

// The single upsert on the (company, reference key) index, run through the
// command's connection (its open transaction, if any). Origin, type and
// reference type are stored upper-cased. A republished entry gets the new
// title, summary, sender, payload and error message and keeps its status
// unless an error message comes with it. Returns the entry's id; raises on
// any failure.
int64_t GravarEntradaCaixa(TCommandBase& cmd, const TCaixaEntradaPublicacao& e);

// Shared publisher: nothing when the company is below 1 or the trimmed title
// is empty; otherwise GravarEntradaCaixa, with any failure logged as the
// warning "CaixaEntradaPublisher: " + message and swallowed. Inside an open
// transaction the statement runs under a savepoint, so a failed publication
// never undoes the caller's work; callers still run it after their commit.
void PublicarNaCaixa(TCommandBase& cmd, const TCaixaEntradaPublicacao& e);

}  // namespace velmar
