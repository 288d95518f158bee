#pragma once
// Delivery events of sales orders and service orders in the agenda
// (geral.agenda_eventos). Each order with a delivery date keeps one all-day
// event under the key "PEDIDO_VENDA:<company>:<order>" (service orders:
// "OS:<company>:<order>"), whose status follows the order's. The
// routines run on the given command object's connection, after the caller's
// own work; they never raise: failures are logged and swallowed.

#include <cstdint>
#include <string>

namespace velmar {

class TCommandBase;

void SincronizarAgendaPedidoVenda(TCommandBase& cmd, int32_t codemp, int32_t codvnd);

// Re-syncs the company's orders that have a delivery date or an event; with a
// non-empty `dtaApos`, only those changed since then.
void SincronizarAgendaPedidosLote(TCommandBase& cmd, int32_t codemp, const std::string& dtaApos);

// The event of a service order; a service order that no longer exists loses it.
void SincronizarAgendaOS(TCommandBase& cmd, int32_t codemp, int32_t codos);

}  // namespace velmar
