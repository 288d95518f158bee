#include "Core/uProcessRunner.h"

#include "Core/uClientGone.h"
#include "Core/uPlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace velmar {

namespace {

constexpr size_t kReadBlock = 4096;

// One descriptor, closed on every path.
class TFd {
 public:
  TFd() = default;
  explicit TFd(int fd) : FFd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const { return FFd; }
  void Reset(int fd) {
    Close();
    FFd = fd;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

 private:
  int FFd = -1;
};

std::string SysError(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The spawn attributes and file actions, released on every path.
struct TSpawnSetup {
  posix_spawn_file_actions_t Actions;
  posix_spawnattr_t Attr;
  TSpawnSetup() {
    posix_spawn_file_actions_init(&Actions);
    posix_spawnattr_init(&Attr);
  }
  ~TSpawnSetup() {
    posix_spawn_file_actions_destroy(&Actions);
    posix_spawnattr_destroy(&Attr);
  }
  TSpawnSetup(const TSpawnSetup&) = delete;
  TSpawnSetup& operator=(const TSpawnSetup&) = delete;
};

// The child's standard input is `inChild`, its output and errors go to
// `outChild`.
void PrepareChild(TSpawnSetup& setup, int inChild, int outChild) {
  posix_spawn_file_actions_adddup2(&setup.Actions, inChild, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.Actions, outChild, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.Actions, outChild, STDERR_FILENO);
  // Whatever the server has open (client sockets, database connections)
  // stays out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.Actions, STDERR_FILENO + 1);
  // The calling thread may block signals or the server ignore SIGPIPE; the
  // program starts with the usual dispositions.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.Attr, &none);
  posix_spawnattr_setsigdefault(&setup.Attr, &defaults);
  posix_spawnattr_setflags(&setup.Attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Feeds the input and collects the output (up to MaxOutputBytes) until the
// program closes its output or the deadline passes (`timedOut`).
void Exchange(TFd& inParent, TFd& outParent, const TProcessOptions& options, uint64_t deadline, TProcessResult& result,
              bool& timedOut) {
  size_t written = 0;
  char buf[kReadBlock];
  while (outParent.Get() >= 0) {
    const uint64_t now = TickMs();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {outParent.Get(), POLLIN, 0};
    if (inParent.Get() >= 0) fds[n++] = {inParent.Get(), POLLOUT, 0};
    const int left = static_cast<int>(std::min<uint64_t>(deadline - now, 1000));
    const int ready = ::poll(fds, n, left);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.Error = SysError("poll", errno);
      break;
    }
    if (n == 2 && fds[1].revents) {
      const ssize_t w = ::send(inParent.Get(), options.Input.data() + written, options.Input.size() - written,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) written += static_cast<size_t>(w);
      // Done, or the program will not read any more.
      if (written == options.Input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) inParent.Close();
    }
    if (fds[0].revents) {
      const ssize_t r = ::read(outParent.Get(), buf, sizeof buf);
      if (r > 0) {
        const size_t room =
            options.MaxOutputBytes > result.Output.size() ? options.MaxOutputBytes - result.Output.size() : 0;
        result.Output.append(buf, std::min(room, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        outParent.Close();
      }
    }
  }
}

// Waits for the child, killing it at the deadline; returns its status.
int Reap(pid_t pid, uint64_t deadline, bool& timedOut) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return status;
    if (TickMs() >= deadline) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    }
    ::usleep(5000);
  }
}

}  // namespace

TProcessResult RunProcess(const std::vector<std::string>& args, const TProcessOptions& options) {
  // An outside program (an e-mail): what the line reads after it is never cancelled.
  TClientGone::This().Wrote();
  TProcessResult result;
  if (args.empty()) {
    result.Error = "nenhum programa informado";
    return result;
  }

  // Standard input is a socket so that writing to a program that has ended
  // fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE here.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) {
    result.Error = SysError("socketpair", errno);
    return result;
  }
  TFd inParent(in[0]), inChild(in[1]);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.Error = SysError("pipe", errno);
    return result;
  }
  TFd outParent(out[0]), outChild(out[1]);

  TSpawnSetup setup;
  PrepareChild(setup, inChild.Get(), outChild.Get());

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const uint64_t deadline = TickMs() + static_cast<uint64_t>(options.TimeLimitMs > 0 ? options.TimeLimitMs : 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &setup.Actions, &setup.Attr, argv.data(), environ);
  inChild.Close();
  outChild.Close();
  if (rc != 0) {
    result.Error = SysError(("não foi possível iniciar " + args[0]).c_str(), rc);
    return result;
  }
  result.Started = true;

  ::fcntl(inParent.Get(), F_SETFL, ::fcntl(inParent.Get(), F_GETFL) | O_NONBLOCK);
  if (options.Input.empty()) inParent.Close();

  bool timedOut = false;
  Exchange(inParent, outParent, options, deadline, result, timedOut);
  inParent.Close();
  outParent.Close();

  if (timedOut) ::kill(pid, SIGKILL);
  const int status = Reap(pid, timedOut ? TickMs() : deadline, timedOut);
  result.TimedOut = timedOut;
  if (!timedOut && WIFEXITED(status)) result.ExitCode = WEXITSTATUS(status);
  if (timedOut) result.Error = "tempo limite excedido";
  return result;
}

}  // namespace velmar
