/*
 * Turns request values and stored texts into checked numbers, column names and bound values for
 * the CT-e commands, and holds the small rules those commands share. The larger part describes the
 * child lists as data: Familias declares them, Montar derives their SQL texts, and
 * ProcurarAcaoFilho maps a command name to a family and a verb. The statements are built here but
 * not run here. Tables and families sit in function-local statics, built on first use and
 * unchanged afterwards, so the references and pointers handed out stay valid.
 */
#include "SQLDBComandos/Fiscal/uCommandCTeApoio.h"

#include "Core/uMetadataCache.h"
#include "Core/uTypeConverter.h"
#include "SQLDBComandos/Fiscal/uMarcaTransmissao.h"
#include "SQLDBComandos/uCommandBase.h"

#include <charconv>
#include <cmath>

namespace velmar {

// Numbers sent as text, such as "12", also give `def`; no text is parsed here.
int64_t CTeNumeroJson(const json::object& obj, std::string_view name, int64_t def) {
  const json::value* v = obj.if_contains(name);
  if (!v) return def;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value above INT64_MAX would turn negative in the cast, so it falls back to `def`.
  if (v->is_uint64())
    return v->get_uint64() <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(v->get_uint64()) : def;
  if (v->is_double()) {
    // Rounding follows the current floating-point mode, by default half to even: 2.5 gives 2 and
    // 3.5 gives 4.
    const double d = std::nearbyint(v->get_double());
    // The bounds lie just inside the 64-bit range (about 9.223e18), because casting a double
    // outside it is undefined. NaN passes both comparisons as false, hence the separate finite
    // test.
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return def;
    return static_cast<int64_t>(d);
  }
  return def;
}

std::optional<int64_t> CTeTextoInteiro(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be consumed: "001" gives 1, while "12a", " 12", an empty text and a
  // value beyond 64 bits give nothing.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return out;
}

TSqlValue CTeValorColuna(const std::string& database, const char* tabela, const char* coluna, const std::string& valor,
                         const char* tipoPadrao) {
  // The metadata is loaded once per process and tenant database; one that
  // had no CT-e tables yet when it loaded knows none of these columns.
  const TMetadataCache* meta = GMetadata ? GMetadata->Loaded(database) : nullptr;
  // A missing cache, a database not loaded and an unknown column all end in the conversion by
  // `tipoPadrao`, so that argument must be right even when the metadata normally answers.
  if (meta && meta->GetColumn("cte", tabela, coluna))
    return TCommandBase::GuardParam(database, tabela, coluna, valor, "cte");
  return TTypeConverter::Convert(valor, tipoPadrao);
}

// The issuer's block differs in two places: its tax number column is "cnpj" instead of "cpf_cnpj",
// and it adds "nome_fantasia". That makes 13 names for "emitente_" and 12 for another block,
// starting for example with "remetente_cpf_cnpj".
std::vector<std::string> TCTeParte::Colunas() const {
  std::vector<std::string> c;
  c.push_back(Prefixo + (Emitente ? "cnpj" : "cpf_cnpj"));
  c.push_back(Prefixo + "razao_social");
  if (Emitente) c.push_back(Prefixo + "nome_fantasia");
  // clang-format off
  for (const char* s : {"ie", "uf", "cod_municipio", "municipio", "endereco", "numero", "bairro", "cep", "fone",
                        "email"})
    // clang-format on
    c.push_back(Prefixo + s);
  return c;
}

std::vector<std::string> TCTeParte::ColunasTexto() const {
  std::vector<std::string> c;
  // The loop keeps the temporary vector alive until it ends, so its strings can be moved out
  // instead of copied.
  for (std::string& col : Colunas())
    if (col != Prefixo + "cod_municipio") c.push_back(std::move(col));
  return c;
}

const std::vector<TCTeParte>& CTePartesLidas() {
  static const std::vector<TCTeParte> partes = {{"remetente_", false},
                                                {"destinatario_", false},
                                                {"expedidor_", false},
                                                {"recebedor_", false},
                                                {"emitente_", true}};
  return partes;
}

const std::vector<TCTeParte>& CTePartesEscritas() {
  static const std::vector<TCTeParte> partes = {
      {"remetente_", false}, {"destinatario_", false}, {"expedidor_", false}, {"recebedor_", false}};
  return partes;
}

// The values describe a draft with no client, XML or PDF; a caller recording a later state has to
// overwrite them on the returned copy.
TFiscalDocParams CTeParametrosIndice(int32_t empresa, int64_t id) {
  TFiscalDocParams p;
  p.Empresa = empresa;
  p.Tipo = TD_CTE;
  p.Modelo = 57;
  p.IdDocumento = id;
  p.ClienteId = 0;
  p.StatusFiscal = SF_RASCUNHO;
  p.Origem = TFiscalOrigem::foERP;
  p.PossuiXML = false;
  p.PossuiPDF = false;
  return p;
}

std::string CTeMedidaUnidade(const std::string& codigo) {
  static const char* const kMedidas[] = {"M3", "KG", "TON", "UNIDADE", "LITROS", "MMBTU"};
  // The digit test keeps the index within the six names: "03" gives index 3, "UNIDADE", while "3"
  // and "06" come back unchanged.
  if (codigo.size() == 2 && codigo[0] == '0' && codigo[1] >= '0' && codigo[1] <= '5') return kMedidas[codigo[1] - '0'];
  return codigo;
}

std::string CTeCodigoNumerico(std::string_view chave, uint64_t tickMs) {
  const bool chaveCompleta = chave.size() == 44 && chave.find_first_not_of("0123456789") == std::string_view::npos;
  // Offset 35 counts from zero, so the eight characters end just before the key's last digit, its
  // check digit.
  if (chaveCompleta) return std::string(chave.substr(35, 8));
  // The remainder runs from 0 to 89999999, so the sum stays between 10000000 and 99999999 and
  // needs no zero padding. A tick of 90000005 gives 10000005.
  return std::to_string(tickMs % 90000000 + 10000000);
}

// An empty list would yield the heading alone, so the text makes sense only when at least one
// check failed.
std::string CTeMensagemVerificacao(const std::vector<std::string>& falhas) {
  if (falhas.size() == 1) return falhas.front();
  std::string msg = "Corrija os seguintes campos antes de emitir:\n";
  for (const std::string& f : falhas) msg += f + "\r\n";
  return msg;
}

bool CTeFechado(int64_t situacao) { return situacao == 2 || situacao == 3 || situacao == 4; }

// Any value other than 4 gets the authorised-or-cancelled text, even an open situation, so
// CTeFechado has to be true before this is used.
std::string CTeMsgFechado(int64_t situacao) {
  return situacao == 4 ? "CT-e denegado pela SEFAZ não pode ser alterado"
                       : "CT-e autorizado ou cancelado não pode ser alterado";
}

std::optional<double> CTeTextoDecimal(std::string_view s, bool virgula) {
  std::string t(s);
  // Every comma is replaced, so "12,5" gives 12.5, but "1.234,56" becomes "1.234.56" and is
  // refused at its second point. A text already using "." still reads.
  if (virgula)
    for (char& c : t)
      if (c == ',') c = '.';
  std::string_view v(t);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  double out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // std::from_chars also accepts "inf" and "nan"; the finite test keeps them out.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------- child lists

namespace {

using L = TCTeFilhoLeitura;

// Placeholders carry the column name, not the request member: the member "tp_doc" is bound as
// :tipo. Binding by member name would leave the statement's parameter unset.
std::string ValorInserido(const TCTeFilhoCampo& c) {
  return c.Leitura == L::Data ? std::string("CAST(:") + c.Coluna + " AS timestamp)" : std::string(":") + c.Coluna;
}

// A family as written below; the statements are built from it.
struct TCTeFilhoDef {
  const char* Nome;
  const char* Tabela;
  const char* FalhaInserir;
  const char* NaoEncontrado;
  const char* ColunasLista;
  bool ComAtualizar;
  std::vector<TCTeFilhoCampo> Campos;
};

// Every statement but the insert reaches only rows whose CT-e belongs to
// the session company (:idemp).
TCTeFilho Montar(const TCTeFilhoDef& d) {
  TCTeFilho f;
  f.Nome = d.Nome;
  f.Tabela = d.Tabela;
  f.FalhaInserir = d.FalhaInserir;
  f.NaoEncontrado = d.NaoEncontrado;
  f.ColunasLista = d.ColunasLista;
  f.ComAtualizar = d.ComAtualizar;
  f.Campos = d.Campos;
  const std::string tabela = std::string("cte.") + f.Tabela;
  // Another company's CT-e yields an empty list, not an error, since the join filters on the
  // owner.
  f.SqlListar = std::string("SELECT ") + f.ColunasLista + " FROM " + tabela +
                " f JOIN cte.cte c ON c.id = f.id_cte"
                " WHERE f.id_cte = :id_cte AND c.idemp = :idemp"
                " ORDER BY f.id";
  // `sets` starts without id_cte, so an update cannot move a row to another CT-e. For "condutor"
  // the columns become "id_cte, nome, cpf" and the sets "nome = :nome, cpf = :cpf".
  std::string colunas = "id_cte", valores = ":id_cte", sets;
  for (const TCTeFilhoCampo& c : f.Campos) {
    colunas += std::string(", ") + c.Coluna;
    valores += ", " + ValorInserido(c);
    sets += std::string(sets.empty() ? "" : ", ") + c.Coluna + " = " + ValorInserido(c);
  }
  // Nothing in this statement ties :id_cte to the company, so ownership has to be established
  // before it runs.
  f.SqlInserir = "INSERT INTO " + tabela + " (" + colunas + ") VALUES (" + valores + ") RETURNING id";
  // Built for every family, including those without an update; ProcurarAcaoFilho is what keeps it
  // unreachable for them.
  f.SqlAtualizar = "UPDATE " + tabela + " f SET " + sets +
                   " FROM cte.cte c"
                   " WHERE f.id = :id AND c.id = f.id_cte AND c.idemp = :idemp";
  // The lock is on the parent CT-e, not the child row, so its situation cannot change between this
  // check and the change that follows. Both must share one transaction. A NULL situation reads as
  // 0, which CTeFechado counts as open.
  f.SqlTravarCTe = "SELECT COALESCE(c.situacao, 0) AS situacao, " + SqlEstadoMarca(kMarcaCTe, "c") + " FROM " + tabela +
                   " f JOIN cte.cte c ON c.id = f.id_cte"
                   " WHERE f.id = :id AND c.idemp = :idemp"
                   " FOR UPDATE OF c";
  f.SqlExcluir = "DELETE FROM " + tabela +
                 " f USING cte.cte c"
                 " WHERE f.id = :id AND c.id = f.id_cte AND c.idemp = :idemp";
  return f;
}

std::vector<TCTeFilho> Familias() {
  // Where a member and its column differ, the select list renames the column to the member, so a
  // listed row uses the names an insert accepts. Families selecting "f.*" have identical names on
  // both sides.
  const TCTeFilhoDef defs[] = {
      // clang-format off
      {"documento", "cte_documento", "Falha ao inserir documento", "Documento não encontrado",
       "f.id, f.id_cte, f.tipo AS tp_doc, f.chave, f.serie, f.numero, f.data_emissao,"
       " CAST(f.valor_total AS text) AS valor_total, CAST(f.peso_bruto AS text) AS peso_bruto",
       true,
       {{"tp_doc", "tipo", L::Tipado, "varchar"},
        {"chave", "chave", L::ChaveNFe, ""},
        {"serie", "serie", L::Texto, ""},
        {"numero", "numero", L::Tipado, "varchar"},
        {"data_emissao", "data_emissao", L::Data, ""},
        {"valor_total", "valor_total", L::Tipado, "numeric"},
        {"peso_bruto", "peso_bruto", L::Tipado, "numeric"}}},
      // clang-format on
      // clang-format off
      {"veiculo", "cte_veiculo", "Falha ao inserir veículo", "Veículo não encontrado", "f.*", false,
       {{"tipo", "tipo", L::Tipado, "varchar"},
        {"placa", "placa", L::Texto, ""},
        {"tara", "tara", L::Tipado, "numeric"},
        {"capacidade_kg", "capacidade_kg", L::Tipado, "numeric"},
        {"capacidade_m3", "capacidade_m3", L::Tipado, "numeric"},
        {"uf", "uf", L::Texto, ""},
        {"proprietario_rntrc", "proprietario_rntrc", L::Texto, ""},
        {"proprietario_nome", "proprietario_nome", L::Texto, ""},
        {"proprietario_cpf_cnpj", "proprietario_cpf_cnpj", L::Cnpj, ""},
        {"proprietario_ie", "proprietario_ie", L::Texto, ""},
        {"proprietario_uf", "proprietario_uf", L::Texto, ""}}},
      // clang-format on
      // clang-format off
      {"condutor", "cte_condutor", "Falha ao inserir condutor", "Condutor não encontrado", "f.*", false,
       {{"nome", "nome", L::Texto, ""}, {"cpf", "cpf", L::Texto, ""}}},
      // clang-format on
      // clang-format off
      {"componente", "cte_componente_valor", "Falha ao inserir componente", "Componente não encontrado", "f.*", false,
       {{"nome", "nome", L::Texto, ""}, {"valor", "valor", L::Tipado, "numeric"}}},
      // clang-format on
      // clang-format off
      {"seguro", "cte_seguro", "Falha ao inserir seguro", "Seguro não encontrado",
       "f.id, f.id_cte, f.responsavel AS resp_seg, f.seguradora_nome AS nome_seg, f.seguradora_cnpj,"
       " f.apolice_numero AS apol_seg, f.averba_numero AS averbacao",
       false,
       {{"resp_seg", "responsavel", L::Texto, ""},
        {"nome_seg", "seguradora_nome", L::Texto, ""},
        {"apol_seg", "apolice_numero", L::Texto, ""},
        {"averbacao", "averba_numero", L::Texto, ""}}},
      // clang-format on
  };
  std::vector<TCTeFilho> t;
  for (const TCTeFilhoDef& d : defs) t.push_back(Montar(d));
  return t;
}

}  // namespace

TCTeFilhoAcao ProcurarAcaoFilho(std::string_view cmd) {
  static const std::vector<TCTeFilho> familias = Familias();
  static constexpr std::string_view kPrefixo = "cte.";
  if (!cmd.starts_with(kPrefixo)) return {};
  cmd.remove_prefix(kPrefixo.size());
  // The family ends at the first dot after the prefix: "cte.listar" has none left and finds
  // nothing, and in "cte.documento.x.y" the verb is "x.y", which matches no verb.
  const size_t ponto = cmd.find('.');
  if (ponto == std::string_view::npos) return {};
  const std::string_view nome = cmd.substr(0, ponto), verbo = cmd.substr(ponto + 1);
  for (const TCTeFilho& f : familias) {
    if (nome != f.Nome) continue;
    if (verbo == "listar") return {&f, TCTeFilhoVerbo::Listar};
    if (verbo == "inserir") return {&f, TCTeFilhoVerbo::Inserir};
    if (verbo == "excluir") return {&f, TCTeFilhoVerbo::Excluir};
    // For "cte.veiculo.atualizar" the family matches but offers no update, so the result is the
    // empty action with a null Familia.
    if (verbo == "atualizar" && f.ComAtualizar) return {&f, TCTeFilhoVerbo::Atualizar};
    return {};
  }
  return {};
}

}  // namespace velmar
