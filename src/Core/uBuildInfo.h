#pragma once
// Version the server reports in its banner, its status replies and
// "--version"; the build stamp the banner shows; the compiler and build type.

namespace velmar {

extern const char* const kVelmarVersion;
extern const char* const kVelmarBuild;
extern const char* const kVelmarCompiled;

}  // namespace velmar
