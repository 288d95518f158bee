#pragma once
// File content that clients send as Base64 (service-order photos and
// signatures) kept as plain files under one storage root, addressed by paths
// relative to that root that the callers store in their rows.
//
// A relative path is always confined to the root: an empty or absolute path,
// one holding NUL or '\\', a "." or ".." segment, an empty segment, or one
// that resolves outside the root (through a link) is refused with
// EStorageError "Storage: caminho inválido: <path>". A stored path is read or
// deleted only for the tenant database whose folder holds it (or when it has
// the older flat layout, from before the folders were kept per tenant).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmar {

class EStorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TStorageContext {
  std::string Empresa;     // company code, three digits from EmpresaFromSchema
  std::string Modulo;      // module name, e.g. "os"
  std::string RegistroId;  // record id, eight digits from FormatRegistroId
  // The tenant database the file belongs to: the first folder of the path,
  // so no two tenants ever share a folder. Empty only for paths made before
  // the folders were kept per tenant.
  std::string Tenant = {};
};

// Suffix of a file written but not yet published (TStorageService::SaveStaged).
inline constexpr const char* kStagingSuffix = ".staging";

// Back end of the service; paths are relative to its base folder, '/'-separated.
class IStorageProvider {
 public:
  virtual ~IStorageProvider() = default;
  // False (nothing written) when the content decodes to no bytes.
  virtual bool Save(const std::string& path, std::string_view b64, int32_t& tamanho) = 0;
  // Raises EStorageError "Storage: arquivo não encontrado: <path>" for a missing file.
  virtual std::string Load(const std::string& path, int32_t& tamanho) = 0;
  virtual bool Delete(const std::string& path) = 0;
  virtual bool Exists(const std::string& path) = 0;
  // Renames `from` over `to` (both relative); false when `from` is missing.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
};

class TDiskStorageProvider : public IStorageProvider {
 public:
  explicit TDiskStorageProvider(const std::string& basePath);

  const std::string& BasePath() const { return FBasePath; }
  // The absolute file name of a relative path; raises for a path outside the root.
  std::string FullPath(std::string_view path) const;
  static void EnsureParentDir(const std::string& fullPath);

  bool Save(const std::string& path, std::string_view b64, int32_t& tamanho) override;
  std::string Load(const std::string& path, int32_t& tamanho) override;
  bool Delete(const std::string& path) override;
  bool Exists(const std::string& path) override;
  bool Rename(const std::string& from, const std::string& to) override;
  // Removes every staged file (name ending in kStagingSuffix) under the root
  // last written more than `idadeSegundos` ago; answers how many.
  int32_t SweepStaging(int64_t idadeSegundos);

 private:
  // Fixed after construction.
  std::string FBasePath;       // with a trailing '/'
  std::string FCanonicalBase;  // the root with links resolved, for the confinement test
};

class TStorageService {
 public:
  explicit TStorageService(std::shared_ptr<IStorageProvider> provider);

  // Stores the decoded content and answers its relative path; raises
  // "Storage: falha ao gravar [<path>]" when the content decodes to nothing,
  // and the refusal of CheckSize when it is larger than StorageMaxFileBytes
  // (nothing is written then). A failed write or read raises EStorageError
  // "Storage: <what failed>", a full disk "Storage: espaço em disco
  // insuficiente"; the path and the system's text are logged only.
  std::string Save(const TStorageContext& ctx, const std::string& versionao, const std::string& ext,
                   const std::string& uuid, std::string_view b64, int32_t& tamanho);
  // The same, written under the path plus kStagingSuffix: the file becomes
  // visible under its path only by Publish, which the caller runs once the
  // row naming it is committed; a crash in between leaves only a staged
  // file, which the start-up sweep removes. Answers the final path.
  std::string SaveStaged(const TStorageContext& ctx, const std::string& versionao, const std::string& ext,
                         const std::string& uuid, std::string_view b64, int32_t& tamanho);
  // Moves a staged file to its path; false when there was none.
  bool Publish(const std::string& caminho);
  // Removes the staged file of a path (a save given up before commit).
  bool DiscardStaged(const std::string& caminho);
  // Loads the file of a path stored by `tenant` (its database name); a file
  // still staged under it (its row was committed but the process ended
  // before Publish) is published first. A path of another tenant's folder is
  // refused as an invalid path.
  std::string Load(const std::string& tenant, const std::string& caminho, int32_t& tamanho);
  // Deletes the file of a path stored by `tenant`, refused as Load refuses.
  bool Delete(const std::string& tenant, const std::string& caminho);

  // True when a stored path belongs to `tenant`: its first folder is the
  // tenant's, or it has the older flat layout
  // Empresa/yyyy/mm/Modulo/RegistroId/versionao/file, which no tenant's
  // folder can hold (there every path has one folder more).
  static bool CaminhoDoTenant(std::string_view tenant, std::string_view caminho);

  // Raises EStorageError with kMsgArquivoGrande when `b64` decodes to more
  // than StorageMaxFileBytes bytes.
  static void CheckSize(std::string_view b64);
  // Bytes that Base64DecodeLenient makes of `b64`, without decoding.
  static int64_t DecodedSize(std::string_view b64);

  // [Tenant/]Empresa/yyyy/mm/Modulo/RegistroId/versionao/uuid.ext with the
  // current year and month; every part must be one non-empty path segment.
  std::string BuildPath(const TStorageContext& ctx, const std::string& versionao, const std::string& uuid,
                        const std::string& ext) const;

  static std::string EmpresaFromSchema(std::string_view schema);
  static std::string FormatRegistroId(int32_t id);

  IStorageProvider& Provider() const { return *FProvider; }

 private:
  const std::shared_ptr<IStorageProvider> FProvider;
};

// Refusal of a file above StorageMaxFileBytes, followed by " (<limit> bytes)".
inline constexpr const char* kMsgArquivoGrande = "Arquivo acima do tamanho máximo permitido";

// Replaces the process-wide service with one over the disk under basePath.
// Called by the start-up on the main thread before the workers run; removes
// staged files older than an hour (left by a process that ended between a
// save and its commit) and answers how many.
int32_t InitStorage(const std::string& basePath);
// The process-wide service, nullptr until InitStorage (callers then answer
// "Storage não inicializado").
TStorageService* Storage();
// Drops the service (process end, tests).
void ReleaseStorage();

// Lenient Base64: characters outside the alphabet are skipped, the first '='
// ends the data, a dangling sixth-bit group is dropped.
std::string Base64DecodeLenient(std::string_view b64);
std::string Base64Encode(std::string_view bytes);

}  // namespace velmar
