#pragma once
// Passwords of database roles from a file in PostgreSQL's password-file
// format, the one libpq reads (~/.pgpass):
//
//   hostname:port:database:username:password
//
// One line per entry; a line starting with '#' is a comment. A field that is
// exactly "*" matches anything; "\:" and "\\" stand for ':' and '\'. Lines
// with fewer than five fields are skipped. The first line that matches host,
// port, database and role gives the password, as libpq picks it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmar {

class TPassFile {
 public:
  static TPassFile Parse(std::string_view text);
  // Reads the file at `path`. Like libpq, a file that is no plain file, or that
  // its group or others may access (mode beyond 0600), is ignored: the result
  // is then empty and `problem` says why (it never holds a password).
  static TPassFile Load(const std::string& path, std::string& problem);

  // The password of the first matching line, if any.
  std::optional<std::string> Find(std::string_view host, int port, std::string_view database,
                                  std::string_view user) const;
  // Whether any line matches host, port and role, whatever database it names:
  // such a role signs in with its lines' passwords only.
  bool NamesUser(std::string_view host, int port, std::string_view user) const;
  size_t Lines() const { return FLines.size(); }
  // Whether a sign-in's password is a line's, in a time that depends on
  // neither where they differ nor their lengths (their digests are compared).
  static bool SamePassword(std::string_view line, std::string_view sent);

 private:
  struct TField {
    std::string Text;  // escapes removed
    bool Any = false;  // the field was "*"
    bool Matches(std::string_view value) const { return Any || Text == value; }
  };
  struct TLine {
    TField Host, Port, Database, User;
    std::string Password;
  };
  std::vector<TLine> FLines;
};

}  // namespace velmar
