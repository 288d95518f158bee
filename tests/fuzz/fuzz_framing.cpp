// libFuzzer harness over the connection handler's line framing, through a
// real socket into an in-process server: the input is cut into chunks at
// points the fuzzer chooses and written one chunk per send. A closing probe
// line with a unique request id follows. The server must answer every reply
// as one well-formed line and either answer the probe last or close the
// connection; it must never stop answering.

#include "fuzz_env.h"
#include "uAsyncServerHandler.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using namespace velmar;
using namespace velmar::fuzz;

constexpr std::string_view kPong = "{\"status\":\"ok\",\"message\":\"pong\"}";

int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

[[noreturn]] void Fail(const char* why, const std::string& detail) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n%.2000s\n", why, detail.c_str());
  std::abort();
}

struct TServerUnderTest {
  // The port picked is free only until it is let go: on a busy machine
  // another process may take it before the server binds it, so a refused
  // bind picks another (the server that failed is left as it is).
  TServerUnderTest() {
    TFuzzEnv& env = Env();
    for (int attempt = 1;; ++attempt) {
      Port = PickFreePort();
      Server = new TVelmarAsyncServer(std::to_string(Port), WORKER_THREADS);
      Server->SessionMgr = &env.Sessions;
      Server->DbMgr = &env.Db;
      Server->CmdProcessor = &env.Processor;
      try {
        Server->Start(5000);
        return;
      } catch (const std::exception& e) {
        if (attempt == 20) Fail("the server under test could not listen", e.what());
      }
    }
  }
  int Port = 0;
  TVelmarAsyncServer* Server = nullptr;  // never destroyed, like the env
};

TServerUnderTest& Srv() {
  static TServerUnderTest* s = new TServerUnderTest();  // never destroyed, like the env
  return *s;
}

int ConnectOnce(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Thousands of short connections a second can run the loopback out of free
// ports for a moment; that is the harness's doing, not the server's.
int Connect(int port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ConnectOnce(port);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing: a port comes free
  }
  Fail("connect failed", std::strerror(errno));
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;  // the server may close mid-input (limits, HTTP lines)
    off += static_cast<size_t>(n);
  }
  return true;
}

uint64_t gProbe = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TServerUnderTest& srv = Srv();
  TFuzzEnv& env = Env();
  // Closed connections leave the server's table on a worker thread; do not
  // let a fast fuzzer run into the connection limit.
  while (srv.Server->ConnectionCount() > 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing of the fuzzer

  FuzzedDataProvider fdp(data, size);
  const size_t cuts = fdp.ConsumeIntegralInRange<size_t>(0, 8);
  std::vector<size_t> lens;
  for (size_t i = 0; i < cuts; ++i) lens.push_back(fdp.ConsumeIntegralInRange<size_t>(0, 64));
  const std::string rest = fdp.ConsumeRemainingBytesAsString();
  const std::string token = FreshToken(env);
  const std::string payload = WithToken(reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), token);
  const std::string probeId = "probe-" + std::to_string(++gProbe);
  // The LF first ends whatever the input left unfinished.
  const std::string probe = "\n{\"command\":\"report\",\"request_id\":\"" + probeId + "\"}\n";

  const int fd = Connect(srv.Port);
  size_t off = 0;
  bool open = true;
  for (size_t len : lens) {
    if (off >= payload.size() || !open) break;
    len = std::min(len, payload.size() - off);
    open = SendAll(fd, payload.substr(off, len));
    off += len;
  }
  if (open) open = SendAll(fd, payload.substr(off));
  if (open) SendAll(fd, probe);

  std::string buf, chunk(65536, '\0');
  bool probeSeen = false;
  for (;;) {
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) Fail("server stopped answering", payload);
      break;  // reset by the server after a refusal
    }
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t lf;
    while ((lf = buf.find('\n')) != std::string::npos) {
      const std::string line = buf.substr(0, lf);
      buf.erase(0, lf + 1);
      if (probeSeen) Fail("a reply after the probe's", line);
      if (line != kPong) CheckEnvelope(line);
      if (line.find(probeId) != std::string::npos) probeSeen = true;
    }
    if (probeSeen) break;
  }
  if (!buf.empty()) Fail("a reply without its line end", buf);
  ::close(fd);
  env.Sessions.RemoveSession(token);
  return 0;
}
