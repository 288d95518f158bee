#pragma once
// What the dashboards answer alike: amounts kept in cents shown as reais,
// and the alert card every panel lists.

#include "Core/uJson.h"

#include <cstdint>

namespace velmar {

double Reais(int64_t cents);

// {"tipo", "severidade", "titulo", "quantidade", "valor", "destino"}, in
// that order; `destino` is the screen the client opens for it.
json::object Alerta(const char* tipo, const char* severidade, const char* titulo, int64_t quantidade, double valor,
                    const char* destino);

}  // namespace velmar
