#include "uAsyncServerHandler.h"

#include "Core/uFairShare.h"
#include "Core/uJson.h"
#include "Core/uJsonLine.h"
#include "Core/uOutsideCalls.h"
#include "Core/uPlatform.h"
#include "uClientSession.h"
#include "uCommandProcessor.h"
#include "uConnectionDiagnostics.h"
#include "uDatabaseManager.h"
#include "uLogger.h"

#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace velmar {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The compact ping is answered here, without building a request.
constexpr std::string_view kPingMarker = "\"command\":\"ping\"";
constexpr std::string_view kPongLine = "{\"status\":\"ok\",\"message\":\"pong\"}";

// Read buffers above this capacity are given back once consumed.
constexpr size_t kKeepBufferCapacity = 256 * 1024;
// The reply buffer keeps its room across replies, so a client that lists
// thousands of rows again and again does not make the allocator map, fault
// in and give back megabytes per reply. It is given back above the hard cap,
// or after this many replies in a row that used less than an eighth of it.
constexpr size_t kKeepReplyCapacityMax = 16 * 1024 * 1024;
constexpr uint32_t kSmallRepliesBeforeRelease = 64;

// How often the accept thread looks at the deadlines, and how long a
// graceful close waits for the peer to close its side.
constexpr auto kWatchPeriod = std::chrono::milliseconds(250);
constexpr uint64_t kDrainMs = 2000;
// A line running longer than this wakes one more request worker.
constexpr auto kNudgeAfter = std::chrono::microseconds(1000);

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

std::string PeerAddress(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

// Lines before a session is bound share one key of the outside-call pool, of
// their own: the database a sign-in names is the client's choice, so an
// anonymous client waits only for other anonymous ones and never spends that
// tenant's share. No database name holds a NUL.
const std::string kAnonymousShareKey = std::string(1, '\0') + "anonimo";

// The signed-in user a session stands for, within its tenant database; empty
// for a session of the legacy "auth" alone (a client, not a user).
std::string SlotUserOf(const TClientInfo& info) {
  if (info.PortalCustomerID != 0) return info.DatabaseName + "\ncliente " + std::to_string(info.PortalCustomerID);
  if (info.UserID != 0) return info.DatabaseName + "\nusuario " + std::to_string(info.UserID);
  return "";
}

// A reply refusing a line: the envelope with the request's own id.
std::string RefusalLine(std::string_view line, const std::string& message) {
  TServerResponse reply(TRequestStatus::rsError, message);
  try {
    json::value v = JsonParse(line);
    if (v.is_object()) reply.RequestID = JStr(v.get_object(), "request_id");
  } catch (...) {
  }
  return reply.ToJSON();
}

void ReleaseIfLarge(std::string& s) {
  if (s.capacity() > kKeepBufferCapacity && s.size() < kKeepBufferCapacity) s.shrink_to_fit();
}

}  // namespace

// ------------------------------------------------------------------ connection

TVelmarConnection::TVelmarConnection(TVelmarAsyncServer& server, uint64_t id, tcp::socket socket)
    : FServer(server),
      FId(id),
      FSocket(std::move(socket)),
      FStrand(asio::make_strand(server.FIo)),
      FFd(FSocket.native_handle()),
      FAcceptedAt(TickMs()) {
  FRemoteIP = PeerAddress(FSocket);
  AfterCreate();
}

TVelmarConnection::~TVelmarConnection() = default;

void TVelmarConnection::AfterCreate() {
  FToken.clear();
  FClientID.clear();
  FAuthenticated = false;
  FRateCount = 0;
  FRateWindow = TickMs();
  FAuthDeadline = FRateWindow + AUTH_TIMEOUT_MS;
  FLastActivity = FRateWindow;
}

bool TVelmarConnection::IsHttpOrInvalidRequest(std::string_view line) { return line.empty() || line[0] != '{'; }

std::string TVelmarConnection::ExtractTokenFromRequest(std::string_view line) {
  // Without the word and without any escape (a key may be written
  // "\u0074oken") no member can be "token": the ping of a connection not
  // yet signed in is answered without a parse.
  if (line.find("token") == std::string_view::npos && line.find('\\') == std::string_view::npos) return "";
  try {
    json::value v = JsonParse(line);
    if (!v.is_object()) return "";
    return JStr(v.get_object(), "token");
  } catch (...) {
    return "";
  }
}

std::string TVelmarConnection::ExtractClientIDFromToken(const std::string& token) {
  if (token.empty() || !FServer.SessionMgr) return "";
  auto info = FServer.SessionMgr->GetClientInfo(token);
  return info ? info->ClientID : "";
}

// Replies go out from the worker that produced them; what the socket does
// not take now is written once the batch of lines is done.
void TVelmarConnection::SendLine(std::string_view text) {
  if (FWriteFailed || FState != TState::Open) return;
  FOut.append(text);
  FOut.push_back('\n');
  FlushOutput();
}

void TVelmarConnection::FlushOutput() {
  while (FOutSent < FOut.size()) {
    boost::system::error_code ec;
    const size_t n = FSocket.write_some(asio::buffer(FOut.data() + FOutSent, FOut.size() - FOutSent), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) {
      FWriteFailed = true;
      return;
    }
    FOutSent += n;
  }
  OutputSent();
}

void TVelmarConnection::OutputSent() {
  const size_t used = FOut.size();
  FOut.clear();
  FOutSent = 0;
  if (FOut.capacity() > kKeepBufferCapacity) {
    FOutSmall = used < FOut.capacity() / 8 ? FOutSmall + 1 : 0;
    if (FOut.capacity() > kKeepReplyCapacityMax || FOutSmall >= kSmallRepliesBeforeRelease) {
      FOut.shrink_to_fit();
      FOutSmall = 0;
    }
  }
  FLastActivity = TickMs();
}

TReadResult TVelmarConnection::OnRead() {
  if (FBuffer.empty()) return TReadResult::Continue;
  if (FBuffer.size() > MAX_LINE_BUFFER) {
    Logger().Warning("Buffer overflow (sem LF) — desconectando: " + FRemoteIP);
    FBuffer.clear();
    return TReadResult::Close;
  }
  size_t pos = 0;
  TReadResult result = TReadResult::Continue;
  for (;;) {
    const size_t lf = FBuffer.find('\n', pos);
    if (lf == std::string::npos) break;
    size_t end = lf;
    if (end > pos && FBuffer[end - 1] == '\r') --end;
    const std::string_view line(FBuffer.data() + pos, end - pos);
    const size_t lineStart = pos;
    pos = lf + 1;
    const TReadResult r = ProcessLine(line);
    if (r == TReadResult::Close || FWriteFailed) {
      result = TReadResult::Close;
      break;
    }
    if (r == TReadResult::Outside) {
      result = r;
      break;
    }
    if (r == TReadResult::Parked) {
      pos = lineStart;  // runs once its tenant's share lets it
      result = r;
      break;
    }
  }
  // Age of the unfinished line: its first bytes came in this read when a
  // line ended here, else with an earlier read.
  if (result == TReadResult::Outside || result == TReadResult::Parked || FBuffer.size() == pos)
    FPartialSince = 0;
  else if (pos > 0 || FPartialSince == 0)
    FPartialSince = TickMs();
  FBuffer.erase(0, pos);
  // A connection that once held a large line does not keep its megabytes.
  ReleaseIfLarge(FBuffer);
  return result;
}

TReadResult TVelmarConnection::ProcessLine(std::string_view line) {
  if (FLineAdmitted) {
    // Checked before it waited for its share.
    FLineAdmitted = false;
    return RunHere(line);
  }
  const uint64_t now = TickMs();
  if (!FAuthenticated && now > FAuthDeadline) return TReadResult::Close;
  if (line.empty()) return TReadResult::Continue;

  ++FRateCount;
  if (now - FRateWindow >= 1000) {
    FRateWindow = now;
    FRateCount = 1;
  } else if (FRateCount > MAX_REQ_PER_SEC) {
#ifndef VELMAR_BENCH_NO_RATE_LIMIT
    Logger().Warning("Rate limit excedido — desconectando: " + FRemoteIP);
    return TReadResult::Close;
#endif
  }

  if (IsHttpOrInvalidRequest(line)) return TReadResult::Close;

  if (FRefused != TCap::None) return Refuse(line, FRefused);
  if (!FAuthenticated) {
    std::string token = ExtractTokenFromRequest(line);
    if (!token.empty()) {
      const TReadResult r = PresentToken(line, std::move(token));
      if (r != TReadResult::Continue) return r;
    }
  }
  if (FAuthenticated && !FToken.empty() && FServer.SessionMgr) FServer.SessionMgr->UpdateActivity(FToken);

  if (ContainsPingMarker(line)) {
    SendLine(kPongLine);
    return TReadResult::Continue;
  }

  if (FServer.FOutside) {
    // A line before the session binds is a sign-in: its database connect
    // runs off the request workers.
    if (!FAuthenticated) {
      FPendingOutside.assign(line);
      FPendingKey = kAnonymousShareKey;
      return TReadResult::Outside;
    }
    if (TCommandProcessor::CallsOutside(line)) {
      FPendingOutside.assign(line);
      FPendingKey = FTenant;
      return TReadResult::Outside;
    }
  }
  const TReadResult r = RunHere(line);
  if (r == TReadResult::Continue) CheckUserBound();
  return r;
}

// The line's token binds the connection to its session, within the caps.
TReadResult TVelmarConnection::PresentToken(std::string_view line, std::string token) {
  TClientInfoPtr info;
  if (FServer.SessionMgr && FServer.SessionMgr->ValidateToken(token)) info = FServer.SessionMgr->GetClientInfo(token);
  if (!info) return TReadResult::Close;
  const std::string user = SlotUserOf(*info);
  if (const TCap cap = FServer.PresentToken(*this, info->DatabaseName, user); cap != TCap::None) {
    // Presented, though refused here: the session no longer ends with the
    // connection that signed in, so it waits for a place of its own.
    FServer.SessionMgr->UpdateActivity(token);
    return Refuse(line, cap);
  }
  FAdmitted = true;
  FToken = std::move(token);
  FTenant = info->DatabaseName;
  FUserBound = !user.empty();
  FAuthenticated = true;
  return TReadResult::Continue;
}

// A cap refused this connection: the line is answered with the limit and
// the connection closes. The token was never bound to it, so its session
// stays valid for the connections that hold it.
TReadResult TVelmarConnection::Refuse(std::string_view line, TCap cap) {
  const std::string message = FServer.FAdmission.RefusalMessage(cap);  // reads the fixed limits only
  Logger().Warning(message + " — recusando: " + FRemoteIP);
  SendLine(RefusalLine(line, message));
  FToken.clear();
  return TReadResult::Close;
}

// A session of the legacy "auth" gets its user from "auth.login" on a line
// of the connection that already presented it: the user's cap counts it then.
void TVelmarConnection::CheckUserBound() {
  if (!FAuthenticated || FUserBound || !FServer.SessionMgr) return;
  const TClientInfoPtr info = FServer.SessionMgr->GetClientInfo(FToken);
  const std::string user = info ? SlotUserOf(*info) : std::string();
  if (user.empty()) return;
  FUserBound = true;
  FRefused = FServer.BindUser(*this, user);
}

TReadResult TVelmarConnection::RunHere(std::string_view line) {
  if (!FHoldsShare) {
    auto self = shared_from_this();
    auto granted = [self] { asio::post(self->FStrand, [self] { self->ShareGranted(); }); };
    if (!FServer.FWorkerShare->Enter(FTenant, std::move(granted))) {
      FLineAdmitted = true;
      return TReadResult::Parked;
    }
    FHoldsShare = true;
  }
  try {
    RequestPeerAddress = FRemoteIP;
    RequestConnectionID = FAuthenticated ? 0 : FId;  // a sign-in of a connection not yet bound
    if (FWriteFailed || FState != TState::Open) {
      FServer.CmdProcessor->ProcessRequest(std::string(line));  // runs; nobody reads the reply
    } else {
      // Written where it goes: no copy of the reply line.
      FServer.CmdProcessor->ProcessRequestInto(line, FOut);
      FOut.push_back('\n');
      FlushOutput();
    }
  } catch (const std::exception& e) {
    RequestConnectionID = 0;
    Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
    return TReadResult::Close;
  }
  RequestConnectionID = 0;
  return TReadResult::Continue;
}

void TVelmarConnection::OnLastOperationIdle() {
  if (FAuthenticated) return;
  Logger().Debug("Idle timeout não-autenticado — fechando: " + FRemoteIP);
  Kill(TKill::Idle);
}

void TVelmarConnection::BeforeDestroy() {
  // Sessions signed in here whose token no line ever presented end with it.
  if (FServer.SessionMgr) FServer.SessionMgr->EndUnpresented(FId);
  if (FToken.empty()) return;
  FClientID = ExtractClientIDFromToken(FToken);
  if (FServer.SessionMgr) FServer.SessionMgr->RemoveSession(FToken);
  if (!FClientID.empty() && FServer.DbMgr) FServer.DbMgr->CloseClientConnections(FClientID);
}

// Worker side: read, process, write ------------------------------------------

void TVelmarConnection::StartRead() {
  if (FInputEnded) {
    // Every line the client sent before it shut its side is answered.
    Close(true);
    return;
  }
  auto self = shared_from_this();
  FSocket.async_read_some(
      asio::buffer(FChunk),
      asio::bind_executor(FStrand, [self](const boost::system::error_code& ec, size_t n) { self->OnReadDone(ec, n); }));
}

void TVelmarConnection::OnReadDone(const boost::system::error_code& ec, size_t n) {
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  if (ec) {
    Close(ec == asio::error::eof);
    return;
  }
  FBuffer.append(FChunk, n);
  FLastActivity = TickMs();
  FIdleNotified = false;
  ProcessBuffered();
}

void TVelmarConnection::ProcessBuffered() {
  TWorkerNudge::TBusy busy(*FServer.FNudge);
  if (!FAdmitted && !LeaveLobby()) return;
  FProcessing = true;
  TReadResult r = TReadResult::Close;
  try {
    r = OnRead();
  } catch (const std::exception& e) {
    Logger().Error("ProcessLine [" + ExceptionClassName(e) + "]: " + e.what());
  } catch (...) {
  }
  FProcessing = false;
  ReleaseShare();  // the worker goes on with other tenants' lines
  FinishBatch(r);
}

bool TVelmarConnection::LeaveLobby() {
  const size_t lf = FBuffer.find('\n');
  if (lf == std::string::npos) {
    if (FBuffer.size() > MAX_LINE_BUFFER) {
      Logger().Warning("Buffer overflow (sem LF) — desconectando: " + FRemoteIP);
      Close(false);
    } else {
      StartRead();
    }
    return false;
  }
  // A token goes straight to the signed-in room, or to its refusal; a dead
  // one closes the connection (ProcessLine decides both).
  if (!ExtractTokenFromRequest(std::string_view(FBuffer.data(), lf)).empty()) return true;
  if (!FServer.IsWaiting(*this)) {
    FAdmitted = true;  // let in meanwhile: Admitted is on its way
    return true;
  }
  FParked = true;  // the server calls Admitted when a place frees
  return false;
}

void TVelmarConnection::Admitted() {
  FAdmitted = true;
  if (!FParked || FState != TState::Open) return;  // a read is pending and goes on as usual
  FParked = false;
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  ProcessBuffered();
}

void TVelmarConnection::ShareGranted() {
  if (FState != TState::Open || FHoldsShare) {
    // Closed meanwhile: the slot passes on at once.
    FServer.FWorkerShare->Leave(FTenant);
    return;
  }
  FHoldsShare = true;
  if (!FParked) return;  // the replies before it are still being written; FinishBatch goes on
  FParked = false;
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  ProcessBuffered();
}

void TVelmarConnection::ReleaseShare() {
  if (!FHoldsShare) return;
  FHoldsShare = false;
  FServer.FWorkerShare->Leave(FTenant);
}

void TVelmarConnection::WakeIfKilled() {
  if (!FParked || FState != TState::Open || FKill == TKill::None) return;
  FParked = false;
  Close(false);
}

void TVelmarConnection::FinishBatch(TReadResult r) {
  if (FWriteFailed) {
    Close(false);
    return;
  }
  if (FOutSent < FOut.size()) {
    // The peer is slow to read: wait for the socket, within the write deadline.
    FWriteSince = std::max<uint64_t>(TickMs(), 1);
    auto self = shared_from_this();
    asio::async_write(FSocket, asio::buffer(FOut.data() + FOutSent, FOut.size() - FOutSent),
                      asio::bind_executor(FStrand, [self, r](const boost::system::error_code& ec, size_t) {
                        self->FWriteSince = 0;
                        if (ec || self->FKill != TKill::None) {
                          self->Close(false);
                          return;
                        }
                        self->OutputSent();
                        self->FinishBatch(r);
                      }));
    return;
  }
  if (r == TReadResult::Close)
    Close(true);
  else if (r == TReadResult::Outside)
    SubmitOutside();
  else if (r == TReadResult::Parked) {
    if (FHoldsShare)
      ProcessBuffered();  // granted while the replies were written
    else
      FParked = true;  // ShareGranted goes on
  } else
    StartRead();
}

// Outside calls -----------------------------------------------------------------

void TVelmarConnection::SubmitOutside() {
  FWaiting = true;
  auto self = shared_from_this();
  FServer.FOutside->Submit(FPendingKey, [self, line = std::move(FPendingOutside)] { self->RunOutside(line); });
  FPendingOutside.clear();
  WatchWhileWaiting();
}

void TVelmarConnection::RunOutside(const std::string& line) {
  std::string reply;
  bool failed = false;
  // A client that left while the line waited in the queue gets nothing run.
  if (!FClosed && FKill == TKill::None) {
    try {
      // The pool's thread serves many connections: the sign-in limits and
      // the audit trail read this request's own address.
      RequestPeerAddress = FRemoteIP;
      // A sign-in of a connection not yet bound: its session ends with this
      // connection unless a line presents its token.
      RequestConnectionID = FAuthenticated ? 0 : FId;
      reply = FServer.CmdProcessor->ProcessRequest(line);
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
  RequestConnectionID = 0;
  auto self = shared_from_this();
  asio::post(FStrand, [self, reply = std::move(reply), failed] { self->OutsideDone(reply, failed); });
}

void TVelmarConnection::OutsideDone(const std::string& reply, bool failed) {
  FWaiting = false;
  ++FWaitGen;
  if (FWaitArmed) {
    FWaitArmed = false;
    boost::system::error_code ec;
    FSocket.cancel(ec);  // the watch's handler sees a stale generation and does nothing
  }
  if (FState != TState::Open) {
    // Closed meanwhile: the reply is dropped, and a sign-in it made ends too.
    if (FServer.SessionMgr) FServer.SessionMgr->EndUnpresented(FId);
    return;
  }
  if (FKill != TKill::None) {
    Close(false);
    return;
  }
  if (failed) {
    FinishBatch(TReadResult::Close);
    return;
  }
  SendLine(reply);
  CheckUserBound();
  // The lines the client sent meanwhile, in order.
  ProcessBuffered();
}

void TVelmarConnection::WatchWhileWaiting() {
  if (FInputEnded || FBuffer.size() >= kWaitReadLimit) return;
  FWaitArmed = true;
  auto self = shared_from_this();
  const uint64_t gen = FWaitGen;
  FSocket.async_wait(tcp::socket::wait_read,
                     asio::bind_executor(
                         FStrand, [self, gen](const boost::system::error_code& ec) { self->OnWaitReadable(gen, ec); }));
}

void TVelmarConnection::OnWaitReadable(uint64_t gen, const boost::system::error_code& ec) {
  if (gen != FWaitGen || !FWaiting) return;  // the call has ended
  FWaitArmed = false;
  if (FState != TState::Open) return;
  if (FKill != TKill::None || ec) {
    Close(false);
    return;
  }
  boost::system::error_code rec;
  const size_t n = FSocket.read_some(asio::buffer(FChunk), rec);
  if (rec == asio::error::would_block || rec == asio::error::try_again) {
    WatchWhileWaiting();
    return;
  }
  if (rec == asio::error::eof) {
    // The client shut its sending side (a shell client whose input ended):
    // no further line comes, but the call and the lines already here are
    // still answered. A client that closed outright cannot be told from it
    // until a reply reaches it.
    FInputEnded = true;
    return;
  }
  if (rec) {
    // The client left: its session ends now, the call's reply is dropped.
    Close(false);
    return;
  }
  FBuffer.append(FChunk, n);
  FLastActivity = TickMs();
  WatchWhileWaiting();
}

void TVelmarConnection::Close(bool graceful) {
  if (FState != TState::Open) return;
  FClosed = true;
  ReleaseShare();
  FServer.Closing(*this);
  // The session ends with its connection.
  try {
    BeforeDestroy();
  } catch (const std::exception& e) {
    Logger().Error("Erro ao encerrar conexão", e);
  } catch (...) {
  }
  FServer.Destroyed();
  if (graceful && FKill == TKill::None) {
    // Let the replies already sent reach the peer: half-close, then drain
    // what the peer still sends for a moment, so the close is not a reset.
    FState = TState::Draining;
    boost::system::error_code ec;
    FSocket.shutdown(tcp::socket::shutdown_send, ec);
    FDrainUntil = TickMs() + kDrainMs;
    Drain();
  } else {
    CloseSocket();
  }
}

void TVelmarConnection::Drain() {
  auto self = shared_from_this();
  FSocket.async_read_some(asio::buffer(FChunk),
                          asio::bind_executor(FStrand, [self](const boost::system::error_code& ec, size_t) {
                            if (ec || self->FKill != TKill::None)
                              self->CloseSocket();
                            else
                              self->Drain();
                          }));
}

void TVelmarConnection::CloseSocket() {
  FState = TState::Done;
  FServer.Unregister(shared_from_this());  // the accept thread no longer sees the descriptor
  boost::system::error_code ec;
  FSocket.shutdown(tcp::socket::shutdown_both, ec);
  FSocket.close(ec);
  FOut.clear();
  FOut.shrink_to_fit();
  FBuffer.clear();
  FBuffer.shrink_to_fit();
}

// Accept-thread side -----------------------------------------------------------

void TVelmarConnection::Watch(uint64_t now) {
  const uint64_t drainUntil = FDrainUntil;
  if (drainUntil != 0) {
    if (now >= drainUntil) Kill(TKill::DrainOver);
    return;
  }
  if (FKill != TKill::None) return;
  const uint64_t writeSince = FWriteSince;
  if (writeSince != 0) {
    if (now - writeSince >= static_cast<uint64_t>(WRITE_TIMEOUT_MS)) Kill(TKill::WriteTimeout);
    return;
  }
  if (!FAuthenticated && now > FAuthDeadline) {
    Logger().Debug("Prazo de autenticação esgotado — fechando: " + FRemoteIP);
    Kill(TKill::AuthDeadline);
    return;
  }
  const uint64_t partialSince = FPartialSince;
  if (partialSince != 0 && now - partialSince > PARTIAL_LINE_TIMEOUT_MS) {
    Logger().Warning("Linha incompleta há mais de 60 s — desconectando: " + FRemoteIP);
    Kill(TKill::PartialLine);
    return;
  }
  // A long request, or one waiting for its outside call, is activity of its own.
  if (FProcessing || FWaiting || FIdleNotified) return;
  if (now - FLastActivity >= static_cast<uint64_t>(IDLE_NOTIFY_SEC) * 1000) {
    FIdleNotified = true;
    OnLastOperationIdle();
  }
}

// Ends the connection from outside its worker: the pending (or next)
// operation fails, and the worker closes the connection.
void TVelmarConnection::Kill(TKill why) {
  TKill none = TKill::None;
  FKill.compare_exchange_strong(none, why);
  ::shutdown(FFd, SHUT_RDWR);
  // A parked connection has no operation to fail.
  auto self = shared_from_this();
  asio::post(FStrand, [self] { self->WakeIfKilled(); });
}

// ------------------------------------------------------------------ server

TVelmarAsyncServer::TVelmarAsyncServer(const std::string& port, int workerThreads, int outsideWorkers,
                                       TServerLimits limits)
    : FPort(port),
      FWorkerCount(workerThreads < 1 ? 1 : workerThreads),
      FLimits{std::max(1, limits.MaxClients), limits.WorkerSharePercent, limits.OutsideSharePercent,
              limits.TenantSlotPercent, std::max(1, limits.UserMaxClients)},
      FWorkerShare(std::make_unique<TFairShare>(ShareOf(FWorkerCount, limits.WorkerSharePercent))),
      FWork(asio::make_work_guard(FIo)),
      FNudge(std::make_unique<TWorkerNudge>(
          FWorkerCount, [this] { asio::post(FIo, [] {}); }, kNudgeAfter)),
      FAcceptor(FAcceptIo),
      FWatchTimer(FAcceptIo),
      FAdmission(TAdmissionLimits::For(FLimits.MaxClients, FLimits.TenantSlotPercent, FLimits.UserMaxClients)) {
  // Each served connection has at most one line queued or running there.
  const TAdmissionLimits& rooms = FAdmission.Limits();
  FOutside = std::make_unique<TOutsideCallPool>(
      outsideWorkers, static_cast<size_t>(rooms.MaxClients + rooms.TokenlessMax) * 2, limits.OutsideSharePercent);
}

TVelmarAsyncServer::~TVelmarAsyncServer() { Shutdown(); }

void TVelmarAsyncServer::Start(int /*waitStartedMs*/) {
  int port = 0;
  try {
    size_t used = 0;
    port = std::stoi(FPort, &used);
    if (used != FPort.size() || port < 0 || port > 65535) throw std::invalid_argument(FPort);
  } catch (const std::exception&) {
    throw std::runtime_error("Porta de escuta inválida: " + FPort);
  }
  tcp::endpoint ep(tcp::v4(), static_cast<unsigned short>(port));
  FAcceptor.open(ep.protocol());
  FAcceptor.set_option(tcp::acceptor::reuse_address(true));
  FAcceptor.bind(ep);  // throws when the port is taken
  FAcceptor.listen(asio::socket_base::max_listen_connections);
  DoAccept();
  ArmWatch();
  auto runLoop = [](asio::io_context& io, const char* who) {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        Logger().Error(std::string(who) + " [" + ExceptionClassName(e) + "]: " + e.what());
      } catch (...) {
        Logger().Error(std::string(who) + ": exceção desconhecida");
      }
    }
  };
  FNudge->Start();
  for (int i = 0; i < FWorkerCount; ++i)
    FWorkers.emplace_back([this, runLoop, i] {
      FNudge->BindThread(i);
      runLoop(FIo, "Worker");
    });
  FAcceptThread = std::thread([this, runLoop] { runLoop(FAcceptIo, "Accept"); });
}

void TVelmarAsyncServer::DoAccept() {
  FAcceptor.async_accept(FIo, [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      std::lock_guard<std::mutex> g(FLock);
      if (!FShuttingDown) DoAccept();
      return;
    }
    std::shared_ptr<TVelmarConnection> conn;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShuttingDown) return;  // the socket closes as it goes out of scope
      const std::string peer = PeerAddress(socket);
      const uint64_t id = ++FNextId;
      const TAdmit admit = FAdmission.Accept(id, peer);
      if (admit == TAdmit::Refused) {
        // Whoever waits in the lobby keeps its place; the newcomer goes.
        Logger().Warning("Saguão cheio (" + std::to_string(FAdmission.Waiting()) + " aguardando) — recusando: " + peer);
        boost::system::error_code ignored;
        socket.close(ignored);
      } else {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.non_blocking(true, ignored);
        conn = std::make_shared<TVelmarConnection>(*this, id, std::move(socket));
        FConnections.emplace(id, conn);
        conn->FAdmitted = admit == TAdmit::Served;  // no handler of it runs yet
        FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
        std::lock_guard<std::mutex> live(FLiveLock);
        ++FLive;
      }
    }
    if (conn) conn->StartRead();
    DoAccept();
  });
}

void TVelmarAsyncServer::ArmWatch() {
  FWatchTimer.expires_after(kWatchPeriod);
  FWatchTimer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    {
      std::lock_guard<std::mutex> g(FLock);
      if (FShuttingDown) return;
      const uint64_t now = TickMs();
      for (const auto& [id, c] : FConnections) c->Watch(now);
    }
    ArmWatch();
  });
}

void TVelmarAsyncServer::Unregister(const std::shared_ptr<TVelmarConnection>& c) {
  std::lock_guard<std::mutex> g(FLock);
  FConnections.erase(c->FId);
}

TCap TVelmarAsyncServer::PresentToken(TVelmarConnection& c, const std::string& tenant, const std::string& user) {
  std::lock_guard<std::mutex> g(FLock);
  const TCap cap = FAdmission.PresentToken(c.FId, tenant, user);
  WakeLetIn();
  return cap;
}

TCap TVelmarAsyncServer::BindUser(TVelmarConnection& c, const std::string& user) {
  std::lock_guard<std::mutex> g(FLock);
  return FAdmission.BindUser(c.FId, user);
}

bool TVelmarAsyncServer::IsWaiting(const TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  return FAdmission.IsWaiting(c.FId);
}

void TVelmarAsyncServer::WakeLetIn() {
  for (const uint64_t id : FAdmission.TakeLetIn()) {
    auto it = FConnections.find(id);
    if (it == FConnections.end()) continue;
    std::shared_ptr<TVelmarConnection> c = it->second;
    asio::post(c->FStrand, [c] { c->Admitted(); });
  }
  FOpenCount = FAdmission.Signed() + FAdmission.Tokenless();
}

void TVelmarAsyncServer::Closing(TVelmarConnection& c) {
  std::lock_guard<std::mutex> g(FLock);
  FAdmission.Leave(c.FId);
  WakeLetIn();
}

void TVelmarAsyncServer::Destroyed() {
  {
    std::lock_guard<std::mutex> g(FLiveLock);
    --FLive;
  }
  FLiveCv.notify_all();
}

int TVelmarAsyncServer::ConnectionCount() { return FOpenCount; }

void TVelmarAsyncServer::Shutdown() {
  if (FStopped) return;
  FStopped = true;
  {
    std::lock_guard<std::mutex> g(FLock);
    FShuttingDown = true;
    for (const auto& [id, c] : FConnections) c->Kill(TVelmarConnection::TKill::Shutdown);
  }
  if (FAcceptThread.joinable()) {
    asio::post(FAcceptIo, [this]() {
      boost::system::error_code ec;
      FAcceptor.close(ec);
      FWatchTimer.cancel();
    });
    // Every connection runs its BeforeDestroy (sessions removed, the
    // tenant's idle database connections closed) before we go on.
    std::unique_lock<std::mutex> lk(FLiveLock);
    FLiveCv.wait_for(lk, std::chrono::seconds(130), [this] { return FLive == 0; });
  }
  // Outside calls still running end on their own time-outs; nothing of them
  // may outlive the processor they call.
  if (FOutside) FOutside->Stop();
  FWork.reset();
  FIo.stop();
  for (auto& t : FWorkers)
    if (t.joinable()) t.join();
  FNudge->Stop();
  FAcceptIo.stop();
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::lock_guard<std::mutex> g(FLock);
  FConnections.clear();
}

}  // namespace velmar
