/*
 * Keeps the photos and signatures of service orders, with the rows in the database and the image
 * data in TStorageService, tied together by the path columns. Execute finds the method in a table
 * and runs it under its own error logging. Methods working on one order or photo judge its company
 * through Ordem or Acesso: reads refuse an order of a company closed to the user, while saves also
 * refuse a missing one. A save stages its files, stores the row and then publishes them; a
 * deletion removes the row first and the files afterwards.
 */
#include "SQLDBComandos/Servicos/uCommandOSFoto.h"

#include "Core/uJson.h"
#include "Core/uPlatform.h"
#include "SQLDBComandos/uActionOwnLog.h"
#include "uLogger.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

namespace velmar {

namespace {

const char* const kSqlEmpresaDaOS = "SELECT codemp FROM servico.os WHERE cod = :idos";

// An empty tipo switches the filter off. The rows carry the thumbnail's path and not its data, so
// listing needs no access to storage.
const char* const kSqlListarFotos =
    "SELECT id, categoria, tipo, idetapa, dtacad, idusuario, nome_usuario, obs, latitude, longitude,"
    " mime_type, largura, altura, tamanho_original, tamanho_hd, tamanho_thumb,"
    " sha256_original, sha256_hd, sha256_thumb, caminho_thumb"
    " FROM servico.os_foto"
    " WHERE idos = :idos"
    " AND (:tipo = '' OR tipo = :tipo)"
    " ORDER BY tipo, dtacad, id";

// The order's company comes along so that the caller's access is judged on
// the same row; a photo whose order is gone has none.
const char* const kSqlObterFoto =
    "SELECT f.caminho_hd, f.caminho_thumb, COALESCE(f.mime_type, 'image/webp') AS mime_type, o.codemp"
    " FROM servico.os_foto f"
    " LEFT JOIN servico.os o ON o.cod = f.idos"
    " WHERE f.id = :id";

// The path columns start as "-" because the file names need the uuid that this very insert
// returns. Zero sizes and an empty hash mean unknown and become NULL; the coordinates need no
// NULLIF, since Coordenada already turns them into NULL.
const char* const kSqlInserirFoto =
    "INSERT INTO servico.os_foto (idos, categoria, tipo, idetapa, idusuario, nome_usuario, obs, latitude, longitude,"
    " mime_type, largura, altura, tamanho_original, sha256_original, caminho_hd, caminho_thumb)"
    " VALUES (:idos, :categoria, :tipo, NULLIF(:idetapa, 0), NULLIF(:idusuario, 0), :nome_usuario, :obs,"
    " :latitude, :longitude, :mime_type, NULLIF(:largura, 0), NULLIF(:altura, 0), NULLIF(:tamanho_original, 0),"
    " NULLIF(:sha256_original, ''), '-', '-')"
    " RETURNING id, uuid_arquivo::text AS uuid";

// Second half of a photo save, run in the same transaction as the insert once the staged files
// exist, to replace the "-" paths.
const char* const kSqlGravarArquivosFoto =
    "UPDATE servico.os_foto"
    " SET caminho_hd = :caminho_hd, caminho_thumb = :caminho_thumb,"
    " tamanho_hd = :tamanho_hd, tamanho_thumb = :tamanho_thumb,"
    " sha256_hd = NULLIF(:sha256_hd, ''), sha256_thumb = NULLIF(:sha256_thumb, '')"
    " WHERE id = :id";

const char* const kSqlExcluirFoto =
    "DELETE FROM servico.os_foto"
    " WHERE id = :id"
    " RETURNING caminho_hd, caminho_thumb, caminho_original";

// The companies holding orders of the serial, judged one by one; then the
// 20 most recent orders among those the user may enter.
const char* const kSqlEmpresasDoSerial =
    "SELECT DISTINCT codemp AS idemp"
    " FROM servico.os"
    " WHERE eqp_serieplc = :serial";
// empresas is a comma-separated list, so "1,4" becomes the array {1,4}. NULLS LAST is needed
// because PostgreSQL puts NULL first in a descending order, and undated orders would otherwise
// fill the 20 places.
const char* const kSqlHistoricoOS =
    "SELECT cod, eqp_dsc, eqp_marca, eqp_modelo, dtalnc, staos"
    " FROM servico.os"
    " WHERE eqp_serieplc = :serial"
    " AND codemp = ANY (string_to_array(:empresas, ',')::integer[])"
    " ORDER BY dtalnc DESC NULLS LAST, cod DESC"
    " LIMIT 20";

// Takes the order numbers as one list, such as "812,790", which saves a query per order.
const char* const kSqlHistoricoFotos =
    "SELECT id, idos, categoria, tipo, mime_type, caminho_thumb"
    " FROM servico.os_foto"
    " WHERE idos = ANY (string_to_array(:ids, ',')::integer[])"
    " ORDER BY tipo, dtacad, id";

const char* const kSqlListarAssinaturas =
    "SELECT id, tipo, dtacad, nome_cliente, nome_usuario"
    " FROM servico.os_assinatura"
    " WHERE idos = :idos"
    " ORDER BY id";

// A signature's row is written with its final path in a single statement, so the uuid for the file
// name has to exist beforehand, unlike a photo's.
const char* const kSqlNovoUuid = "SELECT gen_random_uuid()::text";

// A second signature of a kind takes over the row: new file, signer and size;
// who collected the first one stays.
const char* const kSqlGravarAssinatura =
    "INSERT INTO servico.os_assinatura (idos, tipo, nome_cliente, idusuario, nome_usuario, caminho, tamanho)"
    " VALUES (:idos, :tipo, :nome_cliente, NULLIF(:idusuario, 0), :nome_usuario, :caminho, :tamanho)"
    " ON CONFLICT (idos, tipo) DO UPDATE"
    " SET caminho = EXCLUDED.caminho, nome_cliente = EXCLUDED.nome_cliente, tamanho = EXCLUDED.tamanho,"
    " dtacad = now()"
    " RETURNING id";

// Finds at most one row: the save's ON CONFLICT relies on idos and tipo being unique together.
const char* const kSqlObterAssinatura = "SELECT caminho FROM servico.os_assinatura WHERE idos = :idos AND tipo = :tipo";

const char* const kMsgStorage = "Storage não inicializado";
const char* const kMsgOSNaoEncontrada = "OS não encontrada";
// ProcessObter answers with this both for a missing photo and for one of a company closed to the
// user, so the reply does not reveal which it was.
const char* const kMsgFotoNaoEncontrada = "Foto não encontrada";

// Placeholder of a photo row whose files are not stored yet.
const char* const kSemArquivo = "-";

// A column of a row as text: NULL as empty text.
std::string TextoColuna(const json::object& row, std::string_view key) {
  // Values that are not text come out in their JSON form, so the number 15 reads as "15". A column
  // absent from the row counts as NULL.
  const json::value* v = row.if_contains(key);
  if (!v || v->is_null()) return "";
  if (v->is_string()) return std::string(v->get_string());
  return JsonToCompact(*v);
}

// "latitude" and "longitude" arrive as texts; a text that is not a number, or
// is 0, stores NULL (a JSON number reads as the default "0").
TSqlValue Coordenada(const json::object& params, std::string_view key) {
  const std::string texto = Trim(JStr(params, key, "0"));
  double valor = 0;
  // from_chars ignores the locale and accepts only a point as decimal mark. It stops at the first
  // character it cannot use, so the end is compared too: "-23.55" is read whole, while "-23,55"
  // stops at the comma and ends as NULL. It also accepts "inf" and "nan", hence the isfinite test.
  const auto [fim, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  if (texto.empty() || ec != std::errc() || fim != texto.data() + texto.size() || !std::isfinite(valor) || valor == 0)
    return TSqlValue();
  return valor;
}

// The file of a path being given up; a failure is only logged, since the
// caller is already answering (or has already removed the row).
void ApagarArquivo(TStorageService& storage, const std::string& tenant, const std::string& caminho,
                   std::string_view acao) {
  // An empty path or the placeholder names no file, so storage is not asked at all.
  if (caminho.empty() || caminho == kSemArquivo) return;
  try {
    storage.Delete(tenant, caminho);
  } catch (const std::exception& e) {
    Logger().Warning(std::string(acao) + ": arquivo não removido [" + caminho + "]: " + e.what());
  }
}

// The staged file of a save given up before its commit.
void DescartarArquivo(TStorageService& storage, const std::string& caminho, std::string_view acao) {
  // The path is still empty when the save failed before that file was staged, which lets the
  // caller discard both paths without checking how far it got.
  if (caminho.empty() || caminho == kSemArquivo) return;
  try {
    storage.DiscardStaged(caminho);
  } catch (const std::exception& e) {
    Logger().Warning(std::string(acao) + ": arquivo provisório não removido [" + caminho + "]: " + e.what());
  }
}

// The staged file of a committed row under its own name. A failure is only
// logged: the row is committed, and the first load publishes the file.
void PublicarArquivo(TStorageService& storage, const std::string& caminho, std::string_view acao) {
  try {
    // A false result means the staged file was not there. It is logged as an error, not a warning,
    // because a committed row now depends on it.
    if (!storage.Publish(caminho)) Logger().Error(std::string(acao) + ": arquivo provisório ausente [" + caminho + "]");
  } catch (const std::exception& e) {
    Logger().Error(std::string(acao) + ": arquivo não publicado [" + caminho + "]: " + e.what());
  }
}

// The columns of a new photo row as the request gives them.
TSqlParams CamposFoto(const json::object& params, int32_t idos) {
  // The hash of the original may come under either name; "sha256" is read only when
  // "sha256_original" is empty. The names in the list below must match the placeholders of
  // kSqlInserirFoto.
  std::string sha256Original = JStr(params, "sha256_original");
  if (sha256Original.empty()) sha256Original = JStr(params, "sha256");
  // clang-format off
  return {"idos", idos, "categoria", JStr(params, "categoria", "geral"), "tipo", JStr(params, "tipo", "geral"),
          "idetapa", ParamInt(params, "idetapa"), "idusuario", ParamInt(params, "idusuario"), "nome_usuario",
          JStr(params, "nome_usuario"), "obs", JStr(params, "obs"), "latitude", Coordenada(params, "latitude"),
          "longitude", Coordenada(params, "longitude"), "mime_type", JStr(params, "mime_type", "image/webp"),
          "largura", ParamInt(params, "largura"), "altura", ParamInt(params, "altura"), "tamanho_original",
          ParamInt(params, "tamanho_original"), "sha256_original", sha256Original};
  // clang-format on
}

}  // namespace

TServerResponsePtr TCommandOSFoto::Execute(const std::string& command, const json::object& params) {
  static constexpr TAction<TCommandOSFoto> kRotas[] = {
      {"os_foto.listar", &TCommandOSFoto::ProcessListar},
      {"os_foto.obter", &TCommandOSFoto::ProcessObter},
      {"os_foto.salvar", &TCommandOSFoto::ProcessSalvar},
      {"os_foto.excluir", &TCommandOSFoto::ProcessExcluir},
      {"os_foto.historico", &TCommandOSFoto::ProcessHistorico},
      {"os_foto.listar_assinaturas", &TCommandOSFoto::ProcessListarAssinaturas},
      {"os_foto.salvar_assinatura", &TCommandOSFoto::ProcessSalvarAssinatura},
      {"os_foto.obter_assinatura", &TCommandOSFoto::ProcessObterAssinatura},
  };
  Logger().Debug("TCommandOSFoto.Execute: " + LogValue(command));
  // Looked up before the wrapper starts, so an unknown command gets its own status and does not
  // pass through the error log below.
  const auto* rota = FindAction(kRotas, command);
  if (!rota) return Refusal("Comando não reconhecido: " + command, TRequestStatus::rsInvalidCommand);
  return RunActionOwnLog(
      *this, "", [](const std::exception& e) { Logger().Error(std::string("TCommandOSFoto.Execute: ") + e.what()); },
      [&]() -> TServerResponsePtr { return (this->*rota->Body)(params); });
}

// The database name given here is the same one that the loads and deletions pass as tenant;
// changing one without the other would separate the rows from their files.
TStorageContext TCommandOSFoto::BuildCtx(int32_t idos) const {
  // Under the tenant database's own folder: two tenants never share one,
  // whatever their client ids.
  return {TStorageService::EmpresaFromSchema(CurrentClientID), "os", TStorageService::FormatRegistroId(idos),
          CurrentDatabaseName()};
}

// Works on any result that carries a codemp column, so it serves both the order query and the
// photo query. No row gives Ausente; callers that read let it pass, and the saves stop on it. A
// photo whose order is gone has a NULL codemp and counts as Livre.
TCommandOSFoto::TOrdem TCommandOSFoto::Acesso(const json::array& rows) {
  if (rows.empty()) return TOrdem::Ausente;
  const json::object& row = rows.front().as_object();
  const json::value* codemp = row.if_contains("codemp");
  // An order without a company has no one to keep out.
  if (!codemp || !codemp->is_int64()) return TOrdem::Livre;
  const int64_t empresa = codemp->get_int64();
  // The session's own company is settled without asking CanEnterCompany.
  if (empresa == CurrentCompanyID) return TOrdem::Livre;
  // The range is tested before the narrowing cast: 4294967297 would turn into 1 and be judged as
  // company 1. A value outside the range, zero and negatives included, counts as Alheia.
  return empresa > 0 && empresa <= INT32_MAX && CanEnterCompany(static_cast<int32_t>(empresa)) ? TOrdem::Livre
                                                                                               : TOrdem::Alheia;
}

TCommandOSFoto::TOrdem TCommandOSFoto::Ordem(int32_t idos) {
  return Acesso(ExecuteQuery(kSqlEmpresaDaOS, {"idos", idos}));
}

// ---- Photos ---------------------------------------------------------------------

TServerResponsePtr TCommandOSFoto::ProcessListar(const json::object& params) {
  return RunAction("os_foto.listar", "os_foto.listar: ", [&]() -> TServerResponsePtr {
    const int32_t idos = ParamInt(params, "idos");
    if (idos < 1) return Refusal("idos obrigatório");
    // Only Alheia is refused. An order that does not exist goes on to the query and normally ends
    // in an empty list.
    if (Ordem(idos) == TOrdem::Alheia) return Refusal(kMsgOSNaoEncontrada);
    TRowListPtr fotos = ExecuteRows(kSqlListarFotos, {"idos", idos, "tipo", JStr(params, "tipo")});
    // Counted here because the next statement moves the rows into the reply.
    auto reply = Ok(CountText("%d foto(s)", static_cast<int64_t>(fotos->Count())));
    reply->AddWireMember("fotos", std::move(fotos));
    return reply;
  });
}

TServerResponsePtr TCommandOSFoto::ProcessObter(const json::object& params) {
  return RunAction("os_foto.obter", "os_foto.obter: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id < 1) return Refusal("id obrigatório");
    TStorageService* storage = Storage();
    if (!storage) return Refusal(kMsgStorage);
    // A request without versao gets the thumbnail, so the larger picture is loaded only when asked
    // for.
    const std::string versao = JStr(params, "versao", "thumb");
    const json::array rows = ExecuteQuery(kSqlObterFoto, {"id", id});
    if (rows.empty()) return Refusal(kMsgFotoNaoEncontrada);
    const json::object& row = rows.front().as_object();
    // Judged on the row already fetched, without a second query, and before storage is touched.
    if (Acesso(rows) == TOrdem::Alheia) return Refusal(kMsgFotoNaoEncontrada);
    // Only the exact "hd" asks for the full picture; anything else gets the thumbnail.
    const std::string caminho = TextoColuna(row, versao == "hd" ? "caminho_hd" : "caminho_thumb");
    // Filled by Load and returned beside the data as tamanho.
    int32_t tamanho = 0;
    std::string dados = storage->Load(CurrentDatabaseName(), caminho, tamanho);
    return Ok("", json::object{{"id", id},
                               {"versao", versao},
                               {"mime_type", TextoColuna(row, "mime_type")},
                               {"tamanho", tamanho},
                               {"dados", std::move(dados)}});
  });
}

// Both sizes of the picture come ready from the caller and both are required; nothing is resized
// here. The replied paths are the ones stored in the row.
TServerResponsePtr TCommandOSFoto::ProcessSalvar(const json::object& params) {
  return RunAction("os_foto.salvar", "os_foto.salvar: ", [&]() -> TServerResponsePtr {
    const int32_t idos = ParamInt(params, "idos");
    const std::string hdDados = JStr(params, "hd_dados");
    const std::string thumbDados = JStr(params, "thumb_dados");
    if (idos < 1 || hdDados.empty() || thumbDados.empty())
      return Refusal("idos, hd_dados e thumb_dados são obrigatórios");
    TStorageService* storage = Storage();
    if (!storage) return Refusal(kMsgStorage);
    // Stricter than the reads: a missing order is refused as well, so no photo is stored under a
    // number without an order.
    if (Ordem(idos) != TOrdem::Livre) return Refusal(kMsgOSNaoEncontrada);

    // The row and its paths are one transaction: until the files are on disk
    // and the paths written, no reader sees the photo, and a failure leaves
    // no row behind. The files are written staged and published only after
    // the commit, so a process that ends in between leaves no file that a
    // row does not name (the start-up sweep removes the staged ones).
    std::string caminhoHd, caminhoThumb;
    // Tells the catch block which side of the commit a failure fell on, and with it whether the
    // files may still be discarded.
    bool publicado = false;
    try {
      // Declared inside the try, so when something throws the transaction is left before the catch
      // block runs, and the row is given up before its staged files are.
      TTransactionScope scope(*this);
      const json::array rows = ExecuteQuery(kSqlInserirFoto, CamposFoto(params, idos));
      if (rows.empty()) throw std::runtime_error("INSERT não retornou id");
      const json::object& row = rows.front().as_object();
      const int64_t id = JInt(row, "id");
      const std::string uuid = TextoColuna(row, "uuid");

      const TStorageContext ctx = BuildCtx(idos);
      int32_t tamanhoHd = 0, tamanhoThumb = 0;
      // Both contents are checked before either is written, so a thumbnail that fails the check
      // does not cost a write of the full picture.
      TStorageService::CheckSize(hdDados);
      TStorageService::CheckSize(thumbDados);
      // The two files share the uuid of the row and are told apart by "hd" and "thumb". Assigning
      // the path at once is what allows the catch block to find the file if the next step fails.
      caminhoHd = storage->SaveStaged(ctx, "hd", "webp", uuid, hdDados, tamanhoHd);
      caminhoThumb = storage->SaveStaged(ctx, "thumb", "webp", uuid, thumbDados, tamanhoThumb);
      // clang-format off
      ExecuteCommand(
          kSqlGravarArquivosFoto,
          {"id", id, "caminho_hd", caminhoHd, "caminho_thumb", caminhoThumb, "tamanho_hd", tamanhoHd, "tamanho_thumb",
           tamanhoThumb, "sha256_hd", JStr(params, "sha256_hd"), "sha256_thumb", JStr(params, "sha256_thumb")});
      // clang-format on
      scope.Commit();
      // Set immediately after Commit. From here on the row names the files, so an exception while
      // the reply is being built must not remove them.
      publicado = true;
      PublicarArquivo(*storage, caminhoHd, "os_foto.salvar");
      PublicarArquivo(*storage, caminhoThumb, "os_foto.salvar");
      return Ok("Foto salva com sucesso", json::object{{"id", id},
                                                       {"uuid", uuid},
                                                       {"caminho_thumb", caminhoThumb},
                                                       {"caminho_hd", caminhoHd},
                                                       {"tamanho_hd", tamanhoHd},
                                                       {"tamanho_thumb", tamanhoThumb}});
    } catch (...) {
      if (!publicado) {
        DescartarArquivo(*storage, caminhoHd, "os_foto.salvar");
        DescartarArquivo(*storage, caminhoThumb, "os_foto.salvar");
      }
      // Passed on after the clean-up so that RunAction still turns it into the error reply.
      throw;
    }
  });
}

// The row goes first and the files follow, so a failure on disk leaves at worst a file without a
// row, never a row without its file. Deleting a photo that no longer exists also answers with
// success, which makes a repeated request harmless.
TServerResponsePtr TCommandOSFoto::ProcessExcluir(const json::object& params) {
  return RunAction("os_foto.excluir", "os_foto.excluir: ", [&]() -> TServerResponsePtr {
    const int32_t id = ParamInt(params, "id");
    if (id < 1) return Refusal("id obrigatório");
    const json::array rows = ExecuteQuery(kSqlObterFoto, {"id", id});
    if (Acesso(rows) == TOrdem::Alheia) return Refusal(kMsgFotoNaoEncontrada);
    // The paths come back from the delete itself: two deletions at once
    // remove the files once.
    const json::array apagadas = ExecuteQuery(kSqlExcluirFoto, {"id", id});
    TStorageService* storage = Storage();
    // Without storage the row is still deleted and just the files are left. An empty result means
    // another request removed the row first and has the paths.
    if (storage && !apagadas.empty()) {
      const std::string banco = CurrentDatabaseName();
      const json::object& row = apagadas.front().as_object();
      // Each path is tried separately: ApagarArquivo logs a failure instead of throwing it, so one
      // stubborn file does not keep the others. Columns that are NULL or "-" are skipped there.
      for (const char* coluna : {"caminho_hd", "caminho_thumb", "caminho_original"})
        ApagarArquivo(*storage, banco, TextoColuna(row, coluna), "os_foto.excluir");
    }
    return Ok("Foto excluída");
  });
}

// Collects the past orders of one piece of equipment by its serial, across the companies open to
// the user, in three steps: the companies, their latest orders, then the photos of those orders
// with the thumbnails loaded.
TServerResponsePtr TCommandOSFoto::ProcessHistorico(const json::object& params) {
  return RunAction("os_foto.historico", "os_foto.historico: ", [&]() -> TServerResponsePtr {
    const std::string serial = JStr(params, "eqp_serieplc");
    if (serial.empty()) return Refusal("eqp_serieplc obrigatório");
    // Only orders of companies the user may enter, with their photos.
    const std::string empresas = EnterableCompanies(kSqlEmpresasDoSerial, {"serial", serial});
    const json::array ordens =
        empresas.empty() ? json::array() : ExecuteQuery(kSqlHistoricoOS, {"serial", serial, "empresas", empresas});

    // The photos of all those orders in one statement, grouped by order.
    std::map<int64_t, json::array> fotosPorOS;
    if (!ordens.empty()) {
      std::string ids;
      for (const json::value& o : ordens) {
        if (!ids.empty()) ids += ',';
        // Builds the list for kSqlHistoricoFotos, "812,790" for two orders. The numbers come from
        // the database as integers, so no quoting is needed.
        ids += std::to_string(JInt(o.as_object(), "cod"));
      }
      TStorageService* storage = Storage();
      const std::string banco = CurrentDatabaseName();
      for (const json::value& v : ExecuteQuery(kSqlHistoricoFotos, {"ids", ids})) {
        const json::object& f = v.as_object();
        std::string thumb;
        // Without storage the photos are still listed, with thumb_dados empty.
        if (storage) {
          // The try sits inside the loop, so an unreadable file costs only its own thumbnail and
          // not the whole history.
          try {
            int32_t tamanho = 0;
            thumb = storage->Load(banco, TextoColuna(f, "caminho_thumb"), tamanho);
          } catch (const std::exception&) {
            thumb.clear();  // a thumbnail that cannot be read shows as none
          }
        }
        // Appended in query order, so within each order the photos stay sorted by tipo, date and
        // id.
        fotosPorOS[JInt(f, "idos")].push_back(json::object{{"id", JInt(f, "id")},
                                                           {"categoria", TextoColuna(f, "categoria")},
                                                           {"tipo", TextoColuna(f, "tipo")},
                                                           {"mime_type", TextoColuna(f, "mime_type")},
                                                           {"thumb_dados", std::move(thumb)}});
      }
    }

    json::array historico;
    // Runs over the orders and not over the map, which would sort by number and lose the
    // newest-first order. Orders without photos stay in the list with an empty array.
    for (const json::value& v : ordens) {
      const json::object& o = v.as_object();
      const int64_t cod = JInt(o, "cod");
      auto fotos = fotosPorOS.find(cod);
      historico.push_back(
          json::object{{"idos", cod},
                       {"eqp_dsc", TextoColuna(o, "eqp_dsc")},
                       {"eqp_marca", TextoColuna(o, "eqp_marca")},
                       {"eqp_modelo", TextoColuna(o, "eqp_modelo")},
                       {"dtalnc", TextoColuna(o, "dtalnc")},
                       {"staos", TextoColuna(o, "staos")},
                       {"fotos", fotos == fotosPorOS.end() ? json::array() : std::move(fotos->second)}});
    }
    return Ok("", json::object{{"serial", serial}, {"historico", std::move(historico)}});
  });
}

// ---- Signatures -------------------------------------------------------------------

TServerResponsePtr TCommandOSFoto::ProcessListarAssinaturas(const json::object& params) {
  return RunAction("os_foto.listar_assinaturas", "os_foto.listar_assinaturas: ", [&]() -> TServerResponsePtr {
    const int32_t idos = ParamInt(params, "idos");
    if (idos < 1) return Refusal("idos obrigatório");
    // As with the photo list, a missing order is not refused and simply has no signatures to show.
    if (Ordem(idos) == TOrdem::Alheia) return Refusal(kMsgOSNaoEncontrada);
    auto reply = Ok("");
    reply->AddWireMember("assinaturas", ExecuteRows(kSqlListarAssinaturas, {"idos", idos}));
    return reply;
  });
}

// Needs no explicit transaction, since one statement writes the row with its path. The file is
// staged before that statement and published after it, so a failed insert leaves no row pointing
// at a missing file.
TServerResponsePtr TCommandOSFoto::ProcessSalvarAssinatura(const json::object& params) {
  return RunAction("os_foto.salvar_assinatura", "os_foto.salvar_assinatura: ", [&]() -> TServerResponsePtr {
    const int32_t idos = ParamInt(params, "idos");
    const std::string tipo = JStr(params, "tipo");
    const std::string dados = JStr(params, "dados");
    if (idos < 1 || tipo.empty() || dados.empty()) return Refusal("idos, tipo e dados obrigatórios");
    TStorageService* storage = Storage();
    if (!storage) return Refusal(kMsgStorage);
    if (Ordem(idos) != TOrdem::Livre) return Refusal(kMsgOSNaoEncontrada);

    // A new uuid for every save gives a repeated signature its own file name instead of writing
    // over the file that the current row still names.
    const std::string uuid = ExecuteScalar(kSqlNovoUuid).AsString();
    int32_t tamanho = 0;
    // Staged until the row names it, as the photos are.
    const std::string caminho = storage->SaveStaged(BuildCtx(idos), "assinatura", "png", uuid, dados, tamanho);
    json::array rows;
    // The try covers just the insert. Publishing stays outside, because once the row is stored the
    // file belongs to it and must not be discarded.
    try {
      // clang-format off
      rows =
          ExecuteQuery(kSqlGravarAssinatura, {"idos", idos, "tipo", tipo, "nome_cliente", JStr(params, "nome_cliente"),
                                              "idusuario", ParamInt(params, "idusuario"), "nome_usuario",
                                              JStr(params, "nome_usuario"), "caminho", caminho, "tamanho", tamanho});
      // clang-format on
      if (rows.empty()) throw std::runtime_error("INSERT não retornou id");
    } catch (...) {
      // The row was not written, so nothing names the staged file and it can go.
      DescartarArquivo(*storage, caminho, "os_foto.salvar_assinatura");
      throw;
    }
    PublicarArquivo(*storage, caminho, "os_foto.salvar_assinatura");
    return Ok("Assinatura salva", json::object{{"id", JInt(rows.front().as_object(), "id")}});
  });
}

TServerResponsePtr TCommandOSFoto::ProcessObterAssinatura(const json::object& params) {
  return RunAction("os_foto.obter_assinatura", "os_foto.obter_assinatura: ", [&]() -> TServerResponsePtr {
    const int32_t idos = ParamInt(params, "idos");
    const std::string tipo = JStr(params, "tipo");
    if (idos < 1 || tipo.empty()) return Refusal("idos e tipo obrigatórios");
    TStorageService* storage = Storage();
    if (!storage) return Refusal(kMsgStorage);
    // The signature query filters by order and tipo without looking at the company, so this check
    // has to come before it.
    if (Ordem(idos) == TOrdem::Alheia) return Refusal(kMsgOSNaoEncontrada);
    const json::array rows = ExecuteQuery(kSqlObterAssinatura, {"idos", idos, "tipo", tipo});
    if (rows.empty()) return Refusal("Assinatura não encontrada");
    int32_t tamanho = 0;
    std::string dados = storage->Load(CurrentDatabaseName(), TextoColuna(rows.front().as_object(), "caminho"), tamanho);
    return Ok("", json::object{{"tipo", tipo}, {"tamanho", tamanho}, {"dados", std::move(dados)}});
  });
}

}  // namespace velmar
