/*
 * Converts accounts and receipts to and from the store's compact form. A leading flag byte says
 * which optional fields follow; the writers append them in a fixed order and the decoders read
 * them back in that same order through Reader, which checks bounds on each read. The decoders also
 * refuse input the writers would not produce, such as a flagged field that is empty or zero, so
 * that a record has one accepted byte form. Two further functions bridge to the network encoding
 * by decoding one form and writing the other.
 */
#include "core/storage/stored_records.hpp"

#include <cstring>

namespace orvane::storage {
namespace {

enum AccountFlag : uint8_t {
  kBalance = 1,
  kNegative = 2,
  kCodeHash = 4,
  kStorageRoot = 8,
  // The union of the flags above (1 + 2 + 4 + 8), used to reject unknown bits; a new flag has to
  // be added here too, or decoding refuses it.
  kAccountFlags = 15,
};

enum ReceiptFlag : uint8_t {
  kSuccess = 1,
  kError = 2,
  kContract = 4,
  kReturnData = 8,
  kLogs = 16,
  kReceiptFlags = 31,
};

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes AC 02.
void AppendVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void AppendString(Bytes& out, ByteView b) {
  AppendVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

template <size_t N>
void AppendFixed(Bytes& out, const std::array<uint8_t, N>& b) {
  out.insert(out.end(), b.begin(), b.end());
}

// Reads the forms above; every read fails rather than run past the end.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  bool Byte(uint8_t& b) {
    if (pos_ == in_.size()) return false;
    b = in_[pos_++];
    return true;
  }
  // Undoes AppendVarint: AC 02 gives 44 + (2 << 7) = 300. The bytes 80 00 are refused as a long
  // form of zero, while a single 00 is accepted because shift is still 0.
  bool Varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      uint8_t b = 0;
      if (!Byte(b)) return false;
      // The tenth byte holds only the top bit; a zero last byte is a longer form than needed.
      if (shift == 63 && b > 1) return false;
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return b != 0 || shift == 0;
    }
    return false;
  }
  // The view points into the reader's input and must not outlive it; the overload below copies.
  bool String(ByteView& out) {
    uint64_t n = 0;
    if (!Varint(n) || n > in_.size() - pos_) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool String(Bytes& out) {
    ByteView v;
    if (!String(v)) return false;
    out.assign(v.begin(), v.end());
    return true;
  }
  template <size_t N>
  bool Fixed(std::array<uint8_t, N>& out) {
    if (in_.size() - pos_ < N) return false;
    std::memcpy(out.data(), in_.data() + pos_, N);
    pos_ += N;
    return true;
  }
  bool Done() const { return pos_ == in_.size(); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

const Error ErrAccount = Error::New("stored account: malformed");
const Error ErrReceipt = Error::New("stored receipt: malformed");

}  // namespace

void AppendStoredAccount(Bytes& out, const types::Account& a) {
  uint8_t flags = 0;
  // A balance of zero that is present differs from an absent one, and the flag keeps the two
  // apart.
  if (a.Balance) flags |= kBalance;
  if (a.Balance && a.Balance->Sign() < 0) flags |= kNegative;
  if (!a.CodeHash.IsZero()) flags |= kCodeHash;
  if (!a.StorageRoot.IsZero()) flags |= kStorageRoot;
  out.push_back(flags);
  AppendVarint(out, a.Nonce);
  if (a.Balance) AppendString(out, a.Balance->MagnitudeBytes());
  if (flags & kCodeHash) AppendFixed(out, a.CodeHash.bytes);
  if (flags & kStorageRoot) AppendFixed(out, a.StorageRoot.bytes);
}

Bytes EncodeStoredAccount(const types::Account& account) {
  Bytes out;
  // A starting capacity, not a limit: an account with both hashes needs at least 66 bytes.
  out.reserve(48);
  AppendStoredAccount(out, account);
  return out;
}

Result<types::Account> DecodeStoredAccount(const types::Address& address, ByteView in) {
  Reader r(in);
  types::Account a;
  a.Address = address;
  uint8_t flags = 0;
  if (!r.Byte(flags) || (flags & ~kAccountFlags) != 0 || !r.Varint(a.Nonce)) return Fail(ErrAccount);
  if ((flags & kNegative) && !(flags & kBalance)) return Fail(ErrAccount);
  if (flags & kBalance) {
    ByteView magnitude;
    if (!r.String(magnitude) || (!magnitude.empty() && magnitude[0] == 0)) return Fail(ErrAccount);
    BigInt balance = BigInt::FromBytes(magnitude);
    if (flags & kNegative) {
      // The writer sets kNegative just for a sign below zero, so a negative zero is a second form
      // of zero and is refused.
      if (balance.IsZero()) return Fail(ErrAccount);
      balance = BigInt(0) - balance;
    }
    a.Balance = std::move(balance);
  }
  if ((flags & kCodeHash) && (!r.Fixed(a.CodeHash.bytes) || a.CodeHash.IsZero())) return Fail(ErrAccount);
  if ((flags & kStorageRoot) && (!r.Fixed(a.StorageRoot.bytes) || a.StorageRoot.IsZero())) {
    return Fail(ErrAccount);
  }
  if (!r.Done()) return Fail(ErrAccount);
  return a;
}

// The address inside the encoding is dropped here; EncodedFromStoredAccount needs it handed back
// by its caller.
Result<Bytes> StoredFromEncodedAccount(ByteView encoded) {
  auto account = types::DecodeAccount(encoded);
  if (!account) return Fail(Wrap(account.error(), "stored account"));
  return EncodeStoredAccount(*account);
}

Result<Bytes> EncodedFromStoredAccount(const types::Address& address, ByteView stored) {
  auto account = DecodeStoredAccount(address, stored);
  if (!account) return Fail(account.error());
  return types::Encode(*account);
}

void AppendStoredReceipt(Bytes& out, const types::Receipt& r) {
  uint8_t flags = 0;
  if (r.Success) flags |= kSuccess;
  if (!r.Error.empty()) flags |= kError;
  if (!r.ContractAddress.IsZero()) flags |= kContract;
  if (!r.ReturnData.empty()) flags |= kReturnData;
  if (!r.Logs.empty()) flags |= kLogs;
  out.push_back(flags);
  AppendVarint(out, r.GasUsed);
  if (flags & kError) {
    AppendString(out, {reinterpret_cast<const uint8_t*>(r.Error.data()), r.Error.size()});
  }
  if (flags & kContract) AppendFixed(out, r.ContractAddress.bytes);
  if (flags & kReturnData) AppendString(out, r.ReturnData);
  if (flags & kLogs) {
    AppendVarint(out, r.Logs.size());
    for (const auto& log : r.Logs) {
      AppendFixed(out, log.Address.bytes);
      AppendVarint(out, log.Topics.size());
      for (const auto& t : log.Topics) AppendFixed(out, t.bytes);
      AppendString(out, log.Data);
    }
  }
}

Result<types::Receipt> DecodeStoredReceipt(ByteView in) {
  Reader r(in);
  types::Receipt out;
  uint8_t flags = 0;
  if (!r.Byte(flags) || (flags & ~kReceiptFlags) != 0 || !r.Varint(out.GasUsed)) return Fail(ErrReceipt);
  out.Success = (flags & kSuccess) != 0;
  if (flags & kError) {
    ByteView text;
    // The writer leaves an empty text unflagged, so a flagged empty one is malformed; contract
    // address, return data and logs follow the same rule.
    if (!r.String(text) || text.empty()) return Fail(ErrReceipt);
    out.Error.assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
  if ((flags & kContract) && (!r.Fixed(out.ContractAddress.bytes) || out.ContractAddress.IsZero())) {
    return Fail(ErrReceipt);
  }
  if ((flags & kReturnData) && (!r.String(out.ReturnData) || out.ReturnData.empty())) {
    return Fail(ErrReceipt);
  }
  if (flags & kLogs) {
    uint64_t n = 0;
    // Each log takes at least 22 bytes, so the input bounds the count worth reserving.
    if (!r.Varint(n) || n == 0 || n > in.size() / 22) return Fail(ErrReceipt);
    // The 22 is 20 address bytes plus at least one byte each for the topic count and the data
    // length.
    out.Logs.resize(n);
    for (auto& log : out.Logs) {
      uint64_t topics = 0;
      // A topic takes 32 bytes, so a 320-byte input allows at most 10 per log; this bounds the
      // resize below before the topics themselves are read.
      if (!r.Fixed(log.Address.bytes) || !r.Varint(topics) || topics > in.size() / 32) {
        return Fail(ErrReceipt);
      }
      log.Topics.resize(topics);
      for (auto& t : log.Topics) {
        if (!r.Fixed(t.bytes)) return Fail(ErrReceipt);
      }
      if (!r.String(log.Data)) return Fail(ErrReceipt);
    }
  }
  if (!r.Done()) return Fail(ErrReceipt);
  return out;
}

}  // namespace orvane::storage
