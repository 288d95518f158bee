#include "SQLDBComandos/Fiscal/uServicoNFe.h"

#include "Core/uJson.h"

namespace velmar {

namespace {

// The request an NF-e action receives for a draft; a model 55 request names
// its model, as the NF-e actions complete it.
json::object Documento(int32_t nfeId, int32_t modelo) {
  json::object p;
  JAdd(p, "nfe_id", nfeId);
  if (modelo != 65) JAdd(p, "modelo", 55);
  return p;
}

}  // namespace

TServicoNFe::TServicoNFe(TCommandBase& caller)
    : FNFe(caller.SessionManager(), caller.DatabaseManager(), caller.CurrentToken()) {
  FNFe.JoinCaller(caller);
}

TServerResponsePtr TServicoNFe::Assinar(int32_t nfeId, int32_t modelo) {
  const int32_t m = modelo == 65 ? 65 : 55;
  return FNFe.RunAction(m == 65 ? "nfce.assinar" : "nfe.assinar", "",
                        [&] { return FNFe.ProcessFiscalAssinar(Documento(nfeId, m), m); });
}

TServerResponsePtr TServicoNFe::Transmitir(int32_t nfeId, int32_t modelo) {
  const int32_t m = modelo == 65 ? 65 : 55;
  return FNFe.RunAction(m == 65 ? "nfce.transmitir" : "nfe.transmitir", "",
                        [&] { return FNFe.ProcessFiscalTransmitir(Documento(nfeId, m), m); });
}

TServerResponsePtr TServicoNFe::Danfe(const json::object& req) {
  return FNFe.RunAction("nfe.danfe", "", [&] { return FNFe.ProcessFiscalDanfe(req, 55); });
}

}  // namespace velmar
