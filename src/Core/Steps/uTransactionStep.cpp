/*
 * Registers a step that does nothing to the context when executed.
 */
#include "Core/Steps/uTransactionStep.h"

namespace velmar {

void TTransactionStep::Execute(TPipelineContext&) {}

void RegisterTransactionStep() { RegisterPipelineStep<TTransactionStep>(TTransactionStep::STEP_ORDER); }

}  // namespace velmar
