/*
 * Listens on a free loopback port and lets one accept thread hand each client to its own thread. A
 * connection carries a single exchange: the request is read, shown to the script and recorded,
 * then the delay passes and the answer is written or left out. The stop flag ties the threads
 * together, since both the accept loop and the delay loop check it. The list of requests is shared
 * between threads and goes through a mutex.
 */
#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for unit tests of outgoing calls:
// each request gets the answer the script returns for it (status, body, a
// delay, a Location, or a close without any answer). Requests are recorded.
// One thread per connection; the destructor ends pending delays and joins.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmar::test {

struct TStubRequest {
  std::string Method;
  std::string Path;
  std::string Headers;  // raw header block
  std::string Body;
};

struct TStubAnswer {
  TStubAnswer() = default;
  TStubAnswer(int status, std::string body, int delayMs = 0, bool close = false, std::string location = {})
      : Status(status), Body(std::move(body)), DelayMs(delayMs), Close(close), Location(std::move(location)) {}

  int Status = 200;
  std::string Body;
  int DelayMs = 0;
  bool Close = false;    // close without answering
  std::string Location;  // sent as a header when set
};

// The script runs on the connection threads, possibly on several at once, so any state it captures
// needs its own synchronisation.
class TLoopbackHttpStub {
 public:
  using TScript = std::function<TStubAnswer(const TStubRequest&)>;

  explicit TLoopbackHttpStub(TScript script) : FScript(std::move(script)) {
    FListen = ::socket(AF_INET, SOCK_STREAM, 0);
    if (FListen < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which getsockname reads back below, so parallel
    // test processes do not collide.
    addr.sin_port = 0;
    if (::bind(FListen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(FListen, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(FListen, reinterpret_cast<sockaddr*>(&addr), &len);
    FPort = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the port is known.
    FAccept = std::thread([this] { AcceptLoop(); });
  }

  ~TLoopbackHttpStub() {
    // The order matters: the flag ends the accept loop, and only after that thread is joined can
    // the list of connections no longer grow while it is walked.
    FStop = true;
    FAccept.join();
    for (auto& t : FConnections) t.join();
    ::close(FListen);
  }

  int Port() const { return FPort; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(FPort); }

  // Returns a copy taken under the lock. A request is recorded before its answer is sent, so a
  // client that has its answer will find its request here.
  std::vector<TStubRequest> Requests() {
    std::lock_guard<std::mutex> g(FLock);
    return FRequests;
  }

 private:
  void AcceptLoop() {
    while (!FStop) {
      pollfd p{FListen, POLLIN, 0};
      // The 20 ms timeout bounds how long the loop takes to notice the stop flag when no client
      // comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(FListen, nullptr, nullptr);
      if (fd < 0) continue;
      FConnections.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool ReadRequest(int fd, TStubRequest& req) {
    std::string buf;
    char chunk[4096];
    size_t headerEnd;
    // One recv may bring part of the headers or some of the body as well, so bytes are collected
    // until the blank line appears.
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.Headers = buf.substr(0, headerEnd);
    const size_t sp1 = req.Headers.find(' ');
    // For "POST /a HTTP/1.1" the spaces are at 4 and 7, so Method is characters 0 to 3 and Path
    // the two from 5.
    const size_t sp2 = req.Headers.find(' ', sp1 + 1);
    req.Method = req.Headers.substr(0, sp1);
    req.Path = req.Headers.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    // Only these two spellings are recognised. With neither, the length stays 0 and no more body
    // is awaited.
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      const size_t at = req.Headers.find(name);
      if (at != std::string::npos) length = std::stoul(req.Headers.substr(at + std::string(name).size()));
    }
    req.Body = buf.substr(headerEnd + 4);
    while (req.Body.size() < length) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      req.Body.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  void Serve(int fd) {
    TStubRequest req;
    if (ReadRequest(fd, req)) {
      TStubAnswer a = FScript(req);
      {
        std::lock_guard<std::mutex> g(FLock);
        FRequests.push_back(req);
      }
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(a.DelayMs);
      // Sleeps in 10 ms steps so that a long delay ends soon after the stop flag is set.
      while (!FStop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the answer's scripted delay
      if (!a.Close && !FStop) {
        std::string out = "HTTP/1.1 " + std::to_string(a.Status) +
                          " X\r\nContent-Length: " + std::to_string(a.Body.size()) + "\r\nConnection: close\r\n";
        if (!a.Location.empty()) out += "Location: " + a.Location + "\r\n";
        out += "\r\n" + a.Body;
        size_t sent = 0;
        while (sent < out.size()) {
          // MSG_NOSIGNAL makes a send to a client that has gone return an error instead of raising
          // SIGPIPE, which would end the test process. A send may also take only part of the data,
          // hence the loop.
          const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
    }
    ::close(fd);
  }

  TScript FScript;
  int FListen = -1;
  int FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FAccept;
  std::vector<std::thread> FConnections;  // touched by the accept thread only, joined after it
  std::mutex FLock;                       // guards FRequests
  std::vector<TStubRequest> FRequests;
};

}  // namespace velmar::test
