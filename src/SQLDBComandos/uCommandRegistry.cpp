#include "SQLDBComandos/uCommandRegistry.h"

#include "uCommandParametros.h"
#include "uLogger.h"

// SQLDBComandos/
#include "SQLDBComandos/Cadastros/uCommandCFOP.h"
#include "SQLDBComandos/Cadastros/uCommandCSTICMS.h"
#include "SQLDBComandos/Cadastros/uCommandCSTIPI.h"
#include "SQLDBComandos/Cadastros/uCommandCSTPISCOFINS.h"
#include "SQLDBComandos/Cadastros/uCommandCliente.h"
#include "SQLDBComandos/Cadastros/uCommandClienteGrupo.h"
#include "SQLDBComandos/Cadastros/uCommandColaborador.h"
#include "SQLDBComandos/Cadastros/uCommandFabrCnt.h"
#include "SQLDBComandos/Cadastros/uCommandFornecedor.h"
#include "SQLDBComandos/Cadastros/uCommandGeral.h"
#include "SQLDBComandos/Cadastros/uCommandLookup.h"
#include "SQLDBComandos/Cadastros/uCommandMuncp.h"
#include "SQLDBComandos/Cadastros/uCommandOrigemPrd.h"
#include "SQLDBComandos/Cadastros/uCommandPrazoPgto.h"
#include "SQLDBComandos/Cadastros/uCommandProduto.h"
#include "SQLDBComandos/Cadastros/uCommandSitPrd.h"
#include "SQLDBComandos/Cadastros/uCommandTbPrc.h"
#include "SQLDBComandos/Cadastros/uCommandTipDoc.h"
#include "SQLDBComandos/Cadastros/uCommandTpMv.h"
#include "SQLDBComandos/Cadastros/uCommandTrib.h"
#include "SQLDBComandos/Cadastros/uCommandUF.h"
#include "SQLDBComandos/Cadastros/uCommandUnd.h"
#include "SQLDBComandos/Cadastros/uCommandVeiculo.h"
#include "SQLDBComandos/Comercial/uCommandAgenda.h"
#include "SQLDBComandos/Comercial/uCommandCaixa.h"
#include "SQLDBComandos/Comercial/uCommandCaixaEntrada.h"
#include "SQLDBComandos/Comercial/uCommandPDV.h"
#include "SQLDBComandos/Comercial/uCommandPedidoVenda.h"
#include "SQLDBComandos/Compras/uCommandProdutoFornecedores.h"
#include "SQLDBComandos/Estoque/uCommandEstoque.h"
#include "SQLDBComandos/Estoque/uCommandInventario.h"
#include "SQLDBComandos/Estoque/uCommandLocEstq.h"
#include "SQLDBComandos/Estoque/uCommandLoteFab.h"
#include "SQLDBComandos/Financeiro/uCommandCobrancaPix.h"
#include "SQLDBComandos/Financeiro/uCommandDocFinanceiro.h"
#include "SQLDBComandos/Financeiro/uCommandPixConfig.h"
#include "SQLDBComandos/Portal/uCommandPortal.h"
#include "SQLDBComandos/Servicos/uCommandOS.h"
#include "SQLDBComandos/Servicos/uCommandOSChecklist.h"
#include "SQLDBComandos/Servicos/uCommandOSEtapa.h"
#include "SQLDBComandos/Servicos/uCommandOSFoto.h"
#include "SQLDBComandos/Servicos/uCommandOSModelo.h"
#include "SQLDBComandos/Servicos/uCommandOSRender.h"
#include "SQLDBComandos/Servicos/uCommandOSRuntime.h"
#include "SQLDBComandos/Servicos/uCommandOSWorkflow.h"
#include "SQLDBComandos/Sistema/uCommandAuditoria.h"
#include "SQLDBComandos/Sistema/uCommandAuth.h"
#include "SQLDBComandos/Sistema/uCommandCertificado.h"
#include "SQLDBComandos/Sistema/uCommandEmpresa.h"
#include "SQLDBComandos/Sistema/uCommandEmpresaMgr.h"
#include "SQLDBComandos/Sistema/uCommandImpressora.h"
#include "SQLDBComandos/Sistema/uCommandNotificacoes.h"
#include "SQLDBComandos/Sistema/uCommandSchemaMigration.h"
#include "SQLDBComandos/Sistema/uCommandSistemaDiag.h"
#include "SQLDBComandos/Sistema/uCommandUsuario.h"

// SQLDBComandos/Compras/
#include "SQLDBComandos/Compras/uCommandCompras.h"
#include "SQLDBComandos/Compras/uCommandCotacao.h"
#include "SQLDBComandos/Compras/uCommandDashboardCompras.h"
#include "SQLDBComandos/Compras/uCommandEntradaCompra.h"
#include "SQLDBComandos/Compras/uCommandNFeEntrada.h"

// SQLDBComandos/Estoque/
#include "SQLDBComandos/Estoque/uCommandDashboardEstoque.h"

// SQLDBComandos/Fiscal/
#include "SQLDBComandos/Fiscal/uCommandCTe.h"
#include "SQLDBComandos/Fiscal/uCommandFiscalDocumento.h"
#include "SQLDBComandos/Fiscal/uCommandMDFe.h"
#include "SQLDBComandos/Fiscal/uCommandNFSe.h"
#include "SQLDBComandos/Fiscal/uCommandNFe.h"
#include "SQLDBComandos/Fiscal/uCommandNFeCns.h"
#include "SQLDBComandos/Fiscal/uCommandTributacaoMensal.h"

// SQLDBComandos/Financeiro/
#include "SQLDBComandos/Financeiro/uCommandCCusto.h"
#include "SQLDBComandos/Financeiro/uCommandCntFin.h"
#include "SQLDBComandos/Financeiro/uCommandCobranca.h"
#include "SQLDBComandos/Financeiro/uCommandConciliacao.h"
#include "SQLDBComandos/Financeiro/uCommandDRE.h"
#include "SQLDBComandos/Financeiro/uCommandDashboardFinanceiro.h"
#include "SQLDBComandos/Financeiro/uCommandExtrato.h"
#include "SQLDBComandos/Financeiro/uCommandFluxoCaixa.h"
#include "SQLDBComandos/Financeiro/uCommandHistPad.h"
#include "SQLDBComandos/Financeiro/uCommandPlanoContas.h"
#include "SQLDBComandos/Financeiro/uCommandPrevisao.h"
#include "SQLDBComandos/Financeiro/uCommandSetor.h"

// SQLDBComandos/TEF/
#include "SQLDBComandos/TEF/uCommandTEF.h"

// SQLDBComandos/Comercial/
#include "SQLDBComandos/Comercial/uCommandDashboardComercial.h"

#include <algorithm>

namespace velmar {

namespace {

template <class T>
TCommandFactory Make() {
  return [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
    return std::make_unique<T>(a.SessionMgr, a.DbMgr, a.Token);
  };
}

// Command classes are added here as their modules are built, under the
// heading of their sub-folder.

// ---- SQLDBComandos/ -----------------------------------------------------------
void AddRootModules(std::vector<TModuleEntry>& t) {
  // Sign-in, users, audit, parties, commercial registers, companies, system.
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
  t.push_back({{"sistema"},
               [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 return std::make_unique<TCommandSistemaDiag>(a.SessionMgr, a.DbMgr, a.Token, a.ActiveSessions,
                                                              a.StartTime);
               },
               kCallsOutside});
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
  // Products and stock. The supplier links are a class of their own; the
  // ".dashboard_" commands go to the stock dashboard (SQLDBComandos/Estoque/).
  t.push_back({{"estoque"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand.find(".dashboard_") != std::string::npos)
                   return std::make_unique<TCommandDashboardEstoque>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandEstoque>(a.SessionMgr, a.DbMgr, a.Token);
               }});
  t.push_back({{"inventario"}, Make<TCommandInventario>()});
  t.push_back({{"produto"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand.find(".fornecedores.") != std::string::npos)
                   return std::make_unique<TCommandProdutoFornecedores>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandProduto>(a.SessionMgr, a.DbMgr, a.Token);
               }});
  // Workflow model designer.
  t.push_back({{"os_modelo"}, Make<TCommandOSModelo>()});
  t.push_back({{"os_modelo_etapa"}, Make<TCommandOSEtapa>()});
  t.push_back({{"os_checklist", "os_checklist_opcao", "os_checklist_regra", "os_componente", "os_campo_tipo"},
               Make<TCommandOSChecklist>()});
  // Workflow runtime on service orders.
  t.push_back({{"os_workflow", "os_timeline", "os_anexo"}, Make<TCommandOSWorkflow>()});
  // Instance render with the model cache, preview and publishing; the
  // service-order screen's runtime.
  t.push_back({{"os_render"}, Make<TCommandOSRender>()});
  t.push_back({{"workflow"}, Make<TCommandOSRuntime>()});
  // Integration inbox.
  t.push_back({{"caixaentrada"}, Make<TCommandCaixaEntrada>()});
  // Monthly PIX charges by e-mail and their settings; sends run curl.
  t.push_back({{"cobrancapix"}, Make<TCommandCobrancaPix>(), kCallsOutside});
  t.push_back({{"pixconfig"}, Make<TCommandPixConfig>(), kCallsOutside});
  // Intake of bills to pay; the supplier lookup calls outside.
  t.push_back({{"docfinanceiro"}, Make<TCommandDocumentoFinanceiro>(), kCallsOutside});
}

// ---- SQLDBComandos/Compras/ ---------------------------------------------------
void AddComprasModules(std::vector<TModuleEntry>& t) {
  // Purchase orders and goods receipts.
  // "compras.dashboard" and the ".dashboard_" commands go to the purchasing dashboard.
  t.push_back({{"compras"}, [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand == "compras.dashboard" || a.LowerCommand.find(".dashboard_") != std::string::npos)
                   return std::make_unique<TCommandDashboardCompras>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandCompras>(a.SessionMgr, a.DbMgr, a.Token);
               }});
  t.push_back({{"cotacao"}, Make<TCommandCotacao>()});
  t.push_back({{"entrada"}, Make<TCommandEntradaCompra>()});
  // Incoming NF-e: the distributed documents and the recipient's manifestation.
  t.push_back({{"nfeentrada"}, Make<TCommandNFeEntrada>(), kCallsOutside});
}

// ---- SQLDBComandos/Fiscal/ ----------------------------------------------------
void AddFiscalModules(std::vector<TModuleEntry>& t) {
  // Every "fiscal.documento." command runs the listing class, which answers
  // its own unknown subcommands. The other "fiscal." commands run on the NF-e
  // class, which hands them to the fiscal base unchanged but can describe the
  // document it signs ("fiscal.assinar" needs its INI text).
  t.push_back({{"fiscal"},
               [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 if (a.LowerCommand.starts_with("fiscal.documento."))
                   return std::make_unique<TCommandFiscalDocumento>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandNFe>(a.SessionMgr, a.DbMgr, a.Token);
               },
               kCallsOutside});
  t.push_back({{"nfe", "nfce"}, Make<TCommandNFe>(), kCallsOutside});
  t.push_back({{"nfecns"}, Make<TCommandNFeCns>()});
  t.push_back({{"cte"}, Make<TCommandCTe>(), kCallsOutside});
  t.push_back({{"mdfe"}, Make<TCommandMDFe>(), kCallsOutside});
  t.push_back({{"nfse"}, Make<TCommandNFSe>(), kCallsOutside});
  t.push_back({{"tributacaomensal"}, Make<TCommandTributacaoMensal>()});
}

// ---- SQLDBComandos/Financeiro/ ------------------------------------------------
void AddFinanceiroModules(std::vector<TModuleEntry>& t) {
  // Cash accounts, finance registers, payment methods, titles and reports.
  t.push_back({{"cntfin"}, Make<TCommandCntFin>()});
  t.push_back({{"ccusto"}, Make<TCommandCCusto>()});
  t.push_back({{"planocontas"}, Make<TCommandPlanoContas>()});
  t.push_back({{"setor"}, Make<TCommandSetor>()});
  t.push_back({{"histpad"}, Make<TCommandHistPad>()});
  t.push_back({{"financeiro"}, Make<TCommandDashboardFinanceiro>()});
  t.push_back({{"previsao"}, Make<TCommandPrevisao>()});
  t.push_back({{"extrato"}, Make<TCommandExtrato>()});
  t.push_back({{"conciliacao"}, Make<TCommandConciliacao>()});
  t.push_back({{"fluxocaixa"}, Make<TCommandFluxoCaixa>()});
  t.push_back({{"dre"}, Make<TCommandDRE>()});
  // Bank billing slips and remittance batches (through the fiscal service).
  t.push_back({{"cobranca"}, Make<TCommandCobrancaBancaria>(), kCallsOutside});
}

// ---- SQLDBComandos/TEF/ -------------------------------------------------------
void AddTefModules(std::vector<TModuleEntry>& t) {
  // Card payments through the TEF proxy.
  t.push_back({{"tef"}, Make<TCommandTEF>(), kCallsOutside});
}

// ---- Sales (SQLDBComandos/; the sales settings at the project root) ----------
void AddSalesModules(std::vector<TModuleEntry>& t) {
  // Point of sale, sales settings, cash registers, sales orders, agenda.
  t.push_back({{"pdv"}, Make<TCommandPDV>()});
  t.push_back({{"parametros"}, Make<TCommandParametros>()});
  t.push_back({{"caixa"}, Make<TCommandCaixa>()});
  t.push_back({{"pedido"}, Make<TCommandPedidoVenda>()});
  t.push_back({{"agenda"}, Make<TCommandAgenda>()});
  // Photos and signatures of service orders, kept as files by the storage service.
  t.push_back({{"os_foto"}, Make<TCommandOSFoto>()});
  // Customer portal back end; the DANFE is drawn by the fiscal service.
  t.push_back({{"portal"}, Make<TCommandPortal>(), kCallsOutside});
  // Service orders: lifecycle, parts and services, closing and invoicing.
  t.push_back({{"os"}, Make<TCommandOS>()});
}

// ---- SQLDBComandos/Comercial/ -------------------------------------------------
void AddComercialModules(std::vector<TModuleEntry>& t) {
  // Commercial dashboard.
  t.push_back({{"dashboard", "comercial"}, Make<TCommandDashboardComercial>()});
}

std::vector<TModuleEntry> BuildTable() {
  std::vector<TModuleEntry> t;
  AddRootModules(t);
  AddComprasModules(t);
  AddFiscalModules(t);
  AddFinanceiroModules(t);
  AddTefModules(t);
  AddSalesModules(t);
  AddComercialModules(t);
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

const std::vector<std::string>& OutsideCommands() {
  // The staged emission of a sales order signs and transmits through the fiscal service.
  static const std::vector<std::string> commands = {"pedido.gerardocumento"};
  return commands;
}

bool CommandCallsOutside(const std::string& lowerCommand) {
  const auto dot = lowerCommand.find('.');
  if (dot == std::string::npos) return false;
  if (ModuleCallsOutside(lowerCommand.substr(0, dot))) return true;
  const auto& commands = OutsideCommands();
  return std::find(commands.begin(), commands.end(), lowerCommand) != commands.end();
}

void RegistrarAuditoria(const TCommandCreateArgs& args, const std::string& command, const json::object& params,
                        const TServerResponse& reply, bool escreveu) {
  // The command has answered already: nothing here may change or fail it.
  try {
    TCommandAuditoria auditoria(args.SessionMgr, args.DbMgr, args.Token);
    auditoria.RegistrarComando(command, params, &reply, escreveu);
  } catch (const std::exception& e) {
    Logger().Error("[AUDITORIA] Operação principal preservada; falha ao auditar " + LogValue(command) + ": " +
                   e.what());
  }
}

}  // namespace velmar
