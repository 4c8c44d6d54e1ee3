/*
 * Exercises a book of peer addresses on a hand-moved clock, so waits of minutes pass without
 * sleeping. An address enters through Learn as a candidate or through Good after a handshake, and
 * Good with dialled true makes it proven. NextToDial hands out addresses that are due, proven ones
 * first, and puts each on hold; Failed then drops a candidate or sets a proven address's next
 * wait. Recent lists addresses by the age of their handshake, and Own removes an address and keeps
 * it out.
 */
#include "core/p2p/address_book.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

namespace orvane::p2p {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeClock {
  Clock::time_point t = Clock::time_point(1h);
  // The returned function reads t through this, so the clock must stay in place and outlive the
  // book; the tests declare it before the book.
  AddressBook::Now fn() {
    return [this] { return t; };
  }
};

// Rules out nothing: NextToDial passes over the addresses for which its filter returns true.
bool None(const std::string&) { return false; }

TEST(AddressBookTest, CanonicalTakesOnlyDialableIPAddresses) {
  const struct {
    const char* in;
    bool loopback;
    const char* want;  // empty: refused
  } cases[] = {
      {"192.0.2.7:30303", false, "192.0.2.7:30303"},
      {"[2001:db8::1]:30303", false, "[2001:db8::1]:30303"},
      {"[::ffff:192.0.2.7]:1", false, "192.0.2.7:1"},
      {"127.0.0.1:30301", true, "127.0.0.1:30301"},
      {"127.0.0.1:30301", false, ""},  // a node on the open network names no loopback address
      {"[::1]:30301", false, ""},
      {"192.0.2.7:0", false, ""},
      {"192.0.2.7:65536", false, ""},
      {"192.0.2.7", false, ""},
      {"example.org:30303", false, ""},  // no names: a peer must not make this node look one up
      {"0.0.0.0:30303", true, ""},
      {"[::]:30303", true, ""},
      {"224.0.0.1:30303", false, ""},
      {"255.255.255.255:30303", false, ""},
      {"0.1.2.3:30303", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressBook::Canonical(c.in, c.loopback).value_or(""), c.want) << c.in;
  }
  EXPECT_EQ(AddressBook::AddressOf("::1", 30302).value_or(""), "[::1]:30302");
  EXPECT_FALSE(AddressBook::AddressOf("127.0.0.1", 0));
}

TEST(AddressBookTest, CandidatesAreDroppedOnFailureProvenAddressesRetriedEverMoreRarely) {
  FakeClock clock;
  AddressBook book(clock.fn(), 1);
  EXPECT_TRUE(book.Learn("192.0.2.1:1"));
  book.Failed("192.0.2.1:1");  // never answered: gone
  EXPECT_FALSE(book.Contains("192.0.2.1:1"));

  book.Good("192.0.2.2:1", /*dialled=*/true);
  std::chrono::seconds waits[AddressBook::kMaxFailures - 1];
  for (int i = 0; i + 1 < AddressBook::kMaxFailures; ++i) {
    book.Failed("192.0.2.2:1");
    // Stops the test if the address is gone, since the loop below would then never end.
    ASSERT_TRUE(book.Contains("192.0.2.2:1")) << i;
    std::chrono::seconds wait{0};
    while (!book.NextToDial(None)) {
      clock.t += 1s;
      wait += 1s;
    }
    waits[i] = wait;
  }
  // The wait doubles from 30 s (30, 60, 120, 240, 480); the sixth would be 960 s but is capped at
  // 600 s.
  EXPECT_EQ(waits[0], 30s);
  EXPECT_EQ(waits[1], 60s);
  EXPECT_EQ(waits[4], 480s);
  EXPECT_EQ(waits[5], 600s);
  // The loop made kMaxFailures - 1 failures in a row; this one reaches the limit, which drops even
  // a proven address.
  book.Failed("192.0.2.2:1");
  EXPECT_FALSE(book.Contains("192.0.2.2:1"));

  // A good handshake starts the count over.
  book.Good("192.0.2.3:1", true);
  for (int i = 0; i < 5; ++i) book.Failed("192.0.2.3:1");
  book.Good("192.0.2.3:1", true);
  // Were the 5 earlier failures still counted, these would reach kMaxFailures and the address
  // would be gone.
  for (int i = 0; i + 1 < AddressBook::kMaxFailures; ++i) book.Failed("192.0.2.3:1");
  EXPECT_TRUE(book.Contains("192.0.2.3:1"));
}

TEST(AddressBookTest, NextToDialPrefersProvenAddressesAndWaitsWhileADialIsUnderWay) {
  FakeClock clock;
  AddressBook book(clock.fn(), 2);
  book.Learn("192.0.2.1:1");
  book.Good("192.0.2.2:1", true);
  book.Good("192.0.2.3:1", false);  // announced by an inbound peer: still a candidate
  EXPECT_EQ(book.NextToDial(None).value_or(""), "192.0.2.2:1");
  std::set<std::string> next;
  // Candidates may come in either order, hence the set; one handed out twice would leave it an
  // entry short.
  for (int i = 0; i < 2; ++i) next.insert(book.NextToDial(None).value_or(""));
  EXPECT_EQ(next, (std::set<std::string>{"192.0.2.1:1", "192.0.2.3:1"}));
  EXPECT_FALSE(book.NextToDial(None));  // each one waits now
  clock.t += AddressBook::kRetryFirst;
  const auto skipped = book.NextToDial([](const std::string& a) { return a == "192.0.2.2:1"; });
  ASSERT_TRUE(skipped);  // the proven one is ruled out (connected already): a candidate then
  EXPECT_NE(*skipped, "192.0.2.2:1");
}

TEST(AddressBookTest, RecentGivesAddressesWithARecentHandshakeButNotTheAsker) {
  FakeClock clock;
  AddressBook book(clock.fn(), 3);
  book.Learn("192.0.2.1:1");  // never met: not given
  book.Good("192.0.2.2:1", true);
  clock.t += AddressBook::kRecent;
  // An inbound handshake counts as recent, although it does not make the address proven for
  // dialling.
  book.Good("192.0.2.3:1", false);
  book.Good("192.0.2.4:1", true);
  clock.t += 1s;  // 192.0.2.2 is now too old
  auto recent = book.Recent(32, "192.0.2.4:1");
  EXPECT_EQ(std::set<std::string>(recent.begin(), recent.end()),
            std::set<std::string>{"192.0.2.3:1"});
  for (int i = 0; i < 40; ++i) book.Good("198.51.100." + std::to_string(i) + ":1", true);
  // 42 addresses are recent by now, the 40 new ones and two from before, so the limit of 32
  // decides.
  EXPECT_EQ(book.Recent(32, "").size(), 32u);
}

TEST(AddressBookTest, StaysWithinItsBoundKeepingWhatItMetAndNeverKeepsItsOwnAddress) {
  FakeClock clock;
  AddressBook book(clock.fn(), 4);
  book.Good("192.0.2.1:1", true);
  for (size_t i = 0; book.Size() < AddressBook::kMaxAddresses; ++i) {
    ASSERT_TRUE(book.Learn("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                           "." + std::to_string(i % 256) + ":1"));
  }
  // A stranger replaces a stranger; what completed a handshake stays.
  EXPECT_TRUE(book.Learn("192.0.2.2:1"));
  EXPECT_EQ(book.Size(), AddressBook::kMaxAddresses);
  EXPECT_TRUE(book.Contains("192.0.2.1:1"));
  book.Good("192.0.2.3:1", true);
  EXPECT_EQ(book.Size(), AddressBook::kMaxAddresses);

  // Own outranks a completed handshake: the proven entry goes, and neither Learn nor Good can
  // bring it back.
  book.Own("192.0.2.1:1");
  EXPECT_FALSE(book.Contains("192.0.2.1:1"));
  EXPECT_FALSE(book.Learn("192.0.2.1:1"));
  book.Good("192.0.2.1:1", true);
  EXPECT_FALSE(book.Contains("192.0.2.1:1"));
}

}  // namespace
}  // namespace orvane::p2p
