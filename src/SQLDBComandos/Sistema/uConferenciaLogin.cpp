#include "SQLDBComandos/Sistema/uConferenciaLogin.h"

#include "SQLDBComandos/uCommandBase.h"
#include "uDatabaseManager.h"
#include "uServerTypes.h"

#include <algorithm>

namespace velmar {

namespace {

// The server's own connections of a role for the checks of its sign-ins.
constexpr const char* kClienteConferencia = "__conferencia_papel__";

TVagas& VagasPorBanco() {
  static TVagas v(kSignInPorBanco);
  return v;
}

TVagas& ConferenciasPorBanco() {
  static TVagas v(kConferenciasPorBanco);
  return v;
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
  if (!FVaga.Tomada()) AdiarLinha(kEsperaVaga);
}

std::optional<TPgResult> ConferirComPapel(TDatabaseManager& pool, const std::string& banco, const std::string& papel,
                                          const std::string& sql, const std::vector<TPgParam>& params) {
  TVaga vaga(ConferenciasPorBanco(), Chave(banco, papel));
  if (!vaga.Tomada()) {
    AdiarLinha(kEsperaVaga);
    return std::nullopt;
  }
  TPgResult r;
  {
    TPooledConnection conn(pool, kClienteConferencia, banco, papel, "");
    try {
      r = conn.Conn()->ExecParams(sql, params);
    } catch (const EDatabaseError& e) {
      // The entry outlives the sign-ins: one that died meanwhile (PostgreSQL
      // restarted) is rebuilt once, the statement only reads.
      if (conn.Conn()->IsConnected() && !TCommandBase::IsConnectionLostError(e.what())) throw;
      pool.RecreateConnection(conn.Entry());
      r = conn.Conn()->ExecParams(sql, params);
    }
  }
  pool.CloseIdleBeyond(kClienteConferencia, banco, papel, 1);
  return r;
}

}  // namespace velmar
