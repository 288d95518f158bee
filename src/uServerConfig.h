#pragma once
// Configuration read once from "pralix.ini" next to the executable, before
// any other thread exists; read-only afterwards.

#include <string>

namespace velmar {

extern std::string LocalDBHost;
extern int LocalDBPort;
extern std::string LocalDBPassword;
extern bool LocalDBPasswordConfigured;
extern std::string LocalListenPort;
extern bool RelayEnabled;
extern std::string RelayHost;
extern int RelayPort;
extern std::string RelayEmpresaID;
extern std::string RelayToken;

// The relay service has no built-in address: an enabled relay must name its host.
inline constexpr const char* kDefaultRelayHost = "";

// Fills the globals from the file; prints the "[Config]" lines; throws
// std::runtime_error on a bad port or relay address.
void LoadServerConfig();
void LoadServerConfigFrom(const std::string& path);

}  // namespace velmar
