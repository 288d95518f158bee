/*
 * Defines the version and build strings, and joins compiler and build type into one literal at
 * compile time.
 */
#include "Core/uBuildInfo.h"

namespace velmar {

const char* const kVelmarVersion = "2.6.0";
const char* const kVelmarBuild = "2026/09/24 17:49:01";

#if defined(__clang__)
// Clang also defines __GNUC__, so it has to be tested first.
#define VELMAR_COMPILER "clang " __clang_version__
#elif defined(__GNUC__)
#define VELMAR_COMPILER "g++ " __VERSION__
#else
#define VELMAR_COMPILER "compilador desconhecido"
#endif
#ifdef NDEBUG
#define VELMAR_BUILD_TYPE "otimizado"
#else
#define VELMAR_BUILD_TYPE "depuração"
#endif
const char* const kVelmarCompiled = VELMAR_COMPILER ", " VELMAR_BUILD_TYPE;

}  // namespace velmar
