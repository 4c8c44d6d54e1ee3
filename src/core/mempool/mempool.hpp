// Mempool: the public transactions that wait for a block, keyed by the node's transaction
// hash. Admission refuses what can never run on the current state (a spent nonce, a gas
// limit outside what a block allows, a sender who cannot pay) and bounds what one sender
// and the whole pool may hold. Safe for concurrent use: JSON-RPC and peer tasks add while
// the block loop selects and removes; one reader-writer lock guards the pool, and neither
// signature recovery nor a state read happens while it is held. The pool shares the
// transactions it is given; nothing changes a transaction after it was added.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/common/error.hpp"
#include "core/types/address.hpp"
#include "core/types/records.hpp"
#include "core/types/rules.hpp"

namespace orvane::state {
class StateDB;
}

namespace orvane::mempool {

// Add's refusal of a transaction whose signature was not made by its sender.
inline const Error ErrInvalidSignature = Error::New("invalid signature");

// What admission reads of the current world state. Implementations guard themselves; the
// pool calls them without holding its own lock.
class StateReader {
 public:
  virtual ~StateReader() = default;
  virtual uint64_t GetNonce(const types::Address& addr) const = 0;
  virtual BigInt GetBalance(const types::Address& addr) const = 0;
};

// The world state as admission and selection read it: as the last committed block left it.
class StateDBReader final : public StateReader {
 public:
  explicit StateDBReader(const state::StateDB& sdb) : sdb_(sdb) {}
  uint64_t GetNonce(const types::Address& addr) const override;
  BigInt GetBalance(const types::Address& addr) const override;

 private:
  const state::StateDB& sdb_;
};

// The node's admission policy. None of it changes which blocks are valid.
struct Policy {
  int64_t MaxSize = 10000;     // pending transactions in all
  size_t MaxBytes = 64 << 20;  // encoded bytes in all; the cheapest go first
  size_t MaxPerSender = 64;    // pending transactions of one sender
  // Transactions that cannot run yet because a lower nonce of their sender is missing (past
  // a gap): at most this many per sender, and this share of MaxSize and of MaxBytes in all.
  // They wait for nonces that may never come, so a transaction that can run evicts them.
  size_t MaxGappedPerSender = 16;
  unsigned GappedPercent = 25;
  size_t MaxTxBytes = 128 << 10;                          // one transaction's encoding
  uint64_t IntrinsicGas = 21000;                          // rules 0: the least of a plain transfer
  uint64_t MaxTxGas = 10'000'000;                         // the most: what one block may use
  uint64_t MinGasPrice = 1;                               // below it nobody pays for the work
  std::chrono::seconds Lifetime = std::chrono::hours(3);  // pending longer: expired
  // The chain's rules, which set the least gas limit (see Add).
  types::Rules Rules = types::Rules::k0;
};

class Mempool {
 public:
  using TxRef = std::shared_ptr<types::Transaction>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // state must outlive the pool; now defaults to the steady clock.
  explicit Mempool(const StateReader& state, Policy policy = {}, Clock now = nullptr);
  Mempool(const Mempool&) = delete;
  Mempool& operator=(const Mempool&) = delete;

  // Admits tx, checking in this order: its value is present and not negative; its encoding
  // fits MaxTxBytes ("transaction too large"); its signature recovers to From, over the
  // node's hash of tx or the hash the wallet signs (ErrInvalidSignature); it is not pending
  // yet ("tx %s already in mempool"); its nonce is not below the sender's ("nonce too
  // low"); its gas limit is at least the least the rules allow ("intrinsic gas too low":
  // under rules 0 IntrinsicGas for a plain transfer and 1 for a contract creation or call,
  // whose execution charges no intrinsic gas; under rules 1 Ethereum's intrinsic gas), a
  // creation's data under rules 1 is at most 49152 bytes ("max initcode size exceeded"),
  // and the gas limit is at most MaxTxGas ("exceeds block gas limit"); its gas price is at least MinGasPrice
  // ("transaction underpriced"); the sender's balance covers its value plus gas limit × gas
  // price on top of what its pending transactions of lower nonce commit ("insufficient
  // funds: have %s, need %s", wei); a pending transaction of the same sender and nonce is
  // replaced only by a gas price at least 10 % higher ("replacement transaction
  // underpriced"); the sender has fewer than MaxPerSender pending ("too many pending
  // transactions for sender"); a transaction past a gap in its sender's nonces finds the
  // sender with fewer than MaxGappedPerSender such ("too many transactions with a nonce gap
  // for sender (%d)"). Then room is made: when tx would pass MaxSize ("mempool full (%d)"),
  // MaxBytes ("mempool full (%d bytes)") or, past a gap itself, the gapped share ("mempool
  // full of transactions with a nonce gap (%d)"), transactions are evicted for it: for one
  // that can run, those past a gap (the cheapest first), then those priced below it (the
  // cheapest first); for one past a gap, only those past a gap priced below it. Its sender's
  // lower nonces are never evicted for it. When eviction cannot make room, tx is refused with
  // the message of the bound it would pass and nothing is evicted.
  Error Add(TxRef tx);

  // Takes back the transactions of blocks the chain abandoned, in the order given (each
  // sender's in nonce order, as the blocks held them), and returns how many it took. Each is
  // admitted as Add admits one, except that its signature, checked with its block, is not
  // recovered again, and its sender's bounds (MaxPerSender, MaxGappedPerSender) do not refuse
  // it: it had its place in a block, and the sender's later pending nonces cannot run without
  // it. What can no longer run ("nonce too low") or no longer fits the pool is left out.
  size_t TakeBack(const std::vector<TxRef>& txs);

  // Called with every transaction Add admits and its hash, after the pool's lock is released,
  // on the caller of Add. Set once, before the pool is shared.
  using AdmitListener = std::function<void(const TxRef& tx, const types::Hash& hash)>;
  void SetAdmitListener(AdmitListener listener) { onAdmit_ = std::move(listener); }

  // Drops the transaction with that hash; nothing happens when there is none.
  void Remove(const types::Hash& hash);
  // Drops those of a block's transactions whose nonce the state has passed. A block's listener
  // may run after a change of branch abandoned the block and its transactions came back: they
  // are unspent then, and stay.
  void RemoveSpent(const std::vector<TxRef>& txs);

  // At most limit pending transactions, highest gas price first (earliest added first among
  // equal prices). Nothing is removed.
  std::vector<TxRef> Peek(size_t limit) const;

  // At most limit transactions that can run in this order on the current state, highest gas
  // price first: a sender's transactions come only in nonce order starting at its state
  // nonce. Transactions that can never run (a nonce below the sender's state nonce) and
  // those pending longer than the lifetime leave the pool; those ahead of the state nonce
  // wait. The state is read without the pool's lock held.
  std::vector<TxRef> SelectRunnable(size_t limit);

  // The nonce a sender's next transaction should carry: one past the run of its pending
  // nonces that starts at stateNonce, or stateNonce when it has none pending there.
  uint64_t PendingNonce(const types::Address& sender, uint64_t stateNonce) const;

  size_t Len() const;
  // Encoded bytes of every pending transaction.
  size_t Bytes() const;
  // Pending transactions past a gap in their sender's nonces, as of the state nonces last
  // read (at Add, and for every sender at SelectRunnable).
  size_t Gapped() const;
  bool Has(const types::Hash& hash) const;
  // Whether tx, whose node hash is hash, is pending exactly as given, signature included: its
  // signature was then checked at admission and need not be recovered again.
  bool Admitted(const types::Hash& hash, const types::Transaction& tx) const;

 private:
  struct Entry {
    TxRef tx;
    types::Hash hash;
    uint64_t seq = 0;  // order of admission, so also of age
    size_t bytes = 0;  // encoded size
    BigInt cost;       // the most running it takes from the sender: value and all its gas
    std::chrono::steady_clock::time_point added;
    bool gapped = false;  // a lower nonce of its sender from the state nonce on is missing
  };
  struct Sender {
    std::map<uint64_t, Entry*> byNonce;
    uint64_t base = 0;  // the sender's state nonce as last read
    size_t gapped = 0;  // entries past a gap
  };
  // Highest gas price first, then the earliest admitted.
  struct PriceKey {
    uint64_t gas_price;
    uint64_t seq;
    friend bool operator<(const PriceKey& a, const PriceKey& b) {
      return a.gas_price != b.gas_price ? a.gas_price > b.gas_price : a.seq < b.seq;
    }
  };

  // Add's checks and insertion; takenBack as TakeBack describes.
  Error admit(TxRef tx, bool takenBack);
  // The checks of Add that need the pool, then the insertion. Requires mu_ held.
  Error admitLocked(const TxRef& tx, const types::Hash& hash, size_t bytes, BigInt cost,
                    uint64_t stateNonce, const BigInt& balance, bool takenBack);
  // Evicts transactions for tx as Add describes, so that it fits beside replaced (or null);
  // the refusal, evicting nothing, when they cannot be made to. Requires mu_ held.
  Error makeRoomLocked(const types::Transaction& tx, size_t bytes, bool gapped,
                       const Entry* replaced);
  void removeLocked(const types::Hash& hash);
  // The first nonce from the sender's state nonce on that it has no pending transaction for.
  static uint64_t runEnd(const Sender& s);
  // Marks each of the sender's transactions past a gap or not. Requires mu_ held.
  void refreshLocked(Sender& s);
  void setGappedLocked(Sender& s, Entry& e, bool gapped);
  size_t maxGapped() const;
  size_t maxGappedBytes() const;
  std::chrono::steady_clock::time_point now() const;

  // Constant after construction.
  const StateReader& state_;
  const Policy policy_;
  const Clock now_;
  AdmitListener onAdmit_;  // set before the pool is shared

  mutable std::shared_mutex mu_;
  // Guarded by mu_. Entries live in txs_; the indexes point into it. A sender has at most
  // one pending transaction per nonce.
  std::unordered_map<types::Hash, Entry> txs_;
  std::map<PriceKey, const Entry*> byPrice_;
  std::map<uint64_t, const Entry*> bySeq_;
  std::unordered_map<types::Address, Sender> bySender_;
  std::map<PriceKey, const Entry*> gappedByPrice_;  // the entries past a gap
  size_t bytes_ = 0;
  size_t gappedBytes_ = 0;
  uint64_t nextSeq_ = 0;
};

}  // namespace orvane::mempool
