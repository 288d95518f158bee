/*
 * Registers the built-in pipeline steps once per process: the function's static is initialised on
 * the first call, with concurrent callers waiting for it, so later calls register nothing again.
 */
#include "Core/Pipeline/uPipelineRegistry.h"

#include "Core/Steps/uExecuteCommandStep.h"
#include "Core/Steps/uLoggerStep.h"
#include "Core/Steps/uMetadataStep.h"
#include "Core/Steps/uMetricsStep.h"
#include "Core/Steps/uRepositoryValidatorStep.h"
#include "Core/Steps/uRequestIdStep.h"
#include "Core/Steps/uTransactionStep.h"
#include "Core/Steps/uTypeGuardStep.h"

namespace velmar {

void RegisterBuiltinPipelineSteps() {
  static const bool registered = [] {
    RegisterRequestIdStep();
    RegisterLoggerStep();
    RegisterMetadataStep();
    RegisterRepositoryValidatorStep();
    RegisterTypeGuardStep();
    RegisterTransactionStep();
    RegisterExecuteCommandStep();
    RegisterMetricsStep();
    return true;
  }();
  (void)registered;
}

}  // namespace velmar
