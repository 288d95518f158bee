// Admission of connections: the token-less room, the caps, and that only a
// token-less connection is ever given up to make room. Each case is a script
// of events with what the admission must answer to each; step n happens at
// tick n.

#include "uAdmission.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace velmar;

namespace {

// A small server: 4 signed-in places, 2 per tenant, 2 per user; 3 token-less places. No
// sign-in's time within an address, no memory of a block that gave one up (cases of their own).
TAdmissionLimits Small() {
  TAdmissionLimits l;
  l.TokenlessGraceMs = 0;
  l.GivenUpMemoryMs = 0;
  l.MaxClients = 4;
  l.TenantMax = 2;
  l.UserMax = 2;
  l.TokenlessMax = 3;
  return l;
}

// Four token-less places, two per address; a token-less life of 10 ticks or two failed sign-ins.
TAdmissionLimits PerAddress(int share) {
  TAdmissionLimits l = Small();
  l.TokenlessMax = 100;
  l.TokenlessPerAddress = share;
  return l;
}

TAdmissionLimits Bounded() {
  TAdmissionLimits l = Small();
  l.TokenlessMax = 4;
  l.TokenlessPerAddress = 2;
  l.TokenlessLifeMs = 10;
  l.TokenlessFailedSignIns = 2;
  return l;
}

// `n` token-less places, no limit per address.
TAdmissionLimits RoomOf(int n) {
  TAdmissionLimits l = Small();
  l.TokenlessMax = n;
  return l;
}

TAdmissionLimits RoomOfFour() { return RoomOf(4); }

// Line: it sent a complete line; Serve / Answered: its sign-in line went to the lane / was answered;
// Delay: its sign-in line waits its address's delay; Failed: its sign-in line failed;
// Waiting / Read: a line waits unread in its socket / the server read it;
// Life: is its token-less life over; Shed: no descriptor left; Reserve: is a newcomer of address `a`
// closed at once within the descriptor reserve; Wait: `id` ticks pass; SignedIn: its sign-in line was
// answered with a session; Known: a token issued to a sign-in from address `a` was presented.
enum class Op {
  Accept,
  Line,
  Serve,
  Answered,
  Present,
  Leave,
  Waiting,
  Read,
  Delay,
  Failed,
  Life,
  Shed,
  Reserve,
  Wait,
  SignedIn,
  Known
};

struct Step {
  Op op;
  uint64_t id;
  std::string a, b;  // Accept: the peer address; Present: tenant, holder
  int expect;        // Accept, Shed: the connection given up (0: none); Present: TCap as int;
                     // Failed, Life: 1 when it must close; Reserve: 1 when it is closed; else unused
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  int tokenless = -1;  // the token-less count at the end (-1: not checked)
  int signedIn = -1;   // the signed-in count at the end
  TAdmissionLimits limits = Small();
};

constexpr int kOk = static_cast<int>(TCap::None);
constexpr int kServer = static_cast<int>(TCap::Server);
constexpr int kTenant = static_cast<int>(TCap::Tenant);
constexpr int kUser = static_cast<int>(TCap::User);

void RunCase(const Case& c) {
  TKnownPeers peers({kDayMs, 64});
  TAdmission a(c.limits, &peers);
  std::set<uint64_t> waiting;
  const auto hasInput = [&](uint64_t id) { return waiting.count(id) > 0; };
  int n = 0;
  uint64_t skipped = 0;
  for (const Step& s : c.steps) {
    ++n;
    const uint64_t now = static_cast<uint64_t>(n) + skipped;
    int got = s.expect;
    switch (s.op) {
      case Op::Accept: got = static_cast<int>(a.Accept(s.id, s.a, now, hasInput)); break;
      case Op::Present: got = static_cast<int>(a.PresentToken(s.id, s.a, s.b)); break;
      case Op::Line: a.LineArrived(s.id, now); break;
      case Op::Serve: a.Serving(s.id, true, now); break;
      case Op::Answered: a.Serving(s.id, false, now); break;
      case Op::Delay: a.Delayed(s.id, now); break;
      case Op::Failed: got = a.SignInFailed(s.id) ? 1 : 0; break;
      case Op::Life: {
        got = a.LifeOver(s.id, now) ? 1 : 0;
        // The watch looks at LifeDue: the first tick the life is over, as things stand.
        const uint64_t due = a.LifeDue(s.id);
        EXPECT_EQ(due <= now, got == 1) << c.name << ", step " << n << ": due " << due;
        if (due != UINT64_MAX) {
          EXPECT_FALSE(a.LifeOver(s.id, due - 1)) << c.name << ", step " << n << ": early";
          EXPECT_TRUE(a.LifeOver(s.id, due)) << c.name << ", step " << n << ": on time";
        }
        break;
      }
      case Op::Shed: got = static_cast<int>(a.Shed(now, hasInput)); break;
      case Op::Reserve: got = a.RefusedInReserve(s.a, now) ? 1 : 0; break;
      case Op::Wait: skipped += s.id; break;
      case Op::Leave: a.Leave(s.id); break;
      case Op::Waiting: waiting.insert(s.id); break;
      case Op::Read: waiting.erase(s.id); break;
      case Op::SignedIn: a.SignedIn(s.id); break;
      case Op::Known: a.PeerSignedIn(s.a, now); break;
    }
    EXPECT_EQ(got, s.expect) << c.name << ", step " << n << " (connection " << s.id << ")";
  }
  if (c.tokenless >= 0) {
    EXPECT_EQ(a.Tokenless(), c.tokenless) << c.name;
  }
  if (c.signedIn >= 0) {
    EXPECT_EQ(a.Signed(), c.signedIn) << c.name;
  }
}

}  // namespace

TEST(Admission, EveryNewcomerIsServedAndAFullRoomGivesUpTheConnectionThatCameFirst) {
  const Case cases[] = {
      {"the room fills with no limit per address",
       {{Op::Accept, 1, "", "", 0}, {Op::Accept, 2, "", "", 0}, {Op::Accept, 3, "", "", 0}},
       3},
      {"a full room: the newcomer is served, the silent one accepted first goes",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Accept, 4, "", "", 1},
        {Op::Accept, 5, "", "", 2}},
       3},
      {"a line does not move a connection behind newer ones: the one that came first goes",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Line, 1, "", "", 0},
        {Op::Accept, 4, "", "", 1},
        {Op::Accept, 5, "", "", 2},
        {Op::Accept, 6, "", "", 3}},
       3},
      {"a line waiting unread in its socket keeps a connection from going: it counts from the newcomer",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Waiting, 1, "", "", 0},
        {Op::Accept, 4, "", "", 2},
        {Op::Accept, 5, "", "", 3},
        {Op::Read, 1, "", "", 0},
        {Op::Accept, 6, "", "", 1}},
       3},
      {"every one of other blocks with a line waiting: the newcomer is served all the same, over the room for a moment",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "c", "", 0},
        {Op::Waiting, 1, "", "", 0},
        {Op::Waiting, 2, "", "", 0},
        {Op::Waiting, 3, "", "", 0},
        {Op::Accept, 4, "d", "", 0}},
       4},
      {"every one of its own block with a line waiting: the newcomer of that block is closed",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Waiting, 1, "", "", 0},
        {Op::Waiting, 2, "", "", 0},
        {Op::Waiting, 3, "", "", 0},
        {Op::Accept, 4, "", "", 4}},
       3},
      {"a connection whose sign-in is being served is never given up; answered, it is back in its turn",
       {{Op::Accept, 1, "", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Accept, 4, "", "", 2},
        {Op::Accept, 5, "", "", 3},
        {Op::Answered, 1, "", "", 0},
        {Op::Accept, 6, "", "", 1},
        {Op::Accept, 7, "", "", 4},
        {Op::Accept, 8, "", "", 5}},
       3},
      {"every one of other blocks being served: the newcomer is served all the same, over the room for a moment",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Serve, 2, "", "", 0},
        {Op::Accept, 3, "c", "", 0},
        {Op::Serve, 3, "", "", 0},
        {Op::Accept, 4, "d", "", 0}},
       4},
      {"a connection that presented a token is never given up",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Line, 1, "", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Answered, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Accept, 4, "", "", 0},  // 1 left the room: three token-less now
        {Op::Accept, 5, "", "", 2}},
       3,
       1},
      {"one that closes leaves the room at once",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Leave, 2, "", "", 0},
        {Op::Accept, 4, "", "", 0}},
       3},
      {"one given up is out of every room: its token finds no place, its leaving changes nothing",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Accept, 4, "", "", 1},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Line, 1, "", "", 0},
        {Op::Leave, 1, "", "", 0},
        {Op::Accept, 5, "", "", 2}},
       3,
       0},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Admission, WhatAPeerWithoutATokenHoldsIsBoundedPerAddressAndInTime) {
  const Case cases[] = {
      {"one address over its share gives up its own oldest, never another address's",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "b", "", 0},
        {Op::Accept, 4, "c", "", 0},
        {Op::Accept, 5, "b", "", 2},
        {Op::Accept, 6, "b", "", 3}},
       4,
       -1,
       Bounded()},
      {"a full room: the block holding the most gives up its first, though another's is older",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "b", "", 0},
        {Op::Accept, 4, "b", "", 0},
        {Op::Accept, 5, "c", "", 2},   // b holds 3 of the room, a 1
        {Op::Accept, 6, "d", "", 3}},  // b holds 2 still, a and c 1 each
       4,
       -1,
       RoomOfFour()},
      {"a full room: an address whose connections are all on the lane passes the turn to the next",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "a", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Serve, 2, "", "", 0},
        {Op::Accept, 3, "b", "", 0},
        {Op::Accept, 4, "c", "", 0},
        {Op::Accept, 5, "d", "", 3}},
       4,
       -1,
       Bounded()},
      {"below the room, an address at its share gives up its own all the same",
       {{Op::Accept, 1, "a", "", 0}, {Op::Accept, 2, "a", "", 0}, {Op::Accept, 3, "a", "", 1}},
       2,
       -1,
       Bounded()},
      {"every one of the address on the lane or with a line unread: its newcomer is closed, nobody else",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Accept, 2, "a", "", 0},
        {Op::Waiting, 2, "", "", 0},
        {Op::Accept, 3, "b", "", 0},
        {Op::Accept, 4, "a", "", 4},
        {Op::Read, 2, "", "", 0},
        {Op::Accept, 5, "a", "", 2}},
       3,
       -1,
       Bounded()},
      {"a connection in its delay counts in its address's share and goes in its turn",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Line, 1, "", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Accept, 2, "a", "", 0},
        {Op::Delay, 1, "", "", 0},
        {Op::Accept, 3, "a", "", 1}},
       2,
       -1,
       Bounded()},
      {"back on the lane after its delay, it is not given up",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Delay, 1, "", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Accept, 2, "a", "", 0},
        {Op::Accept, 3, "a", "", 2}},
       2,
       -1,
       Bounded()},
      {"a full room gives up a connection in its delay before a newer one",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Line, 1, "", "", 0},
        {Op::Serve, 1, "", "", 0},
        {Op::Delay, 1, "", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "c", "", 0},
        {Op::Accept, 4, "d", "", 0},
        {Op::Accept, 5, "e", "", 1}},
       4,
       -1,
       Bounded()},
      {"past its token-less life: its time on the lane does not count, its delay does",
       {{Op::Accept, 1, "a", "", 0},   // tick 1
        {Op::Serve, 1, "", "", 0},     // tick 2: on the lane
        {Op::Wait, 30, "", "", 0},     // tick 33 next
        {Op::Life, 1, "", "", 0},      // on the lane: never over
        {Op::Answered, 1, "", "", 0},  // tick 5 + 30: 33 ticks on the lane
        {Op::Life, 1, "", "", 0},
        {Op::Wait, 8, "", "", 0},
        {Op::Life, 1, "", "", 1},  // tick 8 + 38: 46 - 1 - 33 = 12 of its own, past 10
        {Op::Life, 2, "", "", 0},  // no such connection
        {Op::Accept, 2, "b", "", 0},
        {Op::Serve, 2, "", "", 0},
        {Op::Delay, 2, "", "", 0},  // its delay is its own time
        {Op::Wait, 8, "", "", 0},
        {Op::Life, 2, "", "", 1}},
       -1,
       -1,
       Bounded()},
      {"its sign-in lines fail: the last one allowed closes it; one with a token has no such bound",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Failed, 1, "", "", 0},
        {Op::Failed, 1, "", "", 1},
        {Op::Accept, 2, "a", "", 0},
        {Op::Present, 2, "t1", "u1", kOk},
        {Op::Failed, 2, "", "", 0},
        {Op::Failed, 2, "", "", 0},
        {Op::Wait, 100, "", "", 0},
        {Op::Life, 2, "", "", 0}},
       -1,
       -1,
       Bounded()},
      {"no descriptor left: the quietest of the addresses past a fair share of what is held goes, sparing a line unread",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "b", "", 0},
        {Op::Accept, 4, "b", "", 0},
        {Op::Accept, 5, "b", "", 0},
        {Op::Accept, 6, "c", "", 0},
        {Op::Waiting, 2, "", "", 0},
        {Op::Shed, 0, "", "", 3},  // six held by three addresses: b alone holds two or more; a is quieter
        {Op::Serve, 1, "", "", 0},
        {Op::Serve, 2, "", "", 0},
        {Op::Serve, 4, "", "", 0},
        {Op::Serve, 5, "", "", 0},
        {Op::Serve, 6, "", "", 0},
        {Op::Shed, 0, "", "", 2}},  // all on the lane: the address holding the most loses its longest there
       4,
       -1,
       PerAddress(8)},
      {"no descriptor left: a swarm of single addresses gives up its own, never a known office's stations",
       {{Op::Known, 0, "office", "", 0},
        {Op::Accept, 1, "s1", "", 0},
        {Op::Accept, 2, "s2", "", 0},
        {Op::Accept, 3, "s3", "", 0},
        {Op::Accept, 4, "s4", "", 0},
        {Op::Accept, 5, "office", "", 0},
        {Op::Accept, 6, "office", "", 0},
        {Op::Accept, 7, "s5", "", 0},
        {Op::Shed, 0, "", "", 1},
        {Op::Shed, 0, "", "", 2},
        {Op::Shed, 0, "", "", 3},
        {Op::Shed, 0, "", "", 4}},
       3,
       -1,
       PerAddress(8)},
      {"no descriptor left, every address holding one: the first that came goes, whatever it sent, not the last name",
       {{Op::Accept, 1, "z", "", 0},
        {Op::Accept, 2, "y", "", 0},
        {Op::Accept, 3, "x", "", 0},
        {Op::Line, 1, "", "", 0},
        {Op::Shed, 0, "", "", 1},
        {Op::Shed, 0, "", "", 2},
        {Op::Shed, 0, "", "", 3}},
       0,
       -1,
       Bounded()},
      {"no descriptor left, addresses holding as many: the first that came goes, never by the order of their names",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "z", "", 0},
        {Op::Shed, 0, "", "", 1},
        {Op::Serve, 3, "", "", 0},  // z's sign-in on the lane: a quiet one of another address goes first
        {Op::Shed, 0, "", "", 2}},
       1,
       -1,
       Bounded()},
      {"no descriptor left: a newcomer is closed at once only from an address holding the most",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "b", "", 0},
        {Op::Reserve, 0, "b", "", 1},
        {Op::Reserve, 0, "a", "", 0},
        {Op::Reserve, 0, "c", "", 0},  // a fresh address never
        {Op::Accept, 4, "a", "", 0},
        {Op::Reserve, 0, "a", "", 1},  // as many as the most
        {Op::Serve, 2, "", "", 0},
        {Op::Serve, 3, "", "", 0},
        {Op::Reserve, 0, "b", "", 1},  // on the lane or not, they count
        {Op::Leave, 2, "", "", 0},
        {Op::Reserve, 0, "b", "", 0}},
       3,
       -1,
       Bounded()},
      {"no descriptor left: a known office holding the most among single addresses is never refused",
       {{Op::Known, 0, "office", "", 0},
        {Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "b", "", 0},
        {Op::Accept, 3, "office", "", 0},
        {Op::Reserve, 0, "office", "", 0},  // a tie with the singles
        {Op::Accept, 4, "office", "", 0},
        {Op::Reserve, 0, "office", "", 0},
        {Op::Accept, 5, "office", "", 0},
        {Op::Reserve, 0, "office", "", 0}},
       5,
       -1,
       PerAddress(8)},
  };
  for (const Case& c : cases) RunCase(c);
}

// What a flood can make the descriptor shed take from others: it pays with
// its own, however it behaves.
TEST(Admission, OutOfDescriptorsAFloodCannotPushTheShedOntoAnOfficeSigningIn) {
  const Case cases[] = {
      {"a swarm of single addresses arriving after a known office's stations: the swarm gives up its own",
       {{Op::Known, 0, "office", "", 0},
        {Op::Accept, 1, "office", "", 0},
        {Op::Accept, 2, "office", "", 0},
        {Op::Accept, 3, "s1", "", 0},
        {Op::Accept, 4, "s2", "", 0},
        {Op::Accept, 5, "s3", "", 0},
        {Op::Accept, 6, "s4", "", 0},
        {Op::Shed, 0, "", "", 3},  // the office's station connected first, and is quieter
        {Op::Shed, 0, "", "", 4}},
       4,
       -1,
       PerAddress(8)},
      {"an address holding the most keeps a line unread on each of its own: it loses its own, not an office's sign-in",
       {{Op::Accept, 1, "heavy", "", 0},
        {Op::Accept, 2, "heavy", "", 0},
        {Op::Accept, 3, "heavy", "", 0},
        {Op::Accept, 4, "office", "", 0},
        {Op::Accept, 5, "office", "", 0},
        {Op::Serve, 4, "", "", 0},
        {Op::Serve, 5, "", "", 0},
        {Op::Waiting, 1, "", "", 0},
        {Op::Waiting, 2, "", "", 0},
        {Op::Waiting, 3, "", "", 0},
        {Op::Shed, 0, "", "", 1}},  // never the office's sign-in taken off the lane
       4,
       -1,
       PerAddress(8)},
      {"an address holding the most keeps its lines coming: an office of fewer gives up nothing before it",
       {{Op::Accept, 1, "s1", "", 0},
        {Op::Accept, 2, "s2", "", 0},
        {Op::Accept, 3, "office", "", 0},
        {Op::Accept, 4, "office", "", 0},
        {Op::Accept, 5, "heavy", "", 0},
        {Op::Accept, 6, "heavy", "", 0},
        {Op::Accept, 7, "heavy", "", 0},
        {Op::Accept, 8, "heavy", "", 0},
        {Op::Line, 5, "", "", 0},
        {Op::Line, 6, "", "", 0},
        {Op::Line, 7, "", "", 0},
        {Op::Line, 8, "", "", 0},
        {Op::Shed, 0, "", "", 5}},  // never the office's, quieter
       7,
       -1,
       PerAddress(8)},
      {"a swarm that keeps sending lines pays before a station signing in; one just signed in is never shed",
       {{Op::Accept, 1, "s1", "", 0},      {Op::Accept, 2, "s2", "", 0},     {Op::Accept, 3, "s3", "", 0},
        {Op::Accept, 4, "station", "", 0}, {Op::Accept, 5, "signed", "", 0}, {Op::Line, 1, "", "", 0},
        {Op::Line, 1, "", "", 0},          {Op::Line, 1, "", "", 0},         {Op::Line, 1, "", "", 0},
        {Op::Line, 1, "", "", 0},          {Op::Line, 2, "", "", 0},         {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},          {Op::Line, 2, "", "", 0},         {Op::Line, 2, "", "", 0},
        {Op::Line, 3, "", "", 0},          {Op::SignedIn, 5, "", "", 0},     {Op::Shed, 0, "", "", 1},
        {Op::Shed, 0, "", "", 2},          {Op::Shed, 0, "", "", 3},         {Op::Shed, 0, "", "", 4},
        {Op::Shed, 0, "", "", 0}},
       1,
       -1,
       PerAddress(8)},
  };
  for (const Case& c : cases) RunCase(c);
}

// One case for each row of the header's table: known peers are never given
// up for strangers, and among strangers the block holding the most pays.
TEST(Admission, KnownPeersAreNeverGivenUpForStrangersAndTheBlockHoldingTheMostPays) {
  const Case cases[] = {
      {"a full room, a known newcomer: the strangers' block holding the most pays, then the next",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.1.1", "", 0},
        {Op::Accept, 3, "10.0.1.2", "", 0},
        {Op::Accept, 4, "10.0.2.1", "", 0},
        {Op::Accept, 5, "10.0.0.1", "", 2},
        {Op::Accept, 6, "10.0.0.1", "", 3},  // one each: the first-to-go of them
        {Op::Accept, 7, "10.0.0.1", "", 4},
        {Op::Accept, 8, "10.0.0.1", "", 1}},  // no stranger left: the known address holding the most
       4,
       -1,
       RoomOfFour()},
      {"a full room, a stranger newcomer: the block holding the most pays, though a known peer's is quieter",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.1.1", "", 0},
        {Op::Accept, 3, "10.0.1.2", "", 0},
        {Op::Accept, 4, "10.0.2.1", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 3, "", "", 0},
        {Op::Accept, 5, "10.0.3.1", "", 2}},
       4,
       -1,
       RoomOfFour()},
      {"a stranger newcomer of the block alone holding the most pays with its own",
       {{Op::Accept, 1, "10.0.3.1", "", 0},
        {Op::Accept, 2, "10.0.1.1", "", 0},
        {Op::Accept, 3, "10.0.1.2", "", 0},
        {Op::Accept, 4, "10.0.2.1", "", 0},
        {Op::Accept, 5, "10.0.1.3", "", 2}},
       4,
       -1,
       RoomOfFour()},
      {"between blocks holding as many, the newcomer's own is spared",
       {{Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.2.1", "", 0},
        {Op::Accept, 3, "10.0.3.1", "", 0},
        {Op::Accept, 4, "10.0.4.1", "", 0},
        {Op::Accept, 5, "10.0.1.2", "", 2},
        {Op::Accept, 6, "10.0.1.3", "", 1}},  // now its block alone holds the most
       4,
       -1,
       RoomOfFour()},
      {"a room of known peers: a stranger newcomer is closed, never a known peer's connection",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Known, 0, "10.0.0.2", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.0.1", "", 0},
        {Op::Accept, 3, "10.0.0.2", "", 0},
        {Op::Accept, 4, "10.0.0.2", "", 0},
        {Op::Accept, 5, "10.0.9.1", "", 5}},
       4,
       -1,
       RoomOfFour()},
      {"a block holding fewer than the newcomer's own never pays for it, though the bigger ones cannot",
       {{Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.1.2", "", 0},
        {Op::Accept, 3, "10.0.3.1", "", 0},
        {Op::Accept, 4, "10.0.3.2", "", 0},
        {Op::Accept, 5, "10.0.2.1", "", 0},
        {Op::Waiting, 1, "", "", 0},
        {Op::Waiting, 2, "", "", 0},
        {Op::Accept, 6, "10.0.3.3", "", 3}},
       5,
       -1,
       RoomOf(5)},
      {"a stranger's block whose every one is on the lane: the newcomer is closed when it alone holds the most",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.0.1", "", 0},
        {Op::Accept, 3, "10.0.1.1", "", 0},
        {Op::Accept, 4, "10.0.1.2", "", 0},
        {Op::Serve, 3, "", "", 0},
        {Op::Serve, 4, "", "", 0},
        {Op::Accept, 5, "10.0.1.3", "", 5},
        {Op::Accept, 6, "10.0.2.1", "", 0}},  // another block: over the room for a moment, nobody known goes
       5,
       -1,
       RoomOfFour()},
      {"a chatty stranger goes before a quieter one of its block",
       {{Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.1.2", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Accept, 3, "10.0.2.1", "", 0},
        {Op::Accept, 4, "10.0.3.1", "", 0},
        {Op::Accept, 5, "10.0.4.1", "", 2}},
       4,
       -1,
       RoomOfFour()},
      {"a stranger that signs in becomes known: its address's connections leave the strangers' count",
       {{Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.1.1", "", 0},
        {Op::Serve, 2, "", "", 0},
        {Op::Accept, 3, "10.0.2.1", "", 0},
        {Op::Accept, 4, "10.0.2.2", "", 0},
        {Op::Known, 0, "10.0.1.1", "", 0},
        {Op::Answered, 2, "", "", 0},
        {Op::Accept, 5, "10.0.3.1", "", 3},
        {Op::Accept, 6, "10.0.3.2", "", 4},
        {Op::Accept, 7, "10.0.3.3", "", 5},
        {Op::Accept, 8, "10.0.4.1", "", 6}},
       4,
       -1,
       RoomOfFour()},
      {"IPv6 strangers are counted per /64",
       {{Op::Accept, 1, "2001:db8:0:1::1", "", 0},
        {Op::Accept, 2, "2001:db8:0:2::1", "", 0},
        {Op::Accept, 3, "2001:db8:0:1::2", "", 0},
        {Op::Accept, 4, "2001:db8:0:3::1", "", 0},
        {Op::Accept, 5, "2001:db8:0:4::1", "", 1}},
       4,
       -1,
       RoomOfFour()},
      {"no descriptor left: the strangers' block holding the most pays, its line on the lane too; a known peer last",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.1.1", "", 0},
        {Op::Accept, 3, "10.0.1.2", "", 0},
        {Op::Serve, 2, "", "", 0},
        {Op::Serve, 3, "", "", 0},
        {Op::Accept, 4, "10.0.2.1", "", 0},
        {Op::Waiting, 4, "", "", 0},
        {Op::Shed, 0, "", "", 2},
        {Op::Shed, 0, "", "", 4},  // one each: the block with one off the lane first, its line unread or not
        {Op::Shed, 0, "", "", 3},
        {Op::Shed, 0, "", "", 1},
        {Op::Shed, 0, "", "", 0}},
       0,
       -1,
       PerAddress(8)},
      {"no descriptor left: a known peer's connection with a line unread or just signed in is never shed",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.0.1", "", 0},
        {Op::Accept, 3, "10.0.1.1", "", 0},
        {Op::SignedIn, 3, "", "", 0},
        {Op::Waiting, 1, "", "", 0},
        {Op::Shed, 0, "", "", 2},
        {Op::Shed, 0, "", "", 0}},
       2,
       -1,
       PerAddress(8)},
      {"no descriptor but the reserve: a stranger of the block holding the most is closed, never a known one",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.0.1", "", 0},
        {Op::Accept, 2, "10.0.0.1", "", 0},
        {Op::Accept, 3, "10.0.0.1", "", 0},
        {Op::Accept, 4, "10.0.1.1", "", 0},
        {Op::Accept, 5, "10.0.1.2", "", 0},
        {Op::Accept, 6, "10.0.2.1", "", 0},
        {Op::Reserve, 0, "10.0.1.9", "", 1},
        {Op::Reserve, 0, "10.0.2.9", "", 0},
        {Op::Reserve, 0, "10.0.3.1", "", 0},  // a new shop's block holds none
        {Op::Reserve, 0, "10.0.0.1", "", 0},
        {Op::Accept, 7, "10.0.2.2", "", 0},
        {Op::Reserve, 0, "10.0.2.9", "", 1}},  // as many as the most
       7,
       -1,
       PerAddress(8)},
  };
  for (const Case& c : cases) RunCase(c);
}

// A connection given up comes back as a newcomer: a flood reopening at once
// what is closed must not run through the room in turn until a station is
// the first to go, however many addresses or blocks it holds.
TEST(Admission, AFloodComingBackAtOncePaysForItsOwnNewcomers) {
  TAdmissionLimits nat = PerAddress(2);
  nat.TokenlessGraceMs = 10;
  TAdmissionLimits swarm = RoomOf(3);
  swarm.GivenUpMemoryMs = 20;
  TAdmissionLimits block = RoomOfFour();
  block.TokenlessGraceMs = 10;
  const Case cases[] = {
      {"an address at its share: a calm one within its sign-in's time stays; the newcomer is served as the first to go",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "a", "", 0},
        {Op::Accept, 3, "a", "", 0},        // past the share
        {Op::Present, 3, "t1", "u1", kOk},  // a terminal reconnecting with its token leaves the room
        {Op::Accept, 4, "a", "", 0},
        {Op::Accept, 5, "a", "", 4},  // the next one past the share gives up only the one before
        {Op::Serve, 5, "", "", 0},
        {Op::Accept, 7, "a", "", 7},   // one past the share at most: that one on the lane, the newcomer is closed
        {Op::Accept, 6, "b", "", 0}},  // another address has its own share
       4,
       1,
       nat},
      {"an address at its share: a chatty one goes at once, a calm one once past its sign-in's time",
       {{Op::Accept, 1, "a", "", 0},
        {Op::Accept, 2, "a", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Line, 2, "", "", 0},
        {Op::Accept, 3, "a", "", 2},
        {Op::Wait, 10, "", "", 0},
        {Op::Accept, 4, "a", "", 1},
        {Op::Accept, 5, "a", "", 3},
        {Op::Accept, 6, "a", "", 0}},  // 4 and 5 within their time: past the share
       3,
       -1,
       nat},
      {"a full room, its block alone holding the most: a calm one within its sign-in's time stays",
       {{Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.1.2", "", 0},
        {Op::Accept, 3, "10.0.2.1", "", 0},
        {Op::Accept, 4, "10.0.3.1", "", 0},
        {Op::Accept, 5, "10.0.1.3", "", 0},
        {Op::Accept, 6, "10.0.1.3", "", 5},  // past the share in its turn: one place past it, however many come
        {Op::Accept, 7, "10.0.1.3", "", 6},
        {Op::Wait, 10, "", "", 0},
        {Op::Accept, 8, "10.0.1.4", "", 7},
        {Op::Accept, 9, "10.0.1.4", "", 8}},
       5,
       -1,
       block},
      {"a full room of single-connection blocks: the block that gave one up pays for its newcomers for a while",
       {{Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.2.1", "", 0},
        {Op::Accept, 3, "10.0.3.1", "", 0},
        {Op::Accept, 4, "10.0.9.1", "", 1},  // a new shop's station: the first that came goes
        {Op::Accept, 5, "10.0.1.1", "", 0},  // back at once: past the room, the first to go
        {Op::Accept, 6, "10.0.1.7", "", 5},  // from anywhere in its block: the one past the room goes
        {Op::Accept, 7, "10.0.5.1", "", 6},  // a fresh block: the first to go (the one past the room) goes
        {Op::Accept, 8, "10.0.1.1", "", 8},  // the room holds one more, never two
        {Op::Accept, 9, "10.0.6.1", "", 2},  // the next fresh block: the first that came
        {Op::Wait, 20, "", "", 0},
        {Op::Accept, 10, "10.0.1.1", "", 3},   // remembered no longer
        {Op::Accept, 11, "10.0.7.1", "", 4}},  // the new shop in its turn, after the whole room came
       4,
       -1,
       swarm},
      {"a full room, a known newcomer: the strangers' block it took a place from pays for its newcomers",
       {{Op::Known, 0, "10.0.0.1", "", 0},
        {Op::Accept, 1, "10.0.1.1", "", 0},
        {Op::Accept, 2, "10.0.2.1", "", 0},
        {Op::Accept, 3, "10.0.3.1", "", 0},
        {Op::Accept, 4, "10.0.0.1", "", 1},
        {Op::Accept, 5, "10.0.1.1", "", 0},
        {Op::Serve, 5, "", "", 0},
        {Op::Accept, 6, "10.0.1.1", "", 6}},  // the one past the room has its sign-in on the lane
       4,
       -1,
       swarm},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Admission, FixedCapsRefuseTheTokenAndNeverTouchAnotherConnection) {
  const Case cases[] = {
      {"a tenant at its cap: its next token is refused, another tenant's is not",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t1", "", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t1", "", kTenant},
        {Op::Present, 3, "t2", "", kOk}}},
      {"a user at its cap: its next token is refused, the same tenant's other user is not",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t1", "u1", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t2", "u1", kUser},
        {Op::Present, 3, "t2", "u2", kOk}}},
      {"the server at its cap refuses, and a place frees when one leaves",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t2", "", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t3", "", kOk},
        {Op::Accept, 4, "", "", 0},
        {Op::Present, 4, "t4", "", kOk},
        {Op::Accept, 5, "", "", 0},
        {Op::Present, 5, "t5", "", kServer},
        {Op::Leave, 4, "", "", 0},
        {Op::Present, 5, "t5", "", kOk}}},
      {"a token leaves the token-less room: a newcomer is served without giving anyone up",
       {{Op::Accept, 1, "", "", 0},
        {Op::Accept, 2, "", "", 0},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 1, "t1", "", kOk},
        {Op::Accept, 4, "", "", 0}},
       3,
       1},
      {"a user bound after the token (legacy auth, then auth.login) meets the same cap",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t2", "r2", kOk},
        {Op::Present, 2, "t2", "u1", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t3", "r3", kOk},
        {Op::Present, 3, "t3", "u1", kUser},
        {Op::Leave, 1, "", "", 0},
        {Op::Accept, 4, "", "", 0},
        {Op::Present, 4, "t1", "u1", kOk}}},
      {"a line with another holder's token moves the connection there, freeing its former place",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "r1", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t2", "r1", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t2", "r1", kUser},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Present, 3, "t2", "r1", kOk},
        {Op::Present, 3, "t2", "r1", kOk}}},  // the same holder again: nothing to count
      {"refused for another user, it no longer counts for the one it worked as",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t2", "u1", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t3", "u2", kOk},
        {Op::Accept, 4, "", "", 0},
        {Op::Present, 4, "t3", "u2", kOk},
        {Op::Present, 1, "t1", "u2", kUser},
        {Op::Present, 3, "t3", "u1", kOk}}},
      {"moving to a tenant at its cap is refused; moving within a tenant is not counted again",
       {{Op::Accept, 1, "", "", 0},
        {Op::Present, 1, "t1", "u1", kOk},
        {Op::Accept, 2, "", "", 0},
        {Op::Present, 2, "t1", "u2", kOk},
        {Op::Present, 2, "t1", "u3", kOk},
        {Op::Accept, 3, "", "", 0},
        {Op::Present, 3, "t2", "u4", kOk},
        {Op::Present, 3, "t1", "u4", kTenant}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Admission, RefusalsNameTheLimit) {
  TAdmission a(Small());
  EXPECT_EQ(a.RefusalMessage(TCap::Server),
            "Limite de conexões do servidor atingido (4); tente novamente em alguns instantes");
  EXPECT_EQ(a.RefusalMessage(TCap::Tenant),
            "Limite de conexões da base atingido (2); aguarde ou encerre uma conexão de outra sessão");
  EXPECT_EQ(a.RefusalMessage(TCap::User),
            "Limite de conexões do usuário atingido (2); aguarde ou encerre uma conexão de outra sessão");
}

TEST(Admission, DefaultRoomsFollowMaxClients) {
  struct C {
    int maxClients, percent, userMax, tenantMax, tokenless;
  };
  for (const C& c : {C{5000, 10, 20, 500, 2500}, C{40, 50, 2, 20, 20}, C{1, 10, 0, 1, 1}, C{7, 100, 3, 7, 3}}) {
    const TAdmissionLimits l = TAdmissionLimits::For(c.maxClients, c.percent, c.userMax);
    EXPECT_EQ(l.TenantMax, c.tenantMax) << c.maxClients << " " << c.percent;
    EXPECT_EQ(l.TokenlessMax, c.tokenless) << c.maxClients;
    EXPECT_GE(l.UserMax, 1);
  }
}
