#pragma once
// Reverse tunnel to the maker's relay service: clients outside the company's
// network reach this server without any inbound port. The agent keeps one
// outgoing control connection registered on the relay; for every session the
// relay announces it opens a second connection to the relay and one to our own
// listen port on 127.0.0.1 and copies bytes both ways, so a relayed client
// meets the ordinary line protocol, limits and authentication.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace velmar {

// Time-outs and back-off of the relay agent. The defaults are the production
// values; only tests pass shorter ones.
struct TRelayTimings {
  std::chrono::milliseconds Connect{10000};      // TCP connect to the relay
  std::chrono::milliseconds Receive{90000};      // one line from the relay
  std::chrono::milliseconds LocalConnect{5000};  // TCP connect to our own listen port
  std::chrono::milliseconds FirstDelay{10000};   // reconnect wait, start of the series
  std::chrono::milliseconds MaxDelay{60000};     // reconnect wait, cap of the series
  // Silence before the first keep-alive probe on every socket of the agent:
  // a relay whose network vanished is found within about this + 30 s
  // (three probes KeepAliveIntervalSeconds apart).
  int KeepAliveSeconds = 60;
  int KeepAliveIntervalSeconds = 10;
  // A pump whose destination takes nothing of a chunk for this long ends
  // both sides of its session.
  std::chrono::milliseconds WriteStall{30000};
};

// Next wait of the reconnect series: doubled, capped at maxDelay.
std::chrono::milliseconds NextRelayDelay(std::chrono::milliseconds current, std::chrono::milliseconds maxDelay);

// The session id a control line announces: the line begins with "NEW_SESSION"
// and its first blank-separated part that begins with "session_id=" carries
// the id. Empty when the line announces nothing.
std::string RelaySessionIdOf(std::string_view line);

// Shared between the agent and the session and pump threads, which may outlive
// a single control connection (defined in the source file).
struct TRelayShared;

class TRelayAgent {
 public:
  // Receives every "[Relay] ..." console line; the default writes to stdout.
  using TConsoleSink = std::function<void(const std::string&)>;

  TRelayAgent(std::string host, int port, std::string empresaId, std::string token, std::string localListenPort,
              TRelayTimings timings = {});
  ~TRelayAgent();  // stops
  TRelayAgent(const TRelayAgent&) = delete;
  TRelayAgent& operator=(const TRelayAgent&) = delete;

  // Only before Start.
  void SetConsole(TConsoleSink sink);

  // Starts the control thread; a second call does nothing.
  void Start();
  // Asks every thread of the agent to end: wakes the reconnect wait and shuts
  // down the control connection and every relayed session's sockets.
  void Terminate();
  // Waits for the control thread, then (bounded) for session and pump threads.
  void WaitFor();
  void Stop() {
    Terminate();
    WaitFor();
  }

  bool Terminated() const;
  // Relayed sessions alive now (announced and not yet ended on both sides).
  int ActiveSessions() const;

 private:
  void Execute();
  // One control connection: register, then serve PING and NEW_SESSION until
  // the connection fails (raises) or registration is refused (returns).
  void RunControlLoop();

  std::shared_ptr<TRelayShared> FShared;
  std::thread FThread;  // the control thread; joined by WaitFor
};

}  // namespace velmar
