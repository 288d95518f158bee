#include "SQLDBComandos/uCommandRegistry.h"

#include <algorithm>

namespace velmar {

namespace {

template <class T>
TCommandFactory Make() {
  return [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
    return std::make_unique<T>(a.SessionMgr, a.DbMgr, a.Token);
  };
}

std::vector<TModuleEntry> BuildTable() {
  std::vector<TModuleEntry> t;
  // Command classes are added here as their modules are built.
  return t;
}

}  // namespace

const std::vector<TModuleEntry>& ModuleTable() {
  static const std::vector<TModuleEntry> table = BuildTable();
  return table;
}

const TCommandFactory* FindModule(const std::string& moduleKey) {
  for (const auto& e : ModuleTable())
    if (std::find(e.Keys.begin(), e.Keys.end(), moduleKey) != e.Keys.end()) return &e.Create;
  return nullptr;
}

void RegistrarAuditoria(const TCommandCreateArgs&, const std::string&, const json::object&, const TServerResponse&) {}

}  // namespace velmar
