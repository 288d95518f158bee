#pragma once
// The fiscal document index: one row of fiscal.documento per document of a
// company, whatever its kind, kept in step by the document commands and read
// by the fiscal listing. The index object runs its statements through the
// command it is bound to (that command's session and tenant database) and
// never fails its caller: an error is logged at WARNING and the operation
// gives its neutral value, so a failed index write never fails a document,
// also inside the command's transaction scope.
//
//   TFiscalDocumentoIndex index(*this);
//   const int64_t id = index.BuscarId(TD_NFE, nfeId, CurrentCompanyID);
//   if (id > 0) index.AtualizarStatus(id, SF_AUTORIZADO, "");

#include <cstdint>
#include <string>

namespace velmar {

class TCommandBase;

// Kinds (tipo).
inline constexpr const char* TD_NFE = "NFE";
inline constexpr const char* TD_NFCE = "NFCE";
inline constexpr const char* TD_CTE = "CTE";
inline constexpr const char* TD_MDFE = "MDFE";
inline constexpr const char* TD_NFSE = "NFSE";

// Fiscal status (status_fiscal).
inline constexpr const char* SF_RASCUNHO = "RASCUNHO";
inline constexpr const char* SF_ASSINADO = "ASSINADO";
inline constexpr const char* SF_TRANSMITIDO = "TRANSMITIDO";
inline constexpr const char* SF_AUTORIZADO = "AUTORIZADO";
inline constexpr const char* SF_CANCELADO = "CANCELADO";
inline constexpr const char* SF_REJEITADO = "REJEITADO";
inline constexpr const char* SF_DENEGADO = "DENEGADO";
inline constexpr const char* SF_INUTILIZADO = "INUTILIZADO";

// Operational status (status_operacional, optional).
inline constexpr const char* SO_PENDENTE = "PENDENTE";
inline constexpr const char* SO_EM_VIAGEM = "EM_VIAGEM";
inline constexpr const char* SO_ENCERRADO = "ENCERRADO";
inline constexpr const char* SO_CONCLUIDO = "CONCLUIDO";

enum class TFiscalOrigem { foERP, foPDV, foImportado, foMigrado, foAPI };

// One index row as the callers give it. Zero numbers and empty texts are
// stored as NULL (see Inserir).
struct TFiscalDocParams {
  int32_t Empresa = 0;
  std::string Tipo;
  int16_t Modelo = 0;
  int64_t IdDocumento = 0;
  int32_t Numero = 0;
  int32_t Serie = 0;
  std::string Chave;
  std::string Protocolo;
  std::string DataEmissao;  // a timestamp text; blank is NULL
  int32_t ClienteId = 0;
  std::string NomeCliente;
  std::string CpfCnpj;
  double ValorTotal = 0;
  std::string StatusFiscal = SF_RASCUNHO;
  std::string StatusOperacional;
  int16_t Ambiente = 2;
  TFiscalOrigem Origem = TFiscalOrigem::foERP;
  bool PossuiXML = false;
  bool PossuiPDF = false;
};

class TFiscalDocumentoIndex {
 public:
  explicit TFiscalDocumentoIndex(TCommandBase& cmd) : FCmd(cmd) {}

  // The new id; 0 when the document was indexed already (the row stays as
  // it is) or the insert failed.
  int64_t Inserir(const TFiscalDocParams& p);
  // Number and amount only when above 0; series, key, protocol, customer and
  // fiscal status always (empty clears them).
  void Atualizar(int64_t fiscalDocId, const TFiscalDocParams& p);
  // The operational status only when one is given.
  void AtualizarStatus(int64_t fiscalDocId, const std::string& statusFiscal, const std::string& statusOperacional);
  void AtualizarXML(int64_t fiscalDocId, bool possuiXml);
  void Excluir(int64_t fiscalDocId);
  // Drops the index row of a document of `tipo`, when it has one.
  void ExcluirDocumento(const std::string& tipo, int64_t idDocumento, int32_t empresa);
  // 0 when none.
  int64_t BuscarId(const std::string& tipo, int64_t idDocumento, int32_t empresa);

  static std::string OrigemToStr(TFiscalOrigem o);

 private:
  // Runs one statement; a failure is logged, never raised (inside the
  // command's transaction scope, behind a savepoint).
  template <class F>
  void Guarded(const char* op, F&& statement);

  TCommandBase& FCmd;
};

}  // namespace velmar
