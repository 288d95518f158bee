#include "SQLDBComandos/Fiscal/uFiscalXmlResolver.h"

#include "Core/uPlatform.h"
#include "Core/uXml.h"
#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uFiscalXmlCache.h"
#include "SQLDBComandos/uPrimeiroUso.h"
#include "uLogger.h"
#include "uServerConfig.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace velmar {

const char* const ORIGEM_STR[6] = {"Cache", "Banco", "Tordix", "Disco", "Distribuicao", "Reconstruido"};

namespace {

const int32_t kTimeoutMs = 90000;

const char* const kSqlColunasRecuperacao =
    "ALTER TABLE nfe.nfe"
    " ADD COLUMN IF NOT EXISTS origem_xml TEXT,"
    " ADD COLUMN IF NOT EXISTS dt_recuperacao TIMESTAMPTZ";

const char* const kSqlCriarHistorico =
    "CREATE TABLE IF NOT EXISTS nfe.historico_documento ("
    " id BIGSERIAL PRIMARY KEY,"
    " doc_id INTEGER NOT NULL,"
    " idemp INTEGER NOT NULL,"
    " evento VARCHAR(64) NOT NULL,"
    " detalhe TEXT,"
    " idusuario INTEGER,"
    " origem VARCHAR(32),"
    " created_at TIMESTAMPTZ NOT NULL DEFAULT NOW())";

const char* const kSqlInserirHistorico =
    "INSERT INTO nfe.historico_documento (doc_id, idemp, evento, detalhe)"
    " VALUES (:doc_id, :idemp, :evento, :detalhe)";

const char* const kSqlLerDocumento =
    "SELECT COALESCE(nfexml, '') AS nfexml, COALESCE(xml_assinado, '') AS xml_assinado,"
    " COALESCE(idnfe, '') AS idnfe, COALESCE(nprot, '') AS nprot,"
    " COALESCE(tpamb, 2) AS tpamb, COALESCE(CAST(NULLIF(TRIM(mod), '') AS integer), 55) AS mod"
    " FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlSalvarRecuperado =
    "UPDATE nfe.nfe"
    " SET nfexml = :xml, xml_assinado = :xml, origem_xml = :origem, dt_recuperacao = NOW()"
    " WHERE id = :id AND idemp = :idemp";

const char* const kSqlChaveRegistrada =
    "SELECT COALESCE(TRIM(idnfe), '') FROM nfe.nfe"
    " WHERE id = :id AND idemp = :idemp";

const char* TrueFalse(bool b) { return b ? "True" : "False"; }

void Contar(TResolverStats::TCounter counter) {
  if (GResolverStats) GResolverStats->Inc(counter);
}

void SomarMs(TResolverStats::TCounter counter, uint64_t started) {
  if (GResolverStats) GResolverStats->AddMs(counter, static_cast<int64_t>(TickMs() - started));
}

// What the fiscal service answered is taken only when it is one well-formed
// XML document; else the search goes on.
bool DocumentoDoServico(const std::string& xml, const char* passo, int32_t docId) {
  if (xml.empty()) return false;
  if (TXmlDoc(xml, TXmlOrigemTexto::Unicode).WellFormed()) return true;
  Logger().Warning(fmt::format("[Resolver] {}: XML mal formado — ignorado | doc_id={}", passo, docId));
  return false;
}

bool Dentro(const std::filesystem::path& raiz, const std::filesystem::path& p) {
  auto r = raiz.begin(), q = p.begin();
  for (; r != raiz.end(); ++r, ++q) {
    if (r->empty()) continue;  // the trailing "" of a root written with "/"
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- disk

std::string PastaXmlDoTenant(std::string_view raiz, std::string_view database) {
  if (Trim(raiz).empty() || database.empty() || database == "." || database == ".." ||
      database.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return {};
  return (std::filesystem::path(Trim(raiz)) / std::filesystem::path(database)).string();
}

std::optional<std::filesystem::path> PastaXmlPermitida(std::string_view raiz, std::string_view relativo) {
  namespace fs = std::filesystem;
  if (Trim(raiz).empty() || relativo.empty()) return std::nullopt;
  if (relativo.find('\0') != std::string_view::npos || relativo.find('\\') != std::string_view::npos ||
      relativo.find("..") != std::string_view::npos || relativo.front() == '/')
    return std::nullopt;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(fs::path(Trim(raiz)), ec);
  if (ec) return std::nullopt;
  const fs::path pasta = fs::weakly_canonical(base / fs::path(relativo), ec);
  if (ec || !Dentro(base, pasta)) return std::nullopt;
  return pasta;
}

std::string BuscarXmlNoDisco(const std::filesystem::path& pasta, std::string_view chave) {
  namespace fs = std::filesystem;
  if (pasta.empty() || chave.size() != 44) return {};
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(pasta, ec);
  if (ec) return {};
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& arquivo = it->path();
    if (arquivo.extension() != ".xml") continue;
    std::error_code fe;
    if (!fs::is_regular_file(arquivo, fe)) continue;
    // A link may point anywhere: only files that really are in the folder.
    const fs::path real = fs::canonical(arquivo, fe);
    if (fe || !Dentro(base, real)) continue;
    std::ifstream in(real, std::ios::binary);
    if (!in) continue;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::optional<std::string> texto = XmlBytesParaUtf8(bytes);
    // The key is sought across line breaks; the document keeps them, since a
    // line break may be all that separates two attributes.
    std::string semQuebras = texto ? *texto : bytes;
    std::erase_if(semQuebras, [](char c) { return c == '\r' || c == '\n'; });
    const bool procurado = semQuebras.find(chave) != std::string::npos;
    if (texto && !procurado) continue;
    // Text no parser reads (a character XML forbids, literally or as a
    // reference) is as unreadable as bytes of another encoding; only the
    // file that may be the one sought is parsed.
    if (!texto || !TXmlDoc(*texto, TXmlOrigemTexto::Unicode).WellFormed()) {
      // Only a file that may be the one sought is worth a line.
      if (procurado)
        Logger().Warning(
            fmt::format("[Resolver] XML do disco ilegível na codificação declarada — ignorado | arquivo={}",
                        Utf8Prefix(real.filename().string(), 200)));
      continue;
    }
    return std::move(*texto);
  }
  return {};
}

// ---------------------------------------------------------------- storing what was found

std::string TCommandFiscal::ChaveDeOutraNFe(int32_t docId, int32_t empId, const std::string& xml) {
  std::string chave = FiscalProtocoloDoXml(xml).Chave;
  if (chave.empty()) chave = FiscalExtrairChaveDoXML(xml);
  const std::string registrada = ExecuteScalar(kSqlChaveRegistrada, {"id", docId, "idemp", empId}).AsString();
  return !registrada.empty() && !chave.empty() && chave != registrada ? chave : std::string();
}

void TCommandFiscal::SalvarXmlCompletoRecuperado(int32_t docId, int32_t empId, int32_t tpAmb,
                                                 const std::string& xmlCompleto, const std::string& origem,
                                                 bool& salvo) {
  salvo = false;
  if (!FiscalXmlPareceCompleto(xmlCompleto)) {
    Logger().Warning(fmt::format("[Resolver] XML incompleto — ignorado | doc_id={} | origem={}", docId, origem));
    return;
  }
  if (!InTransaction()) GarantirColunasRecuperacao();
  if (const std::string outra = ChaveDeOutraNFe(docId, empId, xmlCompleto); !outra.empty()) {
    Logger().Warning(fmt::format("[Resolver] XML da chave {} não é da NF-e {} — ignorado", outra, docId));
    return;
  }
  // The XML and the status its protocol names together, or neither.
  TTransactionScope scope(*this);
  ExecuteCommand(kSqlSalvarRecuperado, {"xml", xmlCompleto, "origem", origem, "id", docId, "idemp", empId});
  AtualizarPeloProtocolo(docId, empId, tpAmb, xmlCompleto, false);
  // After the outermost COMMIT: a read between would cache what was there.
  scope.AfterCommit([database = CurrentDatabaseName(), empId, docId] {
    if (GFiscalXmlCache) GFiscalXmlCache->Invalidate(database, empId, docId);
  });
  scope.Commit();
  salvo = true;
}

void TCommandFiscal::GarantirColunasRecuperacao() {
  try {
    GarantirDdlPrimeiroUso(*this, "nfe.nfe.origem_xml", {kSqlColunasRecuperacao});
  } catch (const std::exception& e) {
    Logger().Warning(std::string("[Resolver] ALTER TABLE origem_xml/dt_recuperacao: ") + e.what());
  }
}

void TCommandFiscal::GravarHistoricoDocumento(int32_t docId, int32_t empId, const std::string& evento,
                                              const std::string& detalhe) {
  try {
    GarantirDdlPrimeiroUso(*this, "nfe.historico_documento", {kSqlCriarHistorico});
  } catch (const std::exception& e) {
    Logger().Warning(std::string("[Resolver] CREATE historico_documento: ") + e.what());
  }
  try {
    ExecuteCommand(kSqlInserirHistorico, {"doc_id", docId, "idemp", empId, "evento", evento, "detalhe", detalhe});
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("[Resolver] GravarHistorico: {} | {}", evento, e.what()));
  }
}

// ---------------------------------------------------------------- the resolver

namespace {

// The outside steps of the resolver, tried in order until one finds the
// XML. They share the document, the request every call sends and the result
// the step that finds it fills.
struct TResolucao {
  TCommandFiscal& Cmd;
  TResolvedFiscalDocument& R;
  const int32_t DocId;
  const int32_t Empresa;
  const std::string& Database;
  const int32_t TpAmb;
  json::object Req;
  uint64_t Started = 0;  // when the current step began

  // What goes to the document's history: nothing, the detail, or the
  // detail ending with the saved flag.
  enum class THistorico { Nenhum, Detalhe, DetalheSalvo };
  void Tomar(TXmlOrigem origem, const std::string& xml, THistorico historico, const std::string& detalhe);
  std::string DetalheChave(const char* origem) const { return fmt::format("origem={} chave={}", origem, R.Chave); }

  bool PorChave();
  bool NoDisco(const std::string& xmlDiscoDir);
  bool NaDistribuicao();
  bool PeloAssinado(const std::string& xmlAssinado);
  bool Reconstruido(int32_t modelo);

  // A step that fails (the database refused to store what it found, say) is
  // logged and the search goes on with the next one; a search in which one
  // failed is not remembered as having found nothing.
  bool AlgumFalhou = false;
  template <class Passo>
  bool Tentar(const char* nome, Passo&& passo) {
    try {
      return passo();
    } catch (const std::exception& e) {
      AlgumFalhou = true;
      Logger().Warning(fmt::format("[Resolver] {} falhou — seguindo | doc_id={} | {}", nome, DocId, e.what()));
      return false;
    }
  }
};

// Stores, records and caches what a step found.
void TResolucao::Tomar(TXmlOrigem origem, const std::string& xml, THistorico historico, const std::string& detalhe) {
  SomarMs(&TResolverStatsData::MsTotalExterno, Started);
  bool salvo = false;
  Cmd.SalvarXmlCompletoRecuperado(DocId, Empresa, TpAmb, xml, OrigemStr(origem), salvo);
  if (historico == THistorico::Detalhe)
    Cmd.GravarHistoricoDocumento(DocId, Empresa, "XML_RECUPERADO", detalhe);
  else if (historico == THistorico::DetalheSalvo)
    Cmd.GravarHistoricoDocumento(DocId, Empresa, "XML_RECUPERADO", detalhe + " salvo=" + TrueFalse(salvo));
  if (GFiscalXmlCache) GFiscalXmlCache->Put(Database, Empresa, DocId, xml, OrigemStr(origem));
  R.Success = true;
  R.Origem = origem;
  R.OrigemStr = OrigemStr(origem);
  R.Xml = xml;
  R.Recuperado = true;
  R.SalvoNoBanco = salvo;
}

// The fiscal service, by key.
bool TResolucao::PorChave() {
  if (R.Chave.empty()) return false;
  Started = TickMs();
  TServerResponsePtr reply = Cmd.ProxyFiscal("/nfe/recuperar-xml-chave", Req, kTimeoutMs);
  if (reply->Status != TRequestStatus::rsSuccess) {
    Logger().Warning(fmt::format("[Resolver] Tordix falhou | doc_id={} | {}", DocId, reply->Message));
  } else if (const std::string xml = JStr(reply->Data, "xml_completo"); DocumentoDoServico(xml, "Tordix", DocId)) {
    Tomar(TXmlOrigem::xoTordix, xml, THistorico::DetalheSalvo, DetalheChave("Tordix"));
    Contar(&TResolverStatsData::HitsTordix);
    Logger().Info(fmt::format("[Resolver] Tordix OK | doc_id={} | {} chars", DocId, xml.size()));
    return true;
  }
  return false;
}

// A folder of XML files, only under the configured one.
bool TResolucao::NoDisco(const std::string& xmlDiscoDir) {
  if (xmlDiscoDir.empty()) return false;
  Started = TickMs();
  const auto pasta = PastaXmlPermitida(PastaXmlDoTenant(FiscalXmlDir, Database), xmlDiscoDir);
  if (!pasta) {
    Logger().Warning(fmt::format("[Resolver] Pasta de XML recusada (fora de [Fiscal] XmlDir) | doc_id={} | dir={}",
                                 DocId, Utf8Prefix(xmlDiscoDir, 200)));
  } else if (const std::string xml = BuscarXmlNoDisco(*pasta, R.Chave); !xml.empty()) {
    Tomar(TXmlOrigem::xoDisco, xml, THistorico::Detalhe,
          fmt::format("origem=Disco dir={} chave={}", xmlDiscoDir, R.Chave));
    Contar(&TResolverStatsData::HitsDisco);
    Logger().Info(fmt::format("[Resolver] Disco OK | doc_id={} | dir={}", DocId, xmlDiscoDir));
    return true;
  }
  return false;
}

// The authority's distribution, through the fiscal service.
bool TResolucao::NaDistribuicao() {
  if (R.Chave.empty()) return false;
  Started = TickMs();
  TServerResponsePtr reply = Cmd.ProxyFiscal("/nfe/distribuicao-dfe-por-chave", Req, kTimeoutMs);
  if (reply->Status != TRequestStatus::rsSuccess) {
    Logger().Warning(fmt::format("[Resolver] Distribuição falhou | doc_id={} | {}", DocId, reply->Message));
  } else if (const std::string xml = JStr(reply->Data, "xml_completo");
             DocumentoDoServico(xml, "Distribuição", DocId)) {
    Tomar(TXmlOrigem::xoDistribuicao, xml, THistorico::DetalheSalvo, DetalheChave("Distribuicao"));
    Contar(&TResolverStatsData::HitsDistrib);
    Logger().Info(fmt::format("[Resolver] Distribuição OK | doc_id={} | {} chars", DocId, xml.size()));
    return true;
  }
  return false;
}

// The stored signed XML, completed by the service's query.
bool TResolucao::PeloAssinado(const std::string& xmlAssinado) {
  if (!FiscalXmlPareceCompleto(xmlAssinado)) return false;
  Started = TickMs();
  Req["xml_assinado"] = xmlAssinado;
  TServerResponsePtr reply = Cmd.ProxyFiscal("/nfe/obter-xml-completo", Req, kTimeoutMs);
  if (reply->Status == TRequestStatus::rsSuccess) {
    if (const std::string xml = JStr(reply->Data, "xml_completo"); DocumentoDoServico(xml, "Assinado", DocId)) {
      Tomar(TXmlOrigem::xoTordix, xml, THistorico::Nenhum, "");
      Contar(&TResolverStatsData::HitsTordix);
      Logger().Info(fmt::format("[Resolver] XML assinado+consulta OK | doc_id={}", DocId));
      return true;
    }
  }
  return false;
}

// Rebuilt: the INI description signed again and completed by the service.
bool TResolucao::Reconstruido(int32_t modelo) {
  if (R.Chave.empty() || R.Protocolo.empty()) return false;
  try {
    Started = TickMs();
    Logger().Info(fmt::format("[Resolver] Tentando reconstrução | doc_id={} | chave={}", DocId, R.Chave));
    Req["xml"] = Cmd.GerarINIDocumento(DocId, modelo);
    Req["modelo"] = modelo;
    TServerResponsePtr assinado = Cmd.ProxyFiscal("/fiscal/assinar", Req, kTimeoutMs);
    if (assinado->Status != TRequestStatus::rsSuccess) {
      Logger().Warning(
          fmt::format("[Resolver] Reconstrução assinar falhou | doc_id={} | {}", DocId, assinado->Message));
    } else if (const std::string xmlAss = JStr(assinado->Data, "xml_assinado"); !xmlAss.empty()) {
      Req["xml_assinado"] = xmlAss;
      Req["validar_digest"] = false;
      TServerResponsePtr completo = Cmd.ProxyFiscal("/nfe/obter-xml-completo", Req, kTimeoutMs);
      if (completo->Status != TRequestStatus::rsSuccess) {
        Logger().Warning(fmt::format("[Resolver] Reconstrução obter-xml-completo falhou | doc_id={} | {}", DocId,
                                     completo->Message));
      } else if (const std::string xml = JStr(completo->Data, "xml_completo");
                 DocumentoDoServico(xml, "Reconstrução", DocId)) {
        Tomar(TXmlOrigem::xoReconstruido, xml, THistorico::DetalheSalvo, DetalheChave("Reconstruido"));
        Contar(&TResolverStatsData::HitsReconstruct);
        Logger().Info(fmt::format("[Resolver] Reconstrução OK | doc_id={} | {} chars", DocId, xml.size()));
        return true;
      }
    }
  } catch (const std::exception& e) {
    Logger().Warning(fmt::format("[Resolver] Reconstrução erro | doc_id={} | {}", DocId, e.what()));
  }
  return false;
}

}  // namespace

TResolvedFiscalDocument TCommandFiscal::ResolveDocumentoFiscal(int32_t docId, const std::string& /*tipoXml*/,
                                                               const std::string& xmlDiscoDir) {
  TResolvedFiscalDocument r;
  const int32_t empresa = CurrentCompanyID;
  const std::string database = CurrentDatabaseName();
  Contar(&TResolverStatsData::TotalRequests);

  // 1. The document itself, in the session's own database and company:
  // memory answers only for a document that is there.
  json::array rows = ExecuteQuery(kSqlLerDocumento, {"id", docId, "idemp", empresa});
  if (rows.empty()) {
    r.ErrMsg = "NF-e não encontrada: " + std::to_string(docId);
    return r;
  }

  // 2. Memory.
  if (GFiscalXmlCache) {
    std::string xml, origem;
    if (GFiscalXmlCache->TryGet(database, empresa, docId, xml, origem)) {
      r.Success = true;
      r.Origem = TXmlOrigem::xoCache;
      r.OrigemStr = OrigemStr(TXmlOrigem::xoCache);
      r.Xml = std::move(xml);
      Contar(&TResolverStatsData::HitsCache);
      return r;
    }
    if (GFiscalXmlCache->IsNegativeCached(database, empresa, docId)) {
      r.ErrMsg = fmt::format("XML não disponível (cache negativo ativo por {} min) | doc_id={}",
                             CACHE_TTL_NEGATIVO_S / 60, docId);
      Contar(&TResolverStatsData::Misses);
      return r;
    }
  }

  // 3. The database's own XML.
  const uint64_t started = TickMs();
  const json::object& row = rows.front().as_object();
  const std::string nfexml = JStr(row, "nfexml");
  const std::string xmlAssinado = JStr(row, "xml_assinado");
  const int32_t tpamb = static_cast<int32_t>(JInt(row, "tpamb", 2));
  const int32_t modelo = static_cast<int32_t>(JInt(row, "mod", 55));
  r.Chave = JStr(row, "idnfe");
  r.Protocolo = JStr(row, "nprot");
  if (!nfexml.empty() && FiscalXmlPareceCompleto(nfexml)) {
    Contar(&TResolverStatsData::HitsBanco);
    SomarMs(&TResolverStatsData::MsTotalBanco, started);
    if (GFiscalXmlCache) GFiscalXmlCache->Put(database, empresa, docId, nfexml, OrigemStr(TXmlOrigem::xoBanco));
    r.Success = true;
    r.Origem = TXmlOrigem::xoBanco;
    r.OrigemStr = OrigemStr(TXmlOrigem::xoBanco);
    r.Xml = nfexml;
    return r;
  }

  // 4. One request object for every outside call; ProxyFiscal adds the
  // company's certificate to the copy it sends.
  CarregarEmpresa();
  TResolucao passos{*this, r, docId, empresa, database, tpamb, {}};
  json::object& req = passos.Req;
  req["nfe_id"] = docId;
  req["idemp"] = empresa;
  if (!r.Chave.empty()) req["chave"] = r.Chave;
  req["tpamb"] = tpamb;

  // 5. to 9.: the fiscal service by key, a folder, the authority's
  // distribution, the signed XML, the document rebuilt.
  if (passos.Tentar("Tordix", [&] { return passos.PorChave(); }) ||
      passos.Tentar("Disco", [&] { return passos.NoDisco(xmlDiscoDir); }) ||
      passos.Tentar("Distribuição", [&] { return passos.NaDistribuicao(); }) ||
      passos.Tentar("XML assinado+consulta", [&] { return passos.PeloAssinado(xmlAssinado); }) ||
      passos.Tentar("Reconstrução", [&] { return passos.Reconstruido(modelo); }))
    return r;

  // 10. Nothing: remembered for a while so the next request costs no calls.
  if (GFiscalXmlCache && !passos.AlgumFalhou) GFiscalXmlCache->PutNegative(database, empresa, docId);
  Contar(&TResolverStatsData::Misses);
  r.ErrMsg = fmt::format(
      "XML não encontrado após 6 tentativas (Cache/Banco/Tordix/Disco/Distribuição/Reconstrução) — doc_id={} chave={}",
      docId, r.Chave);
  Logger().Warning("[Resolver] " + r.ErrMsg);
  return r;
}

}  // namespace velmar
