/*
 * Turns integer cents into a double (12345 gives 123.45) and packs alert values into a JSON
 * object, writing valor as given, without conversion.
 */
#include "SQLDBComandos/uIndicadores.h"

namespace velmar {

double Reais(int64_t cents) { return static_cast<double>(cents) / 100.0; }

json::object Alerta(const char* tipo, const char* severidade, const char* titulo, int64_t quantidade, double valor,
                    const char* destino) {
  return {{"tipo", tipo},   {"severidade", severidade}, {"titulo", titulo}, {"quantidade", quantidade},
          {"valor", valor}, {"destino", destino}};
}

}  // namespace velmar
