#include "SQLDBComandos/uPrimeiroUso.h"

#include "SQLDBComandos/uCommandBase.h"
#include "SQLDBComandos/uCommandResult.h"
#include "uLogger.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace velmar {

namespace {

const char* const kMsgDdlEmTransacao = "Estrutura de primeiro uso não pode ser criada dentro de uma transação";

// One (database, change) pair. Its own mutex keeps a second first call
// waiting while the first runs, without holding the registry lock.
struct TMarcaPrimeiroUso {
  std::mutex Executando;  // held while the DDL runs
  std::atomic<bool> Feita{false};
};

std::mutex gMarcasLock;                                             // guards gMarcas
std::map<std::string, std::shared_ptr<TMarcaPrimeiroUso>> gMarcas;  // key: database, '\n', change

std::shared_ptr<TMarcaPrimeiroUso> Marca(const std::string& database, const std::string& change) {
  std::lock_guard<std::mutex> lock(gMarcasLock);
  auto& m = gMarcas[database + '\n' + change];
  if (!m) m = std::make_shared<TMarcaPrimeiroUso>();
  return m;
}

}  // namespace

void GarantirPrimeiroUso(TCommandBase& cmd, const std::string& change, const std::function<void()>& ddl) {
  // DDL inside a scope would hold its table lock until the scope ends, and
  // a mark set before the COMMIT could outlive a ROLLBACK.
  if (cmd.InTransaction()) throw ECommandError(kMsgDdlEmTransacao);
  const std::string database = cmd.CurrentDatabaseName();
  if (database.empty()) {
    ddl();
    return;
  }
  const std::shared_ptr<TMarcaPrimeiroUso> marca = Marca(database, change);
  if (marca->Feita.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(marca->Executando);
  if (marca->Feita.load(std::memory_order_acquire)) return;
  ddl();
  marca->Feita.store(true, std::memory_order_release);
  Logger().Info("Estrutura de primeiro uso pronta: " + change + " | DB: " + database);
}

void GarantirDdlPrimeiroUso(TCommandBase& cmd, const std::string& change, const std::vector<std::string>& ddls) {
  GarantirPrimeiroUso(cmd, change, [&] {
    for (const auto& sql : ddls) ExecutarDdlPrimeiroUso(cmd, sql);
  });
}

bool IsObjetoJaCriado(const std::string& sqlState) {
  return sqlState == "42701" || sqlState == "42P07" || sqlState == "42710" || sqlState == "23505";
}

void ExecutarDdlPrimeiroUso(TCommandBase& cmd, const std::string& sql) {
  try {
    cmd.ExecuteCommand(sql);
  } catch (const std::exception& e) {
    const std::string state = ExtractSqlState(e.what());
    if (!IsObjetoJaCriado(state)) throw;
    Logger().Debug("Estrutura já criada por outra requisição (" + state + ")");
  }
}

}  // namespace velmar
