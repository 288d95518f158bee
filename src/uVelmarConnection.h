#pragma once
// One client connection: it reads lines, answers each in request order, and
// owns its one phase (TPhase), which says what it is doing at any moment.
//
// A connection has at most one operation at a time: a read, the processing
// of the lines it brought (inline, on the worker that completed the read),
// the write of replies the socket could not take at once, or one line on the
// outside-call pool. Replies go out straight from the worker, so a request
// crosses no thread on its way. While its line runs outside, the connection
// takes no further line (replies stay in request order); it only watches its
// socket, so that a client that resets is closed at once and its reply
// dropped. A client that shuts its sending side sends no more lines: the
// call and the lines it sent before are answered, in order, and then the
// connection closes.
//
// Every connection is read from the start. Each line is charged to the
// session of the token it carries, not to the first one the connection
// presented: the connection asks the session manager (uClientSession)
// whether that session is alive and presents it there (the session then ends
// with the connection; the manager decides), asks admission (uAdmission) to
// count it for that session's tenant and holder, and asks scheduling
// (uRequestScheduler) for a worker or an outside-call thread in that
// tenant's share; sign-in lines run on the sign-in lane. A sign-in line whose
// address must wait first (the sign-in policy, uLimiteLogin), or that waits
// its turn for one of its tenant's sign-in places or checks (uVagas: woken
// when the place passes to it), waits on the connection's own timer, its
// socket watched, and then goes back to the lane: no thread waits for it.
// Such a wait is the client's time in its token-less life, and a client
// without a token that closes meanwhile is closed at once: its line, its
// turn and its descriptor are given back. One that must then wait a turn
// of the checks only PostgreSQL makes waits for a sign-in line to end (the
// server wakes the waiters, their addresses in turn): no timer polls for it, so a thousand
// waiting connections cost nothing until their turn. A refused token is
// answered with the limit named and the connection closes, that session
// untouched. The watch (uConnectionWatch) judges its deadlines: a reply the
// peer is slow to read is written as fast as the peer takes it; only a peer
// that takes nothing of it for the write-stall time is closed.
//
// A connection without a token holds no read buffer of its own: it waits
// until its socket is readable and reads into the read buffer of the thread
// its handler runs on. A signed-in one reads into a small room of its own
// (kReadRoom), so that its socket stays armed by its edge-triggered
// registration, not re-armed a line; what does not fit there is read behind
// it into the thread's buffer. Either way it runs the lines it finds where
// they were read, and keeps (FBuffer) only the line still under way and the
// lines waiting behind one that waits. That room is counted in
// the reply budget: for a connection without a token from its first page,
// for its address, so a few addresses holding unfinished lines on many
// connections cost only themselves; an idle connection holds none. A line
// handed to the outside-call pool or the sign-in lane counts the same way
// while it waits and runs there (a turn, its address's delay).
//
// Threads: every handler of a connection runs on its strand, in the context
// of the request worker it was accepted on (run by that worker, or by a
// spare lent to it while the worker's threads are inside lines; a handler
// posted from another thread goes through Post, which lends it if needed).
// One exception: a line that waited for its tenant's share, its connection
// parked (nothing of it pending, no handler of it queued or running), is run
// by the thread that gave the slot back at the end of its batch, whatever
// its worker (TakeGrant): that thread holds the connection (FHand) until
// the line's batch is done, handlers posted meanwhile wait for it, and what
// the batch arms (the next read, a slow write) completes on the strand.
// Only RunOutside runs on an outside-call thread, while the strand
// takes nothing of the connection but the socket watch, and it reads only
// FPhase, FKill and the fixed fields. The accept thread never touches the
// socket object or the buffers: it reads FFacts and ends a connection through
// Kill (shuts the descriptor down; the pending operation fails on the strand,
// which closes the connection there), and it reads FRoomSince and posts
// DropRoom to the strand, which gives the room back there.

#include "Core/uVagas.h"
#include "uAdmission.h"
#include "uConnectionWatch.h"
#include "uReplyBudget.h"
#include "uServerTypes.h"

#include <boost/asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmar {

class TVelmarAsyncServer;

inline constexpr size_t MAX_LINE_BUFFER = 4194304;
inline constexpr int MAX_REQ_PER_SEC = 30;
// A connection runs its next line only while less than this of its replies
// waits unsent, and none at all while the server's reply budget or its
// tenant's share is full (uReplyBudget): a client that sends many lines and
// reads nothing holds at most this plus one reply of the server's memory.
inline constexpr size_t MAX_UNSENT_BYTES = 2 * 1024 * 1024;

// Outside: the line went to the outside-call pool (or the sign-in lane); no further line is taken
// until its reply is queued. Parked: the line waits for its tenant's share of
// the request workers; it stays first in the buffer. Unsent: the replies not
// yet sent reached MAX_UNSENT_BYTES, or the reply budget is full; the next
// line runs once they are out.
enum class TReadResult { Continue, Close, Outside, Parked, Unsent };

// What the connection is doing; written on its strand only.
enum class TPhase : uint8_t {
  Reading,  // a read is pending
  Queued,   // its line waits for its tenant's share of the workers, nothing pending: ShareGranted goes on
  Running,  // its lines run on this worker
  Writing,  // replies wait for the peer to read them
  Outside,  // its line runs on the outside-call pool; the socket is only watched
  Closing,  // half-closed after its last reply, draining what the peer still sends
  Closed,
};

// The client's address as text; an IPv4 peer on a dual-stack socket reads as
// plain IPv4. Empty when the socket has no peer any more.
std::string PeerAddress(const boost::asio::ip::tcp::socket& s);

class TVelmarConnection : public std::enable_shared_from_this<TVelmarConnection> {
 public:
  // `worker`: the request worker whose context the socket was accepted on.
  TVelmarConnection(TVelmarAsyncServer& server, uint64_t id, boost::asio::ip::tcp::socket socket, int worker);
  ~TVelmarConnection();

  // What a signed-in connection reads into while it waits for a line: a
  // usual line in one read.
  static constexpr size_t kReadRoom = 512;

  uint64_t Id() const { return FId; }
  const std::string& RemoteIP() const { return FRemoteIP; }
  // Bytes wait unread in its socket: the client has spoken, the server not
  // yet read it. Safe from the accept thread.
  bool HasInput() const;
  void Start();  // the first read

  // Accept thread, under the server's connection lock: enforces a deadline
  // that passed; when the watch must look at this connection next.
  uint64_t Watch(uint64_t now);
  void Kill(TKill why);
  // The server stops: the lines already read run to their replies, then the
  // connection closes; one waiting for its next line closes at once. Any thread.
  void Quiesce();

  // The protocol of one line (on the strand).
  // `arrived`: bytes just read into the thread's read buffer, not yet kept.
  TReadResult OnRead(bool resume = false, std::string_view arrived = {});
  TReadResult ProcessLine(std::string_view line);
  static bool IsHttpOrInvalidRequest(std::string_view line);
  static std::string ExtractTokenFromRequest(std::string_view line);
  std::string ExtractClientIDFromToken(const std::string& token);
  // `counted`: the bytes of `text` already counted in the reply budget for
  // `tenant` (an outside line's reply); else it is counted here.
  void SendLine(std::string_view text, const std::string& tenant = {}, size_t counted = 0);
  void BeforeDestroy();

 private:
  // `handler` on the strand, from any thread (uRequestScheduler::Post),
  // once no line of the connection runs elsewhere (RunPosted).
  template <class Handler>
  void Post(Handler&& handler);
  // Who has the connection while its line waits for its tenant's share (FHand).
  enum class THand : uint8_t { Strand, Parked, Away };
  static THand HandOf(uint64_t v);
  template <class Handler>
  void RunPosted(Handler& handler);
  void Park();
  void TakeGrant(const std::string& tenant);  // on the thread that gave the slot back
  void PostGranted(const std::string& tenant);
  void SetPhase(TPhase p);
  void Rewatch();                        // a fact changed that may bring a deadline nearer
  bool AuthExpired(uint64_t now) const;  // the client's 15 s to present a token are spent
  bool Ended() const { return FPhase.load() >= TPhase::Closing; }

  // Reading and writing.
  void StartRead();
  void Arrived(std::string_view bytes);  // bytes just read: counted for the line rate
  bool Keep(std::string_view bytes);     // into FBuffer, its room counted first; false: it cannot be held
  // FBuffer's room for `need` bytes, `arriving` the bytes about to join it,
  // counted first (TReplyBudget::TakeLine).
  bool GrowInput(size_t need, std::string_view arriving);
  void InputShrunk();  // FBuffer's room counted no more than it holds
  // The line handed to the outside-call pool (FPendingOutside) counts as it
  // did while it was received, until its reply is queued; false: it cannot
  // be held (FInputRefused set, the line dropped).
  bool CountOutsideLine();
  void ReleaseOutsideLine();
  void ReadArmed();  // the socket is read again: the pause since the last read was the server's
  // The tenant of a live token that the line being received starts with
  // (FBuffer's unfinished line, then `arriving`).
  std::string ArrivingLineTenant(std::string_view arriving) const;
  void OnReadable(const boost::system::error_code& ec);            // without a token: the socket is readable
  void OnReadSome(const boost::system::error_code& ec, size_t n);  // signed in: `n` bytes in FReadRoom
  void Received(std::string_view arrived);                         // bytes just read: counted, then run
  // The lines of `in` from `pos`, up to one that waits (pos stays at its
  // start) or the unfinished one (pos at its start).
  TReadResult RunLines(std::string_view in, size_t& pos, bool resume);
  void FlushOutput();                      // non-blocking send of what is pending
  void WriteRest(TReadResult r);           // waits for the slow peer, then FinishBatch
  void OutputSent();                       // every pending reply is out
  void FinishBatch(TReadResult r);         // after processing: write the rest, then go on
  bool OverShare();                        // its unsent replies must go out before its next line
  void WriteReply(std::string_view line);  // the line's reply into FOut, within the reply budget
  void ChargeReply(size_t from, bool mayRefuse, std::string_view line);     // FOut past `from` counted in it
  void RefuseReply(size_t from, TReplyLimit limit, std::string_view line);  // FOut past `from` answered so instead
  void Counted(const std::string& tenant, size_t bytes);  // FOut holds `bytes` more counted for `tenant`
  void CountUnsent();                                     // replies wait in FOut: all it holds counts
  void ReleaseCharges();                                  // every reply counted is out, or the connection closes
  void KeepRoom();                                        // FOut is empty: a large room kept while it fits, counted
  void UseRoom();                                         // its room counted no more: replies go into it
  void DropRoom(uint64_t since);                          // the room kept since `since` was not used again
  // The lines in FBuffer and `arrived`, then FinishBatch.
  void ProcessBuffered(bool resume = false, std::string_view arrived = {});
  TReadResult RunLine(std::string_view line);  // a line past its checks
  TReadResult RunHere(std::string_view line);  // on this worker, within the tenant's share

  // Admission.
  TReadResult PresentToken(std::string_view line, std::string token, bool signIn);  // signIn: the line signs in
  TReadResult CountFor(const TClientInfoPtr& info, bool signIn = false);            // signIn: for the tenant, no holder
  TReadResult Refuse(std::string_view line, TCap cap);
  void CheckHolder();  // the line's session may have got another user

  // Scheduling.
  void ShareGranted(const std::string& tenant);
  void ReleaseShare();
  void WakeIfKilled();  // a connection with nothing pending that the accept thread ended
  void SubmitOutside();
  // On an outside-call thread; `tenant` is the line's, `signIn`: a sign-in
  // line; `vez`: the turn it waits for a place, from its run before.
  void RunOutside(const std::string& line, const std::string& tenant, TAtrasoDaLinha before, bool signIn,
                  TVezDaLinha vez = {});
  // `counted`: what of `reply` RunOutside counted in the reply budget.
  void OutsideDone(const std::string& reply, const std::string& tenant, size_t counted, bool failed);
  // The sign-in line must wait `delay` first (its address failed, or the
  // server's list, a place or a check of its tenant asked it to): a timer of
  // the connection, its socket watched, then the line goes back to the
  // sign-in lane and runs with `next` (whether it has waited its address's
  // delay, the server's waits in a row). Every such wait counts in its
  // token-less life and its block's share, never against its token
  // deadline. A line that waits its turn for a place
  // (`vez` set, of its run `run`) is woken early when the place passes to it
  // (PlaceFree). A line that is no sign-in (`signIn` false: its command asked
  // a pause, as the schema update for a table in use) goes back to its
  // tenant's share of the outside pool instead.
  void DelaySignIn(std::string line, std::chrono::milliseconds delay, TAtrasoDaLinha next, bool signIn,
                   TVezDaLinha vez = {}, uint64_t run = 0);
  void SignInDelayOver(std::string line, TAtrasoDaLinha next, const boost::system::error_code& ec, bool signIn);
  // Its turns for places are given up (the connection closes, or the line
  // takes another road).
  void GiveUpTurn();
  // Its line waited its delay and must wait a turn of the checks: no timer,
  // woken by TurnFree when a sign-in line ends.
  void AwaitTurn(std::string line, TAtrasoDaLinha next);

 public:
  // Any thread: wakes the connection if it still waits turn `gen` (false: it does not).
  bool TurnFree(uint64_t gen);
  // Any thread: a place passed to the line of run `run`; false: the
  // connection has ended (the place goes to the next).
  bool PlaceFree(uint64_t run);

 private:
  void WatchWhileOutside();  // notices a client that leaves during the call
  // Its client ended its input during the call: a reset closes the
  // connection at once (its line, turn and descriptor given back).
  void WatchForReset();
  void OnWaitReadable(uint64_t gen, const boost::system::error_code& ec);

  // Closing.
  void Close(bool graceful);
  void Drain();  // graceful close: read until the peer closes
  void CloseSocket();

  // Fixed at construction.
  TVelmarAsyncServer& FServer;
  const uint64_t FId;  // its name for the admission and the session manager
  boost::asio::ip::tcp::socket FSocket;
  const int FWorker;                                                    // the request worker whose context runs it
  boost::asio::strand<boost::asio::io_context::executor_type> FStrand;  // runs every handler of the connection
  const int FFd;  // for the accept thread's shutdown(); valid while the connection is registered
  std::string FRemoteIP;

  // The one phase; written on the strand, read by RunOutside.
  std::atomic<TPhase> FPhase{TPhase::Reading};

  // Strand only.
  std::unique_ptr<char[]> FReadRoom;  // kReadRoom bytes, a signed-in connection's; written by its pending read
  std::string FBuffer;                // the line under way, and the lines behind one that waits; empty when idle
  // FBuffer's room, all of it, counted in the reply budget (TakeLine) for
  // FInputTenant; empty: as a connection without a token, for its address.
  size_t FInputCounted = 0;
  std::string FInputTenant;
  // Its line could not be counted: what follows is dropped, and once the
  // lines before it are answered it is answered so and closes.
  TReplyLimit FInputRefused = TReplyLimit::None;
  std::string FOut;  // replies not yet taken by the socket; its room counted while they wait or kept (KeepRoom)
  size_t FOutSent = 0;
  size_t FRoomCounted = 0;  // FOut's room beyond its replies counted in the reply budget's rooms, for FRoomTenant
  std::string FRoomTenant;
  std::atomic<uint64_t> FRoomSince{
      0};  // tick a room (the reply's or the read buffer's) was last kept; 0: none (read by Watch)
  std::vector<std::pair<std::string, size_t>> FCharges;  // FOut's replies counted in the reply budget, by tenant
  size_t FCounted = 0;                                   // their sum: FOut's bytes counted
  bool FWriteFailed = false;
  std::string FPendingOutside;  // the line handed to the outside-call pool once the replies before it are out
  // That line's bytes, counted in the reply budget (TakeLine) for
  // FOutsideTenant (empty: for its address) while it waits and runs.
  size_t FOutsideCounted = 0;
  std::string FOutsideTenant;
  bool FPendingSignIn = false;            // it runs on the sign-in lane, in the share of its peer address
  bool FServing = false;                  // a token-less connection's sign-in line is on the lane
  boost::asio::steady_timer FDelay;       // a sign-in line's delay (its address failed), or its wait for a turn
  bool FDelayArmed = false;               // FDelay's wait is pending
  uint64_t FTurnGen = 0;                  // the turns it has waited
  std::atomic<uint64_t> FTurnAwaited{0};  // the turn it waits now; 0: none (read by TurnFree)
  std::atomic<uint64_t> FRuns{0};         // runs of its lines on the lane or the outside pool (any thread)
  TVezDaLinha FVezEspera;                 // the turns for places its line holds while it waits on the timer
  uint64_t FWaitRun = 0;                  // the run whose line waits on FDelay
  uint64_t FWokenRun = 0;                 // the last run a place passed to
  std::atomic<bool> FQuiesce{false};      // the server stops: no line is read any more
  bool FInputEnded = false;               // the client shut its sending side while a line ran outside: no read follows
  uint64_t FWaitGen = 0;                  // tells a stale socket watch from the current one
  bool FWaitArmed = false;

  // Admission and sessions (strand only).
  TCap FRefused = TCap::None;              // a cap refused it: the line is answered so, and it closes
  std::string FToken;                      // of its latest line that carried one; a line without refreshes it
  std::optional<std::string> FCountedFor;  // the tenant and holder admission counts it for (unset: none yet)
  TClientInfoPtr FCountedInfo;             // the session record FCountedFor was last found for ...
  bool FCountedSignIn = false;             // ... and whether for a sign-in line
  // The line rate is the client's: lines count when they arrive, and a long
  // time the server spent on this connection's own lines without reading
  // (lines waiting in the socket meanwhile) widens the window by as much.
  int32_t FRateCount = 0;      // lines arrived in the window
  uint64_t FRateWindow = 0;    // tick the window started
  uint64_t FRateBusy = 0;      // ms of the window a line of it kept the socket unread (long pauses only)
  uint64_t FReadPausedAt = 0;  // tick the last read ended, until the next one is armed
  int32_t FRateLeft = -1;      // lines still run before the close (-1: within the rate)
  bool FRateLineEmpty = true;  // the line arriving has no text yet
  uint64_t FBusySince = 0;     // when its lines began to be served (queued, running, outside, delayed)

  // While its line waits for its tenant's share with nothing of it pending,
  // the connection is parked; the thread the slot passes to at the end of
  // its own batch takes it (Away) and runs the line, and its posted
  // handlers are kept meanwhile, posted again once that thread gives it
  // back. THand in the low two bits; above them, the times it was taken.
  std::atomic<uint64_t> FHand{0};
  std::mutex FHandLock;                              // guards FHandDeferred
  std::vector<std::function<void()>> FHandDeferred;  // posted while a line of it ran elsewhere

  // Scheduling (strand only, or the thread that took it).
  TLineSession FLineSession;  // the session the current line presented, while FLineSessionHeld
  bool FLineSessionHeld = false;
  std::string FLineTenant;            // whose shares the current line runs in; empty: the anonymous one
  std::optional<std::string> FShare;  // the tenant whose request worker it holds

  // For the accept thread.
  TWatchFacts FFacts;
  std::atomic<TKill> FKill{TKill::None};
  // A WakeIfKilled posted and not yet run: a Kill meanwhile posts no other.
  std::atomic<bool> FWakePending{false};
};

}  // namespace velmar
