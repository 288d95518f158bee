/*
 * Takes the folder from the environment, where an empty variable counts as unset, and leaves a
 * lone "/" whole.
 */
#include "Core/uLogsDir.h"

#include <cstdlib>

#include "Core/uPlatform.h"

namespace velmar {

std::string LogsDir() {
  const char* env = std::getenv("VELMAR_LOG_PATH");
  std::string dir = env && *env ? std::string(env) : ExeDir() + "logs";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace velmar
