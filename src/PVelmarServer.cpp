// Velmar AppServer: the console process. Reads pralix.ini, starts every
// long-lived component in a fixed order, polls the stop flag every 100 ms
// and tears everything down in the reverse order.

#include "Core/Pipeline/uPipeline.h"
#include "Core/Pipeline/uPipelineRegistry.h"
#include "Core/uBuildInfo.h"
#include "Core/uCommandDeclarations.h"
#include "Core/uMetadataCache.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "Core/uRepositoryValidator.h"
#include "SQLDBComandos/Fiscal/uFiscalXmlCache.h"
#include "SQLDBComandos/Sistema/uStorageService.h"
#include "SQLDBComandos/uCommandRegistry.h"
#include "uAsyncServerHandler.h"
#include "uClientSession.h"
#include "uCommandProcessor.h"
#include "uConnectionDiagnostics.h"
#include "uDatabaseManager.h"
#include "uFiscalClock.h"
#include "uLogger.h"
#include "uRelayAgent.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <atomic>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

namespace velmar {

namespace {

// 0 = run; 1 = stop (the lines in flight are answered first); 2 and more:
// a second signal, the stop closes what is still open at once.
std::atomic<int> StopRequested{0};

void StopSignalHandler(int) { StopRequested.fetch_add(1); }

// The stop signals, blocked on every thread from the start; the main thread
// takes them only while it waits for one (sigsuspend), so it sleeps until a
// stop comes instead of looking at the flag on a clock.
sigset_t StopSignals;
sigset_t WaitMask;  // the mask the main thread waits with: the stop signals open

// Whether a second stop signal came. During the stop no thread takes the
// signals (they stay blocked everywhere), so one sent meanwhile waits
// pending: it is taken here, without waiting, each time the stop asks.
bool HurryRequested() {
  const timespec now{0, 0};
  while (sigtimedwait(&StopSignals, nullptr, &now) > 0) StopRequested.fetch_add(1);
  return StopRequested.load() > 1;
}

const std::string kRule(47, '=');
const char* const kVersion = kVelmarVersion;
const char* const kBuild = kVelmarBuild;

class TVelmarServer {
 public:
  TVelmarServer() { Logger().Info("Instancia do AppServer criada"); }
  ~TVelmarServer() {
    Logger().Debug("Destruindo AppServer");
    StopServer();
    ReleaseFiscalClock();
    ReleaseFiscalXmlCache();
  }

  void DoRun() {
    Logger().Info("DoRun iniciado");
    StartServer();
    while (StopRequested.load() == 0) sigsuspend(&WaitMask);
    StopServer();
    Logger().Info("DoRun finalizado");
  }

 private:
  void StartServer();
  void StopServer();

  std::unique_ptr<TVelmarAsyncServer> FServer;
  std::unique_ptr<TClientSessionManager> FSessionManager;
  std::unique_ptr<TDatabaseManager> FDatabaseManager;
  std::unique_ptr<TCommandProcessor> FCommandProcessor;
  std::unique_ptr<TRelayAgent> FRelayAgent;
  bool FStopped = false;  // the stop ran: the destructor's call says nothing again
};

// Runs once per tenant database, on the worker thread whose statement loaded
// that database's schema metadata, inside that cache's load lock: tenants
// loading at once run it at once, so it only reads the declarations and its
// findings are its own.
void OnMetadataLoaded(TMetadataCache& cache) {
  if (GValidator) GValidator->ValidateAndPrint(cache);
}

namespace {
// The connection limits as pralix.ini gave them.
TServerLimits LimitsFromSettings(const std::string& listenAddress) {
  TServerLimits limits;
  limits.MaxClients = ServerMaxClients;
  limits.WorkerSharePercent = ServerTenantWorkerShare;
  limits.TenantOutsideMax = ServerTenantOutsideMax;
  limits.TenantSlotPercent = ServerTenantSlotShare;
  limits.UserMaxClients = ServerUserMaxClients;
  limits.TokenlessPerAddress = ServerTokenlessPerAddress;
  limits.TokenlessLifeSeconds = ServerTokenlessLifeSeconds;
  limits.KnownPeers.KnownForMs = static_cast<uint64_t>(ServerKnownPeerDays) * kDayMs;
  limits.KnownPeers.MaxEntries = static_cast<size_t>(ServerKnownPeerMax);
  limits.KnownPeers.BlockPrefixV4 = ServerStrangerBlockV4;
  limits.KnownPeers.BlockPrefixV6 = ServerStrangerBlockV6;
  limits.KeepAliveSeconds = ServerKeepAliveSeconds;
  limits.WriteStallSeconds = ServerWriteStallSeconds;
  limits.KeepAliveIntervalSeconds = ServerKeepAliveIntervalSeconds;
  limits.PartialLineSeconds = ServerPartialLineSeconds;
  limits.TokenDeadlineSeconds = ServerTokenDeadlineSeconds;
  limits.ReplyMemoryBytes = static_cast<size_t>(ServerReplyMemoryBytes);
  limits.TenantReplyPercent = ServerTenantReplyShare;
  limits.ListenAddress = listenAddress;
  return limits;
}

}  // namespace

void TVelmarServer::StartServer() {
  LoadServerConfig();

  std::string listenPort = GetEnv("VELMAR_PORT");
  if (listenPort.empty()) listenPort = LocalListenPort;
  std::string listenAddress = GetEnv("VELMAR_LISTEN");
  if (listenAddress.empty()) listenAddress = ServerListenAddress;

  std::cout << kRule << "\n Velmar AppServer v" << kVersion << " (anti-bot)\n"
            << " Multi-Tenant Application Server (Boost.Asio)\n"
            << " Build: " << kBuild << "\n"
            << kRule << "\n"
            << std::endl;
  Logger().Info(fmt::format("Iniciando AppServer Velmar v{} (build {})", kVersion, kBuild));

  GValidator = std::make_unique<TRepositoryValidator>();
  RegisterAllDeclarations();
  Logger().Info(fmt::format("[Validator] {} declarações registradas", GValidator->DeclCount()));

  GMetadata = std::make_unique<TMetadataCaches>();
  GMetadata->SetOnLoaded(&OnMetadataLoaded);

  RegisterBuiltinPipelineSteps();
  GPipeline->LoadRegisteredSteps();
  Logger().Info(
      fmt::format("[Pipeline] {} passos carregados | caps: {}", GPipeline->Count(), GPipeline->ListCapabilities()));

  CreateFiscalClock(120);
  Logger().Info("[FiscalClock] Inicializado — fonte de tempo: servidor Linux (NTP)");
  CreateFiscalXmlCache();

  FSessionManager = std::make_unique<TClientSessionManager>(1440, 60, 720, ServerUnusedSessionSeconds,
                                                            ServerUnusedSessionGraceSeconds);

  CreateConnDiag("");

  std::string storageRoot = GetEnv("VELMAR_STORAGE_PATH");
  if (storageRoot.empty()) storageRoot = ExeDir() + "storage";
  InitStorage(storageRoot);
  Logger().Info("[Storage] Inicializado em: " + storageRoot);

  FDatabaseManager = std::make_unique<TDatabaseManager>(LocalDBHost, LocalDBPort);
  FDatabaseManager->SetMaxConnectionsPerClient(10);
  FDatabaseManager->SetIdleTimeout(30);
  if (DatabaseMaxConnectionsConfigured)
    FDatabaseManager->SetMaxConnections(DatabaseMaxConnections);
  else
    FDatabaseManager->CapFromServer(DatabaseReserveConnections);
  FDatabaseManager->SetEvictIdleSeconds(DatabaseEvictIdleSeconds);

  FCommandProcessor = std::make_unique<TCommandProcessor>(FSessionManager.get(), FDatabaseManager.get());

  OutsideDestinations().SetLimits(
      TDestinationGate::LimitsFor(ServerOutsideWorkers, ServerTenantOutsideMax, ServerOutsideDestinationShare));
  const TServerLimits limits = LimitsFromSettings(listenAddress);
  FServer = std::make_unique<TVelmarAsyncServer>(listenPort, std::max(WORKER_THREADS, ServerRequestWorkers),
                                                 ServerOutsideWorkers, limits);
  FServer->SessionMgr = FSessionManager.get();
  FServer->DbMgr = FDatabaseManager.get();
  FServer->CmdProcessor = FCommandProcessor.get();
  FServer->Start(5000);

  std::cout << "\n"
            << kRule << "\n SERVIDOR ATIVO\n Porta: " << listenPort << "\n"
            << (listenAddress.empty() ? "" : " Endereço: " + listenAddress + "\n")
            << " Motor:  Boost.Asio TCP server (epoll)\n";
  if (RelayEnabled) {
    std::cout << " Relay:  ATIVO\n Empresa:  " << RelayEmpresaID << "\n Relay Host: " << RelayHost << ":" << RelayPort
              << "\n";
  } else {
    std::cout << " Relay:  desabilitado (conexao direta)\n";
  }
  std::cout << " Aguardando conexoes...\n Pressione CTRL+C para encerrar\n" << kRule << "\n" << std::endl;
  Logger().Info("Servidor ativo na porta " + listenPort + " (Boost.Asio async) aguardando conexoes");

  if (RelayEnabled) {
    TRelayTimings timings;
    timings.KeepAliveSeconds = ServerKeepAliveSeconds;
    timings.KeepAliveIntervalSeconds = ServerKeepAliveIntervalSeconds;
    timings.WriteStall = std::chrono::seconds(ServerWriteStallSeconds);
    FRelayAgent = std::make_unique<TRelayAgent>(RelayHost, RelayPort, RelayEmpresaID, RelayToken, listenPort, timings);
    FRelayAgent->Start();
    Logger().Info(fmt::format("RelayAgent iniciado — empresa: {} relay: {}:{}", RelayEmpresaID, RelayHost, RelayPort));
  }
}

void TVelmarServer::StopServer() {
  if (FStopped) return;
  FStopped = true;
  std::cout << "\n[" << FormatNow("hh:nn:ss") << "] Encerrando servidor..." << std::endl;
  Logger().Info("Encerrando servidor...");
  if (FRelayAgent) {
    FRelayAgent->Stop();
    FRelayAgent.reset();
    Logger().Info("RelayAgent encerrado");
  }
  if (FServer) {
    // The lines in flight are answered first, for at most the grace; a
    // second signal closes what is left at once.
    FServer->Shutdown(std::chrono::seconds(ServerShutdownGraceSeconds), HurryRequested);
    FServer.reset();
    Logger().Info("Servidor TCP encerrado");
  }
  if (FCommandProcessor) {
    FCommandProcessor.reset();
    Logger().Debug("Processador encerrado");
  }
  if (FDatabaseManager) {
    Logger().Debug("DatabaseManager encerrado | " + FDatabaseManager->GetStatistics());
    FDatabaseManager.reset();
  }
  if (FSessionManager) {
    Logger().Debug("SessionManager encerrado | " + FSessionManager->GetStatistics());
    FSessionManager.reset();
  }
  GMetadata.reset();
  GValidator.reset();
  Logger().Info("Servidor encerrado com sucesso");
}

}  // namespace

}  // namespace velmar

namespace velmar {
namespace {

void PrintUsage() {
  std::cout << "Uso: PVelmarServer [--help | --version]\n"
               "\n"
               "Velmar AppServer "
            << kVelmarVersion
            << ": servidor de aplicação multi-tenant (uma linha JSON por pedido, sobre TCP).\n"
               "Sem argumentos, inicia o servidor em primeiro plano; SIGTERM ou SIGINT (Ctrl+C) o encerram:\n"
               "as linhas em andamento são respondidas ([Server] ShutdownGraceSeconds), um segundo sinal\n"
               "fecha de imediato.\n"
               "\n"
               "Configuração: "
            << ServerConfigPath()
            << " (ausente: todos os padrões; ver docs/configuration.md);\n"
               "  debug.ini junto do executável liga o rastreio SQL.\n"
               "\n"
               "Variáveis de ambiente (vencem o arquivo):\n"
               "  VELMAR_CONFIG             o arquivo de configuração (padrão: pralix.ini junto do executável)\n"
               "  VELMAR_PORT               porta de escuta ([Server] Port)\n"
               "  VELMAR_LISTEN             endereço de escuta ([Server] ListenAddress; vazio: todos)\n"
               "  VELMAR_STORAGE_PATH       raiz dos arquivos guardados (padrão: storage/ junto do executável)\n"
               "  VELMAR_LOG_PATH           pasta dos logs (padrão: logs/ junto do executável)\n"
               "  VELMAR_DB_PASSWORD        senha do banco quando o arquivo não tem [Database] Password\n"
               "  VELMAR_DB_PASSFILE        arquivo de senhas dos papéis quando o arquivo não tem [Database] PassFile\n"
               "  TORDIX_URL                serviço fiscal (padrão http://127.0.0.1:8001)\n"
               "  VELMAR_CEP_URL, VELMAR_VEICULO_URL, VELMAR_PLACA_URL, VELMAR_PLACA_CREDENCIAL,\n"
               "  VELMAR_QRCODE_URL, VELMAR_CNPJ_URL   os serviços de [Servicos]\n"
               "\n"
               "  --help      esta ajuda\n"
               "  --version   versão e build\n";
}

void PrintVersion() {
  std::cout << "Velmar AppServer " << kVelmarVersion << " (build " << kVelmarBuild << ", " << kVelmarCompiled << ")\n";
}

}  // namespace
}  // namespace velmar

int main(int argc, char** argv) {
  using namespace velmar;
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    PrintUsage();
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    PrintVersion();
    return 0;
  }
  // Anything else on the command line is a mistake: nothing starts.
  if (argc >= 2 && std::string_view(argv[1]) != "--comandos-alteracao") {
    std::cerr << "Argumento desconhecido: " << argv[1] << " (veja --help)" << std::endl;
    return 2;
  }
  // "--comandos-alteracao" lists the commands the module table declares as
  // changes although their names carry no change word, one a line, and
  // starts nothing (the audit trail's tests read it).
  if (argc == 2 && std::string_view(argv[1]) == "--comandos-alteracao") {
    for (const std::string& c : DeclaredChanges()) std::cout << c << '\n';
    return 0;
  }
  // Large read buffers (up to 4 MiB per connection) always come from mmap,
  // so their memory goes back to the system when a connection ends.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // A fixed mmap threshold also fixes the trim threshold at glibc's 128 KiB:
  // every reply of a few thousand rows (libpq's result is many small blocks)
  // would hand its heap back to the kernel and fault it in again for the
  // next. Up to 8 MiB of free heap stays with each arena; results past that
  // are still given back (TRowList, the reply's refusal paths).
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, StopSignalHandler);
  std::signal(SIGTERM, StopSignalHandler);
  std::signal(SIGHUP, StopSignalHandler);
  std::signal(SIGQUIT, StopSignalHandler);
  sigemptyset(&StopSignals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&StopSignals, s);
  pthread_sigmask(SIG_BLOCK, &StopSignals, &WaitMask);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigdelset(&WaitMask, s);

  int exitCode = 0;
  Logger().Info("Aplicacao iniciada");
  {
    std::unique_ptr<TVelmarServer> app;
    try {
      app = std::make_unique<TVelmarServer>();
      app->DoRun();
    } catch (const std::exception& e) {
      std::cout.flush();
      std::cerr << "Exceção fatal [" << ExceptionClassName(e) << "]: " << e.what() << std::endl;
      Logger().Error("Falha na inicialização do servidor", e);
      exitCode = 1;
    }
  }
  Logger().Info("Aplicacao finalizada");
  ReleaseConnDiag();
  return exitCode;
}
