#include "SQLDBComandos/Sistema/uConferenciaLogin.h"

#include "Core/uFairShare.h"
#include "SQLDBComandos/uCommandBase.h"
#include "uDatabaseManager.h"
#include "uServerConfig.h"
#include "uServerTypes.h"

#include <algorithm>

namespace velmar {

namespace {

TVagas& VagasPorBanco() {
  static TVagas v(SegurancaLoginVagasPorBanco, ShareOf(SegurancaLoginVagasPorBanco, SegurancaLoginParteEstranhos));
  return v;
}

TVagas& ConferenciasPorBanco() {
  static TVagas v(SegurancaLoginConferenciasPorPapel,
                  ShareOf(SegurancaLoginConferenciasPorPapel, SegurancaLoginParteEstranhos));
  return v;
}

// A line that found no place waits for the one passed to it, which wakes
// it; this is only the longest it waits before it asks again.
void EsperarVaga() {
  AtrasoDaLinha.Pedido = kEsperaVagaMaxima;
  AtrasoDaLinha.DoServidor = true;
}

std::string Chave(const std::string& banco, const std::string& papel) { return banco + '\x1f' + papel; }

}  // namespace

void AdiarLinha(std::chrono::milliseconds espera) {
  // Twice as long for each wait in a row, up to 16 times: a line kept
  // waiting behind a stalled check costs the server a few runs a second.
  AtrasoDaLinha.Pedido = espera * (1 << std::min(AtrasoDaLinha.Voltas, 4));
  AtrasoDaLinha.DoServidor = true;
}

TVagaLogin::TVagaLogin(const std::string& banco) : FVaga(VagasPorBanco(), banco) {
  if (!FVaga.Tomada()) EsperarVaga();
}

bool ComConexaoDoPapel(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                       const std::function<void(TPgConnection&)>& ler) {
  TVaga vaga(ConferenciasPorBanco(), Chave(banco, papel));
  if (!vaga.Tomada()) {
    EsperarVaga();
    return false;
  }
  {
    TPooledConnection conn(pool, kClienteConferencia, banco, papel, "");
    try {
      ler(*conn.Conn());
    } catch (const EDatabaseError& e) {
      // The entry outlives the sign-ins: one that died meanwhile (PostgreSQL
      // restarted) is rebuilt once, the reads only read.
      if (conn.Conn()->IsConnected() && !TCommandBase::IsConnectionLostError(e.what())) throw;
      pool.RecreateConnection(conn.Entry());
      ler(*conn.Conn());
    }
  }
  // Kept: the checks of the next sign-ins find them open (the pool's idle
  // rule closes them once sign-ins stop).
  pool.CloseIdleBeyond(kClienteConferencia, banco, papel, ConferenciasPorBanco().Limit());
  return true;
}

std::optional<TPgResult> ConferirComPapel(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                                          const std::string& sql, const std::vector<TPgParam>& params) {
  TPgResult r;
  if (!ComConexaoDoPapel(pool, banco, papel, [&](TPgConnection& c) { r = c.ExecParams(sql, params); }))
    return std::nullopt;
  return r;
}

}  // namespace velmar
