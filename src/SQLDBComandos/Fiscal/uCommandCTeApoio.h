#pragma once
// What the CT-e units share: the request readings of the module, the party
// column blocks, the typed conversion of column values, the index row of a
// CT-e, and the descriptors of the five child lists (one engine serves them
// all, uCommandCTeFilhos.cpp).

#include "Core/uJson.h"
#include "Core/uSqlParams.h"
#include "SQLDBComandos/Fiscal/uFiscalDocumentoIndex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

// A member read only when it is a JSON number (a fraction rounded half to
// even); anything else, or a number beyond 64 bits, reads as `def`.
int64_t CTeNumeroJson(const json::object& obj, std::string_view name, int64_t def);
// A text holding a decimal integer (optional sign), else nothing. The text
// columns of the CT-e that are read as numbers (series, document type) go
// through it.
std::optional<int64_t> CTeTextoInteiro(std::string_view text);

// The value bound for a column of a cte table: the text converted to the
// column's type as the metadata of the tenant database `database` reports it
// (TCommandBase::GuardParam); while the metadata does not know the column,
// converted to the type the migration gives it (`tipoPadrao`, a normalised type).
TSqlValue CTeValorColuna(const std::string& database, const char* tabela, const char* coluna, const std::string& valor,
                         const char* tipoPadrao);

// One party block of cte.cte: `remetente_`, `destinatario_`, `expedidor_`,
// `recebedor_` or `emitente_`.
struct TCTeParte {
  std::string Prefixo;
  bool Emitente = false;
  // Every column of the block, in the order the get command answers them.
  std::vector<std::string> Colunas() const;
  // The text columns the drafts write (all but the municipality code).
  std::vector<std::string> ColunasTexto() const;
};
// The five blocks the get command answers.
const std::vector<TCTeParte>& CTePartesLidas();
// The four parties of the transport, written by the drafts.
const std::vector<TCTeParte>& CTePartesEscritas();

// The measure name of a cargo unit code ("01" is "KG"); a code outside
// "00" to "05" is its own name.
std::string CTeMedidaUnidade(const std::string& codigo);
// The numeric code of the access key ("cCT="): digits 36 to 43 of a stored
// key of 44 digits, so the XML carries that key again; otherwise drawn from
// the millisecond tick, eight digits.
std::string CTeCodigoNumerico(std::string_view chave, uint64_t tickMs);
// The answer to failed emission checks: one message alone, several under
// the heading, each ended by CR LF.
std::string CTeMensagemVerificacao(const std::vector<std::string>& falhas);
// `situacao` of a CT-e the authority decided for good: authorised (2),
// cancelled (3) or denied (4). Its header and lists stay as the authority
// holds them, and it is never sent again.
bool CTeFechado(int64_t situacao);
// The refusal of a change to a CT-e that is CTeFechado.
std::string CTeMsgFechado(int64_t situacao);
// A decimal text with "." (or "," when `virgula`) as the point; nothing
// when it is not one.
std::optional<double> CTeTextoDecimal(std::string_view text, bool virgula = false);

// The fields every index row of a CT-e carries.
TFiscalDocParams CTeParametrosIndice(int32_t empresa, int64_t id);

// ---- child lists -------------------------------------------------------------

enum class TCTeFilhoLeitura {
  Texto,    // JSON text, bound as text
  Tipado,   // JSON text converted to the column's type (CTeValorColuna)
  Data,     // JSON text; NULL when blank, else cast to a timestamp
  Cnpj,     // JSON text holding a CPF/CNPJ, a CNPJ stored as the registers store it (CnpjParaCadastro)
  ChaveNFe  // JSON text holding an NF-e key or nothing: a key is checked by the one rule and stored as its 44
            // characters (ChaveAcessoDigitada)
};

struct TCTeFilhoCampo {
  const char* Membro;  // request member
  const char* Coluna;  // column of the child table
  TCTeFilhoLeitura Leitura;
  const char* TipoPadrao;  // the migration's type, for Tipado
};

struct TCTeFilho {
  const char* Nome = "";           // "documento" in "cte.documento.listar"
  const char* Tabela = "";         // table of schema cte
  const char* FalhaInserir = "";   // "Falha ao inserir documento"
  const char* NaoEncontrado = "";  // "Documento não encontrado": an update or delete that reached no row
  const char* ColunasLista = "";   // select list of the list command, child table as f
  bool ComAtualizar = false;
  std::vector<TCTeFilhoCampo> Campos;
  // Built from the above once.
  std::string SqlListar, SqlInserir, SqlAtualizar, SqlExcluir;
  // The situation of the CT-e of row :id, if the session company's (:idemp),
  // held until the end of the transaction.
  std::string SqlTravarCTe;
};

enum class TCTeFilhoVerbo { Listar, Inserir, Atualizar, Excluir };

struct TCTeFilhoAcao {
  const TCTeFilho* Familia = nullptr;  // nullptr: not a child-list command
  TCTeFilhoVerbo Verbo = TCTeFilhoVerbo::Listar;
};

// The family and verb of a lower-cased command ("cte.veiculo.inserir");
// verbs a family does not offer (update of vehicles) find nothing.
TCTeFilhoAcao ProcurarAcaoFilho(std::string_view cmd);

}  // namespace velmar
