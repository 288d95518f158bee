#pragma once
// What other modules ask of the NF-e module: signing and transmitting a
// draft, and the DANFE of a stored XML. The service runs on the calling
// command: its statements use the caller's connection and credentials and
// join the caller's transaction scope when one is open.
//
// Each call answers as the NF-e action it stands for ("nfe.assinar",
// "nfce.transmitir", "nfe.danfe", ...): refusals as replies, and a failure
// logged under that action's name and answered with status error and its
// message.
//
//   TServicoNFe nfe(*this);
//   TServerResponsePtr assinatura = nfe.Assinar(nfeId, 55);

#include "SQLDBComandos/Fiscal/uCommandNFe.h"

#include <cstdint>

namespace velmar {

class TServicoNFe {
 public:
  explicit TServicoNFe(TCommandBase& caller);

  // An NF-e (model 55) or NFC-e (65) draft of the session company.
  TServerResponsePtr Assinar(int32_t nfeId, int32_t modelo);
  TServerResponsePtr Transmitir(int32_t nfeId, int32_t modelo);
  // The NF-e DANFE the fiscal service renders from `req` ("nfexml", "modelo",
  // the company's settings, ...).
  TServerResponsePtr Danfe(const json::object& req);

 private:
  TCommandNFe FNFe;  // joined to the caller
};

}  // namespace velmar
