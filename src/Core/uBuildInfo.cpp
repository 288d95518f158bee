#include "Core/uBuildInfo.h"

namespace velmar {

const char* const kVelmarVersion = "2.6.0";

}  // namespace velmar
