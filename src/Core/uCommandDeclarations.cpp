/*
 * Lists the tables and columns the command classes are declared to use, and hands them to the
 * validator that GValidator points to. Each call names the class, its unit, the schema, the table
 * and then the columns; a class that uses two tables has two calls. Several classes declare the
 * same table with lists of their own, public.empresa among them, so a renamed column has to be
 * changed in each list that holds it. The names are plain strings: the compiler cannot tell a
 * misspelt column from a right one.
 */
#include "Core/uCommandDeclarations.h"

#include "Core/uRepositoryValidator.h"

namespace velmar {

void RegisterAllDeclarations() {
  // Nothing is kept for later without a validator, so GValidator must be set before this call for
  // the list to count.
  if (!GValidator) return;
  TRepositoryValidator& v = *GValidator;

  v.Declare("TCommandAuth", "uCommandAuth", "public", "empresa", {"cod", "nome", "status", "idcliente"});
  // user is a reserved word in PostgreSQL; the name is passed bare here, without quotes.
  v.Declare("TCommandAuth", "uCommandAuth", "usuario", "user",
            {"cod", "login", "senha", "nome", "status", "troca_senha"});

  // clang-format off
  v.Declare("TCommandEmpresa", "uCommandEmpresa", "public", "empresa",
            {"cod", "nome", "cnpj", "fantazia", "insc_estadual", "insc_munic", "ender", "numero",
             "bairro", "cep", "cidade", "uf", "tel", "email", "site", "codmuncp",
             "iduf", "data_abertura", "data_cad", "status", "matriz", "regime", "operacional", "tipocert",
             "pwdcert", "serie", "nfe_serie", "idtoken", "csc", "idcsc", "nfe_frase", "compartilharcli",
             "email_smtp", "email_smtpport", "email_smtpuser", "email_smtppasswd", "email_smtpssl", "chavepix",
             "idcliente", "cert_base64", "nfse_login", "nfse_senha", "nfse_frase", "nfse_regime", "contador_nome",
             "contador_cpf", "contador_crc", "contador_cnpj", "contador_cep", "contador_ender", "contador_numero",
             "contador_cmp", "contador_bairro", "contador_fone", "contador_email", "contador_codmuncp", "aliqlucro",
             "msgboleto", "dtavld_cert"});
  // clang-format on

  // clang-format off
  v.Declare("TCommandEmpresaMgr", "uCommandEmpresaMgr", "public", "empresa",
            {"cod", "nome", "cnpj", "fantazia", "insc_estadual", "insc_munic", "ender", "numero",
             "bairro", "cep", "cidade", "uf", "tel", "email", "site", "codmuncp",
             "iduf", "status", "matriz", "regime", "operacional", "tipocert", "pwdcert", "nfe_serie",
             "serie", "idtoken", "csc", "idcsc", "nfe_frase", "compartilharcli", "email_smtp", "email_smtpport",
             "email_smtpuser", "email_smtpssl", "idcliente", "cert_base64", "nfse_login", "nfse_senha", "nfse_frase",
             "nfse_regime"});
  // clang-format on
  v.Declare("TCommandEmpresaMgr", "uCommandEmpresaMgr", "usuario", "acesso_empresa",
            {"cod_user", "cod_empresa", "status"});

  // Same table as in TCommandAuth, plus email and cod_resp: a change to a shared column touches
  // both lists.
  v.Declare("TCommandUsuario", "uCommandUsuario", "usuario", "user",
            {"cod", "nome", "login", "senha", "email", "status", "troca_senha", "cod_resp"});

  // The column is idemp here but codemp in geral.clientes below: each list follows its own table's
  // spelling.
  v.Declare("TCommandParametros", "uCommandParametros", "vendas", "parametros",
            {"id", "idemp", "idlcstq", "idcfop", "idclientepadrao", "idtbprc", "idtipvnd", "idfrmpgto", "codprzpgto"});

  v.Declare("TCommandCliente", "uCommandCliente", "geral", "clientes",
            {"cod", "codemp", "nome", "nomefnt", "email", "fone", "cpf", "cgc", "endrco", "numend", "bairro", "cep",
             "codmun", "uf", "ativo"});

  v.Declare("TCommandPedidoVenda", "uCommandPedidoVenda", "vendas", "vnd",
            {"cod", "codcli", "codemp", "stavnd", "dtalnc", "vlrtotliq", "codprzpgto", "codfun", "dtaentrg", "obs"});
  // This table has codprod where estoque.mvprd has codprd, so column names cannot be carried from
  // one list to the other.
  v.Declare("TCommandPedidoVenda", "uCommandPedidoVenda", "vendas", "vnditns",
            {"cod", "codvnd", "codprod", "qtde", "vlrunit", "vlrtot", "vlrdsc"});

  v.Declare("TCommandProduto", "uCommandProduto", "estoque", "prdto",
            {"cod", "codemp", "nome", "codbrras", "codund", "vlrvnd", "vlrcustounit", "ncm", "cest", "staprod",
             "stactrlsldo"});

  v.Declare("TCommandEstoque", "uCommandEstoque", "estoque", "mvprd",
            {"cod", "codemp", "codprd", "codlcstq", "dtacad", "qtdent", "qtdesda", "coduser"});

  // Holds the seven columns TCommandFluxoCaixa declares for tb004, plus histcmp and ndoc.
  v.Declare("TCommandExtrato", "uCommandExtrato", "financeiro", "tb004",
            {"id", "idemp", "tiplnc", "status", "idcnt", "dtalnc", "vlr", "histcmp", "ndoc"});

  v.Declare("TCommandFluxoCaixa", "uCommandFluxoCaixa", "financeiro", "tb001",
            {"id", "idemp", "tiplnc", "status", "dtavnc", "vlr", "vlrsld"});
  v.Declare("TCommandFluxoCaixa", "uCommandFluxoCaixa", "financeiro", "tb004",
            {"id", "idemp", "tiplnc", "status", "idcnt", "dtalnc", "vlr"});

  v.Declare("TCommandNFe", "uCommandNFe", "nfe", "nfe",
            {"id", "idemp", "tpamb", "serie", "mod", "nnf", "demi", "natop", "idnfe", "nprot", "cstat", "situacao",
             "status"});

  // modelo, numero and ambiente are spelt out here, while the nfe list above has mod, nnf and
  // tpamb.
  v.Declare("TCommandFiscal", "uCommandFiscal", "cte", "cte",
            {"id", "idemp", "modelo", "serie", "numero", "ambiente", "data_emissao", "valor_total", "situacao",
             "status", "cstat"});

  v.Declare("TCommandMDFe", "uCommandMDFe", "mdfe", "mdfe",
            {"id", "idemp", "ide_serie", "ide_nmdf", "ide_dhemi", "ide_ufini", "ide_uffim"});

  v.Declare("TCommandCFOP", "uCommandCFOP", "tributacao", "cfop", {"id", "codemp", "codop", "nome"});

  v.Declare("TCommandMuncp", "uCommandMuncp", "geral", "muncp", {"id", "cod", "codest", "nome"});

  // The fourth list for public.empresa; its three columns are all in TCommandAuth's list too.
  v.Declare("TCommandGeral", "uCommandGeral", "public", "empresa", {"cod", "nome", "idcliente"});
}

}  // namespace velmar
