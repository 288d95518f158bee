#pragma once
// Audit events whose outcome is still written "Resultado ainda não conhecido"
// after it can be known.
//
// A changing command's event is written before its COMMIT, saying its outcome
// is not known, and completed with the reply once the command answered
// (TEventoNaTransacao, TCommandAuditoria::RegistrarComando). When that
// completion fails (the database restarted, the connection was cut right
// after the COMMIT), when the COMMIT's own outcome could not be read, or when
// the server stopped in between, the row would stay unknown for good. This
// registry remembers, per tenant database, that such rows may be there and the
// replies that could not be written; the next audit of that database settles
// them (TCommandAuditoria::AcertarSemDesfecho), and the first audit of each
// database after start settles what a stopped server left:
//
//   row still unknown, its reply kept here  -> completed with that reply
//   row still unknown, no reply kept        -> its transaction committed (a row
//                                              another transaction reads was
//                                              committed): "sucesso" true, the
//                                              reply noted as not recorded;
//                                              of a command that calls outside,
//                                              "sucesso" false, saying whether a
//                                              request was sent (its outcome
//                                              unknown) or none was recorded
//   no row                                  -> its transaction was rolled back:
//                                              nothing to settle
//
// A completion written later by the command itself wins over a settling: it
// writes by id, the settling only rows still unknown.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmar {

class TEventosSemDesfecho {
 public:
  // The reply an event's completion could not write.
  struct TResposta {
    int64_t Evento = 0;
    int32_t Empresa = 0;
    std::string Resultado;  // the reply's data, sanitised JSON text
    bool Sucesso = false;
    std::string Erro;
    int Tentativas = 0;  // settlings whose write of it the database refused
  };

  // Replies kept per database; past this, the event is settled as committed
  // without its reply rather than kept in memory without bound.
  static constexpr size_t kMaxRespostas = 10000;
  // Settlings a reply is given before it is let go: its event is then
  // settled as committed without its reply.
  static constexpr int kMaxTentativas = 3;

  static TEventosSemDesfecho& Instancia();

  // The completion of `r.Evento` in `banco` failed.
  void ConclusaoFalhou(const std::string& banco, TResposta r);
  // A COMMIT in `banco` that carried an event ended without a known outcome.
  void CommitSemDesfecho(const std::string& banco);
  // Whether `banco` is due a settling (never settled by this process, or
  // marked since); when so, `respostas` gets the replies kept and the
  // database counts as settled until Devolver or the next mark.
  bool Tomar(const std::string& banco, std::vector<TResposta>& respostas);
  // The settling failed: the database stays due, with the replies left;
  // returns how many were let go, refused kMaxTentativas times.
  size_t Devolver(const std::string& banco, std::vector<TResposta> respostas);

 private:
  struct TBanco {
    bool Acertado = false;  // settled since start and not marked since
    std::vector<TResposta> Respostas;
  };
  std::mutex FLock;  // guards FBancos
  std::map<std::string, TBanco> FBancos;
};

}  // namespace velmar
