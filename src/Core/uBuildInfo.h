#pragma once
// Version the server reports in its banner and status replies.

namespace velmar {

extern const char* const kVelmarVersion;

}  // namespace velmar
