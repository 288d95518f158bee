#pragma once
// Agenda events of the finance titles: one all-day event per unpaid title
// due within the next seven days, and the company's daily summaries of
// overdue and due-today receivables and payables. The routines run their
// SQL through the calling command and never raise: a failure is logged.

#include <cstdint>
#include <string>

namespace velmar {

class TCommandBase;

void SincronizarAgendaFinTitulo(TCommandBase& cmd, int32_t codEmp, int32_t id);
void SincronizarAgendaFinResumos(TCommandBase& cmd, int32_t codEmp);
// Every id of a comma-separated list above 0, in list order.
void SincIdsCSV(TCommandBase& cmd, int32_t codEmp, const std::string& idsCsv);

// "R$ 1.234.567,89": every three digits grouped, two decimals.
std::string FormatBRL(double v);
std::string FormatBRLCents(int64_t cents);

}  // namespace velmar
