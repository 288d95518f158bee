#include "SQLDBComandos/uIndicadores.h"

namespace velmar {

double Reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

json::object Alerta(const char* tipo, const char* severidade, const char* titulo, int64_t quantidade, double valor,
                    const char* destino) {
  json::object a;
  a["tipo"] = tipo;
  a["severidade"] = severidade;
  a["titulo"] = titulo;
  a["quantidade"] = quantidade;
  a["valor"] = valor;
  a["destino"] = destino;
  return a;
}

}  // namespace velmar
