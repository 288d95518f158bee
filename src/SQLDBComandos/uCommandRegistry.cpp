#include "SQLDBComandos/uCommandRegistry.h"

#include "SQLDBComandos/uCommandCertificado.h"
#include "SQLDBComandos/uCommandEmpresa.h"
#include "SQLDBComandos/uCommandEmpresaMgr.h"
#include "SQLDBComandos/uCommandImpressora.h"
#include "SQLDBComandos/uCommandNotificacoes.h"
#include "SQLDBComandos/uCommandSchemaMigration.h"
#include "SQLDBComandos/uCommandSistemaDiag.h"
#include "SQLDBComandos/uCommandAuditoria.h"
#include "SQLDBComandos/uCommandAuth.h"
#include "SQLDBComandos/uCommandUsuario.h"
#include "uLogger.h"
#include "SQLDBComandos/uCommandGeral.h"
#include "SQLDBComandos/uCommandLookup.h"
#include "SQLDBComandos/uCommandVeiculo.h"
#include "SQLDBComandos/uCommandCaixaEntrada.h"

// Code registers
#include "SQLDBComandos/uCommandCFOP.h"
#include "SQLDBComandos/uCommandOrigemPrd.h"
#include "SQLDBComandos/uCommandCSTIPI.h"
#include "SQLDBComandos/uCommandCSTICMS.h"
#include "SQLDBComandos/uCommandTrib.h"
#include "SQLDBComandos/uCommandCSTPISCOFINS.h"
#include "SQLDBComandos/uCommandLocEstq.h"
#include "SQLDBComandos/uCommandTipDoc.h"
#include "SQLDBComandos/uCommandUnd.h"
#include "SQLDBComandos/uCommandTpMv.h"
#include "SQLDBComandos/uCommandFabrCnt.h"
#include "SQLDBComandos/uCommandLoteFab.h"
#include "SQLDBComandos/uCommandSitPrd.h"
#include "SQLDBComandos/uCommandUF.h"
#include "SQLDBComandos/uCommandMuncp.h"

// Parties and commercial registers
#include "SQLDBComandos/uCommandCliente.h"
#include "SQLDBComandos/uCommandClienteGrupo.h"
#include "SQLDBComandos/uCommandColaborador.h"
#include "SQLDBComandos/uCommandFornecedor.h"
#include "SQLDBComandos/uCommandPrazoPgto.h"
#include "SQLDBComandos/uCommandTbPrc.h"

// Products, stock and purchasing
#include "SQLDBComandos/uCommandEstoque.h"
#include "SQLDBComandos/uCommandOSChecklist.h"
#include "SQLDBComandos/uCommandOSEtapa.h"
#include "SQLDBComandos/uCommandOSModelo.h"
#include "SQLDBComandos/uCommandOSWorkflow.h"
#include "SQLDBComandos/uCommandInventario.h"
#include "SQLDBComandos/uCommandProduto.h"
#include "SQLDBComandos/uCommandProdutoFornecedores.h"
#include "SQLDBComandos/Compras/uCommandCompras.h"
#include "SQLDBComandos/Compras/uCommandEntradaCompra.h"
#include "SQLDBComandos/Compras/uCommandCotacao.h"
#include "SQLDBComandos/Compras/uCommandDashboardCompras.h"
#include "SQLDBComandos/Estoque/uCommandDashboardEstoque.h"

// Fiscal documents
#include "SQLDBComandos/Fiscal/uCommandFiscal.h"
#include "SQLDBComandos/Fiscal/uCommandFiscalDocumento.h"
#include "SQLDBComandos/Fiscal/uCommandCTe.h"
#include "SQLDBComandos/Fiscal/uCommandMDFe.h"
#include "SQLDBComandos/Fiscal/uCommandNFSe.h"
#include "SQLDBComandos/Fiscal/uCommandTributacaoMensal.h"

// Finance
#include "SQLDBComandos/Financeiro/uCommandCCusto.h"
#include "SQLDBComandos/Financeiro/uCommandPrevisao.h"
#include "SQLDBComandos/Financeiro/uCommandExtrato.h"
#include "SQLDBComandos/Financeiro/uCommandConciliacao.h"
#include "SQLDBComandos/Financeiro/uCommandFluxoCaixa.h"
#include "SQLDBComandos/Financeiro/uCommandDRE.h"
#include "SQLDBComandos/Financeiro/uCommandCntFin.h"
#include "SQLDBComandos/Financeiro/uCommandDashboardFinanceiro.h"
#include "SQLDBComandos/Financeiro/uCommandHistPad.h"
#include "SQLDBComandos/Financeiro/uCommandPlanoContas.h"
#include "SQLDBComandos/Financeiro/uCommandSetor.h"

// Card payments
#include "SQLDBComandos/TEF/uCommandTEF.h"
// Sales and point of sale
#include "SQLDBComandos/Comercial/uCommandPDV.h"
#include "SQLDBComandos/Comercial/uCommandDashboardComercial.h"
#include "SQLDBComandos/Comercial/uCommandParametros.h"

#include <algorithm>

namespace velmar {

namespace {

template <class T>
TCommandFactory Make() {
  return [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
    return std::make_unique<T>(a.SessionMgr, a.DbMgr, a.Token);
  };
}

std::vector<TModuleEntry> BuildTable() {
  std::vector<TModuleEntry> t;
  // Command classes are added here as their modules are built.
  t.push_back({{"auth"}, Make<TCommandAuth>()});
  t.push_back({{"auditoria"}, Make<TCommandAuditoria>()});
  t.push_back({{"usuario"}, Make<TCommandUsuario>()});
  t.push_back({{"cliente"}, Make<TCommandCliente>()});
  t.push_back({{"fornecedor"}, Make<TCommandFornecedor>()});
  t.push_back({{"colaborador"}, Make<TCommandColaborador>()});
  t.push_back({{"clientegrupo"}, Make<TCommandClienteGrupo>()});
  t.push_back({{"tbprc"}, Make<TCommandTbPrc>()});
  t.push_back({{"prazo"}, Make<TCommandPrazoPgto>()});
  t.push_back({{"lookup"}, Make<TCommandLookup>()});
  t.push_back({{"veiculo"}, Make<TCommandVeiculo>(), kCallsOutside});
  t.push_back({{"geral"}, Make<TCommandGeral>(), kCallsOutside});
  t.push_back({{"empresa"}, Make<TCommandEmpresa>()});
  t.push_back({{"empresamgr"}, Make<TCommandEmpresaMgr>()});
  t.push_back({{"certificado"}, Make<TCommandCertificado>()});
  t.push_back({{"impressora"}, Make<TCommandImpressora>()});
  t.push_back({{"schema"}, Make<TCommandSchemaMigration>()});
  t.push_back({{"sistema"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 return std::make_unique<TCommandSistemaDiag>(a.SessionMgr, a.DbMgr, a.Token, a.ActiveSessions,
                                                              a.StartTime);
               }, kCallsOutside});
  t.push_back({{"notificacoes"}, Make<TCommandNotificacoes>()});
  // Code registers, one engine fed by a descriptor each.
  t.push_back({{"cfop"}, Make<TCommandCFOP>()});
  t.push_back({{"origemprd"}, Make<TCommandOrigemPrd>()});
  t.push_back({{"cstipi"}, Make<TCommandCSTIPI>()});
  t.push_back({{"csticms"}, Make<TCommandCSTICMS>()});
  t.push_back({{"trib"}, Make<TCommandTrib>()});
  t.push_back({{"cstpiscofins"}, Make<TCommandCSTPISCOFINS>()});
  t.push_back({{"locestq"}, Make<TCommandLocEstq>()});
  t.push_back({{"tipdoc"}, Make<TCommandTipDoc>()});
  t.push_back({{"und"}, Make<TCommandUnd>()});
  t.push_back({{"tpmv"}, Make<TCommandTpMv>()});
  t.push_back({{"fabrcnt"}, Make<TCommandFabrCnt>()});
  t.push_back({{"lotefab"}, Make<TCommandLoteFab>()});
  t.push_back({{"sitprd"}, Make<TCommandSitPrd>()});
  t.push_back({{"uf"}, Make<TCommandUF>()});
  t.push_back({{"muncp"}, Make<TCommandMuncp>()});
  // Products, stock and purchasing. The supplier links are a class of their own.
  // The ".dashboard_" commands of "estoque" and "compras", and
  // "compras.dashboard" itself, go to the dashboards.
  t.push_back({{"estoque"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand.find(".dashboard_") != std::string::npos)
                   return std::make_unique<TCommandDashboardEstoque>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandEstoque>(a.SessionMgr, a.DbMgr, a.Token);
               }});
  t.push_back({{"inventario"}, Make<TCommandInventario>()});
  // Purchase orders and goods receipts.
  t.push_back({{"compras"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand == "compras.dashboard" || a.LowerCommand.find(".dashboard_") != std::string::npos)
                   return std::make_unique<TCommandDashboardCompras>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandCompras>(a.SessionMgr, a.DbMgr, a.Token);
               }});
  t.push_back({{"cotacao"}, Make<TCommandCotacao>()});
  t.push_back({{"entrada"}, Make<TCommandEntradaCompra>()});
  // Fiscal documents. Every "fiscal.documento." command runs the listing
  // class, which answers its own unknown subcommands.
  t.push_back({{"fiscal"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand.starts_with("fiscal.documento."))
                   return std::make_unique<TCommandFiscalDocumento>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandFiscal>(a.SessionMgr, a.DbMgr, a.Token);
               }, kCallsOutside});
  t.push_back({{"cte"}, Make<TCommandCTe>(), kCallsOutside});
  t.push_back({{"mdfe"}, Make<TCommandMDFe>(), kCallsOutside});
  t.push_back({{"nfse"}, Make<TCommandNFSe>(), kCallsOutside});
  t.push_back({{"tributacaomensal"}, Make<TCommandTributacaoMensal>()});
  t.push_back({{"produto"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand.find(".fornecedores.") != std::string::npos)
                   return std::make_unique<TCommandProdutoFornecedores>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandProduto>(a.SessionMgr, a.DbMgr, a.Token);
               }});
  // Finance registers.
  t.push_back({{"cntfin"}, Make<TCommandCntFin>()});
  t.push_back({{"ccusto"}, Make<TCommandCCusto>()});
  t.push_back({{"planocontas"}, Make<TCommandPlanoContas>()});
  t.push_back({{"setor"}, Make<TCommandSetor>()});
  t.push_back({{"histpad"}, Make<TCommandHistPad>()});
  t.push_back({{"financeiro"}, Make<TCommandDashboardFinanceiro>()});
  t.push_back({{"previsao"}, Make<TCommandPrevisao>()});
  // Card payments through the TEF proxy.
  t.push_back({{"tef"}, Make<TCommandTEF>(), kCallsOutside});
  t.push_back({{"extrato"}, Make<TCommandExtrato>()});
  t.push_back({{"conciliacao"}, Make<TCommandConciliacao>()});
  t.push_back({{"fluxocaixa"}, Make<TCommandFluxoCaixa>()});
  t.push_back({{"dre"}, Make<TCommandDRE>()});
  // Workflow model designer.
  t.push_back({{"os_modelo"}, Make<TCommandOSModelo>()});
  t.push_back({{"os_modelo_etapa"}, Make<TCommandOSEtapa>()});
  t.push_back({{"os_checklist", "os_checklist_opcao", "os_checklist_regra", "os_componente", "os_campo_tipo"},
               Make<TCommandOSChecklist>()});
  // Workflow runtime on service orders.
  t.push_back({{"os_workflow", "os_timeline", "os_anexo"}, Make<TCommandOSWorkflow>()});
  // Sales: point of sale and the sales settings.
  t.push_back({{"pdv"}, Make<TCommandPDV>()});
  t.push_back({{"parametros"}, Make<TCommandParametros>()});
  // Commercial dashboard.
  t.push_back({{"dashboard", "comercial"}, Make<TCommandDashboardComercial>()});
  // Integration inbox.
  t.push_back({{"caixaentrada"}, Make<TCommandCaixaEntrada>()});
  return t;
}

}  // namespace

const std::vector<TModuleEntry>& ModuleTable() {
  static const std::vector<TModuleEntry> table = BuildTable();
  return table;
}

const TCommandFactory* FindModule(const std::string& moduleKey) {
  for (const auto& e : ModuleTable())
    if (std::find(e.Keys.begin(), e.Keys.end(), moduleKey) != e.Keys.end()) return &e.Create;
  return nullptr;
}

bool ModuleCallsOutside(const std::string& moduleKey) {
  for (const auto& e : ModuleTable())
    if (std::find(e.Keys.begin(), e.Keys.end(), moduleKey) != e.Keys.end()) return e.CallsOutside;
  return false;
}

const std::vector<std::string>& OutsideModuleKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& e : ModuleTable())
      if (e.CallsOutside) k.insert(k.end(), e.Keys.begin(), e.Keys.end());
    return k;
  }();
  return keys;
}

void RegistrarAuditoria(const TCommandCreateArgs& args, const std::string& command, const json::object& params,
                        const TServerResponse& reply) {
  // The command has answered already: nothing here may change or fail it.
  try {
    TCommandAuditoria auditoria(args.SessionMgr, args.DbMgr, args.Token);
    auditoria.RegistrarComando(command, params, &reply);
  } catch (const std::exception& e) {
    Logger().Error("[AUDITORIA] Operação principal preservada; falha ao auditar " + LogValue(command) + ": " +
                   e.what());
  }
}

}  // namespace velmar
