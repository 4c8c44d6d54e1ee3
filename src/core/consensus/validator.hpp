// Validator and ValidatorSet: the validators that may produce blocks, with their stakes.
// The set is safe for concurrent use under its own reader-writer lock. It holds the very
// records it is given (shared, not copied); nothing changes a record after it was added, so
// the records handed out are read without the lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/common/bigint.hpp"
#include "core/types/address.hpp"

namespace orvane::consensus {

struct Validator {
  types::Address Address;
  uint64_t Stake = 0;
  bool Online = false;  // set by ValidatorSet::Add
};

class ValidatorSet {
 public:
  ValidatorSet() = default;
  ValidatorSet(const ValidatorSet&) = delete;
  ValidatorSet& operator=(const ValidatorSet&) = delete;

  // Marks v online and stores it under its address, replacing any validator stored there.
  void Add(std::shared_ptr<Validator> v);
  // The validator with that address, or null.
  std::shared_ptr<const Validator> Get(const types::Address& address) const;
  // Every validator whose stake is at least minStake (the online flag is not looked at), in
  // ascending address order.
  std::vector<std::shared_ptr<const Validator>> ActiveValidators(uint64_t minStake) const;

  size_t Len() const;
  // Drops the validator with that address; false when there was none.
  bool Remove(const types::Address& address);
  // The sum of all stakes (exact; it may exceed 64 bits).
  BigInt TotalStake() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<types::Address, std::shared_ptr<Validator>> validators_;  // guarded by mu_
};

}  // namespace orvane::consensus
