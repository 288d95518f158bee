/*
 * Registers an empty step at order 50, leaving the context untouched.
 */
#include "Core/Steps/uTypeGuardStep.h"

namespace velmar {

void TTypeGuardStep::Execute(TPipelineContext&) {}

void RegisterTypeGuardStep() { RegisterPipelineStep<TTypeGuardStep>(TTypeGuardStep::STEP_ORDER); }

}  // namespace velmar
