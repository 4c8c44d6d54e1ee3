/*
 * Keeps accounts, contract code, key images and contract storage in memory and records how each
 * change can be reported, undone or reverted. An account write takes one path: the old encoding is
 * remembered in dirty_ and undo_, the trie is changed, then the address is marked stale. A storage
 * write does the same with its own two maps and also appends to a journal. The commitment tree
 * lags behind these writes until StateRoot or Snapshot flushes the stale addresses. TakeUndo
 * closes a block's records and MarkCommitted closes a commit's, so undo must be taken before the
 * commit clears it.
 */
#include "core/state/state_db.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/digest.hpp"

namespace orvane::state {

namespace {

// The span points into addr and is valid only while that address lives, so callers pass a
// reference that outlasts the trie call.
std::span<const uint8_t> KeyOf(const types::Address& addr) { return {addr.data(), addr.size()}; }

// A balance that is absent from the stored account counts as zero.
BigInt BalanceOf(const types::Account& a) { return a.Balance ? *a.Balance : BigInt(); }

types::Hash AccountLeafKey(const types::Address& addr) { return MerkleKey(addr.bytes); }

// A storage leaf's value: slot ‖ value, so that a walk of the tree gives the slots back.
std::array<uint8_t, 64> SlotLeaf(const types::Hash& slot, const types::Hash& value) {
  std::array<uint8_t, 64> out;
  std::copy(slot.bytes.begin(), slot.bytes.end(), out.begin());
  std::copy(value.bytes.begin(), value.bytes.end(), out.begin() + 32);
  return out;
}

// Turns the zero value into nullopt, the form the slot writers treat as a deletion, so a stored
// zero and a slot never written end up the same and give the same storage root.
std::optional<types::Hash> NonZero(const types::Hash& h) {
  if (h.IsZero()) return std::nullopt;
  return h;
}

// Reads decode the same few accounts over and over (a wallet polling a balance, the pool
// checking a sender). The decoded account depends on nothing but its bytes, so each thread
// keeps its latest decodings keyed by those bytes, with nothing to invalidate.
std::optional<types::Account> DecodeAccountRemembered(const std::vector<uint8_t>& encoded) {
  struct Entry {
    std::vector<uint8_t> encoded;
    types::Account account;
  };
  constexpr size_t kEntries = 64;
  thread_local std::array<Entry, kEntries> entries;
  const std::string_view text(reinterpret_cast<const char*>(encoded.data()), encoded.size());
  // A direct-mapped cache: the hash picks one of 64 places, and a different encoding landing on
  // the same place simply replaces what was there. The full comparison below, not the hash,
  // decides a hit, so two encodings with equal hashes cannot be confused. Being thread_local, the
  // table needs no lock.
  Entry& e = entries[std::hash<std::string_view>{}(text) % kEntries];
  if (e.encoded == encoded) return e.account;
  auto account = types::DecodeAccount(encoded);
  // A failed decode returns before the entry is touched, so the bytes and the account held there
  // still belong together.
  if (!account) return std::nullopt;
  e.encoded = encoded;
  e.account = *account;
  return std::move(*account);
}

}  // namespace

types::Hash CodeHashOf(std::span<const uint8_t> code) {
  types::Hash h;
  h.bytes = crypto::Sha256(code);
  return h;
}

StateDB::StateDB(types::Rules rules)
    : rules_(rules), trie_(NewTrie()), commitment_(NewMerkleTree()) {}

types::Rules StateDB::Rules() const { return rules_; }

Error StateDB::SetRules(types::Rules rules) {
  std::unique_lock lock(mu_);
  // Addresses are marked stale only under rules k1. Contents written under other rules would have
  // left no marks, and a later switch would give a commitment without their leaves, hence the
  // demand for an empty state.
  if (trie_->Len() > 0 || !storage_.empty() || !codes_.empty() || !keyImages_.empty()) {
    return Error::New("set rules: state not empty");
  }
  rules_ = rules;
  return {};
}

std::optional<types::Account> StateDB::loadAccount(const types::Address& addr) const {
  auto value = trie_->Get(KeyOf(addr));
  if (!value) return std::nullopt;
  return DecodeAccountRemembered(*value);
}

types::Account StateDB::loadOrCreateAccount(const types::Address& addr) const {
  if (auto a = loadAccount(addr)) return std::move(*a);
  return types::NewAccount(addr);
}

// The common end of the account writers. Encoding comes first, so a failure returns before the
// trie or any record has changed. touchLocked must run before Put, since it reads the old encoding
// from the trie. Requires mu_ held for writing.
Error StateDB::storeAccount(const types::Account& account) {
  auto encoded = types::Encode(account);
  if (!encoded) return Wrap(encoded.error(), "encode account");
  const auto key = KeyOf(account.Address);
  touchLocked(account.Address, key);
  trie_->Put(key, *encoded);
  markLocked(account.Address);
  return {};
}

// Keeps the encoding from before the first write of each period; later writes find an entry and
// leave it alone. The two maps cover different periods, because TakeUndo empties undo_ but not
// dirty_. With A committed, B written, TakeUndo called and then C written, dirty_ still holds A
// while undo_ holds B. An absent account is recorded as nullopt, which is different from having no
// entry.
void StateDB::touchLocked(const types::Address& addr, std::span<const uint8_t> key) {
  auto dirty = dirty_.find(addr);
  auto undo = undo_.find(addr);
  if (dirty != dirty_.end() && undo != undo_.end()) return;
  auto now = trie_->Get(key);
  if (dirty == dirty_.end()) dirty_.emplace(addr, now);
  if (undo == undo_.end()) undo_.emplace(addr, std::move(now));
}

Error StateDB::addBalance(const types::Address& addr, const BigInt& amount) {
  types::Account a = loadOrCreateAccount(addr);
  a.Balance = BalanceOf(a) + amount;
  return storeAccount(a);
}

// An absent account counts as balance zero, so an amount above zero is refused. The comparison
// comes before anything is stored, so a refusal leaves no trace in the trie or the records.
Error StateDB::subBalance(const types::Address& addr, const BigInt& amount) {
  types::Account a = loadOrCreateAccount(addr);
  BigInt balance = BalanceOf(a);
  if (balance < amount) {
    return Errorf("insufficient balance: have {}, want {}", balance.ToDecimal(),
                  amount.ToDecimal());
  }
  a.Balance = balance - amount;
  return storeAccount(a);
}

std::optional<types::Account> StateDB::GetAccount(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  return loadAccount(addr);
}

types::Account StateDB::GetOrCreateAccount(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  return loadOrCreateAccount(addr);
}

Error StateDB::SetAccount(const types::Account& account) {
  std::unique_lock lock(mu_);
  return storeAccount(account);
}

BigInt StateDB::GetBalance(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  auto a = loadAccount(addr);
  return a ? BalanceOf(*a) : BigInt();
}

Error StateDB::AddBalance(const types::Address& addr, const BigInt& amount) {
  std::unique_lock lock(mu_);
  return addBalance(addr, amount);
}

Error StateDB::SubBalance(const types::Address& addr, const BigInt& amount) {
  std::unique_lock lock(mu_);
  return subBalance(addr, amount);
}

Error StateDB::Transfer(const types::Address& from, const types::Address& to,
                        const BigInt& amount) {
  std::unique_lock lock(mu_);
  // The debit is stored before the credit loads its account, so a transfer to oneself works out:
  // with balance 10 and amount 4, the trie holds 6 and then 10 again. Loading both accounts up
  // front would let the second store overwrite the first.
  if (auto err = subBalance(from, amount)) return err;
  return addBalance(to, amount);
}

uint64_t StateDB::GetNonce(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  auto a = loadAccount(addr);
  return a ? a->Nonce : 0;
}

// Relies on touchLocked having saved the committed encoding at the first write; an address with no
// entry in dirty_ has not changed since, so the trie's value is the committed one.
std::optional<types::Account> StateDB::GetCommittedAccount(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  // An address written since the commit keeps its committed encoding in dirty_.
  if (auto it = dirty_.find(addr); it != dirty_.end()) {
    if (!it->second) return std::nullopt;
    return DecodeAccountRemembered(*it->second);
  }
  return loadAccount(addr);
}

Error StateDB::IncrementNonce(const types::Address& addr) {
  std::unique_lock lock(mu_);
  types::Account a = loadOrCreateAccount(addr);
  a.Nonce += 1;  // unsigned: wraps to 0
  return storeAccount(a);
}

Error StateDB::SetCode(const types::Address& addr, std::span<const uint8_t> code) {
  types::Hash hash = CodeHashOf(code);
  std::unique_lock lock(mu_);
  // The hash is noted as added only when the map did not hold it yet. Code that was already there
  // therefore does not appear in this block's undo, and rolling the block back leaves it for the
  // other accounts that use it.
  if (codes_.try_emplace(hash, code.begin(), code.end()).second) addedCodes_.push_back(hash);
  types::Account a = loadOrCreateAccount(addr);
  a.CodeHash = hash;
  return storeAccount(a);
}

std::vector<uint8_t> StateDB::GetCode(const types::Address& addr) const {
  std::shared_lock lock(mu_);
  auto a = loadAccount(addr);
  // A zero CodeHash means no code was ever set. Code set to empty has the nonzero hash of the
  // empty input and is looked up, giving an empty vector too.
  if (!a || a->CodeHash.IsZero()) return {};
  auto it = codes_.find(a->CodeHash);
  return it == codes_.end() ? std::vector<uint8_t>() : it->second;
}

bool StateDB::HasKeyImage(const types::Hash& image) const {
  std::shared_lock lock(mu_);
  return keyImages_.contains(image);
}

void StateDB::AddKeyImage(const types::Hash& image) {
  std::unique_lock lock(mu_);
  if (keyImages_.insert(image).second) addedKeyImages_.push_back(image);
}

std::optional<types::Hash> StateDB::slotLocked(const types::Address& addr,
                                               const types::Hash& slot) const {
  return slotAtLocked(addr, MerkleKey(slot.bytes));
}

std::optional<types::Hash> StateDB::slotAtLocked(const types::Address& addr,
                                                 const types::Hash& key) const {
  auto it = storage_.find(addr);
  if (it == storage_.end()) return std::nullopt;
  auto leaf = it->second->Get(key);
  // The leaf is slot then value, 32 bytes each. The size check keeps the copy below within the 32
  // bytes of value; a leaf of another length reads as absent.
  if (!leaf || leaf->size() != 64) return std::nullopt;
  types::Hash value;
  std::copy(leaf->begin() + 32, leaf->end(), value.bytes.begin());
  return value;
}

void StateDB::putSlotLocked(const types::Address& addr, const types::Hash& slot,
                            const std::optional<types::Hash>& value) {
  putSlotAtLocked(addr, slot, MerkleKey(slot.bytes), value);
}

// The untracked write beneath both normal writes and reverts. A tree is created with an address's
// first slot and erased with its last, which keeps the rule that storage_ holds no empty tree.
// leafLocked depends on it: presence in storage_ alone tells it that the address still needs a
// leaf.
void StateDB::putSlotAtLocked(const types::Address& addr, const types::Hash& slot,
                              const types::Hash& key, const std::optional<types::Hash>& value) {
  if (value) {
    auto& tree = storage_[addr];
    if (!tree) tree = NewMerkleTree();
    tree->Put(key, SlotLeaf(slot, *value));
    return;
  }
  auto it = storage_.find(addr);
  if (it == storage_.end()) return;
  it->second->Delete(key);
  if (it->second->Len() == 0) storage_.erase(it);
}

// Reads the old value before changing it. Writing the value already there returns early and leaves
// no record. The two maps keep the first old value of their period, while the journal keeps one
// for each change: a slot going 5, 7, 9 leaves 5 in the maps and 5, 7 in the journal, so a revert
// can stop at 7.
void StateDB::writeSlotLocked(const types::Address& addr, const types::Hash& slot,
                              const std::optional<types::Hash>& value) {
  const types::Hash key = MerkleKey(slot.bytes);
  std::optional<types::Hash> before = slotAtLocked(addr, key);
  if (before == value) return;
  storageDirty_.try_emplace({addr, slot}, before);
  storageUndo_.try_emplace({addr, slot}, before);
  journal_.push_back({addr, slot, before});
  putSlotAtLocked(addr, slot, key, value);
}

void StateDB::clearStorageLocked(const types::Address& addr) {
  auto it = storage_.find(addr);
  if (it == storage_.end()) return;
  // Slots are gathered first and deleted afterwards, because deleting the last one erases the tree
  // from storage_, which would drop it in the middle of its own walk and leave the iterator
  // invalid.
  std::vector<types::Hash> slots;
  slots.reserve(it->second->Len());
  it->second->ForEach([&](const types::Hash&, std::span<const uint8_t> leaf) {
    types::Hash slot;
    if (leaf.size() == 64) std::copy(leaf.begin(), leaf.begin() + 32, slot.bytes.begin());
    slots.push_back(slot);
    return true;
  });
  for (const auto& slot : slots) writeSlotLocked(addr, slot, std::nullopt);
}

// Builds the leaf from the current contents, not from the write that made it stale, so repeated
// writes and reverted ones need no special handling. With neither account nor storage the change
// stays nullopt and deletes the leaf. Otherwise the first 32 bytes start as zeros and are
// overwritten only when storage exists; an account without storage thus gets the empty root
// followed by its encoding.
MerkleChange StateDB::leafLocked(const types::Address& addr) const {
  MerkleChange change{AccountLeafKey(addr), std::nullopt};
  auto encoded = trie_->Get(KeyOf(addr));
  auto it = storage_.find(addr);
  if (!encoded && it == storage_.end()) return change;
  Bytes& leaf = change.value.emplace(32);
  if (it != storage_.end()) {
    const types::Hash root = it->second->RootHash();
    std::copy(root.bytes.begin(), root.bytes.end(), leaf.begin());
  }
  if (encoded) leaf.insert(leaf.end(), encoded->begin(), encoded->end());
  return change;
}

// Only notes the address; the leaf is worked out at the next flush. Marking after or before the
// write makes no difference while mu_ is held for writing, since a flush needs mu_ too.
void StateDB::markLocked(const types::Address& addr) {
  if (rules_ != types::Rules::k1) return;
  std::lock_guard lock(staleMu_);
  stale_.insert(addr);
}

void StateDB::flushStaleLocked() const {
  if (rules_ != types::Rules::k1) return;
  // Held until the leaves are applied, not just while the set is read. Two readers may get here
  // together under the shared lock, and the second must not find stale_ empty while the first is
  // still writing the commitment, or it would go on to use an old root.
  std::lock_guard lock(staleMu_);
  if (stale_.empty()) return;
  // Read in address order and written in key order: each lookup's path starts where the last
  // one's was, far fewer cache misses than random order when many leaves change (start-up
  // puts every one).
  std::vector<types::Address> addrs(stale_.begin(), stale_.end());
  std::sort(addrs.begin(), addrs.end());
  std::vector<MerkleChange> changes;
  changes.reserve(addrs.size());
  for (const auto& addr : addrs) changes.push_back(leafLocked(addr));
  std::sort(changes.begin(), changes.end(),
            [](const auto& a, const auto& b) { return a.key < b.key; });
  commitment_->Apply(changes);
  stale_.clear();
}

types::Hash StateDB::GetStorage(const types::Address& addr, const types::Hash& slot) const {
  std::shared_lock lock(mu_);
  return slotLocked(addr, slot).value_or(types::Hash{});
}

Error StateDB::SetStorage(const types::Address& addr, const types::Hash& slot,
                          const types::Hash& value) {
  if (rules_ != types::Rules::k1) return ErrNoStorage;
  std::unique_lock lock(mu_);
  writeSlotLocked(addr, slot, NonZero(value));
  markLocked(addr);
  return {};
}

void StateDB::ClearStorage(const types::Address& addr) {
  std::unique_lock lock(mu_);
  clearStorageLocked(addr);
  markLocked(addr);
}

// Storage goes first, slot by slot and tracked, then the account. The next flush finds neither and
// removes the address's leaf from the commitment.
void StateDB::DeleteAccount(const types::Address& addr) {
  std::unique_lock lock(mu_);
  clearStorageLocked(addr);
  const auto key = KeyOf(addr);
  touchLocked(addr, key);
  trie_->Delete(key);
  markLocked(addr);
}

types::Hash StateDB::StateRoot() const {
  std::shared_lock lock(mu_);
  if (rules_ != types::Rules::k1) return trie_->RootHash();
  // Must come before RootHash, as the commitment lacks the writes made since the last flush.
  flushStaleLocked();
  return commitment_->RootHash();
}

StateSnapshot StateDB::Snapshot() const {
  std::shared_lock lock(mu_);
  StateSnapshot out;
  out.accounts = trie_->Copy();
  out.codes = addedCodes_.size();
  out.keyImages = addedKeyImages_.size();
  out.removedCodes = removedCodes_.size();
  out.removedKeyImages = removedKeyImages_.size();
  if (rules_ == types::Rules::k1) {
    // Flushing empties stale_, so the copied tree has to contain those leaves already: after a
    // revert no mark would remain to put them in. It also makes the copy agree with the accounts
    // copied above, as mu_ keeps writers out in between.
    flushStaleLocked();
    out.commitment = commitment_->Copy();
  }
  // A position counted over all commits, not an index into journal_, so it keeps its meaning when
  // MarkCommitted empties the journal.
  out.storageWrites = journalBase_ + journal_.size();
  return out;
}

// Swaps in copies of the snapshot's trees, then undoes by hand what has no copy: slots through the
// journal, codes and key images through the lengths of their lists. The trees are copied before
// the lock is taken, and the old ones leave through the same variables, so readers wait only for
// the swap and the undoing.
void StateDB::RevertToSnapshot(const StateSnapshot& snapshot) {
  if (!snapshot.accounts) return;
  // Restore a copy so that later writes never reach the caller's snapshot.
  std::shared_ptr<Trie> restored = snapshot.accounts->Copy();
  std::shared_ptr<MerkleTree> commitment =
      snapshot.commitment ? snapshot.commitment->Copy() : nullptr;
  {
    std::unique_lock lock(mu_);
    trie_.swap(restored);
    // Storage writes since, newest first. Writes committed meanwhile are gone from the
    // journal and stay; then the snapshot's leaves may not match the contents, and the
    // commitment is built again (as it is for a snapshot without one).
    const bool whole = snapshot.storageWrites >= journalBase_;
    // With journalBase_ 10, five journal entries and a snapshot at 12, keep is 2 and the last
    // three writes are undone.
    const size_t keep =
        whole ? std::min<uint64_t>(snapshot.storageWrites - journalBase_, journal_.size()) : 0;
    while (journal_.size() > keep) {
      const SlotWrite& w = journal_.back();
      // Uses the untracked form, since writeSlotLocked would append to the journal being emptied.
      // The slot's entry in storageDirty_ stays; PendingChanges drops it if the value is back to
      // the committed one.
      putSlotLocked(w.address, w.slot, w.before);
      journal_.pop_back();
    }
    if (rules_ == types::Rules::k1) {
      if (whole && commitment) {
        // Addresses written since the snapshot may still be in stale_. That does no harm: the next
        // flush rebuilds their leaves from the restored contents.
        commitment_.swap(commitment);
      } else {
        commitment = NewMerkleTree();
        commitment_.swap(commitment);
        std::lock_guard stale(staleMu_);
        // Addresses come from both storage_ and the trie, because one may hold storage without an
        // account. Marking them all makes the next flush fill the new, empty tree.
        for (const auto& [addr, tree] : storage_) stale_.insert(addr);
        trie_->ForEach([&](std::span<const uint8_t> key, std::span<const uint8_t>) {
          types::Address addr;
          if (key.size() == addr.bytes.size())
            std::copy(key.begin(), key.end(), addr.bytes.begin());
          stale_.insert(addr);
          return true;
        });
      }
    }
    // Accounts written since stay dirty: PendingChanges reads their value afresh.
    for (size_t i = snapshot.codes; i < addedCodes_.size(); ++i) codes_.erase(addedCodes_[i]);
    addedCodes_.resize(std::min(addedCodes_.size(), snapshot.codes));
    for (size_t i = snapshot.keyImages; i < addedKeyImages_.size(); ++i) {
      keyImages_.erase(addedKeyImages_[i]);
    }
    addedKeyImages_.resize(std::min(addedKeyImages_.size(), snapshot.keyImages));
    for (size_t i = snapshot.removedCodes; i < removedCodes_.size(); ++i) {
      codes_.insert(std::move(removedCodes_[i]));
    }
    removedCodes_.resize(std::min(removedCodes_.size(), snapshot.removedCodes));
    for (size_t i = snapshot.removedKeyImages; i < removedKeyImages_.size(); ++i) {
      keyImages_.insert(removedKeyImages_[i]);
    }
    removedKeyImages_.resize(std::min(removedKeyImages_.size(), snapshot.removedKeyImages));
    // The lists may now be shorter than where the current undo period began; the marks are pulled
    // back so that additions made from here on fall inside it.
    undoCodesFrom_ = std::min(undoCodesFrom_, addedCodes_.size());
    undoKeyImagesFrom_ = std::min(undoKeyImagesFrom_, addedKeyImages_.size());
  }
  // The replaced trees are released here, outside the lock.
}

// Reports net changes: current values are compared with those at the commit, so an address or slot
// that ended where it began is left out. Accounts are sorted because dirty_ has no order, while
// storageDirty_ is an ordered map and already yields (address, slot) order.
StateChanges StateDB::PendingChanges() const {
  std::shared_lock lock(mu_);
  StateChanges out;
  out.Accounts.reserve(dirty_.size());
  for (const auto& [addr, previous] : dirty_) {
    auto value = trie_->Get(KeyOf(addr));
    if (value == previous) continue;  // written and put back, or reverted
    out.Accounts.push_back({addr, std::move(value), previous});
  }
  std::sort(out.Accounts.begin(), out.Accounts.end(),
            [](const auto& a, const auto& b) { return a.address < b.address; });
  for (const auto& hash : addedCodes_) out.Codes.emplace_back(hash, codes_.at(hash));
  out.KeyImages = addedKeyImages_;
  for (const auto& [hash, code] : removedCodes_) out.RemovedCodes.push_back(hash);
  out.RemovedKeyImages = removedKeyImages_;
  for (const auto& [key, previous] : storageDirty_) {
    auto value = slotLocked(key.first, key.second);
    if (value == previous) continue;
    out.Storage.push_back({key.first, key.second, value, previous});
  }
  return out;
}

void StateDB::MarkCommitted() {
  std::unique_lock lock(mu_);
  dirty_.clear();
  addedCodes_.clear();
  addedKeyImages_.clear();
  removedCodes_.clear();
  removedKeyImages_.clear();
  undo_.clear();  // every commit took the undo of what it wrote
  undoCodesFrom_ = 0;
  undoKeyImagesFrom_ = 0;
  storageDirty_.clear();
  storageUndo_.clear();
  // Moves the base past the dropped entries. Older snapshots then compare below it and newer ones
  // still line up with the journal.
  journalBase_ += journal_.size();
  journal_.clear();
}

// Like PendingChanges, but against the values at the previous TakeUndo. The added codes and key
// images stay in their lists, which PendingChanges still needs until the commit; only the marks
// move to their ends, so the next call returns what was added after this one.
BlockUndo StateDB::TakeUndo() {
  std::unique_lock lock(mu_);
  BlockUndo out;
  out.Accounts.reserve(undo_.size());
  for (auto& [addr, before] : undo_) {
    if (trie_->Get(KeyOf(addr)) == before) continue;  // written and put back
    out.Accounts.emplace_back(addr, std::move(before));
  }
  std::sort(out.Accounts.begin(), out.Accounts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  out.Codes.assign(
      addedCodes_.begin() + static_cast<ptrdiff_t>(std::min(undoCodesFrom_, addedCodes_.size())),
      addedCodes_.end());
  out.KeyImages.assign(addedKeyImages_.begin() + static_cast<ptrdiff_t>(std::min(
                                                     undoKeyImagesFrom_, addedKeyImages_.size())),
                       addedKeyImages_.end());
  for (const auto& [key, before] : storageUndo_) {
    if (slotLocked(key.first, key.second) == before) continue;
    out.Storage.push_back({key.first, key.second, before});
  }
  storageUndo_.clear();
  undo_.clear();
  undoCodesFrom_ = addedCodes_.size();
  undoKeyImagesFrom_ = addedKeyImages_.size();
  return out;
}

// Goes through touchLocked and writeSlotLocked like a normal write, so the rollback itself shows
// up as a pending change and can be reverted.
void StateDB::ApplyUndo(const BlockUndo& undo) {
  std::unique_lock lock(mu_);
  for (const auto& [addr, before] : undo.Accounts) {
    const auto key = KeyOf(addr);
    touchLocked(addr, key);
    if (before) {
      trie_->Put(key, *before);
    } else {
      trie_->Delete(key);
    }
    markLocked(addr);
  }
  for (const auto& s : undo.Storage) {
    writeSlotLocked(s.address, s.slot, s.previous);
    markLocked(s.address);
  }
  for (const auto& hash : undo.Codes) {
    auto it = codes_.find(hash);
    if (it == codes_.end()) continue;
    // The bytes are moved out before the entry is erased, so RevertToSnapshot can put the code
    // back. A hash not in the map is skipped and not reported as removed.
    removedCodes_.emplace_back(hash, std::move(it->second));
    codes_.erase(it);
  }
  for (const auto& image : undo.KeyImages) {
    if (keyImages_.erase(image) > 0) removedKeyImages_.push_back(image);
  }
}

// Bypasses touchLocked, so the account counts as committed and is not pending. It is still marked
// stale, or the commitment would never receive its leaf.
void StateDB::LoadAccount(const types::Address& addr, std::span<const uint8_t> encoded) {
  std::unique_lock lock(mu_);
  trie_->Put(KeyOf(addr), encoded);
  markLocked(addr);
}

void StateDB::LoadCode(const types::Hash& hash, std::span<const uint8_t> code) {
  std::unique_lock lock(mu_);
  codes_.try_emplace(hash, code.begin(), code.end());
}

void StateDB::LoadKeyImage(const types::Hash& image) {
  std::unique_lock lock(mu_);
  keyImages_.insert(image);
}

void StateDB::LoadStorage(const types::Address& addr, const types::Hash& slot,
                          const types::Hash& value) {
  if (value.IsZero()) return;
  std::unique_lock lock(mu_);
  // The untracked form again: no journal entry and no dirty slot, as the value came from disk. The
  // mark is still needed for the address's storage root to reach the commitment.
  putSlotLocked(addr, slot, value);
  markLocked(addr);
}

}  // namespace orvane::state
