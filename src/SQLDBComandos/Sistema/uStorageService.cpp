/*
 * Keeps files that arrive as base64 under one root folder on disk and gives them back as base64.
 * TStorageService builds a relative path from the context, checks the size and the tenant, and
 * hands the work to its provider; TDiskStorageProvider confines that path to the root and makes
 * the system calls. A write can take two stages: SaveStaged writes under the final path plus
 * kStagingSuffix, then Publish renames the file or DiscardStaged deletes it. Load completes a
 * publish that was cut short, and InitStorage first sweeps staged files older than an hour.
 * InitStorage must run before Storage() returns anything but null.
 */
#include "SQLDBComandos/Sistema/uStorageService.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "Core/uPlatform.h"
#include "uLogger.h"
#include "uServerConfig.h"

namespace velmar {

namespace fs = std::filesystem;

namespace {

// Owns the single service. Storage() hands out a bare pointer to it, so a caller must not keep
// that pointer across InitStorage or ReleaseStorage.
std::unique_ptr<TStorageService> GStorage;

[[noreturn]] void ThrowInvalidPath(std::string_view path) {
  throw EStorageError("Storage: caminho inválido: " + std::string(path));
}

bool IsPlainSegment(std::string_view s) {
  // The length 3 is passed explicitly because the set contains a NUL, which would otherwise end
  // the literal after two characters.
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// Lexical half of the confinement: relative, '/'-separated, no dot segments.
bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  // Walks segment by segment, so an empty one is caught wherever it stands: "12/a/" yields "12",
  // "a" and then "", which IsPlainSegment refuses, just as it does for "a//b".
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    const std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!IsPlainSegment(seg)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The path and the system's text go to the log; the client reads what
// failed, and a full disk (or quota) as such.
[[noreturn]] void ThrowIoError(int err, const std::string& what, const std::string& path) {
  Logger().Error(fmt::format("Storage: {} [{}]: {}", what, path, std::generic_category().message(err)));
  if (err == ENOSPC || err == EDQUOT) throw EStorageError("Storage: espaço em disco insuficiente");
  throw EStorageError("Storage: " + what);
}

// stat follows links, so a link to a regular file counts. A folder, a missing path or a failing
// stat all give false.
bool IsRegularFile(const std::string& full) {
  struct stat st {};
  return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes beside the target and renames over it, so a crash or a full disk
// leaves either the old file or the new one, never a truncated file.
void WriteFileReplacing(const std::string& full, std::string_view bytes, const std::string& relPath) {
  static std::atomic<uint64_t> counter{0};
  const fs::path target(full);
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // Process id and counter keep concurrent writers apart: the third write of process 812 to
  // "x.pdf" uses ".x.pdf.tmp812_3".
  std::string nome = ".";
  nome.append(target.filename().string()).append(".tmp").append(std::to_string(::getpid())).append("_");
  nome.append(std::to_string(++counter));
  const std::string tmp = (target.parent_path() / nome).string();
  // O_EXCL makes the open fail if the name already exists, so nobody else's file is written over.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) ThrowIoError(errno, "erro ao criar arquivo", relPath);
  // Takes the error as a value, read from errno before close and unlink can overwrite it. It ends
  // in a throw, so the code after a call to it never runs with a failed result.
  auto fail = [&](int err, const char* what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    ThrowIoError(err, what, relPath);
  };
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop goes on from where it stopped; a call
  // interrupted by a signal is simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "erro ao gravar arquivo");
    }
    done += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the rename makes them visible, or a crash could leave
  // the final name on incomplete data.
  if (::fsync(fd) != 0) fail(errno, "erro ao gravar arquivo");
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ThrowIoError(err, "erro ao gravar arquivo", relPath);
  }
  if (::rename(tmp.c_str(), full.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    ThrowIoError(err, "erro ao gravar arquivo", relPath);
  }
}

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Never fails: characters outside the alphabet, such as line breaks, are skipped, and the first
// '=' ends the input. "TWE=" has the values 19, 22 and 4; after the second, 12 bits are held and
// the top 8 give 77 ('M'), after the third, 10 bits are held and give 97 ('a'). The 2 bits left
// over are dropped.
std::string Base64DecodeLenient(std::string_view b64) {
  std::string out;
  out.reserve(b64.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : b64) {
    if (ch == '=') break;
    const int v = Base64Value(static_cast<unsigned char>(ch));
    if (v < 0) continue;
    // Old bits fall off the top of the unsigned value harmlessly, since at most 12 pending bits
    // matter at any time.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  // Four characters for every three bytes begun: 4 bytes need 8 characters. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---------------------------------------------------------------------------

TDiskStorageProvider::TDiskStorageProvider(const std::string& basePath) : FBasePath(basePath) {
  if (FBasePath.empty() || FBasePath.back() != '/') FBasePath += '/';
  std::error_code ec;
  fs::create_directories(FBasePath, ec);  // a missing root shows up at the first save
  // The root with its links resolved, which FullPath compares against. It is stored without a
  // trailing slash, except for "/" itself.
  fs::path canonical = fs::weakly_canonical(fs::absolute(FBasePath, ec), ec);
  FCanonicalBase = ec ? FBasePath : canonical.string();
  while (FCanonicalBase.size() > 1 && FCanonicalBase.back() == '/') FCanonicalBase.pop_back();
}

// Every provider method that takes a path passes through here. It throws on a path that is
// malformed or leaves the root, and returns the path as joined, not the resolved one.
std::string TDiskStorageProvider::FullPath(std::string_view path) const {
  if (!IsSafeRelativePath(path)) ThrowInvalidPath(path);
  std::string full = FBasePath + std::string(path);
  // Links inside the root may point anywhere; judge where the path really ends up.
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest, so files not yet written
  // can be checked too.
  const std::string resolved = fs::weakly_canonical(full, ec).string();
  // The closing slash matters: with the root "/data/docs", the path "/data/docs2/x" would
  // otherwise pass as inside it.
  const std::string prefix = FCanonicalBase == "/" ? "/" : FCanonicalBase + "/";
  if (ec || resolved.size() <= prefix.size() || resolved.compare(0, prefix.size(), prefix) != 0) ThrowInvalidPath(path);
  return full;
}

void TDiskStorageProvider::EnsureParentDir(const std::string& fullPath) {
  std::error_code ec;
  fs::create_directories(fs::path(fullPath).parent_path(), ec);  // a failure surfaces when the file is created
}

bool TDiskStorageProvider::Save(const std::string& path, std::string_view b64, int32_t& tamanho) {
  const std::string full = FullPath(path);
  EnsureParentDir(full);
  const std::string bytes = Base64DecodeLenient(b64);
  tamanho = static_cast<int32_t>(bytes.size());
  // Content that decodes to nothing is not written; the service turns this false into an
  // exception.
  if (bytes.empty()) return false;
  // The folders may have changed under us since the check (a link created in between).
  FullPath(path);
  WriteFileReplacing(full, bytes, path);
  return true;
}

std::string TDiskStorageProvider::Load(const std::string& path, int32_t& tamanho) {
  const std::string full = FullPath(path);
  if (!IsRegularFile(full)) throw EStorageError("Storage: arquivo não encontrado: " + path);
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The file may vanish between the check above and the open; that is reported as not found, not
    // as a read error.
    if (errno == ENOENT) throw EStorageError("Storage: arquivo não encontrado: " + path);
    ThrowIoError(errno, "erro ao ler arquivo", path);
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ThrowIoError(err, "erro ao ler arquivo", path);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Counts the raw bytes, not the longer base64 text that is returned.
  tamanho = static_cast<int32_t>(bytes.size());
  return Base64Encode(bytes);
}

// A missing file and a failed unlink both give false; only an invalid path throws.
bool TDiskStorageProvider::Delete(const std::string& path) {
  const std::string full = FullPath(path);
  return IsRegularFile(full) && ::unlink(full.c_str()) == 0;
}

bool TDiskStorageProvider::Exists(const std::string& path) { return IsRegularFile(FullPath(path)); }

// An existing target is replaced in one step. False means there was no source file, while a
// failing rename throws. The target's folder is not created, so it must already exist.
bool TDiskStorageProvider::Rename(const std::string& from, const std::string& to) {
  const std::string source = FullPath(from);
  const std::string target = FullPath(to);
  if (!IsRegularFile(source)) return false;
  if (::rename(source.c_str(), target.c_str()) != 0) ThrowIoError(errno, "erro ao publicar arquivo", to);
  return true;
}

int32_t TDiskStorageProvider::SweepStaging(int64_t idadeSegundos) {
  int32_t removidos = 0;
  std::error_code ec;
  const auto limite = fs::file_time_type::clock::now() - std::chrono::seconds(idadeSegundos);
  const std::string_view sufixo = kStagingSuffix;
  // An error in ec ends the walk and keeps the count so far, whereas fe concerns a single entry
  // and only skips it.
  for (fs::recursive_directory_iterator it(FBasePath, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code fe;
    if (!it->is_regular_file(fe) || fe) continue;
    const std::string nome = it->path().filename().string();
    // The name must be longer than the suffix, so a file named exactly like the suffix is left
    // alone.
    if (nome.size() <= sufixo.size() || nome.compare(nome.size() - sufixo.size(), sufixo.size(), sufixo) != 0) continue;
    const auto escrito = it->last_write_time(fe);
    if (fe || escrito > limite) continue;
    if (fs::remove(it->path(), fe)) ++removidos;
  }
  return removidos;
}

// ---------------------------------------------------------------------------

TStorageService::TStorageService(std::shared_ptr<IStorageProvider> provider) : FProvider(std::move(provider)) {}

std::string TStorageService::BuildPath(const TStorageContext& ctx, const std::string& versionao,
                                       const std::string& uuid, const std::string& ext) const {
  // One reading of the clock, so a save at midnight of the last day of a
  // month never mixes the year of one moment with the month of another.
  const std::string path = (ctx.Tenant.empty() ? std::string() : ctx.Tenant + "/") + ctx.Empresa + "/" +
                           FormatNow("yyyy/mm") + "/" + ctx.Modulo + "/" + ctx.RegistroId + "/" + versionao + "/" +
                           uuid + "." + ext;
  // A slash inside a part would shift the folders, and CaminhoDoTenant relies on their number and
  // order. An empty part is refused too; only Tenant may be empty, and its folder is then left
  // out.
  for (const std::string* part : {&ctx.Empresa, &ctx.Modulo, &ctx.RegistroId, &versionao, &uuid, &ext})
    if (!IsPlainSegment(*part)) ThrowInvalidPath(path);
  if (!ctx.Tenant.empty() && !IsPlainSegment(ctx.Tenant)) ThrowInvalidPath(path);
  return path;
}

// Counts by the same rules as Base64DecodeLenient, so the size is known before anything is
// decoded: 4 valid characters give 3 bytes, 3 give 2 (18 / 8) and 2 give 1.
int64_t TStorageService::DecodedSize(std::string_view b64) {
  int64_t sextetos = 0;
  for (char ch : b64) {
    if (ch == '=') break;
    if (Base64Value(static_cast<unsigned char>(ch)) >= 0) ++sextetos;
  }
  return sextetos * 6 / 8;
}

void TStorageService::CheckSize(std::string_view b64) {
  // A file of exactly StorageMaxFileBytes is still accepted.
  if (DecodedSize(b64) > StorageMaxFileBytes)
    throw EStorageError(fmt::format("{} ({} bytes)", kMsgArquivoGrande, StorageMaxFileBytes));
}

std::string TStorageService::Save(const TStorageContext& ctx, const std::string& versionao, const std::string& ext,
                                  const std::string& uuid, std::string_view b64, int32_t& tamanho) {
  const std::string path = BuildPath(ctx, versionao, uuid, ext);
  CheckSize(b64);
  if (!FProvider->Save(path, b64, tamanho)) throw EStorageError("Storage: falha ao gravar [" + path + "]");
  return path;
}

// Returns the final path, not the staged one. Pass that same value to Publish or DiscardStaged,
// which add the suffix themselves.
std::string TStorageService::SaveStaged(const TStorageContext& ctx, const std::string& versionao,
                                        const std::string& ext, const std::string& uuid, std::string_view b64,
                                        int32_t& tamanho) {
  const std::string path = BuildPath(ctx, versionao, uuid, ext);
  CheckSize(b64);
  if (!FProvider->Save(path + kStagingSuffix, b64, tamanho))
    throw EStorageError("Storage: falha ao gravar [" + path + "]");
  return path;
}

// False means no staged file was found, which is also the case when a Load has already published
// it.
bool TStorageService::Publish(const std::string& caminho) {
  return FProvider->Rename(caminho + kStagingSuffix, caminho);
}

bool TStorageService::DiscardStaged(const std::string& caminho) { return FProvider->Delete(caminho + kStagingSuffix); }

// Accepts two forms: a path whose first segment is the tenant, or the seven segments BuildPath
// gives without a tenant, such as "007/2024/05/Notas/00000042/1/u.pdf". With a tenant BuildPath
// gives eight segments, so a path built for a different tenant matches neither form.
bool TStorageService::CaminhoDoTenant(std::string_view tenant, std::string_view caminho) {
  std::vector<std::string_view> partes;
  for (size_t inicio = 0;;) {
    const size_t barra = caminho.find('/', inicio);
    partes.push_back(caminho.substr(inicio, barra == std::string_view::npos ? std::string_view::npos : barra - inicio));
    if (barra == std::string_view::npos) break;
    inicio = barra + 1;
  }
  if (!tenant.empty() && partes.size() > 1 && partes.front() == tenant) return true;
  const auto digitos = [](std::string_view s, size_t minimo, size_t maximo) {
    return s.size() >= minimo && s.size() <= maximo &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return partes.size() == 7 && digitos(partes[0], 3, 10) && digitos(partes[1], 4, 4) && digitos(partes[2], 2, 2);
}

std::string TStorageService::Load(const std::string& tenant, const std::string& caminho, int32_t& tamanho) {
  if (!CaminhoDoTenant(tenant, caminho)) ThrowInvalidPath(caminho);
  // The row was committed but its file not yet published when the process
  // ended: publish it now (the staged name never outlives the start-up sweep
  // by more than an hour).
  if (!caminho.empty() && !FProvider->Exists(caminho) && FProvider->Exists(caminho + kStagingSuffix))
    FProvider->Rename(caminho + kStagingSuffix, caminho);
  return FProvider->Load(caminho, tamanho);
}

bool TStorageService::Delete(const std::string& tenant, const std::string& caminho) {
  if (!CaminhoDoTenant(tenant, caminho)) ThrowInvalidPath(caminho);
  return FProvider->Delete(caminho);
}

// Takes the number after the last '_' of a schema name with at least three parts: "a_b_7" gives
// "007" and "a_b_1234" gives "1234". With fewer parts, as in "a_7", the result is "000".
std::string TStorageService::EmpresaFromSchema(std::string_view schema) {
  size_t parts = 1;
  for (char c : schema)
    if (c == '_') ++parts;
  if (parts < 3) return "000";
  std::string_view last = schema.substr(schema.rfind('_') + 1);
  // from_chars does not accept a leading '+', so it is removed here; "+-7" keeps it and therefore
  // counts as no number.
  if (last.size() > 1 && last[0] == '+' && last[1] != '-') last.remove_prefix(1);
  int32_t n = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), n);
  // The whole segment must be a number: "12x" parses as 12 but stops early, so it becomes 0, as do
  // an empty segment and a value beyond int32_t.
  if (last.empty() || ec != std::errc() || end != last.data() + last.size()) n = 0;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.3d", n);
  return buf;
}

// Pads to eight digits, so 42 becomes "00000042"; longer ids are kept whole and still fit the
// buffer.
std::string TStorageService::FormatRegistroId(int32_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.8d", id);
  return buf;
}

// ---------------------------------------------------------------------------

int32_t InitStorage(const std::string& basePath) {
  // Dropped first, so Storage() returns null during the sweep and stays null if the setup throws.
  GStorage.reset();
  auto disco = std::make_shared<TDiskStorageProvider>(basePath);
  // Staged files younger than an hour survive, so Load can still publish those whose rename never
  // happened.
  const int32_t removidos = disco->SweepStaging(60 * 60);
  if (removidos > 0)
    Logger().Warning(
        fmt::format("[Storage] {} arquivo(s) provisório(s) de gravações interrompidas removido(s)", removidos));
  GStorage = std::make_unique<TStorageService>(std::move(disco));
  return removidos;
}

TStorageService* Storage() { return GStorage.get(); }

void ReleaseStorage() { GStorage.reset(); }

}  // namespace velmar
