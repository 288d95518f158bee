#pragma once
// Configuration read once from "pralix.ini" next to the executable, before
// any other thread exists; read-only afterwards.

#include "Core/uPassFile.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

extern std::string LocalDBHost;
extern int LocalDBPort;
extern std::string LocalDBPassword;
extern bool LocalDBPasswordConfigured;
// The roles' own passwords: "PassFile" of section "Database" (else
// VELMAR_DB_PASSFILE) names a file in libpq's password-file format; a path
// that is not absolute is taken from the folder of "pralix.ini". A role with
// a line there logs in with that password; the others with the one above.
extern std::string LocalDBPassFile;
extern TPassFile LocalDBPassLines;
extern std::string LocalListenPort;
extern bool RelayEnabled;
extern std::string RelayHost;
extern int RelayPort;
extern std::string RelayEmpresaID;
extern std::string RelayToken;

// The relay service has no built-in address: an enabled relay must name its host.
inline constexpr const char* kDefaultRelayHost = "";

// ---- outside lookup services (section "Servicos") ----
// Base addresses of the postal-code, public vehicle and paid plate services,
// and the server's own plate-service credential ("e-mail:key", empty = not
// configured). Each key has an environment override (VELMAR_CEP_URL,
// VELMAR_VEICULO_URL, VELMAR_PLACA_URL, VELMAR_PLACA_CREDENCIAL). The
// credential is never printed.
extern std::string ServicosCepURL;
extern std::string ServicosVeiculoURL;
extern std::string ServicosPlacaURL;
extern std::string ServicosPlacaCredencial;
// Base address of the public QR-image service that the PIX charge e-mails
// point to ("QRCodeURL", VELMAR_QRCODE_URL); the server never calls it.
inline constexpr const char* kDefaultQRCodeURL = "https://api.qrserver.com";
extern std::string ServicosQRCodeURL;
extern std::string ServicosCnpjURL;
// How long a postal-code lookup may take, its connect included
// ("CepTimeoutSegundos", 2-300, default 23); a call counts as hanging after
// half of it.
inline constexpr int kDefaultCepTimeoutSegundos = 23;
extern int ServicosCepTimeoutSegundos;

// ---- fiscal service (section "Fiscal") ----
// Bases of the fiscal service that a session or a request may choose besides
// TORDIX_URL and the loopback default ("TordixPermitidos", comma-separated).
extern std::string FiscalTordixPermitidos;
// The folder under which the fiscal XML resolver may look for XML files
// ("XmlDir"); a request names only a folder relative to it. Empty: the
// resolver never reads the disk.
extern std::string FiscalXmlDir;

// ---- stored files (section "Storage") ----
// The largest file a client may store ("MaxFileBytes", bytes, at least 1,
// default 10 MiB): a photo, a signature or a workflow attachment whose
// decoded content is larger is refused before anything is written.
extern int64_t StorageMaxFileBytes;
inline constexpr int64_t kDefaultStorageMaxFileBytes = 10 * 1024 * 1024;

// ---- card payments (section "TEF") ----
// Bases of the TEF proxy that a company may save and a request's "fenzor_url"
// may choose, besides the loopback default ("FenzorPermitidos",
// comma-separated); no other address is saved or spoken to.
extern std::string TefFenzorPermitidos;

// The password that "usuario.resetarsenha" gives ("SenhaReset" of section
// "Seguranca"); told to the administrator in the reply, never logged.
extern std::string SegurancaSenhaReset;
inline constexpr const char* kDefaultSenhaReset = "123";

// Sign-in guessing limits (section "Seguranca"): after "LoginMaxFalhas"
// failed sign-ins of one user (or portal login) of one tenant database
// within "LoginJanelaSegundos", that login is refused for
// "LoginBloqueioSegundos". A peer address that failed staff sign-ins on a
// tenant database waits "LoginAtrasoPassoMs" per recent failure before each
// further one there, at most "LoginAtrasoMaximoSegundos". One address may
// name "LoginMaxFalhasEndereco" databases that are none within the window.
// Each of those counts keeps at most "LoginMaxEntradas" logins or addresses
// (the oldest quiet ones go first). A value below 1 keeps the default.
extern int SegurancaLoginMaxFalhas;
extern int SegurancaLoginMaxFalhasEndereco;
extern int SegurancaLoginJanelaSegundos;
extern int SegurancaLoginBloqueioSegundos;
extern int SegurancaLoginAtrasoPassoMs;
extern int SegurancaLoginAtrasoMaximoSegundos;
extern int SegurancaLoginMaxEntradas;
inline constexpr int kDefaultLoginMaxFalhas = 10;
inline constexpr int kDefaultLoginMaxFalhasEndereco = 30;
inline constexpr int kDefaultLoginJanelaSegundos = 15 * 60;
inline constexpr int kDefaultLoginBloqueioSegundos = 5 * 60;
inline constexpr int kDefaultLoginAtrasoPassoMs = 500;
inline constexpr int kDefaultLoginAtrasoMaximoSegundos = 15;
inline constexpr int kDefaultLoginMaxEntradas = 20000;
// A tenant database's sign-in places ("LoginVagasPorBanco", 1-1024, default
// 16) and a role's checks on its own connection to one database
// ("LoginConferenciasPorPapel", 1-64, default 2); strangers (peers whose
// station has not signed in lately) hold at most "LoginParteEstranhos"
// percent of each (1-100, default 75), always one fewer than all.
extern int SegurancaLoginVagasPorBanco;
extern int SegurancaLoginConferenciasPorPapel;
extern int SegurancaLoginParteEstranhos;
inline constexpr int kDefaultLoginVagasPorBanco = 16;
inline constexpr int kDefaultLoginConferenciasPorPapel = 2;
inline constexpr int kDefaultLoginParteEstranhos = 75;

// ---- capacity ----
// Threads of the outside-call pool ("OutsideWorkers" of section "Server",
// 1-1024, default 256, started on demand), the outside calls one tenant
// database runs at once ("TenantOutsideMax", 1-1024, default 8; the former
// percentage "TenantOutsideShare" is read and ignored) and the cap of the database pool ("MaxConnections" of
// section "Database", at least 1, default 64). Values out of range are
// brought into it.
extern int ServerOutsideWorkers;
extern int ServerTenantOutsideMax;
// Percent of OutsideWorkers one destination service (host and port) holds
// at once, and of TenantOutsideMax one tenant database holds there
// ("OutsideDestinationShare", 1-100, default 50; always fewer than the
// whole): a call beyond either is refused at once.
extern int ServerOutsideDestinationShare;
extern int DatabaseMaxConnections;
// True when the file names MaxConnections; otherwise the pool's cap comes
// from PostgreSQL's own max_connections minus "ReserveConnections" of
// section "Database" (default 10), learnt on the first connect.
extern bool DatabaseMaxConnectionsConfigured;
extern int DatabaseReserveConnections;
// An idle connection of another tenant is closed to make room only once it
// has been idle this long ("EvictIdleSeconds" of section "Database").
extern int DatabaseEvictIdleSeconds;
inline constexpr int kDefaultReserveConnections = 10;
inline constexpr int kDefaultEvictIdleSeconds = 5;
// How long a connect to PostgreSQL may take before it counts as failed
// ("ConnectTimeoutSeconds" of section "Database", 1-300, default 10): the
// pool's connects and a sign-in's check of its role.
extern int DatabaseConnectTimeoutSeconds;
inline constexpr int kDefaultConnectTimeoutSeconds = 10;

// Request workers ("RequestWorkers" of section "Server": default the number
// of cores, at least 2), the share of them one tenant database may hold at
// once ("TenantWorkerShare", percent, 1-100, default 50), and the connections
// with a live token ("MaxClients", default 5,000, lowered to what the
// process's open-file limit allows; ServerOpenFiles is that limit, raised
// at start up to the system's hard limit).
extern int ServerRequestWorkers;
extern int ServerTenantWorkerShare;
inline constexpr int kDefaultMaxClients = 5000;
extern int ServerMaxClients;
extern long long ServerOpenFiles;

// Fixed caps of those connections: one tenant database holds at most
// "TenantSlotShare" percent of MaxClients (1-100, default 10) and one
// signed-in user at most "UserMaxClients" (default 20).
inline constexpr int kDefaultTenantSlotShare = 10;
inline constexpr int kDefaultUserMaxClients = 20;
extern int ServerTenantSlotShare;
extern int ServerUserMaxClients;

// Connections without a live token: one peer address holds at most
// "TokenlessPerAddress" of them (1-100000, default 100; never more than the
// room); one lives at most "TokenlessLifeSeconds" (10-3600, default 120; its
// lines' time on the sign-in lane not counted).
inline constexpr int kDefaultTokenlessPerAddress = 100;
inline constexpr int kDefaultTokenlessLifeSeconds = 120;
extern int ServerTokenlessPerAddress;
extern int ServerTokenlessLifeSeconds;

// Known peers and strangers: an address whose station signed in stays known
// "KnownPeerDays" (1-365, default 7) after its last sign-in, in a table of
// at most "KnownPeerMax" addresses (1-1000000, default 65536; the oldest go
// first); strangers are also counted per network block of "StrangerBlockV4"
// bits (8-32, default 24) or "StrangerBlockV6" bits (16-128, default 64).
inline constexpr int kDefaultKnownPeerDays = 7;
inline constexpr int kDefaultKnownPeerMax = 65536;
inline constexpr int kDefaultStrangerBlockV4 = 24;
inline constexpr int kDefaultStrangerBlockV6 = 64;
extern int ServerKnownPeerDays;
extern int ServerKnownPeerMax;
extern int ServerStrangerBlockV4;
extern int ServerStrangerBlockV6;

// A client that vanished without a word (power lost, a NAT entry gone) is
// found by TCP keep-alive: the first probe after "KeepAliveSeconds" of
// silence (1-7200, default 60), then every 10 s, 3 probes, so its place is
// given back within about KeepAliveSeconds + 30 s. A reply the peer takes
// nothing of for "WriteStallSeconds" (1-3600, default 30) closes the
// connection; a slow reader that keeps reading is never cut. The probes
// come "KeepAliveIntervalSeconds" apart (1-600, default 10), and a line left
// unfinished for "PartialLineSeconds" (1-3600, default 60) closes its
// connection. A connection without a live token has "TokenDeadlineSeconds"
// (1-600, default 15) of its own time after accept to present one.
inline constexpr int kDefaultKeepAliveSeconds = 60;
inline constexpr int kDefaultKeepAliveIntervalSeconds = 10;
inline constexpr int kDefaultWriteStallSeconds = 30;
inline constexpr int kDefaultPartialLineSeconds = 60;
inline constexpr int kDefaultTokenDeadlineSeconds = 15;
extern int ServerKeepAliveSeconds;
extern int ServerKeepAliveIntervalSeconds;
extern int ServerWriteStallSeconds;
extern int ServerPartialLineSeconds;
extern int ServerTokenDeadlineSeconds;
// Largest reply: a result whose rows would take more than "MaxReplyBytes"
// (64 KiB-1 GiB, default 64 MiB) is answered with the limit named, and its
// rows are never written; a command's read whose rows come past it (and
// kReplyCapSlack) is not read on.
inline constexpr int kDefaultMaxReplyBytes = 64 * 1024 * 1024;
// What PostgreSQL sends of a result is never more than its rows take on the
// wire (a field's four-byte length against its quoted key), but for rows
// without a column; beyond MaxReplyBytes and this much (row descriptions,
// the read's own statements, notices) a result is not read on.
inline constexpr size_t kReplyCapSlack = 1024 * 1024;
extern int ServerMaxReplyBytes;
// The server's memory for replies built and not yet taken by their clients:
// "ReplyMemoryBytes" (16 MiB-64 GiB, default 256 MiB) for all connections
// together, "TenantReplyShare" percent of it (1-100, default 50) per tenant
// database. A reply of 1 MiB or more that cannot fit is answered with the
// limit named; a connection with replies unsent takes no line while either
// is full.
inline constexpr long long kDefaultReplyMemoryBytes = 256LL * 1024 * 1024;
inline constexpr int kDefaultTenantReplyShare = 50;
extern long long ServerReplyMemoryBytes;
extern int ServerTenantReplyShare;
// A session whose token no line has presented ends "UnusedSessionSeconds"
// (section "Server", 1-86,400, default 600) after its sign-in; it counts as
// unused only "UnusedSessionGraceSeconds" (1-600, default 5) after it.
extern int ServerUnusedSessionSeconds;
extern int ServerUnusedSessionGraceSeconds;

// Largest number of stages, of fields and of options one
// "os_modelo.importar" takes ("ImportMaxItems" of section "Server",
// default 2,000).
extern int ServerImportMaxItems;
inline constexpr int kDefaultImportMaxItems = 2000;

// How long a stop (SIGTERM, SIGINT) lets the lines in flight run to their
// replies after accepting ends ("ShutdownGraceSeconds" of section "Server",
// 0-3600, default 30); then every connection still open is closed.
inline constexpr int kDefaultShutdownGraceSeconds = 30;
extern int ServerShutdownGraceSeconds;
// The address the server listens on ("ListenAddress" of section "Server",
// VELMAR_LISTEN overrides it; empty: every IPv4 address).
extern std::string ServerListenAddress;

// Fills the globals from the file; prints the "[Config]" lines (and every
// value not taken as written, every unknown section or key); throws
// std::runtime_error, naming the key, on a value that leaves the server
// unusable (a bad port, MaxClients below 1, no worker) or a bad relay address.
void LoadServerConfig();
// The file read: VELMAR_CONFIG when set, else "pralix.ini" next to the executable.
std::string ServerConfigPath();
void LoadServerConfigFrom(const std::string& path);
// "[Section] Key" of every key the file may hold.
std::vector<std::string> KnownSettingNames();

}  // namespace velmar
