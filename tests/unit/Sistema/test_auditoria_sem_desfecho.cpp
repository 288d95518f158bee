// Which tenant databases are due a settling of their audit events left
// unknown, and the replies kept for it.
#include "SQLDBComandos/uEventosSemDesfecho.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar {
namespace {

using TResposta = TEventosSemDesfecho::TResposta;

std::vector<int64_t> Eventos(const std::vector<TResposta>& respostas) {
  std::vector<int64_t> r;
  for (const TResposta& x : respostas) r.push_back(x.Evento);
  return r;
}

TEST(AuditoriaSemDesfecho, EachDatabaseIsSettledOnceAfterStartAndAgainAfterEveryFault) {
  TEventosSemDesfecho registro;
  std::vector<TResposta> respostas;
  // the first audit of a database after start settles what a stopped server left
  EXPECT_TRUE(registro.Tomar("a", respostas));
  EXPECT_TRUE(respostas.empty());
  EXPECT_FALSE(registro.Tomar("a", respostas));
  EXPECT_TRUE(registro.Tomar("b", respostas));

  // a completion that failed keeps its reply for that database only
  registro.ConclusaoFalhou("a", {7, 1, "{\"cod\":3}", true, ""});
  EXPECT_FALSE(registro.Tomar("b", respostas));
  ASSERT_TRUE(registro.Tomar("a", respostas));
  EXPECT_EQ(Eventos(respostas), std::vector<int64_t>{7});
  EXPECT_EQ(respostas[0].Resultado, "{\"cod\":3}");
  EXPECT_FALSE(registro.Tomar("a", respostas));

  // a settling that failed gives them back, with what failed meanwhile
  registro.ConclusaoFalhou("a", {8, 1, "{}", false, "recusado"});
  registro.Devolver("a", std::move(respostas));
  ASSERT_TRUE(registro.Tomar("a", respostas));
  EXPECT_EQ(Eventos(respostas), (std::vector<int64_t>{8, 7}));

  // a COMMIT without a known outcome makes the database due, with no reply
  EXPECT_FALSE(registro.Tomar("a", respostas));
  registro.CommitSemDesfecho("a");
  ASSERT_TRUE(registro.Tomar("a", respostas));
  EXPECT_TRUE(respostas.empty());
}

TEST(AuditoriaSemDesfecho, AReplyRefusedOnEveryTryIsLetGo) {
  TEventosSemDesfecho registro;
  std::vector<TResposta> respostas;
  registro.ConclusaoFalhou("a", {7, 1, "{}", true, ""});
  registro.ConclusaoFalhou("a", {8, 1, "{}", true, ""});
  ASSERT_TRUE(registro.Tomar("a", respostas));
  ASSERT_EQ(Eventos(respostas), (std::vector<int64_t>{7, 8}));
  // 7 refused on its last try; 8 untried (the database was not reached)
  respostas[0].Tentativas = TEventosSemDesfecho::kMaxTentativas;
  EXPECT_EQ(registro.Devolver("a", std::move(respostas)), 1u);
  ASSERT_TRUE(registro.Tomar("a", respostas));
  EXPECT_EQ(Eventos(respostas), std::vector<int64_t>{8});
}

TEST(AuditoriaSemDesfecho, RepliesKeptAreBounded) {
  TEventosSemDesfecho registro;
  std::vector<TResposta> respostas;
  for (size_t i = 0; i < TEventosSemDesfecho::kMaxRespostas + 5; ++i)
    registro.ConclusaoFalhou("a", {static_cast<int64_t>(i + 1), 1, "{}", true, ""});
  ASSERT_TRUE(registro.Tomar("a", respostas));
  // the events past the bound are still settled, as committed without their reply
  EXPECT_EQ(respostas.size(), TEventosSemDesfecho::kMaxRespostas);
}

}  // namespace
}  // namespace velmar
