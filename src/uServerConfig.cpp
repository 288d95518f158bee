#include "uServerConfig.h"

#include "Core/uIniFile.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "uClientSession.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace velmar {

std::string LocalDBHost;
int LocalDBPort = 5432;
std::string LocalDBPassword;
bool LocalDBPasswordConfigured = false;
std::string LocalDBPassFile;
TPassFile LocalDBPassLines;
std::string LocalListenPort = "9090";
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
std::string ServicoSetting(TIniFile& ini, const char* key, const char* envName, const char* def) {
  if (const char* env = std::getenv(envName); env && *env) return env;
  return ini.ReadString("Servicos", key, def);
}

void LoadServicosConfig(TIniFile& ini) {
  ServicosCepURL = ServicoSetting(ini, "CepURL", "VELMAR_CEP_URL", "https://viacep.com.br");
  ServicosVeiculoURL = ServicoSetting(ini, "VeiculoURL", "VELMAR_VEICULO_URL", "https://brasilapi.com.br");
  ServicosPlacaURL = ServicoSetting(ini, "PlacaURL", "VELMAR_PLACA_URL", "https://api.consultarplaca.com.br");
  ServicosPlacaCredencial = ServicoSetting(ini, "PlacaCredencial", "VELMAR_PLACA_CREDENCIAL", "");
  ServicosQRCodeURL = ServicoSetting(ini, "QRCodeURL", "VELMAR_QRCODE_URL", kDefaultQRCodeURL);
  ServicosCnpjURL = ServicoSetting(ini, "CnpjURL", "VELMAR_CNPJ_URL", "https://brasilapi.com.br");
  ServicosCepTimeoutSegundos = static_cast<int>(
      std::clamp<long long>(ini.ReadInteger("Servicos", "CepTimeoutSegundos", kDefaultCepTimeoutSegundos), 2, 300));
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

namespace {
void LoadStorageConfig(TIniFile& ini) {
  const long long v = ini.ReadInteger("Storage", "MaxFileBytes", kDefaultStorageMaxFileBytes);
  StorageMaxFileBytes = v >= 1 ? v : kDefaultStorageMaxFileBytes;
  std::cout << "[Config] Storage MaxFileBytes: " << StorageMaxFileBytes << std::endl;
}
}  // namespace
// ---- end of stored files ----

// ---- card payments (section "TEF") ----
std::string TefFenzorPermitidos;

// ---- capacity ----
int ServerOutsideWorkers = kDefaultOutsideWorkers;
int ServerTenantOutsideMax = kDefaultTenantOutsideMax;
int ServerOutsideDestinationShare = kDefaultOutsideDestinationShare;
int DatabaseMaxConnections = 64;
bool DatabaseMaxConnectionsConfigured = false;
int DatabaseReserveConnections = kDefaultReserveConnections;
int DatabaseEvictIdleSeconds = kDefaultEvictIdleSeconds;
int DatabaseConnectTimeoutSeconds = kDefaultConnectTimeoutSeconds;
int ServerRequestWorkers = 2;
int ServerTenantWorkerShare = 50;
int ServerMaxClients = kDefaultMaxClients;
int ServerTenantSlotShare = kDefaultTenantSlotShare;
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
int ServerMaxReplyBytes = kDefaultMaxReplyBytes;
long long ServerReplyMemoryBytes = kDefaultReplyMemoryBytes;
int ServerTenantReplyShare = kDefaultTenantReplyShare;

namespace {
int Clamped(TIniFile& ini, const char* section, const char* key, long long def, long long lo, long long hi) {
  return static_cast<int>(std::clamp<long long>(ini.ReadInteger(section, key, def), lo, hi));
}

// Connections are cheap (an idle one holds a few KiB); descriptors are the
// bound. The soft limit goes up to the hard one.
long long RaiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? 1LL << 20 : static_cast<long long>(rl.rlim_cur);
}

// Each connection slot is counted as two descriptors (the token-less room
// adds half as many again, and an evicted or refused connection holds its
// descriptor a moment longer); the pool, the outside calls and the logs keep
// kReservedFiles.
constexpr long long kReservedFiles = 256;
int MaxClientsFor(long long openFiles) {
  return static_cast<int>(std::clamp<long long>((openFiles - kReservedFiles) / 2, 1, 100000));
}

void LoadCapacityConfig(TIniFile& ini) {
  ServerOutsideWorkers =
      Clamped(ini, "Server", "OutsideWorkers", kDefaultOutsideWorkers, kMinOutsideWorkers, kMaxOutsideWorkers);
  ServerTenantOutsideMax = Clamped(ini, "Server", "TenantOutsideMax", kDefaultTenantOutsideMax, 1, kMaxOutsideWorkers);
  ServerOutsideDestinationShare =
      Clamped(ini, "Server", "OutsideDestinationShare", kDefaultOutsideDestinationShare, 1, 100);
  const long long cores = std::max(1u, std::thread::hardware_concurrency());
  ServerRequestWorkers = Clamped(ini, "Server", "RequestWorkers", cores, 2, 256);
  ServerTenantWorkerShare = Clamped(ini, "Server", "TenantWorkerShare", 50, 1, 100);
  ServerOpenFiles = RaiseOpenFileLimit();
  const int maxClients = Clamped(ini, "Server", "MaxClients", kDefaultMaxClients, 1, 100000);
  ServerMaxClients = ServerOpenFiles > 0 ? std::min(maxClients, MaxClientsFor(ServerOpenFiles)) : maxClients;
  ServerTenantSlotShare = Clamped(ini, "Server", "TenantSlotShare", kDefaultTenantSlotShare, 1, 100);
  ServerUserMaxClients = Clamped(ini, "Server", "UserMaxClients", kDefaultUserMaxClients, 1, 100000);
  ServerTokenlessPerAddress = Clamped(ini, "Server", "TokenlessPerAddress", kDefaultTokenlessPerAddress, 1, 100000);
  ServerTokenlessLifeSeconds = Clamped(ini, "Server", "TokenlessLifeSeconds", kDefaultTokenlessLifeSeconds, 10, 3600);
  ServerKnownPeerDays = Clamped(ini, "Server", "KnownPeerDays", kDefaultKnownPeerDays, 1, 365);
  ServerKnownPeerMax = Clamped(ini, "Server", "KnownPeerMax", kDefaultKnownPeerMax, 1, 1000000);
  ServerStrangerBlockV4 = Clamped(ini, "Server", "StrangerBlockV4", kDefaultStrangerBlockV4, 8, 32);
  ServerStrangerBlockV6 = Clamped(ini, "Server", "StrangerBlockV6", kDefaultStrangerBlockV6, 16, 128);
  ServerUnusedSessionSeconds = Clamped(ini, "Server", "UnusedSessionSeconds", UNUSED_SESSION_SECONDS, 1, 86400);
  ServerUnusedSessionGraceSeconds =
      Clamped(ini, "Server", "UnusedSessionGraceSeconds", UNUSED_SESSION_GRACE_SECONDS, 1, 600);
  ServerImportMaxItems = Clamped(ini, "Server", "ImportMaxItems", kDefaultImportMaxItems, 1, 1000000);
  ServerKeepAliveSeconds = Clamped(ini, "Server", "KeepAliveSeconds", kDefaultKeepAliveSeconds, 1, 7200);
  ServerWriteStallSeconds = Clamped(ini, "Server", "WriteStallSeconds", kDefaultWriteStallSeconds, 1, 3600);
  ServerKeepAliveIntervalSeconds =
      Clamped(ini, "Server", "KeepAliveIntervalSeconds", kDefaultKeepAliveIntervalSeconds, 1, 600);
  ServerPartialLineSeconds = Clamped(ini, "Server", "PartialLineSeconds", kDefaultPartialLineSeconds, 1, 3600);
  ServerTokenDeadlineSeconds = Clamped(ini, "Server", "TokenDeadlineSeconds", kDefaultTokenDeadlineSeconds, 1, 600);
  ServerMaxReplyBytes = Clamped(ini, "Server", "MaxReplyBytes", kDefaultMaxReplyBytes, 64 * 1024, 1 << 30);
  ServerReplyMemoryBytes = std::clamp<long long>(
      ini.ReadInteger("Server", "ReplyMemoryBytes", kDefaultReplyMemoryBytes), 16LL << 20, 64LL << 30);
  ServerTenantReplyShare = Clamped(ini, "Server", "TenantReplyShare", kDefaultTenantReplyShare, 1, 100);
  DatabaseMaxConnectionsConfigured = ini.ValueExists("Database", "MaxConnections");
  DatabaseMaxConnections = Clamped(ini, "Database", "MaxConnections", 64, 1, 100000);
  DatabaseReserveConnections = Clamped(ini, "Database", "ReserveConnections", kDefaultReserveConnections, 0, 100000);
  DatabaseEvictIdleSeconds = Clamped(ini, "Database", "EvictIdleSeconds", kDefaultEvictIdleSeconds, 0, 86400);
  DatabaseConnectTimeoutSeconds =
      Clamped(ini, "Database", "ConnectTimeoutSeconds", kDefaultConnectTimeoutSeconds, 1, 300);
  std::cout << "[Config] RequestWorkers: " << ServerRequestWorkers << std::endl;
  std::cout << "[Config] OutsideWorkers: " << ServerOutsideWorkers << std::endl;
  std::cout << "[Config] TenantWorkerShare: " << ServerTenantWorkerShare
            << "% | TenantOutsideMax: " << ServerTenantOutsideMax << std::endl;
  const auto perDestination =
      TDestinationGate::LimitsFor(ServerOutsideWorkers, ServerTenantOutsideMax, ServerOutsideDestinationShare);
  std::cout << "[Config] OutsideDestinationShare: " << ServerOutsideDestinationShare << "% (por serviço "
            << perDestination.PerDestination << ", por base " << perDestination.PerKeyDestination << ")" << std::endl;
  // Outside calls are capped per tenant by a number now, whatever the size of the pool.
  if (ini.ValueExists("Server", "TenantOutsideShare"))
    std::cout << "[Config] TenantOutsideShare ignorado: use TenantOutsideMax" << std::endl;
  std::cout << "[Config] Arquivos abertos: " << ServerOpenFiles << " (MaxClients até " << MaxClientsFor(ServerOpenFiles)
            << ")" << std::endl;
  std::cout << "[Config] MaxClients: " << ServerMaxClients << std::endl;
  std::cout << "[Config] TenantSlotShare: " << ServerTenantSlotShare << "% | UserMaxClients: " << ServerUserMaxClients
            << std::endl;
  std::cout << "[Config] TokenlessPerAddress: "
            << std::min(ServerTokenlessPerAddress, std::max(1, ServerMaxClients / 2))
            << " | TokenlessLifeSeconds: " << ServerTokenlessLifeSeconds << std::endl;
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
  if (DatabaseMaxConnectionsConfigured)
    std::cout << "[Config] MaxConnections: " << DatabaseMaxConnections << std::endl;
  else
    std::cout << "[Config] MaxConnections: max_connections do PostgreSQL - " << DatabaseReserveConnections << std::endl;
  std::cout << "[Config] EvictIdleSeconds: " << DatabaseEvictIdleSeconds << std::endl;
  if (DatabaseConnectTimeoutSeconds != kDefaultConnectTimeoutSeconds)
    std::cout << "[Config] ConnectTimeoutSeconds: " << DatabaseConnectTimeoutSeconds << std::endl;
  std::cout << "[Config] ImportMaxItems: " << ServerImportMaxItems << std::endl;
}
}  // namespace
// ---- end of capacity ----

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

namespace {
int PositiveSetting(TIniFile& ini, const char* key, int def, int max = 1000000) {
  const long long v = ini.ReadInteger("Seguranca", key, def);
  return (v >= 1 && v <= max) ? static_cast<int>(v) : def;
}

void LoadSegurancaConfig(TIniFile& ini) {
  SegurancaSenhaReset = ini.ReadString("Seguranca", "SenhaReset", kDefaultSenhaReset);
  SegurancaLoginMaxFalhas = PositiveSetting(ini, "LoginMaxFalhas", kDefaultLoginMaxFalhas);
  SegurancaLoginMaxFalhasEndereco = PositiveSetting(ini, "LoginMaxFalhasEndereco", kDefaultLoginMaxFalhasEndereco);
  SegurancaLoginJanelaSegundos = PositiveSetting(ini, "LoginJanelaSegundos", kDefaultLoginJanelaSegundos);
  SegurancaLoginBloqueioSegundos = PositiveSetting(ini, "LoginBloqueioSegundos", kDefaultLoginBloqueioSegundos);
  SegurancaLoginAtrasoPassoMs = PositiveSetting(ini, "LoginAtrasoPassoMs", kDefaultLoginAtrasoPassoMs);
  SegurancaLoginAtrasoMaximoSegundos =
      PositiveSetting(ini, "LoginAtrasoMaximoSegundos", kDefaultLoginAtrasoMaximoSegundos);
  std::cout << "[Config] Login: " << SegurancaLoginMaxFalhas << " falhas por login em " << SegurancaLoginJanelaSegundos
            << " s; bloqueio de " << SegurancaLoginBloqueioSegundos << " s; endereco que falhou espera "
            << SegurancaLoginAtrasoPassoMs << " ms por falha, ate " << SegurancaLoginAtrasoMaximoSegundos << " s"
            << std::endl;
  SegurancaLoginMaxEntradas = PositiveSetting(ini, "LoginMaxEntradas", kDefaultLoginMaxEntradas);
  std::cout << "[Config] LoginMaxEntradas: " << SegurancaLoginMaxEntradas << std::endl;
  SegurancaLoginVagasPorBanco = PositiveSetting(ini, "LoginVagasPorBanco", kDefaultLoginVagasPorBanco, 1024);
  SegurancaLoginConferenciasPorPapel =
      PositiveSetting(ini, "LoginConferenciasPorPapel", kDefaultLoginConferenciasPorPapel, 64);
  SegurancaLoginParteEstranhos = PositiveSetting(ini, "LoginParteEstranhos", kDefaultLoginParteEstranhos, 100);
  std::cout << "[Config] Login: " << SegurancaLoginVagasPorBanco << " vagas por banco, "
            << SegurancaLoginConferenciasPorPapel << " conferencias por papel; estranhos ate "
            << SegurancaLoginParteEstranhos << "%" << std::endl;
}
}  // namespace
// ---- end of security ----

namespace {
bool ValidPort(long long p) { return p >= 1 && p <= 65535; }

// The roles' password file; its passwords are never printed.
void LoadPassFile(TIniFile& ini, const std::string& iniPath) {
  std::string file = ini.ReadString("Database", "PassFile", "");
  if (file.empty()) file = Trim(GetEnv("VELMAR_DB_PASSFILE"));
  LocalDBPassLines = TPassFile();
  LocalDBPassFile.clear();
  if (file.empty()) {
    if (LocalDBPasswordConfigured || !GetEnv("VELMAR_DB_PASSWORD").empty())
      std::cout << "[Config] Sem arquivo de senhas: todos os papéis entram com a mesma senha (tenants não isolados)"
                << std::endl;
    return;
  }
  std::filesystem::path p(file);
  if (p.is_relative()) p = std::filesystem::path(iniPath).parent_path() / p;
  LocalDBPassFile = p.lexically_normal().string();
  std::string problem;
  LocalDBPassLines = TPassFile::Load(LocalDBPassFile, problem);
  if (!problem.empty())
    std::cout << "[Config] AVISO: arquivo de senhas " << LocalDBPassFile << ": " << problem << std::endl;
  else
    std::cout << "[Config] Arquivo de senhas: " << LocalDBPassFile << " (" << LocalDBPassLines.Lines() << " linhas)"
              << std::endl;
}
}  // namespace

void LoadServerConfigFrom(const std::string& path) {
  std::cout << "[Config] Lendo: " << path << std::endl;
  const bool exists = std::filesystem::exists(path);
  std::cout << "[Config] Arquivo existe: " << (exists ? "True" : "False") << std::endl;

  TIniFile ini(path);
  LocalDBHost = ini.ReadString("Database", "Host", "");
  const long long dbPort = ini.ReadInteger("Database", "Port", 5432);
  LocalDBPasswordConfigured = ini.ValueExists("Database", "Password");
  LocalDBPassword = ini.ReadString("Database", "Password", "", /*raw=*/true);
  LoadPassFile(ini, path);

  const long long listenPort = ini.ReadInteger("Server", "Port", 9090);
  if (!ValidPort(listenPort) || !ValidPort(dbPort))
    throw std::runtime_error("Porta invalida em pralix.ini (1 a 65535).");
  LocalDBPort = static_cast<int>(dbPort);
  LocalListenPort = std::to_string(listenPort);

  LoadServicosConfig(ini);
  LoadSegurancaConfig(ini);
  FiscalTordixPermitidos = ini.ReadString("Fiscal", "TordixPermitidos", "");
  FiscalXmlDir = ini.ReadString("Fiscal", "XmlDir", "");
  TefFenzorPermitidos = ini.ReadString("TEF", "FenzorPermitidos", "");
  LoadCapacityConfig(ini);
  LoadStorageConfig(ini);

  RelayEnabled = ini.ReadBool("Relay", "Enabled", false);
  RelayHost = kDefaultRelayHost;
  RelayPort = 4570;
  RelayEmpresaID.clear();
  RelayToken.clear();
  std::cout << "[Config] Relay Enabled lido: " << (RelayEnabled ? "True" : "False") << std::endl;

  if (RelayEnabled) {
    RelayHost = ini.ReadString("Relay", "Host", kDefaultRelayHost);
    const long long relayPort = ini.ReadInteger("Relay", "Port", 4570);
    RelayEmpresaID = ini.ReadString("Relay", "EmpresaID", "");
    RelayToken = ini.ReadString("Relay", "Token", "");
    std::cout << "[Config] Relay EmpresaID: " << RelayEmpresaID << std::endl;
    if (RelayHost.empty() || !ValidPort(relayPort))
      throw std::runtime_error("Servidor ou porta do relay invalido em pralix.ini.");
    RelayPort = static_cast<int>(relayPort);
    if (RelayEmpresaID.empty() || RelayToken.empty()) {
      std::cout << "[Config] Relay desabilitado: EmpresaID ou Token vazios" << std::endl;
      RelayEnabled = false;
    }
  }
}

void LoadServerConfig() { LoadServerConfigFrom(ExeDir() + "pralix.ini"); }

}  // namespace velmar
