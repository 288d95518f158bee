/*
 * Exercises the relay agent against real loopback sockets, with the test playing both the relay
 * and the local port the agent forwards to. A fixture starts an agent whose console lines are
 * collected with arrival times. The test then accepts the agent's control connection, answers its
 * REGISTER line, and may announce sessions, each of which brings a JOIN connection to the relay
 * and, once accepted, one to the local port. Checks rest on bytes exchanged, console text, gaps
 * between lines and the active session count. Most tests must complete the registration before
 * they send anything on the control connection.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "uRelayAgent.h"

namespace velmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// --- small blocking TCP helpers standing in for the relay and our own port ---

class TestConn {
 public:
  // Takes over the descriptor: this object closes it. Moving hands it on and leaves -1 behind, so
  // the moved-from object's destructor closes nothing.
  explicit TestConn(int fd) : FFd(fd) {}
  TestConn(TestConn&& o) noexcept : FFd(std::exchange(o.FFd, -1)), FBuf(std::move(o.FBuf)) {}
  ~TestConn() { Close(); }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }

  // Ends the connection but keeps the descriptor open and FFd unchanged. A thread blocked in send
  // on it wakes up, whereas Close would alter FFd under that thread and free the number for reuse.
  void Shutdown() { ::shutdown(FFd, SHUT_RDWR); }

  // Sends until done or the connection fails; false on failure.
  bool TrySend(const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE would end
      // the whole test program. A send may also take only part of the data, hence the loop over
      // the offset.
      const ssize_t n = ::send(FFd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // For sends that must succeed. A failed ASSERT marks the test as failed but returns only from
  // this method, so the caller carries on.
  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(FFd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send failed: " << std::strerror(errno);
      off += static_cast<size_t>(n);
    }
  }

  // A raw line including its terminator; nullopt on time-out or close.
  std::optional<std::string> ReadRawLine(milliseconds timeout = 3s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // Looks in the buffer before the socket, because one receive can bring several lines.
      // Whatever follows the newline stays in FBuf for the next read.
      if (auto eol = FBuf.find('\n'); eol != std::string::npos) {
        std::string line = FBuf.substr(0, eol + 1);
        FBuf.erase(0, eol + 1);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Shares FBuf with ReadRawLine, so bytes received behind an earlier line count towards n. On
  // time-out or close the partial data stays buffered and nullopt is returned.
  std::optional<std::string> ReadExactly(size_t n, milliseconds timeout = 5s) {
    const auto deadline = Clock::now() + timeout;
    while (FBuf.size() < n)
      if (!Fill(deadline)) return std::nullopt;
    std::string out = FBuf.substr(0, n);
    FBuf.erase(0, n);
    return out;
  }

  // True when the peer closed (or reset) the connection within the time-out.
  bool WaitClosed(milliseconds timeout = 30s) {  // a bound for the event, not a figure
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      pollfd p{FFd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      // At least 1 ms is passed: the deadline may go by after the loop test, and a negative value
      // would make poll wait without limit.
      if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 1))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  // Does one receive and appends it to FBuf. False covers time-out, close and error alike, so the
  // readers cannot tell these apart. With less than a whole millisecond left it gives up without
  // looking at the socket.
  bool Fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[16384];
    const ssize_t n = ::recv(FFd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    FBuf.append(buf, static_cast<size_t>(n));
    return true;
  }

  int FFd;
  std::string FBuf;
};

// A loopback listener on a port the kernel picks, so tests need no fixed port number. The backlog
// lets a client's connect complete before Accept is called.
class TestListener {
 public:
  TestListener() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(FFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for a free port; getsockname below reads back which one was given.
    a.sin_port = 0;
    if (::bind(FFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(FFd, 64) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&a), &len);
    FPort = ntohs(a.sin_port);
  }
  ~TestListener() { ::close(FFd); }

  int Port() const { return FPort; }

  // A time-out of 0 ms only looks for a connection that is already queued, which suits checks that
  // nobody has connected.
  std::optional<TestConn> Accept(milliseconds timeout = 3s) {
    pollfd p{FFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    const int fd = ::accept4(FFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return TestConn(fd);
  }

 private:
  int FFd = -1;
  int FPort = 0;
};

// A port on which nothing listens.
int ClosedPort() {
  // The listener is destroyed on return, so the number was just in use and is now released;
  // connecting to it is refused at once.
  TestListener l;
  return l.Port();
}

// Collects the agent's console lines with the moment each arrived.
class Console {
 public:
  // The returned function holds a pointer to this object, so the Console must outlive whatever
  // calls it.
  TRelayAgent::TConsoleSink Sink() {
    return [this](const std::string& line) {
      {
        std::lock_guard lock(FLock);
        FLines.push_back({line, Clock::now()});
      }
      FChanged.notify_all();
    };
  }

  struct Line {
    std::string text;
    Clock::time_point at;
  };

  // Waits until `count` lines begin with `prefix`; returns them.
  std::vector<Line> WaitFor(const std::string& prefix, size_t count, milliseconds timeout = 3s) {
    std::unique_lock lock(FLock);
    std::vector<Line> found;
    // The predicate rebuilds the list on each wake-up and once more at the time-out. The result
    // can therefore hold fewer than count lines, or more, and callers check its size. A time-out
    // of 0 ms reports what has arrived so far.
    FChanged.wait_for(lock, timeout, [&] {
      found.clear();
      for (const auto& l : FLines)
        if (l.text.starts_with(prefix)) found.push_back(l);
      return found.size() >= count;
    });
    return found;
  }

  std::vector<std::string> Texts() {
    std::lock_guard lock(FLock);
    std::vector<std::string> out;
    for (const auto& l : FLines) out.push_back(l.text);
    return out;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<Line> FLines;
};

constexpr const char* kEmpresa = "EMP42";
constexpr const char* kToken = "s3cr3t-relay-token";

struct AgentFixture {
  AgentFixture(int relayPort, int localPort, TRelayTimings timings = {})
      : agent("127.0.0.1", relayPort, kEmpresa, kToken, std::to_string(localPort), timings) {
    // The sink is set before Start so that the agent's very first lines are collected too.
    agent.SetConsole(console.Sink());
    agent.Start();
  }
  ~AgentFixture() {
    // Stop comes before the console is read, so lines written while stopping are included. Each
    // test that uses the fixture thereby also checks that the token is never printed.
    agent.Stop();
    for (const auto& line : console.Texts()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  // Declared before the agent and so destroyed after it: the agent's sink points into this object.
  Console console;
  TRelayAgent agent;
};

// Accepts the control connection and answers the REGISTER line with `answer`.
TestConn AcceptRegistration(TestListener& relay, const std::string& answer = "OK") {
  auto conn = relay.Accept();
  // Throws because gtest's ASSERT macros need a function returning void, and this one returns the
  // connection.
  if (!conn) throw std::runtime_error("agent never connected");
  const auto reg = conn->ReadRawLine();
  EXPECT_EQ(reg, std::string("REGISTER empresa_id=") + kEmpresa + " token=" + kToken + "\r\n");
  conn->Send(answer + "\r\n");
  return std::move(*conn);
}

// Accepts a session connection, checks its JOIN line and answers it.
TestConn AcceptJoin(TestListener& relay, const std::string& sessionId, const std::string& answer) {
  auto conn = relay.Accept();
  if (!conn) throw std::runtime_error("agent never joined " + sessionId);
  EXPECT_EQ(conn->ReadRawLine(), "JOIN session_id=" + sessionId + "\r\n");
  conn->Send(answer);
  return std::move(*conn);
}

// Polls for states that change on the agent's side without a signal to the test, such as the
// session count. The last check after the deadline catches a change during the final sleep.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// --- pure rules ---

TEST(RelayAgent, SessionIdOfControlLine) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // Parts are split at runs of spaces and at tabs: two spaces before session_id do no harm, and
  // "x\ty" yields "x". An empty result means there is no session to open.
  const Case cases[] = {
      {"NEW_SESSION session_id=abc", "abc"},
      {"NEW_SESSION client=1.2.3.4 session_id=s-9 extra", "s-9"},
      {"NEW_SESSION  session_id=x\ty", "x"},
      {"NEW_SESSION", ""},
      {"NEW_SESSION client=1", ""},
      {"new_session session_id=abc", ""},  // the command word is case-sensitive
      {"PING session_id=abc", ""},
      {"NEW_SESSION session_id= session_id=b", ""},  // the first session_id part decides
      {"NEW_SESSION SESSION_ID=abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RelaySessionIdOf(c.line), c.expected) << c.line;
}

TEST(RelayAgent, ReconnectDelaySeries) {
  struct Case {
    milliseconds current;
    milliseconds expected;
  };
  // The delay doubles until the cap: 40000 ms would become 80000 ms and is cut to 60000 ms, where
  // it stays.
  const Case cases[] = {{10000ms, 20000ms}, {20000ms, 40000ms}, {40000ms, 60000ms}, {60000ms, 60000ms}};
  for (const auto& c : cases) EXPECT_EQ(NextRelayDelay(c.current, 60000ms), c.expected) << c.current.count();
  EXPECT_EQ(TRelayTimings{}.FirstDelay, 10000ms);
  EXPECT_EQ(TRelayTimings{}.MaxDelay, 60000ms);
  EXPECT_EQ(TRelayTimings{}.Connect, 10000ms);
  EXPECT_EQ(TRelayTimings{}.Receive, 90000ms);
  EXPECT_EQ(TRelayTimings{}.LocalConnect, 5000ms);
}

// --- control connection ---

TEST(RelayAgent, RegistersAnswersPingAndStopsAtOnce) {
  TestListener relay;
  const auto started = Clock::now();
  // Held in an optional so that the test can destroy the agent at a chosen moment and time how
  // long that takes.
  std::optional<AgentFixture> f;
  f.emplace(relay.Port(), ClosedPort());  // production timings: the 90 s read must not delay Stop
  TestConn control = AcceptRegistration(relay);
  const std::string addr = "127.0.0.1:" + std::to_string(relay.Port());
  // Waiting for the last line of the start-up sequence first makes the exact comparison below
  // independent of timing.
  ASSERT_EQ(f->console.WaitFor("[Relay] Registrado", 1).size(), 1u);
  EXPECT_EQ(f->console.Texts(), (std::vector<std::string>{
                                    "[Relay] Thread iniciada — " + addr + " empresa=" + kEmpresa,
                                    "[Relay] Conectando a " + addr + "...",
                                    "[Relay] Abrindo socket TCP...",
                                    "[Relay] Conexao TCP aberta — enviando REGISTER...",
                                    "[Relay] REGISTER enviado — aguardando resposta...",
                                    "[Relay] Resposta: OK",
                                    "[Relay] Registrado com sucesso — aguardando sessoes...",
                                }));

  // Blank and unknown lines are ignored; lines end in LF or CR LF and are trimmed.
  control.Send("\r\n   \r\nHELLO relay\r\n  PING  \r\n");
  EXPECT_EQ(control.ReadRawLine(), "PONG\r\n");
  control.Send("PING\n");
  EXPECT_EQ(control.ReadRawLine(), "PONG\r\n");
  control.Send("PONG\r\nping\r\n");  // neither asks for an answer
  control.Send("PING\r\n");
  EXPECT_EQ(control.ReadRawLine(), "PONG\r\n");

  const auto stopAt = Clock::now();
  f.reset();
  EXPECT_LT(Clock::now() - stopAt, 1s);
  EXPECT_TRUE(control.WaitClosed()) << "the control connection must be closed at stop";
  EXPECT_LT(Clock::now() - started, 10s);
}

TEST(RelayAgent, RefusedRegistrationRetriesAfterFirstDelayEachTime) {
  TestListener relay;
  TRelayTimings t;
  t.FirstDelay = 400ms;
  // Well above the doubled delays, so the cap cannot hide a series that grows.
  t.MaxDelay = 5000ms;
  AgentFixture f(relay.Port(), ClosedPort(), t);

  std::vector<Clock::time_point> attempts;
  for (int i = 0; i < 3; ++i) {
    TestConn c = AcceptRegistration(relay, "ERR not allowed");
    attempts.push_back(Clock::now());
    // The agent gives up this connection by itself.
    EXPECT_TRUE(c.WaitClosed());
  }
  const auto refused = f.console.WaitFor("[Relay] Registro rejeitado: ", 3);
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].text, "[Relay] Registro rejeitado: ERR not allowed");
  EXPECT_EQ(f.console.WaitFor("[Relay] Resposta: ERR not allowed", 3).size(), 3u);
  EXPECT_TRUE(f.console.WaitFor("[Relay] Erro: ", 1, 0ms).empty()) << "a refusal is no error";
  // A refusal resets the series: every wait is the first delay, never doubled.
  for (size_t i = 1; i < attempts.size(); ++i) {
    // The lower bound allows 10 ms of timer slack. The upper one stays under 800 ms, which a wait
    // doubled from 400 ms would reach.
    EXPECT_GE(attempts[i] - attempts[i - 1], 390ms);
    EXPECT_LT(attempts[i] - attempts[i - 1], 790ms);
  }
}

TEST(RelayAgent, UnreachableRelayBacksOffDoublingUpToTheCap) {
  TRelayTimings t;
  t.FirstDelay = 200ms;
  t.MaxDelay = 600ms;
  const int port = ClosedPort();
  AgentFixture f(port, ClosedPort(), t);

  // Five errors give four gaps, whose waits add up to 1800 ms, well inside the 6 s allowed.
  const auto errors = f.console.WaitFor("[Relay] Erro: ", 5, 6s);
  ASSERT_EQ(errors.size(), 5u);
  const std::string line = "[Relay] Erro: Falha ao conectar a 127.0.0.1:" + std::to_string(port) +
                           ": Connection refused — reconectando em 0s";
  // All five lines read "0s", even those before a 600 ms wait, so the seconds are cut off and not
  // rounded.
  for (const auto& e : errors) EXPECT_EQ(e.text, line);
  // From 200 ms the wait doubles to 400 ms; the next doubling, 800 ms, is capped at 600 ms and
  // stays there.
  const milliseconds expected[] = {200ms, 400ms, 600ms, 600ms};
  for (size_t i = 0; i < 4; ++i) {
    const auto gap = errors[i + 1].at - errors[i].at;
    EXPECT_GE(gap, expected[i] - 10ms) << "wait " << i;
    EXPECT_LT(gap, expected[i] + 550ms) << "wait " << i;
  }
}

TEST(RelayAgent, ErrorLineShowsWholeSecondsAndStopCutsTheWait) {
  std::optional<AgentFixture> f;
  f.emplace(ClosedPort(), ClosedPort());  // production timings: the wait after the error is 10 s
  const auto errors = f->console.WaitFor("[Relay] Erro: ", 1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].text.ends_with(": Connection refused — reconectando em 10s")) << errors[0].text;
  const auto stopAt = Clock::now();
  f.reset();
  EXPECT_LT(Clock::now() - stopAt, 1s);
}

// A registered control connection that dies makes the agent reconnect.
TEST(RelayAgent, LostOrSilentControlConnectionReconnects) {
  struct Case {
    const char* name;
    std::function<void(TestConn&)> breakIt;
    const char* reason;
  };
  const Case cases[] = {
      {"closed by the relay", [](TestConn& c) { c.Close(); }, "Conexao encerrada por 127.0.0.1:"},
      {"silent past the receive time-out", [](TestConn&) {}, "Tempo esgotado aguardando dados de 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestListener relay;
    TRelayTimings t;
    t.Receive = 300ms;
    t.FirstDelay = 100ms;
    AgentFixture f(relay.Port(), ClosedPort(), t);
    // Stays in scope until the end of the round, so in the silent case the socket is still open
    // when the agent reconnects.
    TestConn first = AcceptRegistration(relay);
    c.breakIt(first);
    TestConn second = AcceptRegistration(relay);  // a fresh REGISTER after the wait
    const auto errors = f.console.WaitFor("[Relay] Erro: ", 1);
    ASSERT_EQ(errors.size(), 1u);
    // Only the start and end are compared, since the port in between differs from run to run.
    EXPECT_TRUE(errors[0].text.starts_with(std::string("[Relay] Erro: ") + c.reason)) << errors[0].text;
    EXPECT_TRUE(errors[0].text.ends_with(" — reconectando em 0s")) << errors[0].text;
  }
}

// --- relayed sessions ---

TEST(RelayAgent, SessionPumpsBytesBothWaysAndEndsWhenEitherSideCloses) {
  TestListener relay;
  TestListener local;
  AgentFixture f(relay.Port(), local.Port());
  TestConn control = AcceptRegistration(relay);

  control.Send("NEW_SESSION client=203.0.113.9 session_id=abc\r\n");
  // The client's first bytes may travel in the same segment as the OK.
  TestConn session = AcceptJoin(relay, "abc", "OK\r\n{\"cmd\":\"ping\"}\n");
  auto server = local.Accept();
  ASSERT_TRUE(server) << "no connection to our own port";
  EXPECT_EQ(server->ReadRawLine(), "{\"cmd\":\"ping\"}\n");
  server->Send("{\"pong\":1}\n");
  EXPECT_EQ(session.ReadRawLine(), "{\"pong\":1}\n");
  EXPECT_EQ(f.agent.ActiveSessions(), 1);

  // Bulk data, many pump chunks, both directions at once.
  std::string up(300000, '\0'), down(200000, '\0');
  // A fixed seed gives the same bytes on each run. Random values include zeros and newlines, so a
  // pump that treated the data as text or lines would fail the comparison.
  std::mt19937 rnd(7);
  for (auto& ch : up) ch = static_cast<char>(rnd());
  for (auto& ch : down) ch = static_cast<char>(rnd());
  // Sending from a second thread lets both directions run at once. It shares session with the
  // reads below, but sending uses only FFd while reading also changes FBuf. The join must come
  // before session.Close(), which changes FFd.
  std::thread writer([&] { session.Send(up); });
  server->Send(down);
  EXPECT_EQ(server->ReadExactly(up.size()), up);
  EXPECT_EQ(session.ReadExactly(down.size()), down);
  writer.join();

  // The client leaves on the relay side: the local connection is closed too.
  session.Close();
  EXPECT_TRUE(server->WaitClosed());
  // Polled, because the count may drop a moment after the socket is seen to close.
  EXPECT_TRUE(WaitUntil([&] { return f.agent.ActiveSessions() == 0; }));

  // The server ends a connection: the relay side is closed too.
  control.Send("NEW_SESSION session_id=def\r\n");
  TestConn session2 = AcceptJoin(relay, "def", "OK\r\n");
  auto server2 = local.Accept();
  ASSERT_TRUE(server2);
  server2->Send("{\"status\":\"error\"}\n");
  // Closed right after sending: the reply must still reach the relay side before that side is
  // closed.
  server2->Close();
  EXPECT_EQ(session2.ReadRawLine(), "{\"status\":\"error\"}\n");
  EXPECT_TRUE(session2.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return f.agent.ActiveSessions() == 0; }));

  // Sessions are independent of the control connection's keep-alive.
  control.Send("PING\r\n");
  EXPECT_EQ(control.ReadRawLine(), "PONG\r\n");
}

// A relayed client that takes nothing of a reply (its network gone, its
// reading stopped): once the relay side accepts no byte for the write-stall
// time, both sides of the session end and our server's connection closes.
TEST(RelayAgent, SessionWhoseRelaySideTakesNothingEndsAfterTheWriteStall) {
  TestListener relay;
  TestListener local;
  TRelayTimings t;
  t.WriteStall = 300ms;
  AgentFixture f(relay.Port(), local.Port(), t);
  TestConn control = AcceptRegistration(relay);
  control.Send("NEW_SESSION session_id=stall\r\n");
  TestConn session = AcceptJoin(relay, "stall", "OK\r\n");
  auto server = local.Accept();
  ASSERT_TRUE(server) << "no connection to our own port";
  // Far more than the socket buffers on the way hold; the session never reads.
  bool sentAll = true;
  // 64 MiB, sent with TrySend because this send is meant to fail, and on its own thread because it
  // blocks once the buffers are full. sentAll is read only after the join.
  std::thread writer([&] { sentAll = server->TrySend(std::string(64u << 20, 'x')); });
  EXPECT_TRUE(server->WaitClosed()) << "the stalled session kept our server's connection";
  EXPECT_TRUE(WaitUntil([&] { return f.agent.ActiveSessions() == 0; }));
  server->Shutdown();  // ends the writer if it still waits
  writer.join();
  EXPECT_FALSE(sentAll);
}

TEST(RelayAgent, AnnouncementsWithoutIdStartNothingAndRefusedJoinDropsTheSession) {
  TestListener relay;
  TestListener local;
  AgentFixture f(relay.Port(), local.Port());
  TestConn control = AcceptRegistration(relay);

  control.Send("NEW_SESSION\r\nnew_session session_id=lower\r\nNEW_SESSION session_id=\r\n");
  control.Send("NEW_SESSION session_id=bad\r\n");
  // Takes the next connection the relay gets, so if an earlier announcement had opened one, its
  // JOIN line would not match "bad".
  TestConn refused = AcceptJoin(relay, "bad", "ERR unknown session\r\n");
  EXPECT_TRUE(refused.WaitClosed()) << "a refused JOIN releases the session connection";
  EXPECT_FALSE(relay.Accept(300ms)) << "only the announcement with an id may open a connection";
  // No waiting is needed: a connection made during the 300 ms above would already be queued.
  EXPECT_FALSE(local.Accept(0ms)) << "a refused session never reaches our own port";
  EXPECT_TRUE(WaitUntil([&] { return f.agent.ActiveSessions() == 0; }));
}

TEST(RelayAgent, UnreachableLocalPortDropsTheSession) {
  TestListener relay;
  AgentFixture f(relay.Port(), ClosedPort());
  TestConn control = AcceptRegistration(relay);
  control.Send("NEW_SESSION session_id=s1\r\n");
  TestConn session = AcceptJoin(relay, "s1", "OK\r\n");
  EXPECT_TRUE(session.WaitClosed());
  EXPECT_TRUE(WaitUntil([&] { return f.agent.ActiveSessions() == 0; }));
  // The control connection carries on.
  control.Send("PING\r\n");
  EXPECT_EQ(control.ReadRawLine(), "PONG\r\n");
}

TEST(RelayAgent, StopClosesLiveSessionsOnBothSides) {
  TestListener relay;
  TestListener local;
  std::optional<AgentFixture> f;
  f.emplace(relay.Port(), local.Port());
  TestConn control = AcceptRegistration(relay);
  control.Send("NEW_SESSION session_id=a\r\nNEW_SESSION session_id=b\r\n");
  // Keeps all four connections open; dropping one would end its session before Stop is tested.
  std::vector<TestConn> sessions, servers;
  for (int i = 0; i < 2; ++i) {
    auto conn = relay.Accept();
    ASSERT_TRUE(conn);
    // Only the presence of a line is checked, as the two sessions may connect in either order.
    ASSERT_TRUE(conn->ReadRawLine());
    conn->Send("OK\r\n");
    sessions.push_back(std::move(*conn));
    auto server = local.Accept();
    ASSERT_TRUE(server);
    servers.push_back(std::move(*server));
  }
  // Both sessions must be counted as active first, or Stop might run before they are fully set up.
  ASSERT_TRUE(WaitUntil([&] { return f->agent.ActiveSessions() == 2; }));

  const auto stopAt = Clock::now();
  f.reset();
  EXPECT_LT(Clock::now() - stopAt, 1s);
  for (auto& c : sessions) EXPECT_TRUE(c.WaitClosed());
  for (auto& c : servers) EXPECT_TRUE(c.WaitClosed());
  EXPECT_TRUE(control.WaitClosed());
}

}  // namespace
}  // namespace velmar
