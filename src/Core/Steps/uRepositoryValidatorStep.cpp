/*
 * Registers a step whose Execute is empty, so the context passes through it unchanged.
 */
#include "Core/Steps/uRepositoryValidatorStep.h"

namespace velmar {

void TRepositoryValidatorStep::Execute(TPipelineContext&) {}

void RegisterRepositoryValidatorStep() {
  RegisterPipelineStep<TRepositoryValidatorStep>(TRepositoryValidatorStep::STEP_ORDER);
}

}  // namespace velmar
