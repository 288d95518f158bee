#pragma once
// Changes addressed to rows.
//
// A write that must reach a row runs through ExecuteChange: when it reached
// none (an unknown id, another company's row, a document that may no longer
// change) it raises ERowNotFound with the action's not-found text, which the
// action frame (TCommandBase::ActionFailed, so RunAction, Dispatch and
// RunActionOwnLog) answers as a refusal: status error, the text alone, no
// failure prefix and no log line. Raised inside a transaction scope it also
// rolls back what the scope wrote before.
//
//   ExecuteChange(*this, kSqlExcluirItem, {"id", id, "idemp", CurrentCompanyID}, "Item não encontrado");
//   return Ok("Item excluído");
//
// The command base also counts, per thread, the rows its writing statements
// reached; the router compares the count before and after a command, so a
// command that wrote a row is known as a change whatever its name.

#include "SQLDBComandos/uCommandBase.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar {

class ERowNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// cmd.RunCommand, raising ERowNotFound(notFound) when no row was affected;
// the affected count otherwise.
int32_t ExecuteChange(TCommandBase& cmd, const std::string& sql, const TSqlParams& params, std::string_view notFound);

// True when the statement changes rows by its verb: INSERT, UPDATE, DELETE
// or MERGE, also after a WITH. Structure changes, row locks (FOR UPDATE),
// advisory locks, sequences and reads that call functions are not counted.
bool WritesRows(std::string_view sql);
// Rows that such statements reached on this thread so far (affected, or
// returned by their RETURNING).
int64_t RowsWrittenOnThisThread();
// Of them, those whose transaction has committed (a scope's once its COMMIT
// went through): what a line wrote that stands whatever it answers.
int64_t RowsCommittedOnThisThread();

}  // namespace velmar
