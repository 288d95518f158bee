#include "Core/uCommandDeclarations.h"

#include "Core/uRepositoryValidator.h"

namespace velmar {

void RegisterAllDeclarations() {
  if (!GValidator) return;
  TRepositoryValidator& v = *GValidator;

  v.Declare("TCommandAuth", "uCommandAuth", "public", "empresa", {"cod", "nome", "status", "idcliente"});
  v.Declare("TCommandAuth", "uCommandAuth", "usuario", "user", {"cod", "login", "senha", "status", "nivel"});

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

  v.Declare("TCommandUsuario", "uCommandUsuario", "usuario", "user",
            {"cod", "nome", "login", "senha", "email", "status", "nivel", "cod_empresa"});

  v.Declare("TCommandParametros", "uCommandParametros", "public", "parametros", {"cod", "emp"});

  // clang-format off
  v.Declare("TCommandCliente", "uCommandCliente", "public", "cliente",
            {"cod", "nome", "fantazia", "cpf", "cnpj", "status", "email", "tel", "cel", "ender", "numero",
             "bairro", "cep", "cidade", "uf", "codmuncp", "iduf", "data_cad", "emp"});
  // clang-format on

  v.Declare("TCommandPedidoVenda", "uCommandPedidoVenda", "public", "pedido",
            {"cod", "emp", "cliente", "data", "status", "total", "desconto", "obs", "forma_pgto", "data_entrega"});
  v.Declare("TCommandPedidoVenda", "uCommandPedidoVenda", "public", "pedido_item",
            {"cod", "pedido", "produto", "qtd", "preco", "desconto", "total"});

  // clang-format off
  v.Declare("TCommandProduto", "uCommandProduto", "public", "produto",
            {"cod", "nome", "descr", "ref", "status", "preco", "custo", "estoque", "estoque_min", "emp", "und",
             "ncm", "cest", "origem", "cstipi", "csticms", "cstpis", "cstcofins", "aliqipi", "aliqicms", "aliqpis",
             "aliqcofins"});
  // clang-format on

  v.Declare("TCommandEstoque", "uCommandEstoque", "public", "estoque",
            {"cod", "produto", "qtd", "emp", "locestq", "data"});

  v.Declare("TCommandExtrato", "uCommandExtrato", "financeiro", "lancamento",
            {"cod", "emp", "data", "valor", "historico", "conta", "ccusto", "tipo", "status", "documento"});

  v.Declare("TCommandFluxoCaixa", "uCommandFluxoCaixa", "financeiro", "lancamento",
            {"cod", "emp", "data", "valor", "tipo", "status"});

  // clang-format off
  v.Declare("TCommandNFe", "uCommandNFe", "nfe", "nfe_cab",
            {"cod", "emp", "numero", "serie", "modelo", "status", "chave_nfe", "data_emissao", "valor_total",
             "cnpj_dest", "nome_dest", "protocolo", "xml_enviado", "xml_retorno"});
  // clang-format on

  // clang-format off
  v.Declare("TCommandFiscal", "uCommandFiscal", "cte", "cte",
            {"cod", "emp", "numero", "serie", "modelo", "status", "chcte", "dh_emi", "cnpj_emit", "cnpj_dest",
             "valor_total", "valor_receber", "cfop", "nat_op", "protocolo", "xml_enviado", "xml_retorno", "uf_ini",
             "uf_fim", "municipio_ini", "municipio_fim"});
  // clang-format on

  // clang-format off
  v.Declare("TCommandMDFe", "uCommandMDFe", "mdfe", "mdfe_cab",
            {"cod", "emp", "numero", "serie", "status", "chave_mdfe", "data_emissao", "protocolo", "xml_enviado",
             "xml_retorno", "uf_ini", "uf_fim"});
  // clang-format on

  v.Declare("TCommandCFOP", "uCommandCFOP", "public", "cfop", {"cod", "descr"});

  v.Declare("TCommandMuncp", "uCommandMuncp", "public", "cidade", {"cod", "nome", "uf", "ibge"});

  v.Declare("TCommandGeral", "uCommandGeral", "public", "empresa", {"cod", "nome", "idcliente"});
}

}  // namespace velmar
