/*
 * Turns password-file text into a list of entries and answers lookups by scanning that list from
 * the front, so file order decides which entry wins. Loading checks the opened file before reading
 * it whole, then passes the text to the same parser that callers may use directly. A load that
 * fails yields an empty list, which matches nothing, plus a reason.
 */
#include "Core/uPassFile.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmar {

namespace {

// Reads one field, escapes removed, up to its unescaped ':' (consumed);
// false when the line ended first.
bool ReadField(std::string_view line, size_t& pos, std::string& text) {
  text.clear();
  while (pos < line.size()) {
    const char c = line[pos++];
    // A backslash that ends the line has nothing to escape and stays as itself; "a\:b:" reads as
    // "a:b".
    if (c == '\\' && pos < line.size()) {
      text += line[pos++];
      continue;
    }
    if (c == ':') return true;
    text += c;
  }
  return false;
}

}  // namespace

TPassFile TPassFile::Parse(std::string_view text) {
  TPassFile file;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;

    TLine entry;
    TField* fields[] = {&entry.Host, &entry.Port, &entry.Database, &entry.User};
    size_t pos = 0;
    bool complete = true;
    for (TField* f : fields) {
      // Tested on the raw text, before escapes go: "\*:" begins with a backslash, so it matches
      // only a literal star.
      f->Any = line.substr(pos, 2) == "*:";  // exactly "*"; an escaped star is a plain one
      if (!ReadField(line, pos, f->Text)) {
        complete = false;
        break;
      }
    }
    if (!complete) continue;               // fewer than five fields
    // The result is ignored because a password normally runs to the line's end; "h:5432:db:u:" is
    // kept with an empty one.
    ReadField(line, pos, entry.Password);  // a further unescaped ':' ends the password
    file.FLines.push_back(std::move(entry));
  }
  return file;
}

TPassFile TPassFile::Load(const std::string& path, std::string& problem) {
  problem.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("não foi possível abrir: ") + std::strerror(errno);
    return {};
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asked of the descriptor, not the path, so the checks hold for the very file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    problem = std::string("não foi possível ler: ") + std::strerror(errno);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    problem = "não é um arquivo comum; ignorado";
    return {};
  }
  // Mode 0640 leaves 040 here and is refused; 0600 and 0400 leave nothing and pass.
  if (st.st_mode & (S_IRWXG | S_IRWXO)) {
    problem = "grupo ou outros têm acesso ao arquivo (permissões devem ser 0600 ou menos); ignorado";
    return {};
  }
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      problem = std::string("não foi possível ler: ") + std::strerror(errno);
      return {};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return Parse(text);
}

std::optional<std::string> TPassFile::Find(std::string_view host, int port, std::string_view database,
                                           std::string_view user) const {
  // Ports compare as text, so a line with "05432" does not match port 5432.
  const std::string portText = std::to_string(port);
  for (const TLine& l : FLines)
    if (l.Host.Matches(host) && l.Port.Matches(portText) && l.Database.Matches(database) && l.User.Matches(user))
      return l.Password;
  return std::nullopt;
}

bool TPassFile::NamesUser(std::string_view host, int port, std::string_view user) const {
  const std::string portText = std::to_string(port);
  for (const TLine& l : FLines)
    if (l.Host.Matches(host) && l.Port.Matches(portText) && l.User.Matches(user)) return true;
  return false;
}

bool TPassFile::SamePassword(std::string_view line, std::string_view sent) {
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(line.data()), line.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(sent.data()), sent.size(), b);
  // Digests have one fixed size, so passwords of different lengths can still be compared whole.
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

}  // namespace velmar
