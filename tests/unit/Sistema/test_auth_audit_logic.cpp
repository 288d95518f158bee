// Pure logic of sign-in and the audit trail: the password comparison, the
// gate words and codes that decide an audit event, id detection and masking.

#include "Core/uPlatform.h"
#include "SQLDBComandos/Sistema/uCommandAuditoria.h"
#include "SQLDBComandos/Sistema/uCommandAuth.h"
#include "SQLDBComandos/Sistema/uCommandUsuario.h"
#include "SQLDBComandos/uCommandRegistry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

using namespace velmar;

namespace {

// Checks the decisions that sign-in and the audit trail take without a database: whether a sent
// password matches the stored one, whether a command is recorded, which action, origin and entity
// id it gets, and how its data looks once masked. Nearly every test is a table of cases run by one
// loop that streams the failing input into the message, so a new rule usually means a new row. The
// tests share no state; only DeclaredChanges walks a program-wide table, the one from ModuleTable.
// Obj turns the JSON text of a row into the object the commands take, so that text must hold an
// object.
json::object Obj(const char* text) { return JsonParse(text).as_object(); }

}  // namespace

TEST(AuthSenha, DigestIsLowerHexMd5) {
  EXPECT_EQ(TCommandAuth::CriptografarSenha("velmar2024"), "bdfaba0069c1fe25b0dfc461743dbf5c");
  EXPECT_EQ(TCommandAuth::CriptografarSenha(""), "d41d8cd98f00b204e9800998ecf8427e");
  // Both classes must hash alike, or a digest made by one would not match a password hashed by the
  // other.
  EXPECT_EQ(TCommandUsuario::CriptografarSenha("123"), TCommandAuth::CriptografarSenha("123"));
}

TEST(AuthSenha, Comparison) {
  // The 32 hex digits of an MD5. The rows show two ways of comparing: a stored value of exactly 32
  // hex digits, once trimmed and in either letter case, is matched against the digest of what was
  // sent; other stored text is compared with it directly.
  const std::string d = TCommandAuth::CriptografarSenha("Segredo");
  struct Case {
    std::string stored;
    std::string sent;
    bool ok;
  } cases[] = {
      {d, "Segredo", true},
      {" " + d + " ", "Segredo", true},                          // blanks around the stored digest
      {"BDFABA0069C1FE25B0DFC461743DBF5C", "velmar2024", true},  // upper-case digest
      {d, "segredo", false},                                     // the digest keeps the letter case of the password
      {d, d, false},                                             // the stored digest is not a password
      {d, "BDFABA", false},
      {"Plain Text", "plain text", true},  // plain text ignores letter case
      {"  plain  ", "PLAIN", true},
      {"plain", "plain2", false},
      {"", "", false},  // no stored password lets nobody in
      {"", "x", false},
      // 31 or 33 hex digits are plain text, compared as such
      {d.substr(1), d.substr(1), true},
      {d + "0", d + "0", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TCommandAuth::SenhaConfere(c.stored, c.sent), c.ok) << "stored=" << c.stored << " sent=" << c.sent;
}

TEST(AuditoriaGate, GateWords) {
  // A change word counts in any letter case, but only after a module: "cliente.novo" passes and
  // "novo" alone does not. After an underscore it depends on the word: "empresa.nfe_config_salvar"
  // passes, "nfe.item_atualizar" does not although "x.atualizar" does.
  struct Case {
    const char* command;
    bool audited;
  } cases[] = {
      {"cliente.novo", true},
      {"cliente.listar", false},
      {"CLIENTE.ALTERAR", true},
      {"nfe.cancelar", true},
      {"compras.receber", false},
      {"financeiro.pagar", false},
      {"cte.status_servico", true},
      {"os.atribuir_tecnico", true},
      {"produto.excluir", true},
      {"estoque.finalizar", true},
      {"x.publicar", true},
      {"x.registrar_evento", true},
      {"nfe.emitir", true},
      {"boleto.gerar", true},
      {"pedido.desfazer", true},
      {"titulo.baixar", true},
      {"cliente.remover", true},
      {"os.incluir", true},
      {"os.criar", true},
      {"x.atualizar", true},
      {"usuario.salvar_funcao", true},
      {"auditoria.aprovacao_decidir", false},  // the trail never audits itself
      {"auditoria.salvar", false},
      {"auth.login", false},
      {"novo", false},
      {"cliente.buscar", false},
      {"x.aprovar", true},
      {"x.autorizar", true},
      // changing commands named without those words
      {"usuario.inserir", true},
      {"empresa.ativar", true},
      {"usuario.desativar", true},
      {"usuario.resetarsenha", true},
      {"empresa.nfe_config_salvar", true},
      {"impressora.logo_remover", true},
      {"empresa.nfe_config_buscar", false},
      // no change word: declared in the module table instead (DeclaredChanges)
      {"cte.enviar_email", false},
      {"nfe.item_atualizar", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandAuditoria::DeveAuditar(c.command), c.audited) << c.command;
}

// A command that wrote rows is recorded whatever its name, except the
// trail's own and the sign-in's.
TEST(AuditoriaGate, WritesOfAnyName) {
  // Here only the module part can refuse, in any letter case: "AUDITORIA.x" is left out like its
  // lower-case form. "nfe.item_atualizar", turned down by DeveAuditar above, is accepted once it
  // has written.
  struct Case {
    const char* command;
    bool audited;
  } cases[] = {
      {"estoque.docitemadd", true},           {"nfe.item_atualizar", true}, {"os_modelo_etapa.reordenar", true},
      {"auditoria.aprovacao_decidir", false}, {"AUDITORIA.x", false},       {"auth.login", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandAuditoria::AuditaEscrita(c.command), c.audited) << c.command;
}

// The module table's declared changes: each names a command of its own row
// that no change word would record, once; with the change words they make
// the commands recorded even when they wrote nothing.
TEST(AuditoriaGate, DeclaredChanges) {
  // Collects the declarations of all rows, so that a command declared twice is caught even when
  // the two stand in different rows.
  std::set<std::string> seen;
  for (const TModuleEntry& e : ModuleTable()) {
    for (const std::string& c : e.Changes) {
      EXPECT_EQ(c, ToLower(c));
      EXPECT_TRUE(seen.insert(c).second) << c << " declared twice";
      // The module is the text before the first dot: "estoque.docitemadd" gives "estoque".
      const std::string key = c.substr(0, c.find('.'));
      EXPECT_NE(std::find(e.Keys.begin(), e.Keys.end(), key), e.Keys.end()) << c << " outside its module's row";
      // Compares addresses, not contents: FindModule must return the Create of this very row. Were
      // the key also in an earlier row, that one would be found and this declaration would sit
      // beside a module that never serves the command.
      EXPECT_EQ(FindModule(key), &e.Create) << c << ": an earlier row serves its module";
      // The two ways of marking a change must not overlap. Adding a change word to the gate can
      // therefore fail here, and the declaration it makes needless has to go.
      EXPECT_FALSE(TCommandAuditoria::DeveAuditar(c)) << c << " carries a change word: no declaration needed";
      EXPECT_TRUE(TCommandAuditoria::AuditaEscrita(c)) << c;
      EXPECT_TRUE(DeclaredChange(c)) << c;
    }
  }
  // Equal sizes show that the collected list neither lost a declaration nor gained one the table
  // does not hold.
  EXPECT_EQ(DeclaredChanges().size(), seen.size());
  // A command changes data by its change word ("cliente.novo") or by its declaration
  // ("estoque.docitemadd"). A declaration matches the whole name only: with ".x" added, or under
  // an unknown module, the answer is false.
  struct Case {
    const char* command;
    bool changes;
  } cases[] = {
      {"cte.enviar_email", true},
      {"cobrancapix.processar", true},
      {"nfe.item_atualizar", true},
      {"estoque.docitemadd", true},
      {"cliente.novo", true},
      {"nfe.emailtestar", false},
      {"estoque.doclistar", false},
      {"nfe.itens_listar", false},
      {"estoque.docitemadd.x", false},
      {"semmodulo.docitemadd", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CommandChangesData(c.command), c.changes) << c.command;
}

TEST(AuditoriaGate, ActionCodes) {
  // The code does not depend on the gate: "receber" and "pagar" give BAIXA here, though the gate
  // turns down "compras.receber" and "financeiro.pagar". ALTERACAO is also what a name with none
  // of the other groups' words gets, such as "cte.status_servico".
  struct Case {
    const char* command;
    const char* action;
  } cases[] = {
      {"cliente.novo", "CRIACAO"},
      {"os_modelo.publicar", "CRIACAO"},
      {"cliente.excluir", "EXCLUSAO"},
      {"item.remover", "EXCLUSAO"},
      {"nfe.cancelar", "CANCELAMENTO"},
      {"titulo.baixar", "BAIXA"},
      {"titulo.receber", "BAIXA"},
      {"titulo.pagar", "BAIXA"},
      {"pedido.desfazer", "ESTORNO"},
      {"estoque.finalizar", "FINALIZACAO"},
      {"x.aprovar", "APROVACAO"},
      {"nfe.autorizar", "APROVACAO"},
      {"cte.status_servico", "ALTERACAO"},
      {"cliente.alterar", "ALTERACAO"},
      // the first group in order wins
      {"x.novo.cancelar", "CRIACAO"},
      {"x.cancelar.excluir", "EXCLUSAO"},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandAuditoria::DetectAction(c.command), c.action) << c.command;
}

TEST(AuditoriaGate, OriginCodes) {
  // A non-empty text in "_origem" wins over the command's name and is trimmed and upper-cased: "
  // pdv " gives PDV. An empty text or a number is ignored and the name decides. The name's
  // prefixes are not equally strict: "fiscalx" still counts as fiscal, while "nfecns" does not
  // count as nfe.
  struct Case {
    const char* command;
    const char* data;
    const char* origin;
  } cases[] = {
      {"cliente.novo", "{}", "ERP"},
      {"portal.pedido.salvar", "{}", "LUPIVA"},
      {"os_workflow.transicao.salvar", "{}", "BREVANO"},
      {"workflow.avancar", "{}", "BREVANO"},
      {"nfe.cancelar", "{}", "TORDIX"},
      {"fiscal.documento.salvar", "{}", "TORDIX"},
      {"fiscalx.salvar", "{}", "TORDIX"},
      {"nfce.emitir", "{}", "TORDIX"},
      {"mdfe.salvar", "{}", "TORDIX"},
      {"cte.status_servico", "{}", "TORDIX"},
      {"nfecns.salvar", "{}", "ERP"},
      {"cliente.novo", R"({"_origem":" pdv "})", "PDV"},
      {"nfe.cancelar", R"({"_origem":"qualquer"})", "QUALQUER"},
      {"nfe.cancelar", R"({"_origem":""})", "TORDIX"},
      {"nfe.cancelar", R"({"_origem":5})", "TORDIX"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TCommandAuditoria::DetectOrigin(c.command, Obj(c.data)), c.origin) << c.command << " " << c.data;
}

TEST(AuditoriaGate, EntityId) {
  // The order of search is the code's, not the document's: in the first row "id" gives 7 although
  // "codcli" stands before it with a usable 15. Null, zero, objects, arrays, booleans and text
  // that is not a plain whole number are passed over, and the search goes on to the next name. A
  // result of 0 means that no id was found; negative ids are kept.
  struct Case {
    const char* data;
    // 64 bits wide because of the "idtitulo" row: 9007199254740993 is 2^53 + 1, which a double
    // cannot hold, so an id read through floating point would come out as a different number.
    int64_t id;
  } cases[] = {
      {R"({"codigo":"0","codcli":"15","id":7})", 7},
      {R"({"cod":"abc","numero":12})", 12},
      {R"({"id":null,"cod":3})", 3},
      {R"({"id":{"x":1},"cod":[1],"codigo":true,"numero":"9"})", 9},
      {R"({"id":0,"cod":"0"})", 0},
      {R"({"idtitulo":"9007199254740993"})", 9007199254740993LL},
      {R"({"outro":5})", 0},
      {R"({"cod":" 4"})", 0},
      {R"({"idos":-2})", -2},
      {"{}", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandAuditoria::DetectEntityId(Obj(c.data)), c.id) << c.data;
}

TEST(AuditoriaMask, SensitiveKeys) {
  // Some words make a name sensitive wherever they occur, in any letter case, as in "PassUser".
  // Others are held to narrower names: "csc" is sensitive but "idcsc" and "cscx" are not, and
  // "hash" and "chave" alone stay readable while "hash_integrador" and "chave_privada" do not.
  struct Case {
    const char* key;
    bool sensitive;
  } cases[] = {
      {"senha", true},         {"SENHA_NOVA", true},
      {"password", true},      {"token", true},
      {"csc_token", true},     {"client_secret", true},
      {"api_key", true},       {"ApiKey", true},
      {"chave_privada", true}, {"certificado_base64", true},
      {"pdf_base64", true},    {"cert_base64", true},
      {"pwdcert", true},       {"email_smtppasswd", true},
      {"csc", true},           {"hash_integrador", true},
      {"idcsc", false},        {"cscx", false},
      {"hash", false},         {"nome", false},
      {"cod", false},          {"chave", false},
      {"PassUser", true},      {"user", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandAuditoria::IsSensitive(c.key), c.sensitive) << c.key;
}

TEST(AuditoriaMask, MasksEveryLevel) {
  // A sensitive name hides its whole value whatever the type: the object under "senha" becomes the
  // same fixed text as a string would, with nothing inside it visited.
  struct Case {
    const char* data;
    const char* stored;
  } cases[] = {
      {R"({"senha":"x","cliente":{"senha":"y","nome":"A"}})",
       R"({"senha":"[PROTEGIDO]","cliente":{"senha":"[PROTEGIDO]","nome":"A"}})"},
      {R"({"itens":[{"token":"t","q":1},2],"csc":"abc"})",
       R"({"itens":[{"token":"[PROTEGIDO]","q":1},2],"csc":"[PROTEGIDO]"})"},
      {R"({"senha":{"a":1}})", R"({"senha":"[PROTEGIDO]"})"},
      {R"({"nome":"Zé","n":1.5,"b":true,"z":null})", R"({"nome":"Zé","n":1.5E0,"b":true,"z":null})"},
      {"{}", "{}"},
  };
  for (const Case& c : cases) {
    const json::object o = Obj(c.data);
    // Both sides are parsed before comparing, so the spelling of a number does not matter: 1.5 and
    // 1.5E0 are equal here.
    EXPECT_EQ(JsonParse(TCommandAuditoria::SanitizeObject(&o)), JsonParse(c.stored)) << c.data;
  }
  // Without an object the result is still a valid JSON document, not an empty text.
  EXPECT_EQ(TCommandAuditoria::SanitizeObject(nullptr), "{}");
}

// Texts over 65,536 bytes (pictures in Base64) leave only their size, at any
// depth; the limit counts bytes, not characters; secret names still win.
TEST(AuditoriaMask, OmitsLongTexts) {
  // Exactly at the limit, so it must be stored whole; only longer texts are replaced.
  const std::string limite(65536, 'A');
  const std::string longo(70000, 'A');
  std::string acentos;  // 32,769 "ç": 65,538 bytes
  // Two bytes a pass. In characters the text is about half the limit, so a rule that counted
  // characters would wrongly keep it.
  for (int i = 0; i < 32769; ++i) acentos += "\xc3\xa7";
  struct Case {
    std::string name;
    json::object data;
    json::object stored;
  } cases[] = {
      {"kept at the limit", {{"hd_dados", limite}}, {{"hd_dados", limite}}},
      {"over it",
       {{"hd_dados", longo}, {"thumb_dados", "UklGRg=="}},
       {{"hd_dados", "[omitido: 70000 bytes]"}, {"thumb_dados", "UklGRg=="}}},
      {"multi-byte", {{"obs", acentos}}, {{"obs", "[omitido: 65538 bytes]"}}},
      {"nested object and array",
       {{"os", json::object{{"fotos", json::array{json::value(longo), json::value(1)}}}}},
       {{"os", json::object{{"fotos", json::array{json::value("[omitido: 70000 bytes]"), json::value(1)}}}}}},
      {"secret name", {{"senha", longo}}, {{"senha", "[PROTEGIDO]"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonParse(TCommandAuditoria::SanitizeObject(&c.data)), json::value(c.stored)) << c.name;
  }
}

// PostgreSQL's jsonb takes no NUL character: each becomes U+FFFD, at any
// depth and in a member's name, and the document names where.
TEST(AuditoriaMask, ReplacesNulAndSaysWhere) {
  // The length is given because the constructor without it stops at the first NUL and would leave
  // just "a".
  const std::string nul("a\0b", 3);
  // The literal is cut in two because a hex escape takes every hex digit that follows: written
  // together, the "b" would be read as part of \xBD.
  const std::string trocado =
      "a\xEF\xBF\xBD"
      "b";
  // Builds the "_auditoria_nul" member that the stored document gains, listing the paths of the
  // replaced texts.
  const auto aviso = [](std::initializer_list<const char*> membros) {
    json::array m;
    for (const char* x : membros) m.emplace_back(x);
    return json::object{{"aviso", "caractere NUL (U+0000) substituído por U+FFFD para o registro"},
                        {"membros", std::move(m)}};
  };
  // A path joins names with dots and counts array items from zero: the second photo is
  // "os.fotos[1]". A replacement in a name is listed as "(nome)". Where nothing was replaced no
  // notice is added, and the same goes for a masked secret, since its text is not stored at all.
  struct Case {
    std::string name;
    json::object data;
    json::object stored;
  } cases[] = {
      {"none", {{"xmlCompleto", "<a/>"}}, {{"xmlCompleto", "<a/>"}}},
      {"a text", {{"xmlCompleto", nul}}, {{"xmlCompleto", trocado}, {"_auditoria_nul", aviso({"xmlCompleto"})}}},
      {"nested object and array",
       {{"os", json::object{{"fotos", json::array{json::value(1), json::value(nul)}}}}},
       {{"os", json::object{{"fotos", json::array{json::value(1), json::value(trocado)}}}},
        {"_auditoria_nul", aviso({"os.fotos[1]"})}}},
      {"a member's name", {{nul, 1}}, {{trocado, 1}, {"_auditoria_nul", aviso({"(nome)"})}}},
      {"secret name", {{"senha", nul}}, {{"senha", "[PROTEGIDO]"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonParse(TCommandAuditoria::SanitizeObject(&c.data)), json::value(c.stored)) << c.name;
  }
}

TEST(AuditoriaIp, InetText) {
  // Accepts IPv4 and IPv6, each with an optional prefix length. The length must be present after a
  // slash and fit the address, so "/33" is too long for the 32 bits of IPv4; a zone such as
  // "%eth0" is refused.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.0.10", true}, {"10.0.0.0/8", true}, {"::1", true},          {"fe80::1/64", true},
      {"999.1.1.1", false},   {"abc", false},       {"10.0.0.1/33", false}, {"fe80::1%eth0", false},
      {"1.2.3.4/", false},    {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TCommandAuditoria::IsInetText(c.text), c.ok) << c.text;
}
