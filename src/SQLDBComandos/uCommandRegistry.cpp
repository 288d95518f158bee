/*
 * Holds the table that ties each module key to the factory of its command class, and answers the
 * questions asked of it: who creates a command, whether it waits on an outside service and whether
 * it is declared to change data. A command name is split at its first dot; the part before it is
 * the module key, and the whole name is what a split module or a Changes list looks at. The table
 * is built once, on first use, and then only read, so the lookups share it without a lock. The
 * functions at the end turn a command's arguments into its audit event: a writer that joins the
 * running change, the same event as one statement, a mark for a departing request, and a last
 * record after the reply.
 */
#include "SQLDBComandos/uCommandRegistry.h"

#include "uClientSession.h"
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

// Gives the factory for a class that derives from TCommandBase and can be constructed from the
// session manager, the database manager and the token alone. A class that needs more of the
// arguments, or a module shared between two classes, has its own lambda in its row instead.
template <class T>
TCommandFactory Make() {
  // The lambda captures nothing, so the factory kept in the static table holds no state of a
  // request; all it uses comes in through the argument. Each call makes a new command object,
  // owned by the caller through the returned pointer.
  return [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
    return std::make_unique<T>(a.SessionMgr, a.DbMgr, a.Token);
  };
}

// Command classes are added here as their modules are built, under the
// heading of their sub-folder. A row names in Changes the module's commands
// that change data although their names carry no change word, so each
// leaves its audit event (uCommandRegistry.h).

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
  // The short rows fill the fields by position: Keys, Create, then CallsOutside. A field inserted
  // among these in TModuleEntry would shift the values of all such rows. What a row leaves out
  // keeps its default, so a row of two values stays off the outside-call pool and declares no
  // changes.
  t.push_back({{"veiculo"}, Make<TCommandVeiculo>(), kCallsOutside});
  t.push_back({{"geral"}, Make<TCommandGeral>(), kCallsOutside});
  t.push_back({{"empresa"}, Make<TCommandEmpresa>()});
  t.push_back({{"empresamgr"}, Make<TCommandEmpresaMgr>()});
  t.push_back({{"certificado"}, Make<TCommandCertificado>()});
  t.push_back({{"impressora"}, Make<TCommandImpressora>()});
  // Its tries for a table in use wait on the connection's timer between runs.
  t.push_back({{"schema"}, Make<TCommandSchemaMigration>(), kCallsOutside});
  t.push_back({{"sistema"},
               [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 // Make<T>() cannot serve here because this constructor also takes the session
                 // count and the start time. Both are read from the arguments at creation, so the
                 // command sees the count as it was then, not a live one.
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
  t.push_back({.Keys = {"estoque"},
               .Create = [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 // The search is case-sensitive, so it relies on LowerCommand being lower-cased
                 // already. "estoque.dashboard_divergencia_resolver" contains ".dashboard_" and
                 // goes to the dashboard class, while "estoque.mvnovo" falls through to the stock
                 // class. Both classes share this row, so the changes of both are declared in its
                 // one list.
                 if (a.LowerCommand.find(".dashboard_") != std::string::npos)
                   return std::make_unique<TCommandDashboardEstoque>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandEstoque>(a.SessionMgr, a.DbMgr, a.Token);
               },
               .Changes = {"estoque.doccriar", "estoque.docitemadd", "estoque.docitemdel", "estoque.docfinalizar",
                           "estoque.docdesfin", "estoque.docexcluir", "estoque.mvnovo", "estoque.mvalterar",
                           "estoque.mvexcluir", "estoque.locnovo", "estoque.localterar", "estoque.locexcluir",
                           "estoque.ajustarsaldo", "estoque.dashboard_divergencia_resolver"}});
  // Rows with a Changes list name their fields, which lets them skip CallsOutside and keep its
  // default. C++ requires the named fields in the order of their declaration: Keys, Create,
  // CallsOutside, Changes.
  t.push_back({.Keys = {"inventario"},
               .Create = Make<TCommandInventario>(),
               .Changes = {"inventario.iniciar", "inventario.lancar", "inventario.conferir"}});
  t.push_back(
      {.Keys = {"produto"},
       .Create = [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
         // Both dots are part of the match: "produto.fornecedores.vincular" goes to the
         // supplier-link class, but a plain "produto.fornecedores" would go to the product class.
         if (a.LowerCommand.find(".fornecedores.") != std::string::npos)
           return std::make_unique<TCommandProdutoFornecedores>(a.SessionMgr, a.DbMgr, a.Token);
         return std::make_unique<TCommandProduto>(a.SessionMgr, a.DbMgr, a.Token);
       },
       .Changes = {"produto.novacategoria", "produto.fornecedores.vincular", "produto.fornecedores.desvincular"}});
  // Workflow model designer.
  t.push_back({.Keys = {"os_modelo"},
               .Create = Make<TCommandOSModelo>(),
               .Changes = {"os_modelo.duplicar", "os_modelo.importar"}});
  // Keys are compared whole, not by prefix, so "os_modelo_etapa" is never caught by the
  // "os_modelo" row above, and the order of the two rows does not matter.
  t.push_back(
      {.Keys = {"os_modelo_etapa"}, .Create = Make<TCommandOSEtapa>(), .Changes = {"os_modelo_etapa.reordenar"}});
  // Five keys lead to one class and share one Changes list. The list holds full command names, so
  // an entry counts for the key it starts with: "os_componente.aplicar" is declared, while
  // "os_campo_tipo.aplicar" would not be.
  t.push_back({.Keys = {"os_checklist", "os_checklist_opcao", "os_checklist_regra", "os_componente", "os_campo_tipo"},
               .Create = Make<TCommandOSChecklist>(),
               .Changes = {"os_checklist.reordenar", "os_componente.aplicar"}});
  // Workflow runtime on service orders.
  t.push_back(
      {.Keys = {"os_workflow", "os_timeline", "os_anexo"},
       .Create = Make<TCommandOSWorkflow>(),
       .Changes = {"os_workflow.iniciar", "os_workflow.transicao.executar", "os_workflow.aprovacao.responder"}});
  // Instance render with the model cache, preview and publishing; the
  // service-order screen's runtime.
  t.push_back({{"os_render"}, Make<TCommandOSRender>()});
  // This key is separate from "os_workflow" and has another class behind it; a command meant for
  // one does not reach the other.
  t.push_back({.Keys = {"workflow"},
               .Create = Make<TCommandOSRuntime>(),
               .Changes = {"workflow.avancar", "workflow.retroceder"}});
}

// Inbox, PIX charges and the intake of bills, also at the root.
void AddRootIntakeModules(std::vector<TModuleEntry>& t) {
  // Integration inbox.
  t.push_back({{"caixaentrada"}, Make<TCommandCaixaEntrada>()});
  // Monthly PIX charges by e-mail and their settings; sends run curl.
  t.push_back({.Keys = {"cobrancapix"},
               .Create = Make<TCommandCobrancaPix>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"cobrancapix.processar", "cobrancapix.reenviar"}});
  t.push_back({{"pixconfig"}, Make<TCommandPixConfig>(), kCallsOutside});
  // Intake of bills to pay; the supplier lookup calls outside.
  t.push_back(
      {.Keys = {"docfinanceiro"},
       .Create = Make<TCommandDocumentoFinanceiro>(),
       .CallsOutside = kCallsOutside,
       .Changes = {"docfinanceiro.receber", "docfinanceiro.extracao", "docfinanceiro.erro", "docfinanceiro.ignorar",
                   "docfinanceiro.limpar", "docfinanceiro.regra", "docfinanceiro.processar"}});
}

// ---- SQLDBComandos/Compras/ ---------------------------------------------------
void AddComprasModules(std::vector<TModuleEntry>& t) {
  // Purchase orders and goods receipts.
  // "compras.dashboard" and the ".dashboard_" commands go to the purchasing dashboard.
  t.push_back({.Keys = {"compras"},
               .Create = [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 // The bare "compras.dashboard" needs its own test because it lacks the underscore
                 // that the search for ".dashboard_" asks for. Without that test it would be
                 // created as a purchase-order command.
                 if (a.LowerCommand == "compras.dashboard" || a.LowerCommand.find(".dashboard_") != std::string::npos)
                   return std::make_unique<TCommandDashboardCompras>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandCompras>(a.SessionMgr, a.DbMgr, a.Token);
               },
               .Changes = {"compras.item_inserir", "compras.item_excluir", "compras.receber"}});
  t.push_back({{"cotacao"}, Make<TCommandCotacao>()});
  t.push_back({.Keys = {"entrada"},
               .Create = Make<TCommandEntradaCompra>(),
               .Changes = {"entrada.iniciar", "entrada.importar_nfe", "entrada.adicionar_item",
                           "entrada.cadastrar_produto_item", "entrada.resolver_item", "entrada.resolver_todos",
                           "entrada.confirmar"}});
  // Incoming NF-e: the distributed documents and the recipient's manifestation.
  t.push_back({.Keys = {"nfeentrada"},
               .Create = Make<TCommandNFeEntrada>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"nfeentrada.importar_xml", "nfeentrada.sincronizar", "nfeentrada.manifestar",
                           "nfeentrada.enviar_ciencia"}});
}

// ---- SQLDBComandos/Fiscal/ ----------------------------------------------------
void AddFiscalModules(std::vector<TModuleEntry>& t) {
  // Every "fiscal.documento." command runs the listing class, which answers
  // its own unknown subcommands. The other "fiscal." commands run on the NF-e
  // class, which hands them to the fiscal base unchanged but can describe the
  // document it signs ("fiscal.assinar" needs its INI text).
  t.push_back({.Keys = {"fiscal"},
               .Create = [](const TCommandCreateArgs& a) -> std::unique_ptr<TCommandBase> {
                 // The prefix ends in a dot, so "fiscal.documento.listar" would match but
                 // "fiscal.documento" alone would go to the NF-e class. Unlike the searches in the
                 // other split modules, this one is tied to the start of the name.
                 if (a.LowerCommand.starts_with("fiscal.documento."))
                   return std::make_unique<TCommandFiscalDocumento>(a.SessionMgr, a.DbMgr, a.Token);
                 return std::make_unique<TCommandNFe>(a.SessionMgr, a.DbMgr, a.Token);
               },
               .CallsOutside = kCallsOutside,
               .Changes = {"fiscal.transmitir", "fiscal.cce", "fiscal.inutilizar", "fiscal.email"}});
  // Two keys share the class, and the declared names keep their prefix, which is why
  // "nfe.transmitir" and "nfce.transmitir" are both listed. A new declared command that both keys
  // should accept needs an entry for each.
  t.push_back({.Keys = {"nfe", "nfce"},
               .Create = Make<TCommandNFe>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"nfe.item_inserir", "nfe.item_atualizar", "nfe.item_excluir", "nfe.duplicata_inserir",
                           "nfe.duplicata_excluir", "nfe.importarxml", "nfe.transmitir", "nfe.cce", "nfe.inutilizar",
                           "nfe.email", "nfce.transmitir"}});
  t.push_back(
      {.Keys = {"nfecns"}, .Create = Make<TCommandNFeCns>(), .Changes = {"nfecns.duplicar", "nfecns.restaurar"}});
  // CallsOutside holds for the whole row: "cte.restaurar" runs on the outside-call pool just as
  // "cte.enviar" does. To move a single command there and leave the rest of its module on the
  // request workers, name it in OutsideCommands() instead.
  t.push_back({.Keys = {"cte"},
               .Create = Make<TCommandCTe>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"cte.enviar", "cte.enviar_email", "cte.cce", "cte.inutilizar", "cte.restaurar"}});
  t.push_back({.Keys = {"mdfe"},
               .Create = Make<TCommandMDFe>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"mdfe.enviar", "mdfe.encerrar", "mdfe.duplicar", "mdfe.restaurar", "mdfe.enviar_email"}});
  t.push_back({.Keys = {"nfse"},
               .Create = Make<TCommandNFSe>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"nfse.enviar", "nfse.restaurar"}});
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
  // These two names need declaring under "financeiro" because DeclaredChange looks in the row that
  // owns the part before the dot; listed in another module's row they would never be found.
  t.push_back({.Keys = {"financeiro"},
               .Create = Make<TCommandDashboardFinanceiro>(),
               .Changes = {"financeiro.frmpgtosalvar", "financeiro.frmpgtoexcluir"}});
  t.push_back({{"previsao"}, Make<TCommandPrevisao>()});
  t.push_back({.Keys = {"extrato"}, .Create = Make<TCommandExtrato>(), .Changes = {"extrato.conciliar"}});
  t.push_back({.Keys = {"conciliacao"},
               .Create = Make<TCommandConciliacao>(),
               .Changes = {"conciliacao.importar", "conciliacao.conciliar"}});
  t.push_back({{"fluxocaixa"}, Make<TCommandFluxoCaixa>()});
  t.push_back({{"dre"}, Make<TCommandDRE>()});
  // Bank billing slips and remittance batches (through the fiscal service).
  t.push_back({.Keys = {"cobranca"},
               .Create = Make<TCommandCobrancaBancaria>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"cobranca.preparar", "cobranca.solicitardocumento", "cobranca.confirmardocumento",
                           "cobranca.solicitarremessa", "cobranca.confirmarremessa", "cobranca.marcarremessaenviada"}});
}

// ---- SQLDBComandos/TEF/ -------------------------------------------------------
void AddTefModules(std::vector<TModuleEntry>& t) {
  // Card payments through the TEF proxy.
  t.push_back({.Keys = {"tef"},
               .Create = Make<TCommandTEF>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"tef.iniciar", "tef.confirmar", "tef.administrativo", "tef.recuperar"}});
}

// ---- Sales (SQLDBComandos/; the sales settings at the project root) ----------
void AddSalesModules(std::vector<TModuleEntry>& t) {
  // Point of sale, sales settings, cash registers, sales orders, agenda.
  t.push_back(
      {.Keys = {"pdv"},
       .Create = Make<TCommandPDV>(),
       .Changes = {"pdv.abrirvenda", "pdv.adicionaritem", "pdv.dividirvenda", "pdv.entradacaixa", "pdv.sangria"}});
  t.push_back({{"parametros"}, Make<TCommandParametros>()});
  // A whole-key match keeps this row apart from "caixaentrada", which has its own class among the
  // intake modules.
  t.push_back({.Keys = {"caixa"},
               .Create = Make<TCommandCaixa>(),
               .Changes = {"caixa.abrir", "caixa.fechar", "caixa.forcararfechar", "caixa.corrigirstatus"}});
  // The row leaves CallsOutside at false, so sales order commands stay on the request workers. The
  // exception is "pedido.gerardocumento", which OutsideCommands() sends to the outside-call pool
  // by its full name.
  t.push_back({.Keys = {"pedido"},
               .Create = Make<TCommandPedidoVenda>(),
               .Changes = {"pedido.item_inserir", "pedido.item_alterar", "pedido.item_excluir",
                           "pedido.parcela_inserir", "pedido.parcela_excluir", "pedido.recalcular_totais",
                           "pedido.restaurar", "pedido.workflow_iniciar", "pedido.workflow_avancar"}});
  t.push_back({.Keys = {"agenda"}, .Create = Make<TCommandAgenda>(), .Changes = {"agenda.sincronizar_pedidos"}});
  // Photos and signatures of service orders, kept as files by the storage service.
  t.push_back({{"os_foto"}, Make<TCommandOSFoto>()});
  // Customer portal back end; the DANFE is drawn by the fiscal service.
  t.push_back({.Keys = {"portal"},
               .Create = Make<TCommandPortal>(),
               .CallsOutside = kCallsOutside,
               .Changes = {"portal.pedido_criar", "portal.acesso_bloquear"}});
  // Service orders: lifecycle, parts and services, closing and invoicing.
  t.push_back(
      {.Keys = {"os"}, .Create = Make<TCommandOS>(), .Changes = {"os.avancar", "os.concluir", "os.timeline.add"}});
}

// ---- SQLDBComandos/Comercial/ -------------------------------------------------
void AddComercialModules(std::vector<TModuleEntry>& t) {
  // Commercial dashboard.
  t.push_back({{"dashboard", "comercial"}, Make<TCommandDashboardComercial>()});
}

// Each helper appends to the same vector, so the order of these calls is the table's match order.
// No key appears in two rows at present, so the order changes no lookup; it shows in the order of
// OutsideModuleKeys() and DeclaredChanges(). If a key were repeated, the later row would be
// unreachable for it.
std::vector<TModuleEntry> BuildTable() {
  std::vector<TModuleEntry> t;
  AddRootModules(t);
  AddRootIntakeModules(t);
  AddComprasModules(t);
  AddFiscalModules(t);
  AddFinanceiroModules(t);
  AddTefModules(t);
  AddSalesModules(t);
  AddComercialModules(t);
  return t;
}

}  // namespace

// The local static is built on the first call, and C++ makes that safe when several threads arrive
// together. The vector is const and never grows afterwards, so pointers and references into it,
// such as the one FindModule returns, stay valid while the program runs.
const std::vector<TModuleEntry>& ModuleTable() {
  static const std::vector<TModuleEntry> table = BuildTable();
  return table;
}

// Scans the rows in order and compares the key exactly, so the caller must pass it lower-cased and
// without the dot or the subcommand. The result points into the static table and must not be
// deleted. An unknown or empty key gives nullptr, which has to be tested before the factory is
// called.
const TCommandFactory* FindModule(const std::string& moduleKey) {
  for (const auto& e : ModuleTable())
    if (std::find(e.Keys.begin(), e.Keys.end(), moduleKey) != e.Keys.end()) return &e.Create;
  return nullptr;
}

// Uses the same first-match scan as FindModule, so the flag comes from the row that also supplies
// the factory. An unknown key answers false and is thus not treated as an outside call.
bool ModuleCallsOutside(const std::string& moduleKey) {
  for (const auto& e : ModuleTable())
    if (std::find(e.Keys.begin(), e.Keys.end(), moduleKey) != e.Keys.end()) return e.CallsOutside;
  return false;
}

// The list is gathered once from the table and kept. A marked row adds all of its keys, so the one
// row of "nfe" and "nfce" gives two entries.
const std::vector<std::string>& OutsideModuleKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& e : ModuleTable())
      if (e.CallsOutside) k.insert(k.end(), e.Keys.begin(), e.Keys.end());
    return k;
  }();
  return keys;
}

// The names here are compared in full and in lower case by CommandCallsOutside. A command whose
// module is already marked CallsOutside has no need to be listed.
const std::vector<std::string>& OutsideCommands() {
  // The staged emission of a sales order signs and transmits through the fiscal service.
  static const std::vector<std::string> commands = {"pedido.gerardocumento"};
  return commands;
}

// Splits at the first dot only: in "os_workflow.transicao.executar" the dot is at index 11, the
// key is "os_workflow", and the full name is then sought in that row's list. A name without a dot
// has no module and answers false.
bool DeclaredChange(const std::string& lowerCommand) {
  const auto dot = lowerCommand.find('.');
  if (dot == std::string::npos) return false;
  const std::string key = lowerCommand.substr(0, dot);
  // The scan ends at the row that owns the key, whether or not the command is in its list. A name
  // put in the wrong row therefore has no effect here, although DeclaredChanges() would still
  // return it.
  for (const auto& e : ModuleTable())
    if (std::find(e.Keys.begin(), e.Keys.end(), key) != e.Keys.end())
      return std::find(e.Changes.begin(), e.Changes.end(), lowerCommand) != e.Changes.end();
  return false;
}

// Either test is enough. The first judges by the name and the second by the table, so a command
// such as "tef.iniciar" counts through its row even when its name says nothing about a change.
bool CommandChangesData(const std::string& lowerCommand) {
  return TCommandAuditoria::DeveAuditar(lowerCommand) || DeclaredChange(lowerCommand);
}

// Builds a new vector on each call, which the caller owns. It covers the declared names only;
// commands recognised by a change word in their name are not in it.
std::vector<std::string> DeclaredChanges() {
  std::vector<std::string> all;
  for (const auto& e : ModuleTable()) all.insert(all.end(), e.Changes.begin(), e.Changes.end());
  return all;
}

// Asks about the module first and the single command second. "nfe.cce" is settled by its module's
// flag; for "pedido.gerardocumento" the module "pedido" answers false and the full name is then
// found in OutsideCommands(). A name without a dot answers false.
bool CommandCallsOutside(const std::string& lowerCommand) {
  const auto dot = lowerCommand.find('.');
  if (dot == std::string::npos) return false;
  if (ModuleCallsOutside(lowerCommand.substr(0, dot))) return true;
  const auto& commands = OutsideCommands();
  return std::find(commands.begin(), commands.end(), lowerCommand) != commands.end();
}

// Decides now whether there will be an event, but writes it only when the returned function is
// run. That function holds references to the three arguments, so it must not be kept or called
// after any of them is gone.
TEventoNaTransacao::TGravar EventoDoComando(const TCommandCreateArgs& args, const std::string& command,
                                            const json::object& params) {
  // Commands of the audit module itself get no writer, whatever AuditaEscrita would say of them.
  // The test uses the lower-cased name, while the event is written with the command as it was
  // passed in.
  if (args.LowerCommand.starts_with("auditoria.") || !TCommandAuditoria::AuditaEscrita(args.LowerCommand)) return {};
  // A session without a company records no event.
  const TClientInfoPtr info = args.SessionMgr ? args.SessionMgr->GetClientInfo(args.Token) : nullptr;
  // Covers three cases at once: no session manager, no session found for the token, and a company
  // number of zero or less. The null test must come first because the company is read through the
  // same pointer.
  if (!info || info->CompanyID <= 0) return {};
  return [&args, &command, &params](TCommandBase& owner) {
    TCommandAuditoria auditoria(args.SessionMgr, args.DbMgr, args.Token);
    // Must come before GravarEvento: the event has to commit with the owner's change, so the audit
    // command joins its caller before it writes.
    auditoria.JoinCaller(owner);
    return auditoria.GravarEvento(command, params);
  };
}

// Makes no check of session or command, because it is asked for only while the writer from
// EventoDoComando is pending, and that writer exists only after those checks. The statement and
// its parameters are handed back through sql and p for the caller to send, and the result of
// EventoEmUmaInstrucao is passed on as it is.
TEventoNaTransacao::TPreparar PreparoDoEvento(const TCommandCreateArgs& args, const std::string& command,
                                              const json::object& params) {
  return [&args, &command, &params](TCommandBase& owner, std::string& sql, TSqlParams& p) {
    TCommandAuditoria auditoria(args.SessionMgr, args.DbMgr, args.Token);
    auditoria.JoinCaller(owner);
    return auditoria.EventoEmUmaInstrucao(command, params, sql, p);
  };
}

// The mark is set through a separate audit command that does not join the caller, unlike the two
// functions above: the event it names is already committed. The lambda keeps a reference to the
// arguments, which must still exist when the request leaves.
TEventoNaTransacao::TMarcarEnvio MarcaDeEnvioDoComando(const TCommandCreateArgs& args) {
  return [&args](int64_t evento) {
    TCommandAuditoria auditoria(args.SessionMgr, args.DbMgr, args.Token);
    auditoria.MarcarEnvio(evento);
  };
}

// Runs once the reply is known, so the event can carry the outcome. For example, "nfe.email" with
// escreveu false still counts as a change, because its row declares it; an undeclared command with
// escreveu false is passed on as no change, and DeixaRastro decides whether anything is kept.
void RegistrarAuditoria(const TCommandCreateArgs& args, const std::string& command, const json::object& params,
                        const TServerResponse& reply, bool escreveu, int64_t eventoGravado) {
  // The command has answered already: nothing here may change or fail it.
  try {
    // A declared change is recorded even when it wrote nothing (an e-mail
    // sent, a refusal), as the commands whose names say so are.
    const bool alterou = escreveu || DeclaredChange(args.LowerCommand);
    // A read leaves no trail: decided before any session is looked up for it.
    if (!TCommandAuditoria::DeixaRastro(command, alterou, eventoGravado)) return;
    // Created only after the early return, so a command that leaves no trail does not pay for it.
    // It does not join another command, since the one being recorded has finished.
    TCommandAuditoria auditoria(args.SessionMgr, args.DbMgr, args.Token);
    // Passing eventoGravado lets an event already written with its change receive the outcome of
    // the reply instead of being recorded as a new one.
    auditoria.RegistrarComando(command, params, &reply, alterou, eventoGravado);
  } catch (const std::exception& e) {
    // The error stops here and is logged, so a failed audit does not turn a finished operation
    // into a failed one for the client.
    Logger().Error("[AUDITORIA] Operação principal preservada; falha ao auditar " + LogValue(command) + ": " +
                   e.what());
  }
}

}  // namespace velmar
