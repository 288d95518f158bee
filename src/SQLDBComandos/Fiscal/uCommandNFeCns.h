#pragma once
// Module "nfecns": the NF-e console. Finds, filters, totals, trashes,
// restores and copies the session company's NF-e and NFC-e, and watches the
// emission queue (nfe.documento_fiscal_fila) through which sales orders have
// drafts generated, signed and transmitted. Every action works only on the
// session company's documents and queue rows.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

// Filter kinds of "nfecns.listar" ("tipo_filtro"); any other value is TF_HOJE.
enum TNFeCnsFiltro : int32_t {
  TF_HOJE = 0,   // issued today
  TF_TODOS = 1,  // "filtro" in id, number, name, CPF/CNPJ, total or issue date
  TF_ID = 2,
  TF_NUMERO = 3,
  TF_CNPJ = 4,
  TF_CLIENTE = 5,  // any letter case
  TF_VALOR = 6,
  TF_DATA = 7,     // issue date written DD/MM/YYYY
  TF_DATAS = 8,    // issue date between "data1" and "data2"
  TF_NUMEROS = 9,  // number between "num_inicial" and "num_final"
  TF_CHAVE = 10,   // access key
  TF_PEDIDO = 11,  // one sales order ("idvnd")
};

// The ids of an "ids" array: each element read as text and converted to an
// integer, only values above 0 kept, in the order given. Empty when "ids"
// is missing or not an array.
std::vector<int32_t> ExtrairIds(const json::object& params);

class TCommandNFeCns : public TCommandBase {
 public:
  using TCommandBase::TCommandBase;

  TServerResponsePtr Execute(const std::string& command, const json::object& params) override;

 private:
  TServerResponsePtr ProcessListar(const json::object& params);
  TServerResponsePtr ProcessExcluir(const json::object& params);
  TServerResponsePtr ProcessRestaurar(const json::object& params);
  TServerResponsePtr ProcessDuplicar(const json::object& params);
  TServerResponsePtr ProcessFila(const json::object& params);
  TServerResponsePtr ProcessKpis(const json::object& params);
  TServerResponsePtr ProcessMonitorFila(const json::object& params);
  // Both bulk moves: to the trash (`paraLixeira`) or back.
  TServerResponsePtr MoverLixeira(const json::object& params, bool paraLixeira);
};

}  // namespace velmar
