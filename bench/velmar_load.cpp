// Load client for the line protocol. Opens N connections, signs each one in
// (legacy "auth", then "auth.login" when a login is given), and sends one
// request line in a loop, waiting for each reply. Prints one JSON object with
// throughput, latency percentiles, errors and disconnects.
//
//   velmar_load --port 9090 --conns 2 --seconds 5 --line '{"command":"status","token":"{token}"}'
//               --db velmar_bench --role velmar --password pw --pghost 127.0.0.1 --pgport 5432
//               [--login admin --senha x --empresa 1] [--rate 29] [--warmup 1]
//               [--idle --server-pid PID [--idle-cpu SECONDS]] [--spread] [--decode stream|dom]
//
// "{token}" in the line becomes the session token, "{seq}" a number unique to
// the request (so changing commands do not collide). --idle holds N signed-in
// connections and reports the server's resident memory per connection;
// --idle-cpu also holds them open and silent that long and reports the CPU
// time all the server's threads used meanwhile (nanoseconds from
// /proc/PID/task/*/schedstat, finer than the clock ticks of /proc/PID/stat;
// sampling the server's threads costs the load client, not the server).
// --spread connects each connection from a loopback address of its own
// (127.0.1.1, 127.0.1.2, ...), as terminals of a shop are: the server's
// per-address and per-holder caps then see N terminals, not one client.
// Every reply is read whole, as a client that uses its rows must: --decode
// stream (the default) runs Boost.JSON's parser over it without building a
// document, fed each part of the reply as it arrives (as libpq parses rows
// while they come), the whole text validated, every string unescaped and
// every number parsed, each value touched once (as the libpq peers touch
// each value of each row); --decode dom gathers the line, then builds the
// whole document, as before. Either
// way a reply that is not valid JSON, not an object, or whose "status" is not
// "success" or "ok" counts as an error.

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 9090;
  int conns = 1;
  double seconds = 5;
  double warmup = 1;
  double rate = 0;  // lines per second per connection; 0 = as fast as replies come
  std::string line = "{\"command\":\"ping\"}";
  std::string db, role, password, pghost = "127.0.0.1";
  int pgport = 5432;
  std::string login, senha;
  int empresa = 1;
  bool idle = false;
  bool spread = false;
  std::string source;  // local address to connect from (empty: the kernel's choice)
  int serverPid = 0;
  int timeoutSec = 10;
  double idleCpuSeconds = 0;
  bool decodeDom = false;  // --decode dom: the whole reply into a document
};

[[noreturn]] void Usage(const char* msg) {
  std::fprintf(stderr, "velmar_load: %s\n", msg);
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--host")
      o.host = next();
    else if (a == "--port")
      o.port = std::stoi(next());
    else if (a == "--conns")
      o.conns = std::stoi(next());
    else if (a == "--seconds")
      o.seconds = std::stod(next());
    else if (a == "--warmup")
      o.warmup = std::stod(next());
    else if (a == "--rate")
      o.rate = std::stod(next());
    else if (a == "--line")
      o.line = next();
    else if (a == "--db")
      o.db = next();
    else if (a == "--role")
      o.role = next();
    else if (a == "--password")
      o.password = next();
    else if (a == "--pghost")
      o.pghost = next();
    else if (a == "--pgport")
      o.pgport = std::stoi(next());
    else if (a == "--login")
      o.login = next();
    else if (a == "--senha")
      o.senha = next();
    else if (a == "--empresa")
      o.empresa = std::stoi(next());
    else if (a == "--idle")
      o.idle = true;
    else if (a == "--spread")
      o.spread = true;
    else if (a == "--server-pid")
      o.serverPid = std::stoi(next());
    else if (a == "--timeout")
      o.timeoutSec = std::stoi(next());
    else if (a == "--idle-cpu")
      o.idleCpuSeconds = std::stod(next());
    else if (a == "--decode") {
      const std::string d = next();
      if (d != "dom" && d != "stream") Usage("--decode is dom or stream");
      o.decodeDom = d == "dom";
    } else
      Usage(("unknown option " + a).c_str());
  }
  if (o.conns < 1) Usage("--conns must be at least 1");
  // Keeps the tenant password off the process list.
  if (o.password.empty()) {
    if (const char* pw = std::getenv("VELMAR_BENCH_PASSWORD")) o.password = pw;
  }
  return o;
}

std::string JsonEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out += c;
  }
  return out;
}

// The value of a string member in a reply, found textually; enough for the
// two members the client needs ("status" and "token").
std::string ReplyString(const std::string& reply, const std::string& key) {
  const std::string k = "\"" + key + "\"";
  size_t p = reply.find(k);
  if (p == std::string::npos) return "";
  p = reply.find(':', p + k.size());
  if (p == std::string::npos) return "";
  p = reply.find('"', p);
  if (p == std::string::npos) return "";
  const size_t e = reply.find('"', p + 1);
  if (e == std::string::npos) return "";
  return reply.substr(p + 1, e - p - 1);
}

bool ReplyOk(const std::string& reply) {
  const std::string st = ReplyString(reply, "status");
  return st == "success" || st == "ok";
}

bool SuccessStatus(std::string_view st) { return st == "success" || st == "ok"; }

// The measured replies, --decode dom: the whole document built, then read.
bool DomReplyOk(std::string_view reply) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* st = v.get_object().if_contains("status");
  return st && st->is_string() && SuccessStatus(st->get_string());
}

// The measured replies, --decode stream: Boost.JSON's parser with a handler
// that touches each value as it comes and keeps only the top-level "status".
// One reader per connection: the parser's stack is reused reply after reply.
class StreamReplyReader {
 public:
  bool Ok(std::string_view reply) {
    Begin();
    Feed(reply);
    return End();
  }
  // The same reply fed in the parts it arrives in (a client that parses as
  // it reads, as libpq parses rows while they come): every byte parsed once.
  void Begin() {
    parser_.reset();
    failed_ = false;
  }
  void Feed(std::string_view part) {
    if (failed_ || part.empty()) return;
    boost::system::error_code ec;
    const size_t used = parser_.write_some(true, part.data(), part.size(), ec);
    // Trailing text after the document is malformed too, as boost::json::parse has it.
    if (ec || used != part.size()) failed_ = true;
  }
  bool End() {
    if (failed_) return false;
    boost::system::error_code ec;
    parser_.write_some(false, nullptr, 0, ec);
    if (ec || !parser_.done()) return false;
    const Handler& h = parser_.handler();
    sink_ = sink_ + h.touched;
    return h.rootObject && h.statusIsString && SuccessStatus(h.status);
  }

 private:
  struct Handler {
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;

    int depth = 0;
    bool rootObject = false;
    std::string key;        // the key being read in the top-level object
    bool atStatus = false;  // the next top-level value is "status"'s
    bool statusIsString = false;
    std::string status;
    size_t touched = 0;  // every value's length and first byte, summed

    // A value begins: at the top level after "status" it is the status.
    void Value(bool isString) {
      if (depth == 1 && atStatus) {
        statusIsString = isString;
        if (!isString) status.clear();
        atStatus = false;
      }
    }
    void Touch(sv s) { touched += s.size() + (s.empty() ? 0 : static_cast<unsigned char>(s[0])); }

    bool on_document_begin(ec_t&) {
      depth = 0;
      rootObject = atStatus = statusIsString = false;
      key.clear();
      status.clear();
      touched = 0;
      return true;
    }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
      if (depth == 0) rootObject = true;
      Value(false);
      ++depth;
      return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
      --depth;
      return true;
    }
    bool on_array_begin(ec_t&) {
      Value(false);
      ++depth;
      return true;
    }
    bool on_array_end(std::size_t, ec_t&) {
      --depth;
      return true;
    }
    bool on_key_part(sv s, std::size_t, ec_t&) {
      if (depth == 1) key.append(s.data(), s.size());
      Touch(s);
      return true;
    }
    bool on_key(sv s, std::size_t, ec_t&) {
      if (depth == 1) {
        key.append(s.data(), s.size());
        atStatus = key == "status";
        key.clear();
      }
      Touch(s);
      return true;
    }
    bool on_string_part(sv s, std::size_t, ec_t&) {
      if (depth == 1 && atStatus) status.append(s.data(), s.size());
      Touch(s);
      return true;
    }
    bool on_string(sv s, std::size_t, ec_t&) {
      if (depth == 1 && atStatus) {
        status.append(s.data(), s.size());
        Value(true);
      }
      Touch(s);
      return true;
    }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(int64_t i, sv, ec_t&) {
      Value(false);
      touched += static_cast<size_t>(i);
      return true;
    }
    bool on_uint64(uint64_t u, sv, ec_t&) {
      Value(false);
      touched += static_cast<size_t>(u);
      return true;
    }
    bool on_double(double d, sv, ec_t&) {
      Value(false);
      touched += d != 0;
      return true;
    }
    bool on_bool(bool b, ec_t&) {
      Value(false);
      touched += b;
      return true;
    }
    bool on_null(ec_t&) {
      Value(false);
      return true;
    }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
  };

  boost::json::basic_parser<Handler> parser_{boost::json::parse_options{}};
  bool failed_ = false;
  volatile size_t sink_ = 0;
};

class LineSocket {
 public:
  ~LineSocket() { Close(); }
  bool Connect(const Options& o) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) return false;
    if (!o.source.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (inet_pton(AF_INET, o.source.c_str(), &local.sin_addr) != 1) return false;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return false;
    }
    timeval tv{o.timeoutSec, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // false on close, error or time-out.
  bool ReadLine(std::string& line) {
    for (;;) {
      size_t lf = buf_.find('\n', scan_);
      if (lf != std::string::npos) {
        line.assign(buf_, 0, lf);
        buf_.erase(0, lf + 1);
        scan_ = 0;
        return true;
      }
      scan_ = buf_.size();
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool Call(const std::string& request, std::string& reply) { return Send(request + "\n") && ReadLine(reply); }
  // As Call, the reply's bytes handed to `reader` as they arrive, not kept:
  // `head` holds its first bytes, for an error's report. false on close,
  // error or time-out.
  bool CallParsed(const std::string& request, StreamReplyReader& reader, bool& ok, std::string& head) {
    if (!Send(request + "\n")) return false;
    reader.Begin();
    head.clear();
    const auto take = [&](std::string_view part) {
      if (head.size() < kHead) head.append(part.substr(0, kHead - head.size()));
      reader.Feed(part);
    };
    // What an earlier read brought past the last reply's end.
    std::string_view part(buf_);
    for (;;) {
      const size_t lf = part.find('\n');
      if (lf != std::string_view::npos) {
        take(part.substr(0, lf));
        buf_.assign(part.substr(lf + 1));
        scan_ = 0;
        ok = reader.End();
        return true;
      }
      take(part);
      const ssize_t n = ::recv(fd_, chunk_, sizeof chunk_, 0);
      if (n <= 0) return false;
      part = std::string_view(chunk_, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static constexpr size_t kHead = 300;
  int fd_ = -1;
  std::string buf_;
  size_t scan_ = 0;
  char chunk_[65536];
};

// Legacy "auth" (binds the connection), then "auth.login" when asked.
bool SignIn(LineSocket& s, const Options& o, std::string& token, std::string& why) {
  if (o.db.empty()) return true;  // ping and other token-free lines
  const std::string auth = "{\"command\":\"auth\",\"client_id\":\"" + JsonEscape(o.db) +
                           "\",\"data\":{\"client_id\":\"" + JsonEscape(o.db) + "\",\"username\":\"" +
                           JsonEscape(o.role) + "\",\"password\":\"" + JsonEscape(o.password) + "\",\"database\":\"" +
                           JsonEscape(o.db) + "\",\"servidor_db\":\"" + JsonEscape(o.pghost) +
                           "\",\"porta_db\":" + std::to_string(o.pgport) + "}}";
  std::string reply;
  if (!s.Call(auth, reply) || !ReplyOk(reply)) {
    why = "legacy auth: " + reply;
    return false;
  }
  token = ReplyString(reply, "token");
  // A first line with the token binds it to this connection.
  if (!s.Call("{\"command\":\"status\",\"token\":\"" + token + "\"}", reply) || !ReplyOk(reply)) {
    why = "status after auth: " + reply;
    return false;
  }
  if (o.login.empty()) return true;
  const std::string login = "{\"command\":\"auth.login\",\"token\":\"" + token + "\",\"data\":{\"login\":\"" +
                            JsonEscape(o.login) + "\",\"senha\":\"" + JsonEscape(o.senha) +
                            "\",\"empresa_cod\":" + std::to_string(o.empresa) + "}}";
  if (!s.Call(login, reply) || !ReplyOk(reply)) {
    why = "auth.login: " + reply;
    return false;
  }
  token = ReplyString(reply, "token");
  return !token.empty();
}

std::string Substitute(const std::string& tmpl, const std::string& token, uint64_t seq) {
  std::string out;
  out.reserve(tmpl.size() + 40);
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.compare(i, 7, "{token}") == 0) {
      out += token;
      i += 7;
    } else if (tmpl.compare(i, 5, "{seq}") == 0) {
      out += std::to_string(seq);
      i += 5;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

long ResidentKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      f >> kib;
      return kib;
    }
    f.ignore(1 << 16, '\n');
  }
  return -1;
}

struct Worker {
  std::vector<uint32_t> latUs;  // requests completed inside the measured window
  uint64_t errors = 0;
  uint64_t sent = 0;  // warm-up included, for statements-per-request figures
  bool disconnected = false;
  bool setupFailed = false;
  std::string firstError;
};

// The options of connection `i` (0-based): its source address under --spread.
Options ForConnection(const Options& o, int i) {
  Options mine = o;
  if (o.spread) mine.source = "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
  return mine;
}

// CPU time of each thread of `pid` so far, in nanoseconds, by thread id.
std::map<std::string, int64_t> ThreadCpuNs(int pid) {
  std::map<std::string, int64_t> ns;
  std::error_code ec;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream f(it->path() / "schedstat");
    int64_t v = 0;
    if (f >> v) ns[it->path().filename().string()] = v;
  }
  return ns;
}

// CPU time all threads of `pid` use over `seconds`: each thread's growth,
// sampled every 100 ms so that a thread ending meanwhile (a sign-in lane's
// worker retiring) takes its time along only up to its last sample.
double ProcessCpuMsOver(int pid, double seconds) {
  std::map<std::string, int64_t> last = ThreadCpuNs(pid);
  int64_t used = 0;
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::map<std::string, int64_t> now = ThreadCpuNs(pid);
    for (const auto& [tid, v] : now) {
      const auto was = last.find(tid);
      used += was == last.end() ? v : std::max<int64_t>(0, v - was->second);
    }
    last = std::move(now);
  }
  return double(used) / 1e6;
}

int RunIdle(const Options& o) {
  if (o.serverPid <= 0) Usage("--idle needs --server-pid");
  // Let the server settle before the baseline reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = ResidentKiB(o.serverPid);
  std::vector<std::unique_ptr<LineSocket>> socks;
  int failed = 0;
  std::string why;
  for (int i = 0; i < o.conns; ++i) {
    auto s = std::make_unique<LineSocket>();
    std::string token;
    if (!s->Connect(ForConnection(o, i)) || !SignIn(*s, o, token, why)) {
      ++failed;
      continue;
    }
    socks.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long after = ResidentKiB(o.serverPid);
  const int held = static_cast<int>(socks.size());
  double idleCpuMs = -1;
  if (o.idleCpuSeconds > 0) {
    // A second more for whatever the sign-ins left running (a watch winding down).
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idleCpuMs = ProcessCpuMsOver(o.serverPid, o.idleCpuSeconds);
  }
  socks.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const long released = ResidentKiB(o.serverPid);
  std::printf(
      "{\"mode\":\"idle\",\"conns\":%d,\"failed\":%d,\"rss_before_kib\":%ld,\"rss_held_kib\":%ld,"
      "\"rss_after_close_kib\":%ld,\"kib_per_conn\":%.1f,\"idle_cpu_seconds\":%.1f,\"idle_cpu_ms\":%.3f,"
      "\"error\":\"%s\"}\n",
      held, failed, before, after, released, held ? double(after - before) / held : 0.0, o.idleCpuSeconds, idleCpuMs,
      JsonEscape(why).c_str());
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  if (o.idle) return RunIdle(o);

  std::vector<Worker> workers(static_cast<size_t>(o.conns));
  std::atomic<int> ready{0};
  // The signed-in connections sleep until every one is ready: a hundred
  // threads polling meanwhile would take the CPU the server and PostgreSQL
  // need for the sign-ins still running.
  std::mutex goLock;
  std::condition_variable goCv;
  bool go = false;       // under goLock
  Clock::time_point t0;  // written before go is set
  const auto warm = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));

  std::vector<std::thread> threads;
  for (int i = 0; i < o.conns; ++i) {
    threads.emplace_back([&, i]() {
      Worker& w = workers[static_cast<size_t>(i)];
      // "{conn}" in --db names each connection's own tenant: 1, 2, ...
      Options mine = ForConnection(o, i);
      if (const size_t at = mine.db.find("{conn}"); at != std::string::npos)
        mine.db.replace(at, 6, std::to_string(i + 1));
      LineSocket s;
      std::string token;
      std::string why;
      if (!s.Connect(mine) || !SignIn(s, mine, token, why)) {
        w.setupFailed = true;
        w.firstError = why.empty() ? "connect failed" : why;
        ready.fetch_add(1);
        return;
      }
      ready.fetch_add(1);
      {
        std::unique_lock<std::mutex> lk(goLock);
        goCv.wait(lk, [&] { return go; });
      }
      const auto measureFrom = t0 + warm;
      const auto stopAt = measureFrom + span;
      // Paced connections start spread over one period so they do not beat in step.
      const double period = o.rate > 0 ? 1.0 / o.rate : 0;
      const auto phase =
          std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period * i / o.conns));
      std::string reply;
      StreamReplyReader reader;
      w.latUs.reserve(1 << 16);
      for (uint64_t k = 0;; ++k) {
        Clock::time_point due = Clock::now();
        if (period > 0) {
          due = t0 + phase + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period * k));
          std::this_thread::sleep_until(due);
        }
        const auto start = Clock::now();
        if (start >= stopAt) break;
        const uint64_t seq = (static_cast<uint64_t>(i) << 32) | k;
        bool ok = false;
        const bool answered = o.decodeDom ? s.Call(Substitute(o.line, token, seq), reply)
                                          : s.CallParsed(Substitute(o.line, token, seq), reader, ok, reply);
        if (!answered) {
          w.disconnected = true;
          if (w.firstError.empty()) w.firstError = "connection closed or timed out";
          break;
        }
        if (o.decodeDom) ok = DomReplyOk(reply);
        const auto end = Clock::now();
        ++w.sent;
        if (start >= measureFrom) {
          w.latUs.push_back(
              static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(end - start).count()));
          if (!ok) ++w.errors;
        }
        if (!ok && w.firstError.empty()) w.firstError = reply.substr(0, 300);
      }
    });
  }
  while (ready.load() < o.conns) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> g(goLock);
    t0 = Clock::now();
    go = true;
  }
  goCv.notify_all();
  for (auto& t : threads) t.join();

  std::vector<uint32_t> all;
  uint64_t errors = 0, sent = 0;
  int disconnects = 0, setupFailed = 0;
  std::string firstError;
  for (auto& w : workers) {
    all.insert(all.end(), w.latUs.begin(), w.latUs.end());
    errors += w.errors;
    sent += w.sent;
    disconnects += w.disconnected ? 1 : 0;
    setupFailed += w.setupFailed ? 1 : 0;
    if (firstError.empty()) firstError = w.firstError;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    size_t idx = static_cast<size_t>(p * static_cast<double>(all.size() - 1) + 0.5);
    return all[std::min(idx, all.size() - 1)];
  };
  std::printf(
      "{\"mode\":\"load\",\"conns\":%d,\"seconds\":%.2f,\"rate\":%.1f,\"requests\":%zu,\"rps\":%.1f,"
      "\"p50_us\":%.0f,\"p99_us\":%.0f,\"max_us\":%.0f,\"errors\":%llu,\"disconnects\":%d,"
      "\"setup_failed\":%d,\"all_requests\":%llu,\"first_error\":\"%s\"}\n",
      o.conns, o.seconds, o.rate, all.size(), static_cast<double>(all.size()) / o.seconds, pct(0.50), pct(0.99),
      all.empty() ? 0.0 : double(all.back()), static_cast<unsigned long long>(errors), disconnects, setupFailed,
      static_cast<unsigned long long>(sent), JsonEscape(firstError).c_str());
  return (setupFailed || disconnects) ? 1 : 0;
}
