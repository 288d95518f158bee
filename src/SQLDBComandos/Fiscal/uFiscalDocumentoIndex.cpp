/*
 * Keeps rows of fiscal.documento in step with the documents, through fixed SQL texts with bound
 * parameters. The statements run inside Guarded, which logs a failure and returns normally, so a
 * result declared before the call keeps its 0 when nothing came back. A caller gets a row's id
 * from Inserir or BuscarId and passes it to the updates and to Excluir. Inside the caller's
 * transaction the writes commit or roll back with the document, while an index error undoes just
 * its own statement.
 */
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"

#include "Core/uPlatform.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uLogger.h"

namespace velmar {

namespace {

// A document already indexed hits the conflict clause: no error is raised, the stored row is
// untouched and RETURNING yields no row, which is how Inserir comes to return 0.
const char* const kSqlInserirDocumento =
    "INSERT INTO fiscal.documento"
    " (empresa, tipo, modelo, id_documento, numero, serie, chave, protocolo, data_emissao,"
    " cliente_id, nome_cliente, cpf_cnpj, valor_total, status_fiscal, status_operacional,"
    " ambiente, origem, possui_xml, possui_pdf)"
    " VALUES (:empresa, :tipo, :modelo, :id_documento, :numero, :serie, :chave, :protocolo,"
    " CAST(:data_emissao AS timestamp), :cliente_id, :nome_cliente, :cpf_cnpj, :valor_total,"
    " :status_fiscal, :status_operacional, :ambiente, :origem, :possui_xml, :possui_pdf)"
    " ON CONFLICT (tipo, id_documento, empresa) DO NOTHING"
    " RETURNING id";

// COALESCE makes a NULL number or amount mean "keep what is stored". The other columns take what
// is bound, NULL included. Kind, model, issue date, environment and origin are left as they were
// inserted.
const char* const kSqlAtualizarDocumento =
    "UPDATE fiscal.documento"
    " SET numero = COALESCE(:numero, numero),"
    " serie = :serie,"
    " chave = :chave,"
    " protocolo = :protocolo,"
    " cliente_id = :cliente_id,"
    " nome_cliente = :nome_cliente,"
    " cpf_cnpj = :cpf_cnpj,"
    " valor_total = COALESCE(:valor_total, valor_total),"
    " status_fiscal = :status_fiscal"
    " WHERE id = :id";

const char* const kSqlAtualizarStatusCompleto =
    "UPDATE fiscal.documento"
    " SET status_fiscal = :status_fiscal, status_operacional = :status_operacional"
    " WHERE id = :id";

const char* const kSqlAtualizarStatusFiscal =
    "UPDATE fiscal.documento"
    " SET status_fiscal = :status_fiscal"
    " WHERE id = :id";

const char* const kSqlAtualizarXml =
    "UPDATE fiscal.documento"
    " SET possui_xml = :possui_xml"
    " WHERE id = :id";

const char* const kSqlExcluirDocumento =
    "DELETE FROM fiscal.documento"
    " WHERE id = :id";

// Searches by the same three columns as the insert's conflict target, so at most one row can
// match.
const char* const kSqlBuscarDocumento =
    "SELECT id"
    " FROM fiscal.documento"
    " WHERE tipo = :tipo AND id_documento = :id_documento AND empresa = :empresa"
    " LIMIT 1";

// Zero and blank are "not known" in the index: stored as NULL.
TSqlValue OrNull(int64_t v) { return v == 0 ? TSqlValue() : TSqlValue(v); }
// The trimmed text is what gets stored: " 35 " becomes "35", and a text of spaces alone becomes
// NULL.
TSqlValue OrNull(const std::string& s) {
  std::string t = Trim(s);
  return t.empty() ? TSqlValue() : TSqlValue(std::move(t));
}

// One fixed name serves every call: a success releases the savepoint, and one left standing after
// a rollback is merely shadowed by the next SAVEPOINT of the same name.
const char* const kSqlSavepoint = "SAVEPOINT fiscal_documento_index";
const char* const kSqlReleaseSavepoint = "RELEASE SAVEPOINT fiscal_documento_index";
const char* const kSqlRollbackSavepoint = "ROLLBACK TO SAVEPOINT fiscal_documento_index";

}  // namespace

// Results leave `statement` through variables it captures, so callers set the neutral value before
// calling. Errors derived from std::exception stop here; anything else would pass through to the
// caller.
template <class F>
void TFiscalDocumentoIndex::Guarded(const char* op, F&& statement) {
  // Inside the caller's transaction a failed statement would doom it: the
  // savepoint keeps an index failure from failing the document's write.
  const bool inScope = FCmd.InTransaction();
  try {
    if (inScope) FCmd.RunCommand(kSqlSavepoint);
    statement();
    // Released inside the try, so an error raised by the release also goes through the rollback
    // below.
    if (inScope) FCmd.RunCommand(kSqlReleaseSavepoint);
  } catch (const std::exception& e) {
    if (inScope) {
      try {
        // Takes the transaction out of its failed state; without it the database would refuse the
        // document's later statements until the whole transaction was rolled back.
        FCmd.RunCommand(kSqlRollbackSavepoint);
      } catch (const std::exception&) {
        // the connection itself is gone: the scope fails on its own
      }
    }
    Logger().Warning(std::string("FiscalDocumentoIndex.") + op + ": " + e.what());
  }
}

// foERP has no case of its own: it and any value not listed give "ERP".
std::string TFiscalDocumentoIndex::OrigemToStr(TFiscalOrigem o) {
  switch (o) {
    case TFiscalOrigem::foPDV: return "PDV";
    case TFiscalOrigem::foImportado: return "IMPORTADO";
    case TFiscalOrigem::foMigrado: return "MIGRADO";
    case TFiscalOrigem::foAPI: return "API";
    default: return "ERP";
  }
}

// The amount is bound as given, so 0 is stored as 0, whereas a number, series or customer of 0
// becomes NULL. The status is bound untrimmed and never turned into NULL.
int64_t TFiscalDocumentoIndex::Inserir(const TFiscalDocParams& p) {
  int64_t id = 0;
  Guarded("Inserir", [&] {
    // clang-format off
    json::array rows = FCmd.RunQuery(
        kSqlInserirDocumento,
        {"empresa", p.Empresa, "tipo", p.Tipo, "modelo", static_cast<int32_t>(p.Modelo), "id_documento",
         p.IdDocumento, "numero", OrNull(p.Numero), "serie", OrNull(p.Serie), "chave", OrNull(p.Chave), "protocolo",
         OrNull(p.Protocolo), "data_emissao", OrNull(p.DataEmissao), "cliente_id", OrNull(p.ClienteId),
         "nome_cliente", OrNull(p.NomeCliente), "cpf_cnpj", OrNull(p.CpfCnpj), "valor_total", p.ValorTotal,
         "status_fiscal", p.StatusFiscal, "status_operacional", OrNull(p.StatusOperacional), "ambiente",
         static_cast<int32_t>(p.Ambiente), "origem", OrigemToStr(p.Origem), "possui_xml", p.PossuiXML,
         "possui_pdf", p.PossuiPDF});
    // clang-format on
    if (!rows.empty()) id = JInt(rows.front().as_object(), "id", 0);
  });
  return id;
}

// The caller must fill every field it wants kept, apart from number and amount. With Numero 0,
// ValorTotal 0 and an empty Protocolo, the stored number and amount stay but the protocol is
// cleared. An id without a row changes nothing and raises nothing.
void TFiscalDocumentoIndex::Atualizar(int64_t fiscalDocId, const TFiscalDocParams& p) {
  Guarded("Atualizar", [&] {
    // clang-format off
    FCmd.RunCommand(kSqlAtualizarDocumento,
                    {"numero", p.Numero > 0 ? TSqlValue(p.Numero) : TSqlValue(), "serie", OrNull(p.Serie), "chave",
                     OrNull(p.Chave), "protocolo", OrNull(p.Protocolo), "cliente_id", OrNull(p.ClienteId),
                     "nome_cliente", OrNull(p.NomeCliente), "cpf_cnpj", OrNull(p.CpfCnpj), "valor_total",
                     p.ValorTotal > 0 ? TSqlValue(p.ValorTotal) : TSqlValue(), "status_fiscal", p.StatusFiscal, "id",
                     fiscalDocId});
    // clang-format on
  });
}

// Two statements are used because binding NULL for an empty operational status would erase the
// stored one.
void TFiscalDocumentoIndex::AtualizarStatus(int64_t fiscalDocId, const std::string& statusFiscal,
                                            const std::string& statusOperacional) {
  Guarded("AtualizarStatus", [&] {
    // clang-format off
    if (!statusOperacional.empty())
      FCmd.RunCommand(kSqlAtualizarStatusCompleto, {"status_fiscal", statusFiscal, "status_operacional",
                                                    statusOperacional, "id", fiscalDocId});
    // clang-format on
    else
      FCmd.RunCommand(kSqlAtualizarStatusFiscal, {"status_fiscal", statusFiscal, "id", fiscalDocId});
  });
}

void TFiscalDocumentoIndex::AtualizarXML(int64_t fiscalDocId, bool possuiXml) {
  Guarded("AtualizarXML", [&] { FCmd.RunCommand(kSqlAtualizarXml, {"possui_xml", possuiXml, "id", fiscalDocId}); });
}

void TFiscalDocumentoIndex::Excluir(int64_t fiscalDocId) {
  Guarded("Excluir", [&] { FCmd.RunCommand(kSqlExcluirDocumento, {"id", fiscalDocId}); });
}

// A search that fails gives 0 just as an absent row does, and in both cases nothing is deleted.
// Search and delete are guarded separately, each with its own savepoint inside a transaction.
void TFiscalDocumentoIndex::ExcluirDocumento(const std::string& tipo, int64_t idDocumento, int32_t empresa) {
  if (const int64_t fiscalDocId = BuscarId(tipo, idDocumento, empresa); fiscalDocId > 0) Excluir(fiscalDocId);
}

// Since 0 may also mean that the search failed, it does not prove the document is unindexed;
// inserting after a 0 still cannot duplicate the row, thanks to the insert's conflict clause.
int64_t TFiscalDocumentoIndex::BuscarId(const std::string& tipo, int64_t idDocumento, int32_t empresa) {
  int64_t id = 0;
  Guarded("BuscarId", [&] {
    json::array rows =
        FCmd.RunQuery(kSqlBuscarDocumento, {"tipo", tipo, "id_documento", idDocumento, "empresa", empresa});
    if (!rows.empty()) id = JInt(rows.front().as_object(), "id", 0);
  });
  return id;
}

}  // namespace velmar
