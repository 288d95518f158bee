#pragma once
// Where the server writes its logs (the day's log, the connection log, the
// SQL traces): VELMAR_LOG_PATH when set, else "logs" next to the executable.

#include <string>

namespace velmar {

// The folder, without a trailing '/'.
std::string LogsDir();

}  // namespace velmar
