// Scoring of the supplier-item matcher's candidates.

#include "SQLDBComandos/Compras/uCommandProdutoFornecedores.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmar {
namespace {

struct Case {
  const char* Name;
  // Item and Produto are filled by position in the table below, so the order of their fields
  // matters: an item is NCM, description, unit.
  TItemFornecedor Item;
  TProdutoCandidato Produto;
  // Expected total; 0 means that the product must not appear in the result at all.
  int Score;
  std::vector<std::string> Matches;
};

TEST(ProdutoMatcher, ScoresEachCriterion) {
  // The criteria add up: NCM 20, whole description 30, unit 10, hence 60 for all three. The
  // partial description's 15 stands in for the 30 and is never added to it. In the UTF-8 rows
  // "açúc" already takes six bytes, so a byte comparison would wrongly match "açúc bolo"; six
  // characters reach "açúcar".
  const Case cases[] = {
      {"ncm only", {"1234", "", ""}, {1, "Cimento", "", "1234", "KG"}, 20, {"NCM"}},
      {"ncm differs", {"1234", "", ""}, {1, "Cimento", "", "9999", ""}, 0, {}},
      {"whole description, any case",
       {"", "cimento cp2", ""},
       {1, "CIMENTO CP2 50KG", "", "", ""},
       30,
       {"DESCRICAO_EXATA"}},
      {"first six characters", {"", "cimento azul", ""}, {1, "Cimento Cinza", "", "", ""}, 15, {"DESCRICAO_PARCIAL"}},
      {"three characters never partial", {"", "cix", ""}, {1, "Cimento", "", "", ""}, 0, {}},
      {"six UTF-8 characters, not six bytes", {"", "açúcar fino", ""}, {1, "açúc bolo", "", "", ""}, 0, {}},
      {"six UTF-8 characters", {"", "açúcar fino", ""}, {1, "açúcar cristal", "", "", ""}, 15, {"DESCRICAO_PARCIAL"}},
      {"unit name trimmed and lower-cased", {"", "", "kg"}, {1, "Areia", "", "", " KG "}, 10, {"UNIDADE"}},
      {"unit differs", {"", "", "cx"}, {1, "Areia", "", "", "KG"}, 0, {}},
      {"product without unit", {"", "", "cx"}, {1, "Areia", "", "", ""}, 0, {}},
      {"all criteria",
       {"1234", "areia", "kg"},
       {1, "AREIA FINA", "", "1234", "kg"},
       60,
       {"NCM", "DESCRICAO_EXATA", "UNIDADE"}},
      {"percent is plain text", {"", "are%", ""}, {1, "Areia", "", "", ""}, 0, {}},
  };
  for (const auto& c : cases) {
    const std::vector<TProdutoCandidato> produtos{c.Produto};
    const auto got = PontuarCandidatos(produtos, c.Item);
    // This case has to leave the loop here, because the checks below index got[0].
    if (c.Score == 0) {
      EXPECT_TRUE(got.empty()) << c.Name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.Name;
    EXPECT_EQ(got[0].Score, c.Score) << c.Name;
    EXPECT_EQ(got[0].Matches, c.Matches) << c.Name;
  }
}

// Equal scores keep the order in which the products were read, and the cut comes after the
// ranking: products 10 and 11 also score 35 but fall outside the ten.
TEST(ProdutoMatcher, KeepsTheBestTenInReadingOrder) {
  std::vector<TProdutoCandidato> produtos;
  for (int i = 0; i < 12; ++i) produtos.push_back({i, i % 3 == 0 ? "tijolo macico" : "tijolo furado", "", "55", ""});
  const auto got = PontuarCandidatos(produtos, {"55", "tijolo macico", ""});
  ASSERT_EQ(got.size(), 10u);
  // 0, 3, 6, 9 score 50; the rest 35 (NCM and the first six characters)
  const int expected[] = {0, 3, 6, 9, 1, 2, 4, 5, 7, 8};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Produto->Codprd, expected[i]) << i;
    EXPECT_EQ(got[i].Score, i < 4 ? 50 : 35) << i;
  }
}

}  // namespace
}  // namespace velmar
