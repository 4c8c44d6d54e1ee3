#include "core/p2p/tx_intake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/crypto/keys.hpp"
#include "testutil/testutil.hpp"
#include "testutil/transfers.hpp"

namespace orvane::p2p {
namespace {

// Every sender at nonce 0 with funds to spare.
class FundedState final : public mempool::StateReader {
 public:
  uint64_t GetNonce(const types::Address&) const override { return 0; }
  BigInt GetBalance(const types::Address&) const override { return BigInt(1'000'000'000'000); }
};

mempool::Mempool::TxRef Transfer(const crypto::KeyPair& key, uint64_t nonce) {
  return std::make_shared<types::Transaction>(testutil::SignedTx(key, nonce));
}

crypto::KeyPair Key() { return testutil::KeyFromSeed(7); }

// What peers relay is admitted in the order it came (so a sender's nonces run without gaps),
// once, and only what the pool takes is credited to the peer.
TEST(TxIntakeTest, AdmitsInArrivalOrderOnceAndCreditsWhatThePoolTook) {
  FundedState state;
  mempool::Mempool pool(state, mempool::Policy{.MaxGappedPerSender = 0});
  TxIntake intake(pool);
  const auto key = Key();
  std::atomic<int> credited{0};
  auto credit = [&] { ++credited; };
  for (uint64_t n = 0; n < 40; ++n) {
    auto tx = Transfer(key, n);
    EXPECT_TRUE(intake.Push(tx, types::TxHash(*tx), credit));
  }
  auto unsigned_ = Transfer(key, 40);
  unsigned_->Signature[0] ^= 1;
  EXPECT_TRUE(intake.Push(unsigned_, types::TxHash(*unsigned_), credit));
  intake.Drain();
  // With no room for a gap, any nonce taken out of order would have been refused.
  EXPECT_EQ(pool.Len(), 40u);
  EXPECT_EQ(pool.Gapped(), 0u);
  EXPECT_EQ(credited.load(), 40);
  // Already in the pool: offered again, neither admitted twice nor credited.
  auto again = Transfer(key, 0);
  EXPECT_TRUE(intake.Push(again, types::TxHash(*again), credit));
  intake.Drain();
  EXPECT_EQ(credited.load(), 40);
}

TEST(TxIntakeTest, DropsWhatDoesNotFitAndEverythingOnceStopped) {
  FundedState state;
  mempool::Mempool pool(state);
  auto tx = Transfer(Key(), 0);
  {
    TxIntake full(pool, /*maxQueued=*/0);
    EXPECT_FALSE(full.Push(tx, types::TxHash(*tx), nullptr));
    full.Drain();
  }
  TxIntake stopped(pool);
  stopped.Stop();
  stopped.Stop();
  EXPECT_FALSE(stopped.Push(tx, types::TxHash(*tx), nullptr));
  stopped.Drain();
  EXPECT_EQ(pool.Len(), 0u);
}

}  // namespace
}  // namespace orvane::p2p
