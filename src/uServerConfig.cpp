/*
 * Fills the process-wide settings from an ini file and reports what was loaded on the console.
 * SettingsTable ties each section and key to the address of a variable, and Apply writes through
 * those addresses. LoadServerConfigFrom then runs the steps that depend on several values: the
 * password file, environment overrides, the descriptor limit with the client ceiling, and the
 * relay checks. The order matters, because the printing functions and LoadPassFile read globals
 * that earlier steps must have set. A refused setting, or an enabled relay with a bad host or
 * port, ends the load with a std::runtime_error.
 */
#include "uServerConfig.h"

#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "Core/uSettingsFile.h"
#include "uClientSession.h"
#include "uLogger.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmar {

std::string LocalDBHost;
int LocalDBPort = 5432;
std::string LocalDBPassword;
// Set from file.Has on the Password key, not from the password's text. LoadPassFile reads it, so
// it has to be set before that call.
bool LocalDBPasswordConfigured = false;
std::string LocalDBPassFile;
TPassFile LocalDBPassLines;
// Text form of gListenPort, rebuilt on each load; the settings row fills the number, not this
// string.
std::string LocalListenPort = "9090";
// What the file asks for at first, then the final decision: it goes back to false when the relay
// is enabled but its EmpresaID or Token is empty.
bool RelayEnabled = false;
std::string RelayHost = kDefaultRelayHost;
int RelayPort = 4570;
std::string RelayEmpresaID;
std::string RelayToken;

// ---- outside lookup services (section "Servicos") ----
std::string ServicosCepURL;
std::string ServicosVeiculoURL;
std::string ServicosPlacaURL;
std::string ServicosPlacaCredencial;
std::string ServicosQRCodeURL = kDefaultQRCodeURL;
std::string ServicosCnpjURL;
int ServicosCepTimeoutSegundos = kDefaultCepTimeoutSegundos;

namespace {
// Each lookup service's address and credential has an environment override.
void ServicoOverrides() {
  // Runs after file.Apply, so a variable set in the environment wins over the file. One that is
  // set but empty counts as unset, so it can't be used to blank an address.
  const std::pair<std::string*, const char*> overrides[] = {
      {&ServicosCepURL, "VELMAR_CEP_URL"},       {&ServicosVeiculoURL, "VELMAR_VEICULO_URL"},
      {&ServicosPlacaURL, "VELMAR_PLACA_URL"},   {&ServicosPlacaCredencial, "VELMAR_PLACA_CREDENCIAL"},
      {&ServicosQRCodeURL, "VELMAR_QRCODE_URL"}, {&ServicosCnpjURL, "VELMAR_CNPJ_URL"},
  };
  for (const auto& [target, envName] : overrides)
    if (const char* env = std::getenv(envName); env && *env) *target = env;
  // The timeout has no environment override; it is only reported here, and only when it differs
  // from the default.
  if (ServicosCepTimeoutSegundos != kDefaultCepTimeoutSegundos)
    std::cout << "[Config] CepTimeoutSegundos: " << ServicosCepTimeoutSegundos << std::endl;
}
}  // namespace
// ---- end of outside lookup services ----

// ---- fiscal service (section "Fiscal") ----
std::string FiscalTordixPermitidos;
std::string FiscalXmlDir;

// ---- stored files (section "Storage") ----
int64_t StorageMaxFileBytes = kDefaultStorageMaxFileBytes;

// ---- end of stored files ----

// ---- card payments (section "TEF") ----
std::string TefFenzorPermitidos;

// ---- capacity ----
int ServerOutsideWorkers = kDefaultOutsideWorkers;
// A count of calls, unlike OutsideDestinationShare below, which is a percentage from 1 to 100.
int ServerTenantOutsideMax = kDefaultTenantOutsideMax;
int ServerOutsideDestinationShare = kDefaultOutsideDestinationShare;
// The table also defaults to 64, so the number alone can't tell a chosen 64 from an absent key.
// DatabaseMaxConnectionsConfigured carries that difference.
int DatabaseMaxConnections = 64;
bool DatabaseMaxConnectionsConfigured = false;
int DatabaseReserveConnections = kDefaultReserveConnections;
int DatabaseEvictIdleSeconds = kDefaultEvictIdleSeconds;
int DatabaseConnectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
// Holds until the first load; after that the default follows the machine's core count, with 2 as
// its minimum.
int ServerRequestWorkers = 2;
int ServerTenantWorkerShare = 50;
// The effective ceiling, not the raw setting: the file's number lands in gMaxClients and may be
// lowered to what the descriptor limit can carry.
int ServerMaxClients = kDefaultMaxClients;
int ServerTenantSlotShare = kDefaultTenantSlotShare;
// Descriptor limit found at load. 0 means it could not be read, and MaxClients is then left as
// configured.
long long ServerOpenFiles = 0;
int ServerUserMaxClients = kDefaultUserMaxClients;
int ServerTokenlessPerAddress = kDefaultTokenlessPerAddress;
int ServerTokenlessLifeSeconds = kDefaultTokenlessLifeSeconds;
int ServerKnownPeerDays = kDefaultKnownPeerDays;
int ServerKnownPeerMax = kDefaultKnownPeerMax;
int ServerStrangerBlockV4 = kDefaultStrangerBlockV4;
int ServerStrangerBlockV6 = kDefaultStrangerBlockV6;
int ServerUnusedSessionSeconds = UNUSED_SESSION_SECONDS;
int ServerUnusedSessionGraceSeconds = UNUSED_SESSION_GRACE_SECONDS;
int ServerImportMaxItems = kDefaultImportMaxItems;
int ServerKeepAliveSeconds = kDefaultKeepAliveSeconds;
int ServerWriteStallSeconds = kDefaultWriteStallSeconds;
int ServerKeepAliveIntervalSeconds = kDefaultKeepAliveIntervalSeconds;
int ServerPartialLineSeconds = kDefaultPartialLineSeconds;
int ServerTokenDeadlineSeconds = kDefaultTokenDeadlineSeconds;
// An int, while its row fills the wider gMaxReplyBytes; the value is narrowed after the table has
// bounded it.
int ServerMaxReplyBytes = kDefaultMaxReplyBytes;
long long ServerReplyMemoryBytes = kDefaultReplyMemoryBytes;
int ServerTenantReplyShare = kDefaultTenantReplyShare;

// ---- security (section "Seguranca") ----
std::string SegurancaSenhaReset = kDefaultSenhaReset;
int SegurancaLoginMaxFalhas = kDefaultLoginMaxFalhas;
int SegurancaLoginMaxFalhasEndereco = kDefaultLoginMaxFalhasEndereco;
int SegurancaLoginJanelaSegundos = kDefaultLoginJanelaSegundos;
int SegurancaLoginBloqueioSegundos = kDefaultLoginBloqueioSegundos;
int SegurancaLoginAtrasoPassoMs = kDefaultLoginAtrasoPassoMs;
int SegurancaLoginAtrasoMaximoSegundos = kDefaultLoginAtrasoMaximoSegundos;
int SegurancaLoginMaxEntradas = kDefaultLoginMaxEntradas;
int SegurancaLoginVagasPorBanco = kDefaultLoginVagasPorBanco;
int SegurancaLoginConferenciasPorPapel = kDefaultLoginConferenciasPorPapel;
int SegurancaLoginParteEstranhos = kDefaultLoginParteEstranhos;

int ServerShutdownGraceSeconds = kDefaultShutdownGraceSeconds;
std::string ServerListenAddress;

namespace {
// Connections are cheap (an idle one holds a few KiB); descriptors are the
// bound. The soft limit goes up to the hard one.
long long RaiseOpenFileLimit() {
  rlimit rl{};
  // 0 tells the caller that the limit is unknown, which is different from a small limit.
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    // A finite hard limit can be requested as it is. With an unlimited one a concrete number is
    // requested instead: 1 << 20, or 1048576 descriptors.
    want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_max;
    // rl changes only when the system accepts the request. After a refusal the function still
    // returns the old soft limit, which is the one in force.
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  // An unlimited soft limit is reported as 1048576, so MaxClientsFor has an ordinary number to
  // calculate with.
  return rl.rlim_cur == RLIM_INFINITY ? 1LL << 20 : static_cast<long long>(rl.rlim_cur);
}

// Each connection slot is counted as two descriptors (the token-less room
// adds half as many again, and an evicted or refused connection holds its
// descriptor a moment longer); the pool, the outside calls and the logs keep
// kReservedFiles.
constexpr long long kReservedFiles = 256;
// With 1024 descriptors, (1024 - 256) / 2 gives 384 clients. At 256 or fewer the result is zero or
// negative and the clamp lifts it to 1; at 1048576 the division gives 524160 and the clamp cuts it
// to 100000, the same top as the MaxClients row.
int MaxClientsFor(long long openFiles) {
  return static_cast<int>(std::clamp<long long>((openFiles - kReservedFiles) / 2, 1, 100000));
}

// Read into these, then checked or converted into the globals.
int gListenPort = 9090;
std::string gPassFile;
// Wide enough to keep an out-of-range port exactly as written, so the relay check can reject it
// later instead of seeing an altered number.
long long gRelayPort = 4570;
long long gMaxReplyBytes = kDefaultMaxReplyBytes;
// The BigSetting rows here all fill long long variables, and int64_t may be a different type on
// some platforms; hence the separate variable and the later assignment.
long long gStorageMaxFileBytes = kDefaultStorageMaxFileBytes;
// The number asked for, before the descriptor limit is considered.
int gMaxClients = kDefaultMaxClients;

// Every key of pralix.ini, one row each: its section, name, the global it
// fills, default and range (a number outside is brought to the nearest bound
// and said; below the last number of a row the server would serve nobody,
// and it does not start). A key not in this table is reported unknown at
// start. Adding a key is adding its row.
std::vector<TSetting> SettingsTable() {
  // hardware_concurrency may return 0 when the count is unknown. That becomes 1 here, and the
  // RequestWorkers row raises it to 2; a machine with 8 cores gets 8.
  const long long cores = std::max(1u, std::thread::hardware_concurrency());
  // Together with INT64_MAX it leaves the relay port without a real range. A narrower row would
  // turn 70000 into 65535 and the relay would use a port nobody chose; this way the load can fail
  // with a clear error, and only when the relay is enabled.
  constexpr long long kNone = INT64_MIN;
  constexpr auto kBytes = TSettingKind::Bytes;
  // The rows hold addresses of globals, so the table can be built anew for each call and still
  // write to the same places. Two examples of the bounds: TokenlessLifeSeconds = 5 becomes 10,
  // while MaxClients = 0 falls below that row's last number and stops the start. The
  // IgnoredSetting row keeps TenantOutsideShare a recognised key although it fills nothing.
  return {
      TextSetting("Database", "Host", &LocalDBHost),
      PortSetting("Database", "Port", &LocalDBPort, 5432),
      SecretSetting("Database", "Password", &LocalDBPassword, "", /*raw=*/true),
      TextSetting("Database", "PassFile", &gPassFile),
      IntSetting("Database", "MaxConnections", &DatabaseMaxConnections, 64, 1, 100000, 1),
      IntSetting("Database", "ReserveConnections", &DatabaseReserveConnections, kDefaultReserveConnections, 0, 100000),
      IntSetting("Database", "EvictIdleSeconds", &DatabaseEvictIdleSeconds, kDefaultEvictIdleSeconds, 0, 86400),
      IntSetting("Database", "ConnectTimeoutSeconds", &DatabaseConnectTimeoutSeconds, kDefaultConnectTimeoutSeconds, 1,
                 300),

      PortSetting("Server", "Port", &gListenPort, 9090),
      TextSetting("Server", "ListenAddress", &ServerListenAddress),
      IntSetting("Server", "OutsideWorkers", &ServerOutsideWorkers, kDefaultOutsideWorkers, kMinOutsideWorkers,
                 kMaxOutsideWorkers, 1),
      IntSetting("Server", "TenantOutsideMax", &ServerTenantOutsideMax, kDefaultTenantOutsideMax, 1,
                 kMaxOutsideWorkers),
      IgnoredSetting("Server", "TenantOutsideShare"),
      IntSetting("Server", "OutsideDestinationShare", &ServerOutsideDestinationShare, kDefaultOutsideDestinationShare,
                 1, 100),
      IntSetting("Server", "RequestWorkers", &ServerRequestWorkers, std::max(2LL, cores), 2, 256, 1),
      IntSetting("Server", "TenantWorkerShare", &ServerTenantWorkerShare, 50, 1, 100),
      IntSetting("Server", "MaxClients", &gMaxClients, kDefaultMaxClients, 1, 100000, 1),
      IntSetting("Server", "TenantSlotShare", &ServerTenantSlotShare, kDefaultTenantSlotShare, 1, 100),
      IntSetting("Server", "UserMaxClients", &ServerUserMaxClients, kDefaultUserMaxClients, 1, 100000, 1),
      IntSetting("Server", "TokenlessPerAddress", &ServerTokenlessPerAddress, kDefaultTokenlessPerAddress, 1, 100000),
      IntSetting("Server", "TokenlessLifeSeconds", &ServerTokenlessLifeSeconds, kDefaultTokenlessLifeSeconds, 10, 3600),
      IntSetting("Server", "KnownPeerDays", &ServerKnownPeerDays, kDefaultKnownPeerDays, 1, 365),
      IntSetting("Server", "KnownPeerMax", &ServerKnownPeerMax, kDefaultKnownPeerMax, 1, 1000000),
      IntSetting("Server", "StrangerBlockV4", &ServerStrangerBlockV4, kDefaultStrangerBlockV4, 8, 32),
      IntSetting("Server", "StrangerBlockV6", &ServerStrangerBlockV6, kDefaultStrangerBlockV6, 16, 128),
      IntSetting("Server", "UnusedSessionSeconds", &ServerUnusedSessionSeconds, UNUSED_SESSION_SECONDS, 1, 86400),
      IntSetting("Server", "UnusedSessionGraceSeconds", &ServerUnusedSessionGraceSeconds, UNUSED_SESSION_GRACE_SECONDS,
                 1, 600),
      IntSetting("Server", "ImportMaxItems", &ServerImportMaxItems, kDefaultImportMaxItems, 1, 1000000),
      IntSetting("Server", "KeepAliveSeconds", &ServerKeepAliveSeconds, kDefaultKeepAliveSeconds, 1, 7200),
      IntSetting("Server", "KeepAliveIntervalSeconds", &ServerKeepAliveIntervalSeconds,
                 kDefaultKeepAliveIntervalSeconds, 1, 600),
      IntSetting("Server", "WriteStallSeconds", &ServerWriteStallSeconds, kDefaultWriteStallSeconds, 1, 3600),
      IntSetting("Server", "PartialLineSeconds", &ServerPartialLineSeconds, kDefaultPartialLineSeconds, 1, 3600),
      IntSetting("Server", "TokenDeadlineSeconds", &ServerTokenDeadlineSeconds, kDefaultTokenDeadlineSeconds, 1, 600),
      BigSetting("Server", "MaxReplyBytes", &gMaxReplyBytes, kDefaultMaxReplyBytes, 64 * 1024, 1 << 30, kBytes),
      BigSetting("Server", "ReplyMemoryBytes", &ServerReplyMemoryBytes, kDefaultReplyMemoryBytes, 16LL << 20,
                 64LL << 30, kBytes),
      IntSetting("Server", "TenantReplyShare", &ServerTenantReplyShare, kDefaultTenantReplyShare, 1, 100),
      IntSetting("Server", "ShutdownGraceSeconds", &ServerShutdownGraceSeconds, kDefaultShutdownGraceSeconds, 0, 3600),

      BigSetting("Storage", "MaxFileBytes", &gStorageMaxFileBytes, kDefaultStorageMaxFileBytes, 1, 1LL << 40, kBytes),
      TextSetting("TEF", "FenzorPermitidos", &TefFenzorPermitidos),
      TextSetting("Fiscal", "TordixPermitidos", &FiscalTordixPermitidos),
      TextSetting("Fiscal", "XmlDir", &FiscalXmlDir),

      BoolSetting("Relay", "Enabled", &RelayEnabled, false),
      TextSetting("Relay", "Host", &RelayHost, kDefaultRelayHost),
      BigSetting("Relay", "Port", &gRelayPort, 4570, kNone, INT64_MAX),
      TextSetting("Relay", "EmpresaID", &RelayEmpresaID),
      SecretSetting("Relay", "Token", &RelayToken),

      SecretSetting("Seguranca", "SenhaReset", &SegurancaSenhaReset, kDefaultSenhaReset),
      IntSetting("Seguranca", "LoginMaxFalhas", &SegurancaLoginMaxFalhas, kDefaultLoginMaxFalhas, 1, 1000000),
      IntSetting("Seguranca", "LoginMaxFalhasEndereco", &SegurancaLoginMaxFalhasEndereco,
                 kDefaultLoginMaxFalhasEndereco, 1, 1000000),
      IntSetting("Seguranca", "LoginJanelaSegundos", &SegurancaLoginJanelaSegundos, kDefaultLoginJanelaSegundos, 1,
                 1000000),
      IntSetting("Seguranca", "LoginBloqueioSegundos", &SegurancaLoginBloqueioSegundos, kDefaultLoginBloqueioSegundos,
                 1, 1000000),
      IntSetting("Seguranca", "LoginAtrasoPassoMs", &SegurancaLoginAtrasoPassoMs, kDefaultLoginAtrasoPassoMs, 1,
                 1000000),
      IntSetting("Seguranca", "LoginAtrasoMaximoSegundos", &SegurancaLoginAtrasoMaximoSegundos,
                 kDefaultLoginAtrasoMaximoSegundos, 1, 1000000),
      IntSetting("Seguranca", "LoginMaxEntradas", &SegurancaLoginMaxEntradas, kDefaultLoginMaxEntradas, 1, 1000000),
      IntSetting("Seguranca", "LoginVagasPorBanco", &SegurancaLoginVagasPorBanco, kDefaultLoginVagasPorBanco, 1, 1024),
      IntSetting("Seguranca", "LoginConferenciasPorPapel", &SegurancaLoginConferenciasPorPapel,
                 kDefaultLoginConferenciasPorPapel, 1, 64),
      IntSetting("Seguranca", "LoginParteEstranhos", &SegurancaLoginParteEstranhos, kDefaultLoginParteEstranhos, 1,
                 100),

      TextSetting("Servicos", "CepURL", &ServicosCepURL, "https://viacep.com.br"),
      TextSetting("Servicos", "VeiculoURL", &ServicosVeiculoURL, "https://brasilapi.com.br"),
      TextSetting("Servicos", "PlacaURL", &ServicosPlacaURL, "https://api.consultarplaca.com.br"),
      SecretSetting("Servicos", "PlacaCredencial", &ServicosPlacaCredencial),
      TextSetting("Servicos", "QRCodeURL", &ServicosQRCodeURL, kDefaultQRCodeURL),
      TextSetting("Servicos", "CnpjURL", &ServicosCnpjURL, "https://brasilapi.com.br"),
      IntSetting("Servicos", "CepTimeoutSegundos", &ServicosCepTimeoutSegundos, kDefaultCepTimeoutSegundos, 2, 300),
  };
}

// Expects the derived values to be final: ServerOpenFiles, ServerMaxClients, ServerMaxReplyBytes
// and DatabaseMaxConnectionsConfigured are read here as they stand. Several lines appear only when
// a value differs from its default, so their absence means the default is in use.
void PrintCapacity(const TSettingsFile& file) {
  std::cout << "[Config] RequestWorkers: " << ServerRequestWorkers << std::endl;
  std::cout << "[Config] OutsideWorkers: " << ServerOutsideWorkers << std::endl;
  std::cout << "[Config] TenantWorkerShare: " << ServerTenantWorkerShare
            << "% | TenantOutsideMax: " << ServerTenantOutsideMax << std::endl;
  // Turns the percentage into the call counts that result from the pool size and the tenant
  // maximum, so the log shows numbers and not just a share.
  const auto perDestination =
      TDestinationGate::LimitsFor(ServerOutsideWorkers, ServerTenantOutsideMax, ServerOutsideDestinationShare);
  std::cout << "[Config] OutsideDestinationShare: " << ServerOutsideDestinationShare << "% (por serviço "
            << perDestination.PerDestination << ", por base " << perDestination.PerKeyDestination << ")" << std::endl;
  // Outside calls are capped per tenant by a number now, whatever the size of the pool.
  if (file.Has("Server", "TenantOutsideShare"))
    std::cout << "[Config] TenantOutsideShare ignorado: use TenantOutsideMax" << std::endl;
  std::cout << "[Config] Arquivos abertos: " << ServerOpenFiles << " (MaxClients até " << MaxClientsFor(ServerOpenFiles)
            << ")" << std::endl;
  std::cout << "[Config] MaxClients: " << ServerMaxClients << std::endl;
  std::cout << "[Config] TenantSlotShare: " << ServerTenantSlotShare << "% | UserMaxClients: " << ServerUserMaxClients
            << std::endl;
  // Shows the setting capped at half of MaxClients, and at least 1. With MaxClients at 10, a
  // setting of 8 prints as 5; with MaxClients at 1, the half rounds down to 0 and is lifted to 1.
  // The global keeps the configured value.
  std::cout << "[Config] TokenlessPerAddress: "
            << std::min(ServerTokenlessPerAddress, std::max(1, ServerMaxClients / 2))
            << " | TokenlessLifeSeconds: " << ServerTokenlessLifeSeconds << std::endl;
  // The block values are printed as prefix lengths, which is why their rows stop at 32 for IPv4
  // and 128 for IPv6.
  std::cout << "[Config] KnownPeerDays: " << ServerKnownPeerDays << " | KnownPeerMax: " << ServerKnownPeerMax
            << " | StrangerBlockV4: /" << ServerStrangerBlockV4 << " | StrangerBlockV6: /" << ServerStrangerBlockV6
            << std::endl;
  std::cout << "[Config] KeepAliveSeconds: " << ServerKeepAliveSeconds
            << " | WriteStallSeconds: " << ServerWriteStallSeconds << std::endl;
  if (ServerMaxReplyBytes != kDefaultMaxReplyBytes)
    std::cout << "[Config] MaxReplyBytes: " << ServerMaxReplyBytes << std::endl;
  std::cout << "[Config] ReplyMemoryBytes: " << ServerReplyMemoryBytes
            << " | TenantReplyShare: " << ServerTenantReplyShare << "%" << std::endl;
  if (ServerKeepAliveIntervalSeconds != kDefaultKeepAliveIntervalSeconds)
    std::cout << "[Config] KeepAliveIntervalSeconds: " << ServerKeepAliveIntervalSeconds << std::endl;
  if (ServerPartialLineSeconds != kDefaultPartialLineSeconds)
    std::cout << "[Config] PartialLineSeconds: " << ServerPartialLineSeconds << std::endl;
  if (ServerTokenDeadlineSeconds != kDefaultTokenDeadlineSeconds)
    std::cout << "[Config] TokenDeadlineSeconds: " << ServerTokenDeadlineSeconds << std::endl;
  if (ServerUnusedSessionSeconds != UNUSED_SESSION_SECONDS)
    std::cout << "[Config] UnusedSessionSeconds: " << ServerUnusedSessionSeconds << std::endl;
  if (ServerUnusedSessionGraceSeconds != UNUSED_SESSION_GRACE_SECONDS)
    std::cout << "[Config] UnusedSessionGraceSeconds: " << ServerUnusedSessionGraceSeconds << std::endl;
  // Without the key the ceiling depends on the database server's own max_connections, so the log
  // gives the formula and not the unused 64.
  if (DatabaseMaxConnectionsConfigured)
    std::cout << "[Config] MaxConnections: " << DatabaseMaxConnections << std::endl;
  else
    std::cout << "[Config] MaxConnections: max_connections do PostgreSQL - " << DatabaseReserveConnections << std::endl;
  std::cout << "[Config] EvictIdleSeconds: " << DatabaseEvictIdleSeconds << std::endl;
  if (DatabaseConnectTimeoutSeconds != kDefaultConnectTimeoutSeconds)
    std::cout << "[Config] ConnectTimeoutSeconds: " << DatabaseConnectTimeoutSeconds << std::endl;
  std::cout << "[Config] ImportMaxItems: " << ServerImportMaxItems << std::endl;
  if (ServerShutdownGraceSeconds != kDefaultShutdownGraceSeconds)
    std::cout << "[Config] ShutdownGraceSeconds: " << ServerShutdownGraceSeconds << std::endl;
}

// Prints the login limits only. SegurancaSenhaReset is declared as a secret in the table and must
// stay out of this output.
void PrintSeguranca() {
  std::cout << "[Config] Login: " << SegurancaLoginMaxFalhas << " falhas por login em " << SegurancaLoginJanelaSegundos
            << " s; bloqueio de " << SegurancaLoginBloqueioSegundos << " s; endereco que falhou espera "
            << SegurancaLoginAtrasoPassoMs << " ms por falha, ate " << SegurancaLoginAtrasoMaximoSegundos << " s"
            << std::endl;
  std::cout << "[Config] LoginMaxEntradas: " << SegurancaLoginMaxEntradas << std::endl;
  std::cout << "[Config] Login: " << SegurancaLoginVagasPorBanco << " vagas por banco, "
            << SegurancaLoginConferenciasPorPapel << " conferencias por papel; estranhos ate "
            << SegurancaLoginParteEstranhos << "%" << std::endl;
}

// The roles' password file; its passwords are never printed.
void LoadPassFile(const std::string& configured, const std::string& iniPath) {
  std::string file = configured;
  // The ini key wins; the environment is consulted only when it is empty. Trimming makes a
  // variable holding just spaces count as absent.
  if (file.empty()) file = Trim(GetEnv("VELMAR_DB_PASSFILE"));
  // Cleared before anything else, so a later load that names no file doesn't keep the previous
  // path and passwords.
  LocalDBPassLines = TPassFile();
  LocalDBPassFile.clear();
  if (file.empty()) {
    // The shared-password notice makes sense only if a password was given, in the file or in the
    // environment; otherwise the function returns silently.
    if (LocalDBPasswordConfigured || !GetEnv("VELMAR_DB_PASSWORD").empty())
      std::cout << "[Config] Sem arquivo de senhas: todos os papéis entram com a mesma senha (tenants não isolados)"
                << std::endl;
    return;
  }
  std::filesystem::path p(file);
  // A relative path starts at the ini file's folder, not at the working directory, and this also
  // holds for a path from the environment. For /opt/app/pralix.ini, "../senhas" becomes
  // /opt/senhas after normalising.
  if (p.is_relative()) p = std::filesystem::path(iniPath).parent_path() / p;
  LocalDBPassFile = p.lexically_normal().string();
  std::string problem;
  LocalDBPassLines = TPassFile::Load(LocalDBPassFile, problem);
  // A problem with the password file is a warning, not a failure: loading goes on with whatever
  // Load returned.
  if (!problem.empty())
    std::cout << "[Config] AVISO: arquivo de senhas " << LocalDBPassFile << ": " << problem << std::endl;
  else
    std::cout << "[Config] Arquivo de senhas: " << LocalDBPassFile << " (" << LocalDBPassLines.Lines() << " linhas)"
              << std::endl;
}

}  // namespace

// Builds names such as "[Server] Port" from the same table that Apply uses, so a new row shows up
// here by itself. Ignored keys are listed too.
std::vector<std::string> KnownSettingNames() {
  std::vector<std::string> names;
  for (const TSetting& s : SettingsTable()) names.push_back(std::string("[") + s.Section + "] " + s.Key);
  return names;
}

void LoadServerConfigFrom(const std::string& path) {
  std::cout << "[Config] Lendo: " << path << std::endl;
  bool exists = false;
  // A missing file does not stop the load at this point; exists is only printed.
  TSettingsFile file = TSettingsFile::Load(path, exists);
  std::cout << "[Config] Arquivo existe: " << (exists ? "True" : "False") << std::endl;

  // Has to come before everything below, since the later steps convert, override or check what the
  // rows have written.
  file.Apply(SettingsTable());
  for (const std::string& notice : file.Notices()) {
    std::cout << notice << std::endl;
    Logger().Warning(notice);
  }
  // Every refusal is printed so that all of them can be corrected in one go; the exception carries
  // just the first.
  if (!file.Refusals().empty()) {
    for (const std::string& refusal : file.Refusals()) std::cout << "[Config] ERRO: " << refusal << std::endl;
    throw std::runtime_error(file.Refusals().front());
  }

  LocalDBPasswordConfigured = file.Has("Database", "Password");
  LoadPassFile(gPassFile, path);
  LocalListenPort = std::to_string(gListenPort);
  // Where every tenant database lives; no secret in it.
  std::cout << "[Config] PostgreSQL: " << (LocalDBHost.empty() ? "127.0.0.1" : LocalDBHost) << ":" << LocalDBPort
            << std::endl;

  ServicoOverrides();
  PrintSeguranca();
  // The row's upper bound of 1 << 30 fits in an int, so nothing is lost. Raising that bound to 1
  // << 31 or more would break this conversion.
  ServerMaxReplyBytes = static_cast<int>(gMaxReplyBytes);
  ServerOpenFiles = RaiseOpenFileLimit();
  // The limit must be raised first, or the ceiling would come from the old, lower number. With
  // 4096 descriptors the ceiling is 1920, so a request for 5000 becomes 1920 and one for 1000
  // stays.
  ServerMaxClients = ServerOpenFiles > 0 ? std::min(gMaxClients, MaxClientsFor(ServerOpenFiles)) : gMaxClients;
  DatabaseMaxConnectionsConfigured = file.Has("Database", "MaxConnections");
  PrintCapacity(file);
  StorageMaxFileBytes = gStorageMaxFileBytes;
  std::cout << "[Config] Storage MaxFileBytes: " << StorageMaxFileBytes << std::endl;

  std::cout << "[Config] Relay Enabled lido: " << (RelayEnabled ? "True" : "False") << std::endl;
  // A disabled relay drops whatever the file said about it, so a bad port left in an unused
  // section doesn't prevent the start.
  if (!RelayEnabled) {
    RelayHost = kDefaultRelayHost;
    RelayPort = 4570;
    RelayEmpresaID.clear();
    RelayToken.clear();
    return;
  }
  std::cout << "[Config] Relay EmpresaID: " << RelayEmpresaID << std::endl;
  // Checked before the credentials, so an enabled relay with a bad port fails even when its Token
  // is empty.
  if (RelayHost.empty() || gRelayPort < 1 || gRelayPort > 65535)
    throw std::runtime_error("Servidor ou porta do relay invalido em pralix.ini.");
  RelayPort = static_cast<int>(gRelayPort);
  // Missing credentials only switch the relay off and the server still starts; host and port keep
  // their loaded values.
  if (RelayEmpresaID.empty() || RelayToken.empty()) {
    std::cout << "[Config] Relay desabilitado: EmpresaID ou Token vazios" << std::endl;
    RelayEnabled = false;
  }
}

std::string ServerConfigPath() {
  // VELMAR_CONFIG replaces the whole path, file name included. The fallback is plain
  // concatenation, so it relies on ExeDir ending with a separator.
  const std::string path = GetEnv("VELMAR_CONFIG");
  return path.empty() ? ExeDir() + "pralix.ini" : path;
}

void LoadServerConfig() { LoadServerConfigFrom(ServerConfigPath()); }

}  // namespace velmar
