/*
 * Keeps the validators in a map sorted by address, under a reader-writer lock: adding and removing
 * take it exclusively, while lookups, listings and sums share it. Readers get shared pointers, so
 * a record stays alive after its removal.
 */
#include "core/consensus/validator.hpp"

#include <mutex>
#include <utility>

namespace orvane::consensus {

void ValidatorSet::Add(std::shared_ptr<Validator> v) {
  std::unique_lock lock(mu_);
  v->Online = true;
  types::Address address = v->Address;
  validators_[address] = std::move(v);
}

std::shared_ptr<const Validator> ValidatorSet::Get(const types::Address& address) const {
  std::shared_lock lock(mu_);
  auto it = validators_.find(address);
  // Indexing with [] would insert a missing address, a write that the shared lock does not allow.
  return it == validators_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Validator>> ValidatorSet::ActiveValidators(
    uint64_t minStake) const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Validator>> out;
  for (const auto& [address, v] : validators_) {
    if (v->Stake >= minStake) out.push_back(v);
  }
  return out;
}

size_t ValidatorSet::Len() const {
  std::shared_lock lock(mu_);
  return validators_.size();
}

bool ValidatorSet::Remove(const types::Address& address) {
  std::unique_lock lock(mu_);
  return validators_.erase(address) != 0;
}

BigInt ValidatorSet::TotalStake() const {
  std::shared_lock lock(mu_);
  BigInt total;
  // Two stakes of 2^63 give 2^64, which would wrap to 0 in a uint64_t.
  for (const auto& [address, v] : validators_) total += BigInt(v->Stake);
  return total;
}

}  // namespace orvane::consensus
