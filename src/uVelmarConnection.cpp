#include "uVelmarConnection.h"

#include "Core/uJson.h"
#include "Core/uJsonBounded.h"
#include "Core/uJsonLine.h"
#include "Core/uKnownPeers.h"
#include "Core/uPlatform.h"
#include "uAsyncServerHandler.h"
#include "uClientSession.h"
#include "uCommandProcessor.h"
#include "uConnectionDiagnostics.h"
#include "uDatabaseManager.h"
#include "uLogger.h"
#include "uRequestScheduler.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace velmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The compact ping is answered here, without building a request.
constexpr std::string_view kPingMarker = "\"command\":\"ping\"";
constexpr std::string_view kPongLine = "{\"status\":\"ok\",\"message\":\"pong\"}";

// What a connection keeps of its reply buffer uncounted once its replies are
// out, never more than a reply that is never refused (its read buffer is
// counted whole, and goes when its lines are answered). Many sessions that
// each took one large reply and then idle hold no memory the reply budget
// does not see.
constexpr size_t kKeepBufferCapacity = TReplyBudget::kAlwaysFits;
// The room of a larger reply is kept a moment, counted beside the reply
// budget (TReplyBudget::KeepRoom), so a client that lists thousands of rows
// again and again does not make the allocator map, fault in and give back
// megabytes per reply; it is given back when it does not fit, or once the
// connection has taken no reply for this long.
constexpr uint64_t kKeepRoomMs = 2000;
// The read buffer of a line longer than what is kept free (a list of ten
// thousand product codes) stays, counted, while lines keep coming, up to
// this much, and goes with the reply's room once the connection idles:
// freeing and faulting it in again for every such line costs more than the
// line's own parse.
constexpr size_t kKeepReadRoom = 256 * 1024;
// A buffer given back above this goes back to the system at once: a block
// this large may sit inside the allocator's arenas.
constexpr size_t kTrimAfterBuffer = 16 * 1024 * 1024;

// What one read takes from a socket at most.
constexpr size_t kReadChunk = 64 * 1024;
static_assert(kReadChunk > TVelmarConnection::kReadRoom);

// The read buffer of the thread a connection's handler runs on, lent for one
// handler: what a read brings is run where it lies, and only what is still
// to be answered is kept by the connection. Should a handler ever run inside
// another on one thread, the inner one reads into a buffer of its own.
class TThreadChunk {
 public:
  TThreadChunk() {
    thread_local std::unique_ptr<char[]> chunk;
    if (tLent) {
      FOwn = std::make_unique<char[]>(kReadChunk);
      FData = FOwn.get();
      return;
    }
    if (!chunk) chunk = std::make_unique<char[]>(kReadChunk);
    tLent = true;
    FData = chunk.get();
  }
  ~TThreadChunk() {
    if (!FOwn) tLent = false;
  }
  TThreadChunk(const TThreadChunk&) = delete;
  TThreadChunk& operator=(const TThreadChunk&) = delete;

  asio::mutable_buffer Buffer() const { return asio::buffer(FData, kReadChunk); }
  char* Data() const { return FData; }
  std::string_view Bytes(size_t n) const { return {FData, n}; }

 private:
  static thread_local bool tLent;
  std::unique_ptr<char[]> FOwn;
  char* FData = nullptr;
};

thread_local bool TThreadChunk::tLent = false;

// The room a string holds beside the connection (none in its own inline room).
size_t HeldRoom(const std::string& s) { return s.capacity() > std::string().capacity() ? s.capacity() : 0; }

// Of the counted bytes of a read buffer from `from` to `to`, those of its
// line's first part (TReplyBudget::TakeLine): a signed-in connection's first
// kAlwaysFits, one's without a token its first page.
size_t FirstPart(size_t from, size_t to, bool tokenless) {
  const size_t part = tokenless ? TReplyBudget::kPage : TReplyBudget::kAlwaysFits;
  return std::min(to, part) - std::min(from, part);
}

// How long a graceful close waits for the peer to close its side.
constexpr uint64_t kDrainMs = 2000;

// While its line runs on the outside-call pool, a connection reads what the
// client sends meanwhile only up to this much; the rest waits in the socket.
constexpr size_t kWaitReadLimit = 64 * 1024;

// The ping marker as a member of the top-level object (letter case ignored),
// found in one pass without copying the line: the ping path is the hottest
// one. The same text inside a string or a nested object is no ping.
bool ContainsPingMarker(std::string_view line) {
  const size_t n = kPingMarker.size();
  const auto isPing = [&](size_t quote) {
    if (quote + n > line.size()) return false;
    for (size_t j = 0; j < n; ++j)
      if (static_cast<char>(std::tolower(static_cast<unsigned char>(line[quote + j]))) != kPingMarker[j]) return false;
    return true;
  };
  return WalkTopLevelKeys(line, [&](size_t quote, size_t&, bool) { return !isPing(quote); }) == TKeyWalk::kStopped;
}

// A reply refusing a line: the envelope with the request's own id.
std::string RefusalLine(std::string_view line, const std::string& message) {
  TServerResponse reply(TRequestStatus::rsError, message);
  // Read without building the line's value: a line refused for the memory
  // it takes must not take more.
  reply.RequestID = TopLevelString(line, "request_id");
  return reply.ToJSON();
}

// A reply of the server's envelope that says "success".
bool Succeeded(std::string_view reply) { return reply.rfind(R"({ "status" : "success")", 0) == 0; }

// `s` from `from` on, in a room of its size (one copy); a large room given
// back goes back to the system.
void Refit(std::string& s, size_t from = 0) {
  const size_t had = s.capacity();
  std::string(s, from).swap(s);
  if (had > kTrimAfterBuffer) malloc_trim(0);
}

void ReleaseIfLarge(std::string& s) {
  if (s.capacity() <= kKeepBufferCapacity || s.size() >= kKeepBufferCapacity) return;
  Refit(s);
}

// A line's reply as built within the reply budget.
struct TBuiltReply {
  bool Fits = false;
  bool Wrote = false;                     // the line wrote: its outcome goes out whatever the ceilings
  TReplyLimit Limit = TReplyLimit::None;  // the ceiling it did not fit under
};

// The line's reply at the end of `out`, built within the room the budget
// leaves `tenant`; the rows its reads take count there until it is built,
// which then counts in their place (the caller's to count).
TBuiltReply BuildReply(TVelmarAsyncServer& server, std::string_view line, const std::string& tenant, std::string& out) {
  TReplyBudget& budget = server.Replies();
  const TReplyRoom room = budget.Room(tenant);
  TBuiltReply built;
  built.Limit = room.Limit;
  TReplyReadMeter reads(budget, tenant);
  const TReadMeter::TScope metered(reads);
  built.Fits = server.CmdProcessor->ProcessRequestInto(line, out, room, &budget, &built.Wrote);
  if (reads.Refused()) built.Limit = reads.RefusedBy();
  return built;
}

}  // namespace

namespace {

// Set while a worker gives its tenant's slot back with nothing left to do
// in its handler but arm the connection's next read.
thread_local bool tLeavingAtBatchEnd = false;

}  // namespace

template <class Handler>
void TVelmarConnection::Post(Handler&& handler) {
  auto self = shared_from_this();
  FServer.Scheduler().Post(FWorker, FStrand,
                           [self, h = std::forward<Handler>(handler)]() mutable { self->RunPosted(h); });
}

namespace {

constexpr uint64_t kHandMask = 3;

}  // namespace

TVelmarConnection::THand TVelmarConnection::HandOf(uint64_t v) { return static_cast<THand>(v & kHandMask); }

// A handler posted to the strand takes the connection from a waiting line
// (and gives it back after), or, while a line of it runs on another thread,
// is kept and posted again once that line's thread gives the connection back.
template <class Handler>
void TVelmarConnection::RunPosted(Handler& handler) {
  bool unparked = false;
  for (uint64_t v = FHand.load();;) {
    const THand hand = HandOf(v);
    if (hand == THand::Strand) break;
    if (hand == THand::Parked) {
      if (FHand.compare_exchange_weak(v, (v & ~kHandMask) | static_cast<uint64_t>(THand::Strand))) {
        unparked = true;
        break;
      }
      continue;
    }
    std::lock_guard<std::mutex> lk(FHandLock);
    v = FHand.load();
    if (HandOf(v) != THand::Away) continue;
    auto kept = std::make_shared<Handler>(std::move(handler));
    auto self = shared_from_this();
    FHandDeferred.emplace_back([self, kept] { self->RunPosted(*kept); });
    return;
  }
  handler();
  if (!unparked) return;
  // Still the strand's, its line still waiting: a grant may take it again.
  uint64_t v = FHand.load();
  if (HandOf(v) == THand::Strand && FPhase == TPhase::Queued)
    FHand.compare_exchange_strong(v, (v & ~kHandMask) | static_cast<uint64_t>(THand::Parked));
}

// Its line waits for its tenant's share, nothing of it pending: whoever
// the slot passes to may take the connection (TakeGrant). The last thing
// its handler does with it.
void TVelmarConnection::Park() {
  // A plain store: only its holder parks it, the strand (Strand) or the
  // thread that took it (Away), and every other writer of FHand changes it
  // only from Parked, by compare-exchange. A handler deferred meanwhile
  // (RunPosted saw Away) is posted again by that thread (TakeGrant).
  const uint64_t v = FHand.load();
  FHand.store((v & ~kHandMask) | static_cast<uint64_t>(THand::Parked));
}

// The slot passed to its waiting line at the end of another line's batch,
// on the thread that gave it back: the line runs here, now, with no thread
// of its own worker woken, when its connection is parked (no handler of it
// queued or running); its posted handlers wait meanwhile (RunPosted). Its
// socket, timer and replies stay its own worker's: what the line arms
// completes there. Else the grant goes to its strand.
void TVelmarConnection::TakeGrant(const std::string& tenant) {
  uint64_t v = FHand.load();
  const uint64_t away = (((v >> 2) + 1) << 2) | static_cast<uint64_t>(THand::Away);
  if (HandOf(v) != THand::Parked || !FHand.compare_exchange_strong(v, away)) {
    PostGranted(tenant);
    return;
  }
  ShareGranted(tenant);
  // Nothing of the connection is touched past this: what the line armed may
  // already run on its strand, or a later grant have taken it (the claims'
  // count tells that one from this).
  std::vector<std::function<void()>> kept;
  {
    std::lock_guard<std::mutex> lk(FHandLock);
    kept.swap(FHandDeferred);
    uint64_t mine = away;
    FHand.compare_exchange_strong(mine, (away & ~kHandMask) | static_cast<uint64_t>(THand::Strand));
  }
  for (auto& h : kept) FServer.Scheduler().Post(FWorker, FStrand, std::move(h));
}

void TVelmarConnection::PostGranted(const std::string& tenant) {
  auto self = shared_from_this();
  Post([self, tenant] { self->ShareGranted(tenant); });
}

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

TVelmarConnection::TVelmarConnection(TVelmarAsyncServer& server, uint64_t id, tcp::socket socket, int worker)
    : FServer(server),
      FId(id),
      FSocket(std::move(socket)),
      FWorker(worker),
      FStrand(asio::make_strand(server.Scheduler().Io(worker))),
      FFd(FSocket.native_handle()),
      FDelay(FStrand) {
  server.Scheduler().Watch(FWorker, FFd);
  FRemoteIP = PeerAddress(FSocket);
  FRateWindow = TickMs();
  FFacts.AuthDeadline = FRateWindow + server.TokenDeadlineMs();
  FFacts.WriteStallMs = server.WriteStallMs();
  FFacts.PartialLineMs = server.PartialLineMs();
  FFacts.LastActivity = FRateWindow;
}

TVelmarConnection::~TVelmarConnection() = default;

// The 15 s to present a token are the client's: they run only while the
// connection has no line of its own being served. Whatever the server spends
// on its lines (the sign-in lane, a delay, its tenant's share, a slow first
// load) moves the deadline by as much when the line is done.
void TVelmarConnection::SetPhase(TPhase p) {
  const bool busy = p == TPhase::Queued || p == TPhase::Running || p == TPhase::Outside;
  const bool was = FFacts.Busy;
  if (busy && !was) FBusySince = TickMs();
  if (!busy && was && !FFacts.Authenticated) FFacts.AuthDeadline += TickMs() - FBusySince;
  FPhase = p;
  FFacts.Busy = busy;
  if (!busy && was && !FFacts.Authenticated) Rewatch();  // its token deadline runs again
}

// The watch is told only of a deadline nearer than the one it has (a post to
// the accept thread); a deadline that moved later is found there when it rings.
void TVelmarConnection::Rewatch() { FServer.WatchBy(NextDeadline(FFacts, TickMs())); }

// A line that arrives while another is served is judged at the time the
// serving began: what came after it was the server's time.
bool TVelmarConnection::AuthExpired(uint64_t now) const {
  if (FFacts.Authenticated) return false;
  return (FFacts.Busy ? FBusySince : now) > FFacts.AuthDeadline;
}

void TVelmarConnection::Start() {
  Rewatch();  // its token deadline and idle time from accept
  auto self = shared_from_this();
  Post([self] { self->StartRead(); });
}

bool TVelmarConnection::IsHttpOrInvalidRequest(std::string_view line) { return line.empty() || line[0] != '{'; }

std::string TVelmarConnection::ExtractTokenFromRequest(std::string_view line) {
  // Without the word and without any escape (a key may be written
  // "\u0074oken") no member can be "token": the ping of a connection not
  // yet signed in is answered without a parse.
  if (line.find("token") == std::string_view::npos && line.find('\\') == std::string_view::npos) return "";
  // Read without building the line's value, which may take many times the line.
  return TopLevelString(line, "token");
}

std::string TVelmarConnection::ExtractClientIDFromToken(const std::string& token) {
  if (token.empty() || !FServer.SessionMgr) return "";
  auto info = FServer.SessionMgr->GetClientInfo(token);
  return info ? info->ClientID : "";
}

// Replies go out from the worker that produced them; what the socket does
// not take now is written once the batch of lines is done.
void TVelmarConnection::SendLine(std::string_view text, const std::string& tenant, size_t counted) {
  if (FWriteFailed || Ended()) {
    if (counted > 0) FServer.Replies().Release(tenant, counted);
    return;
  }
  UseRoom();
  const size_t from = FOut.size();
  FOut.append(text);
  FOut.push_back('\n');
  if (counted > 0)
    Counted(tenant, counted);
  else
    ChargeReply(from, false, {});
  FlushOutput();
}

// The reply is built within the room the reply budget leaves its tenant and
// counted there; one that cannot fit is answered with the ceiling named
// instead, its memory given back.
void TVelmarConnection::WriteReply(std::string_view line) {
  UseRoom();
  const size_t from = FOut.size();
  const TBuiltReply built = BuildReply(FServer, line, FLineTenant, FOut);
  if (built.Fits) {
    FOut.push_back('\n');
    // The outcome of a line that wrote reaches its client: it was built
    // small where its rows did not fit.
    ChargeReply(from, !built.Wrote, line);
  } else {
    RefuseReply(from, built.Limit, line);
  }
  FlushOutput();
}

// A reply of kAlwaysFits or more is counted before any of it goes out, and
// refused when it cannot fit (`mayRefuse`); a smaller one, a refusal and an
// outcome are never refused, and a small one counts by what it leaves
// unsent (CountUnsent), so a reply the socket takes at once costs no look
// at the budget.
void TVelmarConnection::ChargeReply(size_t from, bool mayRefuse, std::string_view line) {
  TReplyBudget& budget = FServer.Replies();
  const size_t n = FOut.size() - from;
  if (n < TReplyBudget::kAlwaysFits) return;
  if (!mayRefuse) {
    budget.Force(FLineTenant, n);
  } else if (const TReplyLimit limit = budget.Charge(FLineTenant, n); limit != TReplyLimit::None) {
    RefuseReply(from, limit, line);
    return;
  }
  Counted(FLineTenant, n);
}

void TVelmarConnection::RefuseReply(size_t from, TReplyLimit limit, std::string_view line) {
  const size_t built = FOut.size() - from;
  FServer.LogBudgetRefusal(built, limit, FRemoteIP);
  const std::string refusal = RefusalLine(line, FServer.Replies().RefusalMessage(limit));
  if (FOut.capacity() - from <= kKeepBufferCapacity) {
    FOut.resize(from);
  } else {
    // The room the reply took is not kept while the refusal waits to be read.
    std::string kept;
    kept.reserve(from + refusal.size() + 1);
    kept.append(FOut, 0, from);
    FOut.swap(kept);
    const size_t had = kept.capacity();
    std::string().swap(kept);
    if (had > kTrimAfterBuffer) malloc_trim(0);
  }
  FOut.append(refusal);
  FOut.push_back('\n');
}

void TVelmarConnection::Counted(const std::string& tenant, size_t bytes) {
  const size_t pages = TReplyBudget::Pages(bytes);
  FCharges.emplace_back(tenant, pages);
  FCounted += pages;
}

// While replies wait in FOut, all it holds counts, in whole pages, until
// they are out: the replies' bytes in the budget (small replies too, so a
// tenant whose connections each keep a few of them unsent stops at its
// share), and the room beyond them (a string grows by doubling; the room
// kept of a larger reply) beside it, as a kept room is. A room that does not
// fit there is given back: what waits is copied once into a room of its
// size, the part already sent dropped. That part stays counted until all
// is out: the socket's send buffer holds it meanwhile.
void TVelmarConnection::CountUnsent() {
  TReplyBudget& budget = FServer.Replies();
  size_t held = TReplyBudget::Pages(FOut.size());
  const size_t spare = FOut.capacity() > held ? FOut.capacity() - held : 0;
  if (spare > 0 && FRoomCounted == 0) {
    if (budget.KeepRoom(FLineTenant, spare)) {
      FRoomTenant = FLineTenant;
      FRoomCounted = spare;
    } else {
      Refit(FOut, FOutSent);
      FOutSent = 0;
      held = TReplyBudget::Pages(FOut.capacity());
    }
  }
  if (held <= FCounted) return;
  budget.Force(FLineTenant, held - FCounted);
  Counted(FLineTenant, held - FCounted);
}

// Its replies counted in the budget are out (or dropped): the budget gets
// their bytes back.
void TVelmarConnection::ReleaseCharges() {
  for (const auto& [tenant, bytes] : FCharges) FServer.Replies().Release(tenant, bytes);
  FCharges.clear();
  FCounted = 0;
}

// Beyond MAX_UNSENT_BYTES of its own, or while the server's reply budget or
// its tenant's share is full, a connection with replies unsent takes no line
// until they are out; one with nothing unsent always does.
bool TVelmarConnection::OverShare() {
  const size_t unsent = FOut.size() - FOutSent;
  if (unsent == 0) return false;
  return unsent >= MAX_UNSENT_BYTES || FServer.Replies().Over(FLineTenant);
}

void TVelmarConnection::FlushOutput() {
  while (FOutSent < FOut.size()) {
    boost::system::error_code ec;
    const size_t n = FSocket.write_some(asio::buffer(FOut.data() + FOutSent, FOut.size() - FOutSent), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      CountUnsent();
      return;
    }
    if (ec) {
      FWriteFailed = true;
      return;
    }
    FOutSent += n;
  }
  OutputSent();
}

void TVelmarConnection::OutputSent() {
  FOut.clear();
  FOutSent = 0;
  ReleaseCharges();
  KeepRoom();
  FFacts.LastActivity = TickMs();
}

// FOut is empty: the room of a large reply stays, counted for the line's
// tenant, while it fits the rooms' ceilings.
void TVelmarConnection::KeepRoom() {
  UseRoom();  // the room counted beside the replies that were waiting
  const size_t room = FOut.capacity();
  if (room <= kKeepBufferCapacity) return;
  if (!FServer.Replies().KeepRoom(FLineTenant, room)) {
    ReleaseIfLarge(FOut);
    return;
  }
  FRoomTenant = FLineTenant;
  FRoomCounted = room;
  FRoomSince = std::max<uint64_t>(TickMs(), 1);
  FServer.WatchBy(FRoomSince + kKeepRoomMs);
}

// FOut takes replies again: its room counts as theirs from now on.
void TVelmarConnection::UseRoom() {
  if (FRoomCounted == 0) return;
  FServer.Replies().ReleaseRoom(FRoomTenant, FRoomCounted);
  FRoomCounted = 0;
  FRoomSince = 0;
}

// Posted by the watch: the room kept since `since` was not used again.
void TVelmarConnection::DropRoom(uint64_t since) {
  if (since == 0 || FRoomSince != since) return;
  FRoomSince = 0;
  // Replies waiting in FOut (a write may be pending on it) keep their room.
  if (FOut.empty()) {
    UseRoom();
    ReleaseIfLarge(FOut);
  }
  ReleaseIfLarge(FBuffer);
  InputShrunk();
}

// `resume`: the first buffered line passed its checks before it waited for
// its tenant's share, and runs now. The bytes that end the line under way
// join it; the lines after them run where they were read, and only what is
// still to be answered is kept.
TReadResult TVelmarConnection::OnRead(bool resume, std::string_view arrived) {
  // Past a line that could not be held, nothing more is kept or run.
  if (FInputRefused != TReplyLimit::None) arrived = {};
  if (!FBuffer.empty() && !arrived.empty()) {
    const size_t lf = arrived.find('\n');
    const size_t joined = lf == std::string_view::npos ? arrived.size() : lf + 1;
    arrived = Keep(arrived.substr(0, joined)) ? arrived.substr(joined) : std::string_view();
  }
  if (FBuffer.empty() && arrived.empty() && FInputRefused == TReplyLimit::None) return TReadResult::Continue;
  if (FBuffer.size() > MAX_LINE_BUFFER) {
    Logger().Warning("Buffer overflow (sem LF) — desconectando: " + FRemoteIP);
    FBuffer.clear();
    return TReadResult::Close;
  }
  TReadResult result = TReadResult::Continue;
  bool ended = false;  // a line ended here
  if (!FBuffer.empty()) {
    size_t pos = 0;
    result = RunLines(FBuffer, pos, resume);
    ended = pos > 0;
    FBuffer.erase(0, pos);
  }
  std::string_view rest = arrived;
  if (result == TReadResult::Continue && FBuffer.empty() && !arrived.empty()) {
    size_t pos = 0;
    result = RunLines(arrived, pos, false);
    ended = ended || pos > 0;
    rest = arrived.substr(pos);
  }
  // A line that waits keeps those behind it; else the unfinished one is kept.
  if (result != TReadResult::Close) Keep(rest);
  // Age of the unfinished line: its first bytes came in this read when a
  // line ended here, else with an earlier read.
  if (result == TReadResult::Outside || result == TReadResult::Parked || result == TReadResult::Unsent ||
      FBuffer.empty())
    FFacts.PartialSince = 0;
  else if (ended || FFacts.PartialSince == 0) {
    FFacts.PartialSince = TickMs();
    FServer.WatchBy(FFacts.PartialSince + FFacts.PartialLineMs + 1);
  }
  // A connection that once held a large line does not keep its megabytes;
  // a room up to kKeepReadRoom stays, counted, until the watch finds it
  // idle; a smaller one goes as soon as its lines are answered.
  if (const size_t room = FBuffer.capacity(); room > kKeepReadRoom)
    ReleaseIfLarge(FBuffer);
  else if (room > kKeepBufferCapacity) {
    FRoomSince = std::max<uint64_t>(TickMs(), 1);
    FServer.WatchBy(FRoomSince + kKeepRoomMs);
  } else if (FBuffer.empty())
    std::string().swap(FBuffer);
  InputShrunk();
  if (result == TReadResult::Outside && !CountOutsideLine()) result = TReadResult::Continue;
  if (result == TReadResult::Continue && FInputRefused != TReplyLimit::None) {
    // The lines before the one that could not be held are answered; that
    // one is answered so, and the connection closes. What it kept goes now,
    // not after the close's drain: its address (or tenant) has that room back
    // for its next connection at once.
    std::string().swap(FBuffer);
    InputShrunk();
    FServer.LogLineRefusal(FInputRefused, FRemoteIP);
    TServerResponse refusal(TRequestStatus::rsError, FServer.Replies().LineRefusalMessage(FInputRefused));
    SendLine(refusal.ToJSON());
    return TReadResult::Close;
  }
  return result;
}

TReadResult TVelmarConnection::RunLines(std::string_view in, size_t& pos, bool resume) {
  for (;;) {
    const size_t lf = in.find('\n', pos);
    if (lf == std::string_view::npos) return TReadResult::Continue;
    if (!resume && OverShare()) return TReadResult::Unsent;
    size_t end = lf;
    if (end > pos && in[end - 1] == '\r') --end;
    const std::string_view line(in.data() + pos, end - pos);
    const size_t lineStart = pos;
    pos = lf + 1;
    const TReadResult r = resume ? RunLine(line) : ProcessLine(line);
    resume = false;
    if (r == TReadResult::Close || FWriteFailed) return TReadResult::Close;
    if (r == TReadResult::Outside) return r;
    if (r == TReadResult::Parked) {
      pos = lineStart;  // runs once its tenant's share lets it
      return r;
    }
  }
}

// A connection's read buffer is counted in the reply budget, from its first
// page, before it takes its room: a signed-in connection's for its tenant,
// its first kAlwaysFits never refused; that of one without a token in the
// ceilings of such lines, by its address, so that a flood of unfinished
// lines holds no more than those. The room grows as a string's would (doubling),
// but to no more than the longest line read and one read beyond it.
bool TVelmarConnection::GrowInput(size_t need, std::string_view arriving) {
  const size_t had = FBuffer.capacity();
  if (need <= had) return true;
  const size_t room = std::max(need, std::min(2 * had, MAX_LINE_BUFFER + kReadChunk));
  std::string tenant;
  if (FFacts.Authenticated && FCountedFor)
    tenant = FCountedFor->substr(0, FCountedFor->find('\n'));
  else
    tenant = ArrivingLineTenant(arriving);
  TReplyBudget& budget = FServer.Replies();
  if (FInputCounted > 0 && tenant != FInputTenant) {
    budget.ReleaseLine(FInputTenant, FRemoteIP, FInputCounted, FirstPart(0, FInputCounted, FInputTenant.empty()));
    FInputCounted = 0;
  }
  FInputTenant = std::move(tenant);
  if (const size_t want = TReplyBudget::Pages(room); want > FInputCounted) {
    if (const TReplyLimit limit = budget.TakeLine(FInputTenant, FRemoteIP, want - FInputCounted,
                                                  FirstPart(FInputCounted, want, FInputTenant.empty()));
        limit != TReplyLimit::None) {
      FInputRefused = limit;
      return false;
    }
    FInputCounted = want;
  }
  // A string of its own, so that its room is what was counted.
  std::string grown;
  grown.reserve(room);
  grown.append(FBuffer);
  FBuffer.swap(grown);
  return true;
}

bool TVelmarConnection::Keep(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (FInputRefused != TReplyLimit::None || !GrowInput(FBuffer.size() + bytes.size(), bytes)) return false;
  FBuffer.append(bytes);
  return true;
}

// The tenant of the live session whose token the line being received
// carries in its first kAlwaysFits bytes (what a line may hold uncounted):
// a station's first long line on a fresh connection counts in its share,
// not among those of peers without a token. Empty when those bytes carry
// no live token: the line stays in the token-less ceilings.
std::string TVelmarConnection::ArrivingLineTenant(std::string_view arriving) const {
  if (!FServer.SessionMgr) return {};
  constexpr size_t kHead = TReplyBudget::kAlwaysFits;
  std::string_view head;
  std::string joined;
  if (const size_t lf = arriving.rfind('\n'); lf != std::string_view::npos) {
    head = arriving.substr(lf + 1);
  } else {
    const size_t lf2 = FBuffer.rfind('\n');
    const std::string_view under = std::string_view(FBuffer).substr(lf2 == std::string::npos ? 0 : lf2 + 1);
    if (under.empty()) {
      head = arriving;
    } else if (under.size() >= kHead) {
      head = under;
    } else {
      joined.reserve(kHead);
      joined.append(under).append(arriving.substr(0, kHead - under.size()));
      head = joined;
    }
  }
  const std::string_view token = LeadingStringMember(head.substr(0, kHead), "token");
  if (token.empty()) return {};
  const TClientInfoPtr info = FServer.SessionMgr->Lookup(std::string(token));
  return info ? info->DatabaseName : std::string();
}

void TVelmarConnection::InputShrunk() {
  const size_t keep = TReplyBudget::Pages(HeldRoom(FBuffer));
  if (FInputCounted <= keep) return;
  FServer.Replies().ReleaseLine(FInputTenant, FRemoteIP, FInputCounted - keep,
                                FirstPart(keep, FInputCounted, FInputTenant.empty()));
  FInputCounted = keep;
}

// A line on the outside-call pool (or the sign-in lane) may wait there a
// long time (a turn, its address's delay): its bytes count as they did while
// it was received, so that the lines of one address, or of one tenant, held
// there stay within the same ceilings.
bool TVelmarConnection::CountOutsideLine() {
  const size_t bytes = TReplyBudget::Pages(FPendingOutside.size());
  const bool tokenless = FLineTenant.empty();
  if (const TReplyLimit limit =
          FServer.Replies().TakeLine(FLineTenant, FRemoteIP, bytes, FirstPart(0, bytes, tokenless));
      limit != TReplyLimit::None) {
    FInputRefused = limit;
    std::string().swap(FPendingOutside);
    return false;
  }
  FOutsideCounted = bytes;
  FOutsideTenant = FLineTenant;
  return true;
}

void TVelmarConnection::ReleaseOutsideLine() {
  if (FOutsideCounted == 0) return;
  FServer.Replies().ReleaseLine(FOutsideTenant, FRemoteIP, FOutsideCounted,
                                FirstPart(0, FOutsideCounted, FOutsideTenant.empty()));
  FOutsideCounted = 0;
}

TReadResult TVelmarConnection::ProcessLine(std::string_view line) {
  const uint64_t now = TickMs();
  if (AuthExpired(now)) return TReadResult::Close;
  if (line.empty()) return TReadResult::Continue;
  // The lines that arrived within the rate run; the first beyond it closes.
  if (FRateLeft >= 0 && FRateLeft-- == 0) {
#ifndef VELMAR_BENCH_NO_RATE_LIMIT
    Logger().Warning("Rate limit excedido — desconectando: " + FRemoteIP);
    return TReadResult::Close;
#endif
  }

  if (IsHttpOrInvalidRequest(line)) return TReadResult::Close;

  if (FRefused != TCap::None) return Refuse(line, FRefused);
  // Each line is charged to the session of the token it carries.
  FLineTenant.clear();
  FLineSessionHeld = false;
  // Where the line runs, read once from its command; a ping without a token needs none of it.
  std::optional<TCommandProcessor::TLineRoad> road;
  if (std::string token = ExtractTokenFromRequest(line); !token.empty()) {
    road = TCommandProcessor::RoadOf(line);
    if (const TReadResult r = PresentToken(line, std::move(token), road->SignsIn); r != TReadResult::Continue) return r;
  } else if (!FToken.empty() && FServer.SessionMgr) {
    FServer.SessionMgr->UpdateActivity(FToken);  // a ping without its token keeps the session alive
  }

  if (ContainsPingMarker(line)) {
    SendLine(kPongLine);
    return TReadResult::Continue;
  }

  // A sign-in line (its database connect) runs on the sign-in lane, shared
  // between peer addresses and behind no tenant's calls, whatever the
  // connection has presented; a line of a module that calls outside runs in
  // its tenant's share of the outside-call pool. Any other line runs here,
  // one without a live token in the anonymous share (the processor answers
  // it at once).
  if (!road) road = TCommandProcessor::RoadOf(line);
  if (road->SignsIn || (!FLineTenant.empty() && road->CallsOutside)) {
    FPendingOutside.assign(line);
    FPendingSignIn = road->SignsIn;
    return TReadResult::Outside;
  }
  return RunLine(line);
}

TReadResult TVelmarConnection::RunLine(std::string_view line) {
  const TReadResult r = RunHere(line);
  if (r == TReadResult::Continue) CheckHolder();
  return r;
}

TReadResult TVelmarConnection::RunHere(std::string_view line) {
  if (FShare && *FShare != FLineTenant) ReleaseShare();  // the line before ran for another tenant
  // A worker of the share free now takes no waiter's callback.
  if (!FShare && FServer.Scheduler().TryEnterWorker(FLineTenant)) FShare = FLineTenant;
  if (!FShare) {
    auto self = shared_from_this();
    auto granted = [self, tenant = FLineTenant] {
      // A thread that gave the slot back at the end of its batch has only
      // its next read to arm: the granted line runs on it next, whichever
      // worker's connection it is, with no other thread woken for it.
      // Anywhere else the line goes to its strand (its worker lent to a
      // spare when all its threads are inside lines), never behind the
      // leaver's next statement.
      if (tLeavingAtBatchEnd && TRequestScheduler::RunNext([self, tenant] { self->TakeGrant(tenant); })) return;
      self->PostGranted(tenant);
    };
    if (!FServer.Scheduler().EnterWorker(FLineTenant, FWorker, std::move(granted))) return TReadResult::Parked;
    FShare = FLineTenant;
  }
  try {
    // Whatever the line waits for, the other connections of this worker are served meanwhile.
    const TRequestScheduler::TLine running(FServer.Scheduler(), FWorker, FFd);
    RequestPeerAddress = FRemoteIP;
    // The processor reads the session the line presented from here, once a line.
    struct TLineScope {
      explicit TLineScope(const TLineSession* s) { RequestSession = s; }
      ~TLineScope() { RequestSession = nullptr; }
    } lineSession(FLineSessionHeld ? &FLineSession : nullptr);
    if (FWriteFailed || Ended()) {
      // It runs, within the budget as any line; nobody reads the reply.
      std::string dropped;
      BuildReply(FServer, line, FLineTenant, dropped);
    } else {
      // Written where it goes: no copy of the reply line.
      WriteReply(line);
    }
  } catch (const std::exception& e) {
    Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
    return TReadResult::Close;
  }
  return TReadResult::Continue;
}

// The sessions its lines presented end with it (the session manager ends
// them), and so do their tenants' idle pooled connections.
void TVelmarConnection::BeforeDestroy() {
  if (!FServer.SessionMgr) return;
  for (const std::string& client : FServer.SessionMgr->ConnectionClosed(FId))
    if (FServer.DbMgr) FServer.DbMgr->CloseClientConnections(client);
}

// Reading and writing ----------------------------------------------------------

void TVelmarConnection::StartRead() {
  if (FInputEnded || FQuiesce) {
    // Every line the client sent before it shut its side is answered.
    Close(true);
    return;
  }
  SetPhase(TPhase::Reading);
  ReadArmed();
  auto self = shared_from_this();
  if (!FFacts.Authenticated) {
    // Without a token its bytes stay in the socket until its handler reads
    // them, so admission sees a line waiting to be read (HasInput), and the
    // wait holds no buffer.
    FSocket.async_wait(
        tcp::socket::wait_read,
        asio::bind_executor(FStrand, [self](const boost::system::error_code& ec) { self->OnReadable(ec); }));
    return;
  }
  // A signed-in connection reads into its own small room: a read that
  // drained the socket leaves it to the edge-triggered registration, where
  // a wait would re-arm the descriptor (one epoll_ctl a line).
  if (!FReadRoom) FReadRoom = std::make_unique<char[]>(kReadRoom);
  FSocket.async_read_some(
      asio::buffer(FReadRoom.get(), kReadRoom),
      asio::bind_executor(FStrand, [self](const boost::system::error_code& ec, size_t n) { self->OnReadSome(ec, n); }));
}

void TVelmarConnection::OnReadable(const boost::system::error_code& ec) {
  if (FKill != TKill::None || ec) {
    Close(false);
    return;
  }
  const TThreadChunk chunk;
  boost::system::error_code rec;
  const size_t n = FSocket.read_some(chunk.Buffer(), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    StartRead();  // it was not readable after all
    return;
  }
  if (rec) {
    Close(rec == asio::error::eof);
    return;
  }
  Received(chunk.Bytes(n));
}

void TVelmarConnection::OnReadSome(const boost::system::error_code& ec, size_t n) {
  if (FKill != TKill::None || (ec && ec != asio::error::eof)) {
    Close(false);
    return;
  }
  if (ec) {
    Close(true);  // the client shut its side: all it sent is answered
    return;
  }
  if (n < kReadRoom) {
    Received(std::string_view(FReadRoom.get(), n));
    return;
  }
  // The room is full: what else waits is read behind it, in the thread's
  // buffer, so a long line or a burst takes no more trips than before.
  const TThreadChunk chunk;
  std::memcpy(chunk.Data(), FReadRoom.get(), n);
  boost::system::error_code rec;
  const size_t more = FSocket.read_some(asio::buffer(chunk.Data() + n, kReadChunk - n), rec);
  if (rec && rec != asio::error::would_block && rec != asio::error::try_again && rec != asio::error::eof) {
    Close(false);  // reset: nobody reads the replies
    return;
  }
  // At its end of input the next read sees the end again, once these lines are answered.
  Received(chunk.Bytes(n + (rec ? 0 : more)));
}

void TVelmarConnection::Received(std::string_view arrived) {
  Arrived(arrived);
  FFacts.IdleNotified = false;
  if (!FFacts.Authenticated) Rewatch();
  ProcessBuffered(false, arrived);
}

// Lines per second as the client sends them: a line counts when it arrives,
// not when it runs, so lines that waited behind a long one (an outside call,
// a slow statement) are not a burst of the client's. While a line of this
// connection kept the socket unread for longer than kLongPauseMs, the lines
// piling up in it may have been sent all along: that time widens the window,
// at the same rate. Empty lines are not counted.
namespace {

constexpr uint64_t kLongPauseMs = 100;

// Complete non-empty lines in [b, e); `empty` tells whether the line under
// way has nothing but CR so far, and is carried across reads.
int32_t CountLines(const char* b, const char* e, bool& empty) {
  int32_t lines = 0;
  for (; b != e; ++b) {
    if (*b == '\n') {
      if (!empty) ++lines;
      empty = true;
    } else if (*b != '\r') {
      empty = false;
    }
  }
  return lines;
}

}  // namespace

void TVelmarConnection::Arrived(std::string_view bytes) {
  const uint64_t now = TickMs();
  FReadPausedAt = now;
  FFacts.LastActivity = now;
  if (const int32_t lines = CountLines(bytes.data(), bytes.data() + bytes.size(), FRateLineEmpty); lines > 0) {
    if (!FFacts.Authenticated) FServer.LineArrived(*this);  // counted: a chatty one of the token-less room goes first
    if (now - FRateWindow >= 1000 + FRateBusy) {
      FRateWindow = now;
      FRateCount = 0;
      FRateBusy = 0;
    }
    const auto allowed = static_cast<int32_t>(MAX_REQ_PER_SEC * (1000 + FRateBusy) / 1000);
    FRateCount += lines;
    if (FRateCount > allowed && FRateLeft < 0) {
      // The lines already buffered and those of this read within the rate run first.
      bool empty = true;
      FRateLeft = CountLines(FBuffer.data(), FBuffer.data() + FBuffer.size(), empty) + lines - (FRateCount - allowed);
    }
  }
}

void TVelmarConnection::ReadArmed() {
  if (FReadPausedAt == 0) return;
  const uint64_t paused = TickMs() - FReadPausedAt;
  if (paused > kLongPauseMs) FRateBusy += paused;
  FReadPausedAt = 0;
}

void TVelmarConnection::ProcessBuffered(bool resume, std::string_view arrived) {
  SetPhase(TPhase::Running);
  TReadResult r = TReadResult::Close;
  try {
    r = OnRead(resume, arrived);
  } catch (const std::exception& e) {
    Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
  } catch (...) {
  }
  if (r == TReadResult::Continue) {
    // All that follows is arming the next read: a waiter granted the slot
    // now runs on this worker once the handler returns.
    tLeavingAtBatchEnd = true;
    ReleaseShare();
    tLeavingAtBatchEnd = false;
  } else {
    ReleaseShare();  // the worker goes on with other tenants' lines
  }
  FinishBatch(r);
}

void TVelmarConnection::FinishBatch(TReadResult r) {
  if (FWriteFailed) {
    Close(false);
    return;
  }
  if (FOutSent < FOut.size()) {
    FFacts.WriteSince = std::max<uint64_t>(TickMs(), 1);
    Rewatch();  // its progress is looked at while it waits
    WriteRest(r);
    return;
  }
  switch (r) {
    case TReadResult::Close: Close(true); break;
    case TReadResult::Outside: SubmitOutside(); break;
    case TReadResult::Parked:
      if (FShare)
        ProcessBuffered(true);  // granted while the replies were written
      else {
        SetPhase(TPhase::Queued);  // ShareGranted goes on
        Park();
      }
      break;
    case TReadResult::Unsent: ProcessBuffered(); break;  // the replies before are out
    case TReadResult::Continue: StartRead(); break;
  }
}

// The peer is slow to read: each part the socket takes is progress, and only
// a peer that takes nothing for the write-stall time is closed (the watch),
// so a slow reader that keeps reading gets the whole reply however long.
void TVelmarConnection::WriteRest(TReadResult r) {
  SetPhase(TPhase::Writing);
  auto self = shared_from_this();
  // The peer's progress is noticed on time whatever the context's lines wait for.
  FServer.Scheduler().Armed(FWorker, 1);
  FSocket.async_write_some(asio::buffer(FOut.data() + FOutSent, FOut.size() - FOutSent),
                           asio::bind_executor(FStrand, [self, r](const boost::system::error_code& ec, size_t n) {
                             self->FServer.Scheduler().Armed(self->FWorker, -1);
                             if (ec || self->FKill != TKill::None) {
                               self->FFacts.WriteSince = 0;
                               self->Close(false);
                               return;
                             }
                             self->FOutSent += n;
                             if (self->FOutSent < self->FOut.size()) {
                               self->FFacts.WriteSince = std::max<uint64_t>(TickMs(), 1);
                               self->WriteRest(r);
                               return;
                             }
                             self->FFacts.WriteSince = 0;
                             self->OutputSent();
                             self->FinishBatch(r);
                           }));
}

// Admission --------------------------------------------------------------------

// The line's token, when its session is alive, charges the line to that
// session: the connection counts for the session's tenant and holder (moved
// there within the caps), and the session ends with the connection.
TReadResult TVelmarConnection::PresentToken(std::string_view line, std::string token, bool signIn) {
  TClientSessionManager* sessions = FServer.SessionMgr;
  if (!sessions) return FFacts.Authenticated ? TReadResult::Continue : TReadResult::Close;
  // The session the connection's last line presented, neither ended nor
  // changed since, is read without the manager's lock: Present below is the
  // line's one look there, and it ends a session past its limits.
  TClientInfoPtr info = FLineSession.Current(token);
  if (!info) info = sessions->Lookup(token);
  // A dead token closes a connection that presented none yet; on one that
  // did, its line is answered by the processor.
  if (!info) return FFacts.Authenticated ? TReadResult::Continue : TReadResult::Close;
  // A sign-in line ("auth.login" with the role's token) counts for the
  // tenant only, and for the user it signs the connection in as once
  // answered (CheckHolder), never for the holder it leaves: 30 stations of
  // one shop behind one address each leave the role for a user of their own.
  if (CountFor(info, signIn) != TReadResult::Continue) return Refuse(line, FRefused);
  // A newcomer took its token-less place meanwhile: it closes, unbound.
  if (FKill != TKill::None) return TReadResult::Close;
  info = sessions->Present(token, FId, &FLineSession);
  if (!info) return FFacts.Authenticated ? TReadResult::Continue : TReadResult::Close;  // ended meanwhile
  // A sign-in line is counted for its tenant alone until answered
  // (CheckHolder looks its session up again then).
  FLineSessionHeld = !signIn;
  FFacts.Authenticated = true;
  // A token issued to a sign-in from this address came back from it: a
  // station here signed in, and the address is a known peer.
  if (token != FToken && info->IssuedTo == FRemoteIP && !FRemoteIP.empty()) FServer.PeerSignedIn(*this);
  FToken = std::move(token);
  FLineTenant = info->DatabaseName;
  return TReadResult::Continue;
}

// Moves the connection's place to the session's tenant and holder; Close
// (FRefused set) when a cap refuses it.
TReadResult TVelmarConnection::CountFor(const TClientInfoPtr& info, bool signIn) {
  // The record it was last counted for, counted the same way: its place is
  // the same (a session's record is replaced whole when it changes, and the
  // peer address is the connection's).
  if (info == FCountedInfo && signIn == FCountedSignIn) return TReadResult::Continue;
  const std::string holder = signIn ? std::string() : SessionHolder(*info, FRemoteIP);
  std::string place = info->DatabaseName + '\n' + holder;
  if (place != FCountedFor) {
    FRefused = FServer.PresentToken(*this, info->DatabaseName, holder);
    if (FRefused != TCap::None) return TReadResult::Close;
    FCountedFor = std::move(place);
  }
  FCountedInfo = info;
  FCountedSignIn = signIn;
  return TReadResult::Continue;
}

// A cap refused this connection: the line is answered with the limit and
// the connection closes. The refused token is not held by it, so its
// session stays valid for the connections that hold it.
TReadResult TVelmarConnection::Refuse(std::string_view line, TCap cap) {
  const std::string message = FServer.RefusalMessage(cap);
  FServer.LogRefusal(cap, FRemoteIP);
  SendLine(RefusalLine(line, message));
  return TReadResult::Close;
}

// After a line that carried a token: "auth.login" may have bound another
// user to its session, which moves the connection to that user's count.
// Beyond the user's cap the reply stands, the connection gives the session
// back (it ends no more with it) and its next line is refused.
void TVelmarConnection::CheckHolder() {
  if (FLineTenant.empty() || !FServer.SessionMgr) return;
  // Unchanged since the line presented it, the session holds the same user.
  if (FLineSessionHeld && FLineSession.Current(FToken)) return;
  const TClientInfoPtr info = FServer.SessionMgr->Lookup(FToken);
  if (!info || CountFor(info) == TReadResult::Continue) return;
  FServer.SessionMgr->Release(FToken, FId);
}

// Scheduling -------------------------------------------------------------------

void TVelmarConnection::ShareGranted(const std::string& tenant) {
  if (Ended() || FShare) {
    // Closed meanwhile: the worker passes on at once.
    FServer.Scheduler().LeaveWorker(tenant);
    return;
  }
  FShare = tenant;
  if (FPhase != TPhase::Queued) return;  // the replies before it are still being written; FinishBatch goes on
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  ProcessBuffered(true);
}

void TVelmarConnection::ReleaseShare() {
  if (!FShare) return;
  FServer.Scheduler().LeaveWorker(*FShare, tLeavingAtBatchEnd ? TRequestScheduler::ThisWorker() : -1);
  FShare.reset();
}

void TVelmarConnection::WakeIfKilled() {
  const TPhase p = FPhase;
  if (FKill == TKill::None) return;
  if (p == TPhase::Queued) {
    Close(false);
  } else if (p == TPhase::Outside && FDelayArmed) {
    // Waiting its delay or a turn, its socket perhaps unwatched (a full
    // buffer): the timer's handler closes it now.
    FDelay.cancel();
  }
}

void TVelmarConnection::SubmitOutside() {
  SetPhase(TPhase::Outside);
  auto self = shared_from_this();
  auto job = [self, line = std::move(FPendingOutside), tenant = FLineTenant, signIn = FPendingSignIn] {
    self->RunOutside(line, tenant, TAtrasoDaLinha{}, signIn);
  };
  if (FPendingSignIn) {
    FServing = !FFacts.Authenticated;
    if (FServing) FServer.Serving(*this, true);  // never given up while its sign-in is served
    FServer.Scheduler().SubmitSignIn(FRemoteIP, std::move(job));
  } else
    FServer.Scheduler().SubmitOutside(FLineTenant, std::move(job));
  FPendingOutside.clear();
  WatchWhileOutside();
}

void TVelmarConnection::RunOutside(const std::string& line, const std::string& tenant, TAtrasoDaLinha before,
                                   bool signIn, TVezDaLinha vez) {
  std::string reply;
  bool failed = false;
  TBuiltReply built;
  std::chrono::milliseconds delay{0};
  // The next run has waited the address's delay, unless this wait is the
  // server's; the server's waits in a row are counted.
  TAtrasoDaLinha next{true, {}, false, 0};
  bool serverWait = false;
  // The line's turn for a place, if it waits one; a place that passes to it
  // wakes this run's wait.
  const uint64_t run = ++FRuns;
  auto self = shared_from_this();
  VezDaLinha = std::move(vez);
  VezDaLinha.EsperaVaga = false;
  VezDaLinha.Conhecido = signIn && KnownPeers().IsKnown(FRemoteIP, TickMs());
  VezDaLinha.Despertar = [weak = std::weak_ptr<TVelmarConnection>(self), run] {
    auto c = weak.lock();
    return c && c->PlaceFree(run);
  };
  // A client that left while the line waited in the queue gets nothing run.
  if (!Ended() && FKill == TKill::None) {
    try {
      // The pool's thread serves many connections: the sign-in limits, the
      // new session's holder and the audit trail read this request's own address.
      RequestPeerAddress = FRemoteIP;
      AtrasoDaLinha = TAtrasoDaLinha{before.Esperou, {}, false, before.Voltas};
      // Within the reply budget as on a request worker: its reads metered,
      // its reply built within its tenant's room.
      built = BuildReply(FServer, line, tenant, reply);
      delay = AtrasoDaLinha.Pedido;
      serverWait = AtrasoDaLinha.DoServidor;
      if (serverWait) next = TAtrasoDaLinha{before.Esperou, {}, false, before.Voltas + 1};
    } catch (const std::exception& e) {
      Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
      failed = true;
    } catch (...) {
      failed = true;
    }
  }
  // This thread serves other connections next.
  ConnDiagCommand.clear();
  RequestPeerAddress.clear();
  AtrasoDaLinha = TAtrasoDaLinha{};
  TVezDaLinha after = std::move(VezDaLinha);
  VezDaLinha = TVezDaLinha{};
  after.Despertar = nullptr;
  // Turns the line does not wait for now (it was answered, or waits for
  // something else than a place) are given up: their places go on.
  if (failed || delay == std::chrono::milliseconds::zero() || !after.EsperaVaga) after.Desistir();
  // Answered, a turn of the checks it may have held is free: the next waiter
  // tries. A line sent back to wait held none, so waiters never wake each
  // other in a loop while every turn is taken.
  if (signIn && (failed || delay == std::chrono::milliseconds::zero())) FServer.SignInDone();
  if (!failed && delay > std::chrono::milliseconds::zero()) {
    // A wait the server asks (its list, the lane's share of a database, the
    // role's check connections) runs on the connection's timer, as the
    // server's time. A line that waited its address's delay is never delayed
    // again by its address: what it is asked now is a turn of the checks
    // only PostgreSQL makes, which it waits for without a timer of its own.
    const bool turn = signIn && !serverWait && before.Esperou;
    Post([self, line, delay, next, turn, signIn, after = std::move(after), run]() mutable {
      if (turn)
        self->AwaitTurn(line, next);
      else
        self->DelaySignIn(line, delay, next, signIn, std::move(after), run);
    });
    return;
  }
  // Counted here, as on a request worker, before the reply goes out: a large
  // one that does not fit is refused; the outcome of a line that wrote goes.
  size_t counted = 0;
  if (!failed) {
    TReplyBudget& budget = FServer.Replies();
    TReplyLimit limit = built.Fits ? TReplyLimit::None : built.Limit;
    if (built.Fits && reply.size() + 1 >= TReplyBudget::kAlwaysFits) {
      if (built.Wrote)
        budget.Force(tenant, reply.size() + 1);
      else
        limit = budget.Charge(tenant, reply.size() + 1);
      if (limit == TReplyLimit::None) counted = reply.size() + 1;
    }
    if (limit != TReplyLimit::None) {
      FServer.LogBudgetRefusal(reply.size(), limit, FRemoteIP);
      reply = RefusalLine(line, budget.RefusalMessage(limit));
    }
  }
  Post(
      [self, reply = std::move(reply), tenant, counted, failed] { self->OutsideDone(reply, tenant, counted, failed); });
}

// The line's reply was dropped unsent: it runs again once the delay is over,
// checked then. The connection stays in its phase meanwhile (the socket
// watched) and holds no thread. Two clocks see the wait apart: the
// admission's counts every wait on a timer, its address's delay or one the
// server asked (a place, a turn, the list), in its token-less life and its
// block's share, so a stranger's line left waiting holds nothing for free
// (it may be given up meanwhile); its token deadline counts none of it, the
// phase staying the call's, so a sign-in the server slowed is not cut for it.
// A line that is no sign-in (a wait its command asked, as the schema update
// for a table in use) runs again in its tenant's share of the outside pool.
void TVelmarConnection::DelaySignIn(std::string line, std::chrono::milliseconds delay, TAtrasoDaLinha next, bool signIn,
                                    TVezDaLinha vez, uint64_t run) {
  FVezEspera = std::move(vez);
  FWaitRun = run;
  if (Ended()) {
    GiveUpTurn();
    return;
  }
  // At a stop the line has not begun: it closes now, as one already waiting
  // does (Quiesce), even when the stop came while its delay was reckoned.
  if (FKill != TKill::None || FQuiesce) {
    Close(false);
    return;
  }
  if (FServing) FServer.Delayed(*this);
  // A place passed to it before it began to wait: it goes at once.
  if (!FVezEspera.Turnos.empty() && FWokenRun == run) delay = std::chrono::milliseconds::zero();
  auto self = shared_from_this();
  FDelayArmed = true;
  // A timer of the context: its lines lend it while it runs, so that it
  // rings on time whatever they wait for.
  FServer.Scheduler().Armed(FWorker, 1);
  FDelay.expires_after(delay);
  FDelay.async_wait(
      asio::bind_executor(FStrand, [self, line = std::move(line), next, signIn](const boost::system::error_code& ec) {
        self->FServer.Scheduler().Armed(self->FWorker, -1);
        self->FDelayArmed = false;
        // Woken by the place passed to it, not stopped.
        const bool woken = !self->FVezEspera.Turnos.empty() && self->FWokenRun == self->FWaitRun;
        self->SignInDelayOver(line, next, woken ? boost::system::error_code{} : ec, signIn);
      }));
}

bool TVelmarConnection::PlaceFree(uint64_t run) {
  if (Ended()) return false;
  auto self = shared_from_this();
  Post([self, run] {
    self->FWokenRun = run;
    if (self->FDelayArmed && self->FWaitRun == run && !self->FVezEspera.Turnos.empty()) self->FDelay.cancel();
  });
  return true;
}

void TVelmarConnection::GiveUpTurn() {
  FVezEspera.Desistir();
  FVezEspera = TVezDaLinha{};
}

// Its address failed and as many checks as such addresses may run at once
// are running: it waits, holding no timer and no thread, until a sign-in
// line ends (or the server's watch gives a waiter a try), then runs again.
// The time is its address's, like a delay.
void TVelmarConnection::AwaitTurn(std::string line, TAtrasoDaLinha next) {
  if (Ended()) return;
  if (FKill != TKill::None || FQuiesce) {
    Close(false);
    return;
  }
  if (FServing) FServer.Delayed(*this);
  auto self = shared_from_this();
  FDelayArmed = true;
  FDelay.expires_at(asio::steady_timer::time_point::max());
  FDelay.async_wait(
      asio::bind_executor(FStrand, [self, line = std::move(line), next](const boost::system::error_code&) {
        // Only a wake (TurnFree, WakeIfKilled) or the close ends this wait.
        self->FDelayArmed = false;
        self->FTurnAwaited = 0;
        self->SignInDelayOver(line, next, {}, true);
      }));
  FTurnAwaited = ++FTurnGen;
  FServer.AwaitTurn(self, FTurnAwaited);
}

bool TVelmarConnection::TurnFree(uint64_t gen) {
  if (gen == 0 || FTurnAwaited.load() != gen) return false;
  auto self = shared_from_this();
  Post([self, gen] {
    if (self->FTurnAwaited == gen && !self->Ended()) self->FDelay.cancel();
  });
  return true;
}

void TVelmarConnection::SignInDelayOver(std::string line, TAtrasoDaLinha next, const boost::system::error_code& ec,
                                        bool signIn) {
  if (Ended()) return;  // closed meanwhile
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  if (ec) return;
  if (FServing) FServer.Serving(*this, true);  // back on the lane
  auto self = shared_from_this();
  // The turn goes with the line: its run gives it up if the client leaves meanwhile.
  auto job = [self, line = std::move(line), tenant = FLineTenant, next, signIn, vez = std::move(FVezEspera)] {
    self->RunOutside(line, tenant, next, signIn, vez);
  };
  FVezEspera = TVezDaLinha{};
  if (signIn)
    FServer.Scheduler().SubmitSignIn(FRemoteIP, std::move(job));
  else
    FServer.Scheduler().SubmitOutside(FLineTenant, std::move(job));
}

void TVelmarConnection::OutsideDone(const std::string& reply, const std::string& tenant, size_t counted, bool failed) {
  // Given back unless it goes out.
  struct TUnsent {
    TReplyBudget& Budget;
    const std::string& Tenant;
    size_t Bytes;
    ~TUnsent() {
      if (Bytes > 0) Budget.Release(Tenant, Bytes);
    }
  } unsent{FServer.Replies(), tenant, counted};
  ReleaseOutsideLine();
  ++FWaitGen;
  if (FWaitArmed) {
    FWaitArmed = false;
    boost::system::error_code ec;
    FSocket.cancel(ec);  // the watch's handler sees a stale generation and does nothing
  }
  if (Ended()) return;  // closed meanwhile: the reply is dropped
  bool last = false;    // its token-less life allows no further failed sign-in
  if (FServing) {
    FServing = false;
    FServer.Serving(*this, false);  // answered: quiet from now on
    last = !failed && !Succeeded(reply) && FServer.SignInFailed(*this);
    if (!failed && Succeeded(reply)) FServer.SignedIn(*this);
  }
  SetPhase(TPhase::Running);
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  if (failed) {
    FinishBatch(TReadResult::Close);
    return;
  }
  unsent.Bytes = 0;
  SendLine(reply, tenant, counted);
  if (last) {
    Logger().Debug("Conexão sem token: tentativas de login esgotadas — fechando após a resposta: " + FRemoteIP);
    FinishBatch(TReadResult::Close);
    return;
  }
  CheckHolder();
  // The lines the client sent meanwhile, in order.
  ProcessBuffered();
}

void TVelmarConnection::WatchWhileOutside() {
  if (FInputEnded) {
    WatchForReset();
    return;
  }
  if (FBuffer.size() >= kWaitReadLimit) return;
  FWaitArmed = true;
  ReadArmed();
  auto self = shared_from_this();
  const uint64_t gen = FWaitGen;
  FSocket.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(
                         FStrand, [self, gen](const boost::system::error_code& ec) { self->OnWaitReadable(gen, ec); }));
}

void TVelmarConnection::OnWaitReadable(uint64_t gen, const boost::system::error_code& ec) {
  if (gen != FWaitGen || FPhase != TPhase::Outside) return;  // the call has ended
  FWaitArmed = false;
  if (FKill != TKill::None || ec) {
    Close(false);
    return;
  }
  const TThreadChunk chunk;
  boost::system::error_code rec;
  const size_t n = FSocket.read_some(chunk.Buffer(), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    WatchWhileOutside();
    return;
  }
  if (rec == asio::error::eof) {
    // The client shut its sending side (a shell client whose input ended,
    // `nc -N`): no further line comes, but the call and the lines already
    // here are still answered, a sign-in waiting on the server's timer (a
    // delay, a turn, a place) too. A client that closed outright cannot be
    // told from it until a reply reaches it: its wait stays bounded by its
    // token-less life and its block's share. One that resets is noticed.
    FInputEnded = true;
    WatchForReset();
    return;
  }
  if (rec) {
    // The client left: its session ends now, the call's reply is dropped.
    Close(false);
    return;
  }
  // What it sent meanwhile waits for the call's reply, counted as any line.
  Arrived(chunk.Bytes(n));
  Keep(chunk.Bytes(n));
  WatchWhileOutside();
}

// After the client's end of input only a reset (or an error a keep-alive
// probe met) can say that nobody reads the reply any more; the socket,
// readable for good at its end of input, is watched for that alone.
void TVelmarConnection::WatchForReset() {
  FWaitArmed = true;
  auto self = shared_from_this();
  const uint64_t gen = FWaitGen;
  FSocket.async_wait(tcp::socket::wait_error,
                     asio::bind_executor(FStrand, [self, gen](const boost::system::error_code& ec) {
                       if (gen != self->FWaitGen || self->FPhase != TPhase::Outside) return;  // the call has ended
                       self->FWaitArmed = false;
                       int err = 0;
                       socklen_t len = sizeof err;
                       if (self->FKill != TKill::None || ec ||
                           ::getsockopt(self->FFd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
                         self->Close(false);
                         return;
                       }
                       self->WatchForReset();
                     }));
}

// Closing ----------------------------------------------------------------------

void TVelmarConnection::Close(bool graceful) {
  if (Ended()) return;
  // Graceful or not, the phase says closed from here on: an outside call
  // not yet started runs nothing, and one still running drops its reply.
  SetPhase(TPhase::Closing);
  FDelay.cancel();  // a sign-in's delay: nothing runs after it
  GiveUpTurn();     // and the place passed to it goes to the next
  ReleaseShare();
  FServer.Closing(*this);
  // The sessions it presented end with it (their pooled connections closed
  // meanwhile, as a line would).
  try {
    const TRequestScheduler::TLine ending(FServer.Scheduler(), FWorker, FFd);
    BeforeDestroy();
  } catch (const std::exception& e) {
    Logger().Error("Erro ao encerrar conexão", e);
  } catch (...) {
  }
  FServer.Destroyed();
  if (graceful && FKill == TKill::None) {
    // Let the replies already sent reach the peer: half-close, then drain
    // what the peer still sends for a moment, so the close is not a reset.
    boost::system::error_code ec;
    FSocket.shutdown(tcp::socket::shutdown_send, ec);
    FFacts.DrainUntil = TickMs() + kDrainMs;
    FServer.WatchBy(FFacts.DrainUntil);
    Drain();
  } else {
    CloseSocket();
  }
}

void TVelmarConnection::Drain() {
  auto self = shared_from_this();
  FSocket.async_wait(tcp::socket::wait_read, asio::bind_executor(FStrand, [self](const boost::system::error_code& ec) {
                       if (ec || self->FKill != TKill::None) {
                         self->CloseSocket();
                         return;
                       }
                       const TThreadChunk chunk;
                       boost::system::error_code rec;
                       self->FSocket.read_some(chunk.Buffer(), rec);
                       if (rec && rec != asio::error::would_block && rec != asio::error::try_again)
                         self->CloseSocket();
                       else
                         self->Drain();
                     }));
}

void TVelmarConnection::CloseSocket() {
  SetPhase(TPhase::Closed);
  FServer.Unregister(*this);  // the accept thread no longer sees the descriptor
  // Its replies' and waiting line's counts go back first: once its peer
  // sees the close, a line sent again finds its tenant's share whole. The
  // buffers go after the close, which ends any write still reading them.
  UseRoom();
  ReleaseCharges();
  ReleaseOutsideLine();
  if (FSocket.is_open()) FServer.Scheduler().Forget(FWorker, FFd);
  boost::system::error_code ec;
  FSocket.shutdown(tcp::socket::shutdown_both, ec);
  FSocket.close(ec);
  FOut.clear();
  FOut.shrink_to_fit();
  FBuffer.clear();
  FBuffer.shrink_to_fit();
  InputShrunk();
}

// Accept-thread side -----------------------------------------------------------

bool TVelmarConnection::HasInput() const {
  int waiting = 0;
  return ::ioctl(FFd, FIONREAD, &waiting) == 0 && waiting > 0;
}

uint64_t TVelmarConnection::Watch(uint64_t now) {
  uint64_t due = kNoDeadline;
  if (const uint64_t since = FRoomSince; since != 0) {
    if (now - std::min(now, since) >= kKeepRoomMs) {
      auto self = shared_from_this();
      Post([self, since] { self->DropRoom(since); });
      due = now + kWatchLookMs;  // until its strand has given the room back
    } else {
      due = since + kKeepRoomMs;
    }
  }
  NoteAcknowledged(FFacts, FFd, now);
  const TKill why = JudgeDeadlines(FFacts, now);
  if (why == TKill::None) return std::min(due, NextDeadline(FFacts, now));
  // Ended already, or now: looked at again until its strand has closed it.
  due = std::min(due, now + kWatchLookMs);
  if (why != TKill::DrainOver && FKill != TKill::None) return due;
  switch (why) {
    case TKill::AuthDeadline: Logger().Debug("Prazo de autenticação esgotado — fechando: " + FRemoteIP); break;
    case TKill::PartialLine:
      Logger().Warning(
          fmt::format("Linha incompleta há mais de {} s — desconectando: {}", FFacts.PartialLineMs / 1000, FRemoteIP));
      break;
    case TKill::Idle:
      FFacts.IdleNotified = true;
      Logger().Debug("Idle timeout não-autenticado — fechando: " + FRemoteIP);
      break;
    case TKill::WriteTimeout: FServer.LogWriteStall(FRemoteIP); break;
    default: break;
  }
  Kill(why);
  return due;
}

void TVelmarConnection::Quiesce() {
  FQuiesce = true;
  auto self = shared_from_this();
  Post([self] {
    // Waiting for a line: nothing of it ran, so the connection closes now
    // (StartRead closes the others once their replies are out). So does one
    // whose sign-in line waits out its address's delay or a turn on the
    // lane: that line has not begun either, and a guesser's delay never
    // holds the stop.
    if (self->FPhase == TPhase::Reading) {
      boost::system::error_code ec;
      self->FSocket.cancel(ec);
    } else if (self->FPhase == TPhase::Outside && self->FDelayArmed) {
      self->Kill(TKill::Shutdown);
    }
  });
}

// Ends the connection from outside its strand: the pending (or next)
// operation fails, and the strand closes the connection.
void TVelmarConnection::Kill(TKill why) {
  TKill none = TKill::None;
  FKill.compare_exchange_strong(none, why);
  ::shutdown(FFd, SHUT_RDWR);
  // A connection with nothing pending has no operation to fail. One wake
  // at a time: it reads the state when it runs, so it serves a Kill that
  // comes before then too (the watch's rounds, repeated until the strand
  // closes the connection, queue nothing behind a busy strand).
  if (FWakePending.exchange(true)) return;
  auto self = shared_from_this();
  Post([self] {
    self->FWakePending = false;
    self->WakeIfKilled();
  });
}

}  // namespace velmar
