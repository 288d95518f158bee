// Service-order photos and signatures before any statement: the required
// members, the answer without a storage service, and unknown commands.
// Everything past these checks runs on the wire (tests/wire/Servicos/test_os_foto.py).

#include "SQLDBComandos/Servicos/uCommandOSFoto.h"
#include "SQLDBComandos/Sistema/uStorageService.h"

#include <gtest/gtest.h>

using namespace velmar;

namespace {

json::object Obj(const char* text) { return JsonParse(text).as_object(); }

}  // namespace

// Each command checks its members before it asks for the storage service, so a request lacking
// both is answered about the members. A member of the wrong type counts as missing, as with the id
// "7" given as text, and so do an idos of zero or less and an empty tipo.
TEST(OSFoto, RefusalsBeforeAnyStatement) {
  // The storage is shared by the whole process, so it is released here in case an earlier test set
  // one.
  ReleaseStorage();  // no storage root, as before the start-up sets one
  // The null pointers hold only because every case is answered before a database is needed; a case
  // that got past the checks would not belong in this table.
  TCommandOSFoto cmd(nullptr, nullptr, "");
  struct Case {
    // Letter case doesn't matter, as "OS_FOTO.Salvar" shows. An unknown name gets a status of its
    // own, rsInvalidCommand, even with no storage set.
    const char* command;
    const char* data;
    TRequestStatus status;
    const char* message;
  } cases[] = {
      // The required members come first ...
      {"os_foto.obter", "{}", TRequestStatus::rsError, "id obrigatório"},
      {"os_foto.obter", R"({"id":"7"})", TRequestStatus::rsError, "id obrigatório"},
      {"os_foto.salvar", R"({"idos":1,"hd_dados":"QQ=="})", TRequestStatus::rsError,
       "idos, hd_dados e thumb_dados são obrigatórios"},
      {"os_foto.salvar", R"({"idos":0,"hd_dados":"QQ==","thumb_dados":"QQ=="})", TRequestStatus::rsError,
       "idos, hd_dados e thumb_dados são obrigatórios"},
      {"os_foto.salvar_assinatura", R"({"idos":1,"tipo":"","dados":"QQ=="})", TRequestStatus::rsError,
       "idos, tipo e dados obrigatórios"},
      {"os_foto.obter_assinatura", R"({"idos":1})", TRequestStatus::rsError, "idos e tipo obrigatórios"},
      {"os_foto.listar", R"({"idos":-3})", TRequestStatus::rsError, "idos obrigatório"},
      {"os_foto.listar_assinaturas", "{}", TRequestStatus::rsError, "idos obrigatório"},
      {"os_foto.historico", R"({"eqp_serieplc":7})", TRequestStatus::rsError, "eqp_serieplc obrigatório"},
      {"os_foto.excluir", "{}", TRequestStatus::rsError, "id obrigatório"},
      // ... then the storage service.
      {"os_foto.obter", R"({"id":1,"versao":"hd"})", TRequestStatus::rsError, "Storage não inicializado"},
      {"OS_FOTO.Salvar", R"({"idos":1,"hd_dados":"QQ==","thumb_dados":"QQ=="})", TRequestStatus::rsError,
       "Storage não inicializado"},
      {"os_foto.salvar_assinatura", R"({"idos":1,"tipo":"cliente","dados":"QQ=="})", TRequestStatus::rsError,
       "Storage não inicializado"},
      {"os_foto.obter_assinatura", R"({"idos":1,"tipo":"cliente"})", TRequestStatus::rsError,
       "Storage não inicializado"},
      {"os_foto.renomear", "{}", TRequestStatus::rsInvalidCommand, "Comando não reconhecido: os_foto.renomear"},
  };
  for (const Case& c : cases) {
    const TServerResponsePtr r = cmd.Execute(c.command, Obj(c.data));
    EXPECT_EQ(r->Status, c.status) << c.command << " " << c.data;
    EXPECT_EQ(r->Message, c.message) << c.command << " " << c.data;
  }
}
