// Known peers: an address is known for a while after a station there signed
// in, in a table bounded in entries; strangers are counted per network block.

#include "Core/uKnownPeers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmar;

TEST(KnownPeers, KnownForAWhileInABoundedTable) {
  // SignIn changes the table; Known and Stranger make the same query and differ only in the answer
  // expected.
  enum class Op { SignIn, Known, Stranger };
  struct Step {
    Op op;
    const char* address;
    // Time is handed in, so nothing sleeps, and it may go backwards between steps.
    uint64_t now;
  };
  struct Case {
    const char* name;
    size_t maxEntries;
    std::vector<Step> steps;
    size_t size;  // entries held at the end
  };
  const uint64_t kFor = 1000;
  const Case cases[] = {
      {"a stranger until a station there signs in, whatever its neighbours do",
       8,
       {{Op::Stranger, "10.0.0.1", 0},
        {Op::SignIn, "10.0.0.1", 5},
        {Op::Known, "10.0.0.1", 5},
        {Op::Stranger, "10.0.0.2", 5},
        {Op::Stranger, "::ffff:10.0.0.1", 5}},
       1},
      {"known until KnownForMs after its last sign-in, and a new sign-in renews it",
       8,
       {{Op::SignIn, "10.0.0.1", 100},
        {Op::Known, "10.0.0.1", 1099},
        {Op::Stranger, "10.0.0.1", 1100},
        {Op::SignIn, "10.0.0.1", 1500},
        {Op::Known, "10.0.0.1", 2499},
        {Op::Stranger, "10.0.0.1", 2500}},
       1},
      {"an earlier time does not shorten what a later sign-in gave",
       8,
       {{Op::SignIn, "10.0.0.1", 900}, {Op::SignIn, "10.0.0.1", 100}, {Op::Known, "10.0.0.1", 1800}},
       1},
      {"a full table lets go of the one that signed in longest ago",
       2,
       {{Op::SignIn, "10.0.0.1", 10},
        {Op::SignIn, "10.0.0.2", 20},
        {Op::SignIn, "10.0.0.1", 30},
        {Op::SignIn, "10.0.0.3", 40},
        {Op::Known, "10.0.0.1", 40},
        {Op::Stranger, "10.0.0.2", 40},
        {Op::Known, "10.0.0.3", 40}},
       2},
      {"lapsed entries go before a live one is let go",
       2,
       {{Op::SignIn, "10.0.0.1", 0},
        {Op::SignIn, "10.0.0.2", 600},
        {Op::SignIn, "10.0.0.3", 1200},
        {Op::Known, "10.0.0.2", 1200},
        {Op::Known, "10.0.0.3", 1200}},
       2},
      {"an empty address is never known", 8, {{Op::SignIn, "", 0}, {Op::Stranger, "", 0}}, 0},
      {"IPv6 addresses by their own text", 8, {{Op::SignIn, "2001:db8::7", 0}, {Op::Known, "2001:db8::7", 1}}, 1},
  };
  for (const Case& c : cases) {
    // Each case starts with an empty table, so its steps depend only on the ones before them in
    // the same list.
    TKnownPeers peers({kFor, c.maxEntries});
    int n = 0;
    for (const Step& s : c.steps) {
      ++n;
      if (s.op == Op::SignIn)
        peers.SignedIn(s.address, s.now);
      else
        EXPECT_EQ(peers.IsKnown(s.address, s.now), s.op == Op::Known) << c.name << ", step " << n;
    }
    // Lapsed entries can still count here: the renewal case ends at 2500 with its only entry
    // expired, yet expects a size of 1.
    EXPECT_EQ(peers.Size(), c.size) << c.name;
  }
}

TEST(KnownPeers, BlockOfAnAddress) {
  struct Case {
    const char* address;
    // Prefix lengths for the two families; only the one matching the address takes effect, and an
    // IPv4-mapped IPv6 address uses the IPv4 one.
    int v4;
    int v6;
    const char* block;
  };
  // Host bits are cleared: 77 is 64 + 13, so a /28 gives 64, and a /56 turns the group 2ff into
  // 200. A length of 99 acts as 32, and text that is no address comes back unchanged, without a
  // suffix.
  const Case cases[] = {
      {"203.0.113.7", 24, 64, "203.0.113.0/24"},
      {"203.0.113.255", 24, 64, "203.0.113.0/24"},
      {"127.4.5.6", 16, 64, "127.4.0.0/16"},
      {"203.0.113.7", 32, 64, "203.0.113.7/32"},
      {"203.0.113.7", 0, 64, "0.0.0.0/0"},
      {"203.0.113.7", 28, 64, "203.0.113.0/28"},
      {"203.0.113.77", 28, 64, "203.0.113.64/28"},
      {"203.0.113.7", 99, 64, "203.0.113.7/32"},
      {"::ffff:203.0.113.7", 24, 64, "203.0.113.0/24"},
      {"2001:db8:1:2:3:4:5:6", 24, 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 24, 48, "2001:db8:1::/48"},
      {"2001:db8:1:2:3:4:5:6", 24, 56, "2001:db8:1::/56"},
      {"2001:db8:1:2ff:3:4:5:6", 24, 56, "2001:db8:1:200::/56"},
      {"::1", 24, 64, "::/64"},
      {"not an address", 24, 64, "not an address"},
      {"", 24, 64, ""},
  };
  for (const Case& c : cases) {
    // Nobody signs in here, so the window and the table size have no bearing on the block.
    TKnownPeers peers({1000, 8, c.v4, c.v6});
    EXPECT_EQ(peers.BlockOf(c.address), c.block) << c.address << " /" << c.v4 << " /" << c.v6;
  }
}
