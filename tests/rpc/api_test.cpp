/*
 * Checks the replies of the node's JSON-RPC methods, good and bad, against a node core made anew
 * for each fixture test. Tests put data in place through the pool and a tick, or by writing to
 * state and store directly. They then send a method name and params text through a dispatcher and
 * compare the rendered reply with one built by Ok or Err, or pick single fields out of ResultOf.
 * Blocks appear when a test calls Tick, so a transaction can be seen first as pending and then as
 * mined.
 */
#include "rpc/api.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <vector>

#include "cmd/orvane-node/node.hpp"
#include "core/common/hex.hpp"
#include "testutil/test_node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::rpc {
namespace {

// In hex this is 0xde0b6b3a7640000, the form in which balances of one TAVIK appear below.
const BigInt kTavik = BigInt::Pow(10, 18);

// A real node core (store, chain, state, pool, validator set, engine) with the method set
// registered on a dispatcher: calls go straight through the dispatch both transports share.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testutil::NewTestNode(dir_);
    ASSERT_TRUE(node_);
    txIndex_ = std::make_unique<storage::TxIndex>(node_->Store());
    api_ = MakeAPI(txIndex_.get(), &*node_->Keys().faucet);
    api_->RegisterAll(srv_);
  }

  // A null index or faucet gives an API without that feature, which the tests use to see how its
  // methods refuse. Both are plain pointers, so the caller keeps what they point to alive.
  std::unique_ptr<API> MakeAPI(const storage::TxIndex* index, const crypto::KeyPair* faucet) {
    return std::make_unique<API>(node_->Chain(), node_->State(), node_->Mempool(), index,
                                 node_->Engine(), faucet);
  }

  // The reply as the client reads it, for a request with id 1.
  static std::string Call(const Dispatcher& srv, const std::string& method, const std::string& params) {
    // This overload takes the dispatcher as an argument so that a test can register an API of its
    // own, for instance one without an index, and still compare whole replies.
    Request req;
    req.Method = method;
    req.Params = params;
    req.ID = 1.0;
    std::string out;
    AppendResponse(out, srv.ProcessRequest(req));
    return out;
  }
  std::string Call(const std::string& method, const std::string& params = "") {
    return Call(srv_, method, params);
  }
  // The result value of a call that must succeed (null when it failed).
  json ResultOf(const std::string& method, const std::string& params = "") {
    // No id is set because only the result is looked at, not the rendered reply.
    Request req;
    req.Method = method;
    req.Params = params;
    Response resp = srv_.ProcessRequest(req);
    // The text after the first << is evaluated only when the check fails, so the error is read
    // only when there is one.
    EXPECT_FALSE(resp.Error) << method << " " << params << ": " << resp.Error->Message;
    return resp.Result;
  }
  // Expected replies go through the same AppendResponse as real ones. Comparisons with Err and Ok
  // therefore check content; the exact bytes are pinned by the tests that spell a reply out.
  static std::string Err(const std::string& message) {
    std::string out;
    AppendResponse(out, ErrorResponse(1.0, kCodeServerError, message));
    return out;
  }
  static std::string Ok(const json& result) {
    Response r;
    r.Result = result;
    r.ID = 1.0;
    std::string out;
    AppendResponse(out, r);
    return out;
  }

  // The signature is set last, over the hash of the finished fields. The hash does not cover the
  // signature, so TxHash gives the same value before and after signing. Equal key, nonce and
  // recipient give an equal transaction, so tests vary the nonce or the recipient byte.
  std::shared_ptr<types::Transaction> SignedTx(const crypto::KeyPair& key, uint64_t nonce,
                                               uint8_t to = 0x22) {
    auto tx = std::make_shared<types::Transaction>();
    tx->From = key.Address();
    tx->To.bytes.fill(to);
    tx->Value = BigInt(1000);
    tx->Nonce = nonce;
    tx->GasLimit = 21000;
    tx->GasPrice = 1;
    tx->Signature = crypto::Sign(key, types::TxHash(*tx));
    return tx;
  }
  static std::string RawHex(const types::Transaction& tx) {
    auto enc = types::Encode(tx);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_OK(enc);
    return "0x" + HexEncode(*enc);
  }

  // Destruction runs from the bottom up: the dispatcher goes before the API registered on it, the
  // API before the index and the node it was built from, and the directory last.
  testutil::TempDir dir_;
  std::unique_ptr<node::Node> node_;
  std::unique_ptr<storage::TxIndex> txIndex_;
  std::unique_ptr<API> api_;
  Dispatcher srv_;
};

TEST_F(ApiTest, ChainQueries) {
  EXPECT_EQ(Call("orvane_blockNumber"), Ok("0x0"));
  for (int i = 0; i < 10; ++i) node_->Tick();
  // The method takes no parameters and ignores what it is given, even text that is not JSON. Ten
  // ticks make height 10, or 0xa.
  EXPECT_EQ(Call("orvane_blockNumber", "garbage"), Ok("0xa"));
  EXPECT_EQ(Call("orvane_gasPrice"), Ok("0x1"));
}

TEST_F(ApiTest, GetBlockByNumberParameterForms) {
  node_->Tick();
  node_->Tick();
  // Dereferences the block, so it may be used only for heights that exist, here 0 to 2.
  auto hashAt = [&](uint64_t h) { return types::BlockHash(*node_->Chain().GetBlockByHeight(h)).Hex(); };
  // The first element decides and later ones are ignored. Hex text is read up to its first bad
  // digit, so "0x1zz" is 1. Text without a lower-case 0x, a number too large for 64 bits, and
  // values of other types all count as 0. Fractions are cut toward zero: 1.7 is 1 and -0.5 is 0. A
  // missing first element or params that are not a list are refused, while a number with no block
  // behind it is printed in full digits in the error.
  struct Case {
    const char* params;
    int height;  // -1: expect the error below
    const char* error;
  } cases[] = {
      {"[0]", 0, ""},
      {R"(["0x0"])", 0, ""},
      {R"(["latest"])", 2, ""},
      {R"(["abc"])", 0, ""},
      {"[null]", 0, ""},
      {"[true]", 0, ""},
      {R"([{"a":1}])", 0, ""},
      {"[[1]]", 0, ""},
      {"[1.7]", 1, ""},
      {"[-0.5]", 0, ""},
      {"[2, \"ignored\"]", 2, ""},
      {R"(["0x1zz"])", 1, ""},
      {R"(["0x2"])", 2, ""},
      {R"(["0X1"])", 0, ""},
      {R"(["0x"])", 0, ""},
      {R"(["1"])", 0, ""},
      {R"(["0x10000000000000001"])", 0, ""},
      {"[]", -1, "invalid params"},
      {"", -1, "invalid params"},
      {"null", -1, "invalid params"},
      {R"({"height":1})", -1, "invalid params"},
      {"[3]", -1, "block 3 not found"},
      {R"(["0xffffffffffffffff"])", -1, "block 18446744073709551615 not found"},
      {"[-1]", -1, "block -1 not found"},
      {"[1e20]", -1, "block 100000000000000000000 not found"},
  };
  for (const auto& c : cases) {
    std::string got = Call("orvane_getBlockByNumber", c.params);
    if (c.height < 0) {
      EXPECT_EQ(got, Err(c.error)) << c.params;
    } else {
      // Looking for the block's hash is enough to tell which height was chosen; the whole view is
      // compared in the next test.
      EXPECT_NE(got.find("\"hash\":\"" + hashAt(c.height) + "\""), std::string::npos)
          << c.params << " -> " << got;
    }
  }
}

TEST_F(ApiTest, BlockViewShowsHeaderFieldsAndTransactionHashes) {
  // Nonce 0 is the faucet's next one on a new chain, so the tick below can run the transaction.
  auto tx = SignedTx(*node_->Keys().faucet, 0);
  ASSERT_OK(node_->Mempool().Add(tx));
  node_->Tick();
  types::Block b = node_->Chain().CurrentBlock();
  ASSERT_EQ(b.Transactions.size(), 1u);

  json want = {
      {"hash", types::BlockHash(b).Hex()},
      {"height", 1},
      {"timestamp", b.Header->Timestamp},
      {"prevBlockHash", b.Header->PrevBlockHash.Hex()},
      {"stateRoot", b.Header->StateRoot.Hex()},
      {"validator", node_->Keys().validator.Address().Hex()},
      {"transactions", json::array({types::TxHash(*tx).Hex()})},
      {"txCount", 1},
  };
  // Lookup by height and lookup by hash must give the same view of the block.
  EXPECT_EQ(Call("orvane_getBlockByNumber", "[1]"), Ok(want));
  EXPECT_EQ(Call("orvane_getBlockByHash", "[\"" + types::BlockHash(b).Hex() + "\"]"), Ok(want));

  // The genesis block has no transactions: an empty list, not null.
  json genesis = ResultOf("orvane_getBlockByNumber", "[0]");
  // Compared as text, so that null in place of the empty list would show.
  EXPECT_EQ(ToJSON(genesis["transactions"]), "[]");
  EXPECT_EQ(genesis["txCount"], 0);
  EXPECT_EQ(genesis["validator"], types::Address{}.Hex());
}

TEST_F(ApiTest, GetBlockByHashErrors) {
  // A well-formed hash that belongs to no block is the one case that gets as far as the lookup.
  // The others stop at the shape of the params, at the hex digits, or at the length: "0x12" is one
  // byte where 32 are wanted.
  types::Hash unknown;
  unknown.bytes.fill(0xab);
  struct Case {
    std::string params;
    std::string error;
  } cases[] = {
      {"[]", "invalid params"},
      {"[5]", "invalid params"},
      {"", "invalid params"},
      {R"(["0x12"])", "invalid hash length: got 1, want 32"},
      {R"(["0xzz"])", "invalid hex: invalid byte: U+007A 'z'"},
      {"[\"" + unknown.Hex() + "\"]", "block " + unknown.Hex() + " not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("orvane_getBlockByHash", c.params), Err(c.error)) << c.params;
}

TEST_F(ApiTest, AccountQueries) {
  types::Address fresh;
  fresh.bytes.fill(0x33);
  types::Address contract;
  contract.bytes.fill(0x44);
  // State is written directly here, with no block in between, and the queries see it at once. The
  // three accounts differ on purpose: one has balance and nonce but no code, one has code, and one
  // was not written at all and must read as zero or empty instead of giving an error.
  ASSERT_OK(node_->State().AddBalance(fresh, kTavik));
  ASSERT_OK(node_->State().IncrementNonce(fresh));
  const uint8_t code[] = {0x60, 0x00, 0xff};
  ASSERT_OK(node_->State().SetCode(contract, code));
  types::Address empty;
  empty.bytes.fill(0x55);

  auto p = [](const types::Address& a) { return "[\"" + a.Hex() + "\"]"; };
  EXPECT_EQ(Call("orvane_getBalance", p(fresh)), Ok("0xde0b6b3a7640000"));
  EXPECT_EQ(Call("orvane_getBalance", p(empty)), Ok("0x0"));
  // Upper-case digits and a missing prefix both parse.
  std::string upper = fresh.Hex().substr(2);
  // std::toupper returns an int, hence the cast. The 0x prefix was cut off beforehand, so this one
  // string covers both the letter case and the missing prefix.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(Call("orvane_getBalance", "[\"" + upper + "\"]"), Ok("0xde0b6b3a7640000"));
  EXPECT_EQ(Call("orvane_getTransactionCount", p(fresh)), Ok("0x1"));
  EXPECT_EQ(Call("orvane_getTransactionCount", p(empty)), Ok("0x0"));
  EXPECT_EQ(Call("orvane_getCode", p(contract)), Ok("0x6000ff"));
  EXPECT_EQ(Call("orvane_getCode", p(fresh)), Ok("0x"));
  EXPECT_EQ(Call("orvane_getCode", p(empty)), Ok("0x"));

  for (const char* method : {"orvane_getBalance", "orvane_getTransactionCount", "orvane_getCode"}) {
    // 38 digits are 19 bytes, one short of an address.
    EXPECT_EQ(Call(method, "[\"0x" + std::string(38, '1') + "\"]"),
              Err("invalid address length: got 19, want 20"))
        << method;
    // An upper-case 0X is not taken as a prefix, so the X itself is reported as the bad digit.
    EXPECT_EQ(Call(method, R"(["0X11"])"), Err("invalid hex: invalid byte: U+0058 'X'")) << method;
    // The list with a number in second place is refused by orvane_getTransactionCount too,
    // although that method accepts "latest" or "pending" there.
    for (const char* bad : {"", "null", "[]", "{}", "[1]", "[\"0x11\", 2]", "\"0x11\""}) {
      EXPECT_EQ(Call(method, bad), Err("invalid params")) << method << " " << bad;
    }
  }
}

TEST_F(ApiTest, PendingTransactionCountCountsTheSendersWaitingTransactions) {
  const auto& key = *node_->Keys().faucet;
  std::string addr = "\"" + key.Address().Hex() + "\"";
  // The pending count is the state nonce plus what the sender has waiting: 0 + 2 before the block
  // and 2 + 0 after it. The answer stays 0x2 across the tick, while the plain count moves from 0x0
  // to 0x2.
  ASSERT_OK(node_->Mempool().Add(SignedTx(key, 0)));
  ASSERT_OK(node_->Mempool().Add(SignedTx(key, 1)));
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + addr + "]"), Ok("0x0"));
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + addr + ",\"latest\"]"), Ok("0x0"));
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + addr + ",\"pending\"]"), Ok("0x2"));

  node_->Tick();  // both run
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + addr + "]"), Ok("0x2"));
  EXPECT_EQ(Call("orvane_getTransactionCount", "[" + addr + ",\"pending\"]"), Ok("0x2"));
}

TEST_F(ApiTest, TransactionLookupsNeedAnIndexAndCheckItFirst) {
  auto plain = MakeAPI(nullptr, nullptr);
  Dispatcher srv;
  plain->RegisterAll(srv);
  // Even params that are malformed get the index error, which shows that the index is checked
  // before they are parsed.
  for (const char* method : {"orvane_getTransactionByHash", "orvane_getReceipt"}) {
    for (const char* params : {"", "[]", "[5]", R"(["0x12"])"}) {
      EXPECT_EQ(Call(srv, method, params), Err("tx index not available")) << method << params;
    }
  }

  // With an index, its records are shown through their views.
  auto tx = SignedTx(*node_->Keys().faucet, 7);
  // A transaction without a value is shown as "<nil>". These changes come after signing, so the
  // signature no longer fits the hash; that does not matter here, because the transaction is
  // written to the store and does not pass through the pool.
  tx->Value.reset();
  tx->Data = {0xde, 0xad};
  // Taken after the last change, since the index entry, the receipt and the queries below all use
  // this hash.
  types::Hash h = types::TxHash(*tx);
  // A block at height 4 holds it, stored with its entry in the index.
  types::BlockHeader header = *node_->Chain().CurrentBlock().Header;
  // The chain itself stays at genesis. Height 4 exists only in the store, so a correct answer
  // shows that the lookup goes by the index and the stored block, not by the chain's current
  // height.
  header.Height = 4;
  header.Timestamp += 40;
  const types::Block holder = types::NewBlock(header, {tx});
  auto enc = types::Encode(holder);
  ASSERT_OK(enc);
  // The index entry below is given the height, position, block hash and receipt, but neither the
  // transaction nor the timestamp. Those have to come from this stored block.
  ASSERT_OK(node_->Store().Set(storage::HeightKey(4), *enc));
  types::Receipt rc;
  rc.TxHash = h;
  rc.BlockHash = types::BlockHash(holder);
  rc.Height = 4;
  rc.GasUsed = 21000;
  rc.Success = false;
  rc.Error = "out of gas";
  rc.ContractAddress.bytes.fill(0xcc);
  rc.ReturnData = {0x08, 0xc3};
  types::Log log;
  log.Address.bytes.fill(0xcc);
  // The first topic stays all zeros and the second is filled, so the reply shows both the zero
  // topic and the order.
  log.Topics.resize(2);
  log.Topics[1].bytes.fill(0x01);
  log.Data = {0xff};
  // The second log is left at its defaults, which must appear as an empty topic list and "0x"
  // data. The logIndex in the reply is the position in this list.
  rc.Logs = {log, types::Log{}};
  storage::Batch batch = node_->Store().NewBatch();
  storage::ChainDB::AddTxPointer(batch, h, 4, 0, rc.BlockHash, &rc);
  ASSERT_OK(batch.Commit());

  std::string p = "[\"" + h.Hex() + "\"]";
  EXPECT_EQ(Call("orvane_getTransactionByHash", p),
            Ok({{"hash", h.Hex()},
                {"from", tx->From.Hex()},
                {"to", tx->To.Hex()},
                {"value", "<nil>"},
                {"nonce", 7},
                {"gasLimit", 21000},
                {"gasPrice", 1},
                {"data", "0xdead"},
                {"pending", false},
                {"blockHash", types::BlockHash(holder).Hex()},
                {"height", 4},
                {"timestamp", header.Timestamp}}));
  const std::string cc = "0x" + std::string(40, 'c');
  EXPECT_EQ(Call("orvane_getReceipt", p),
            Ok({{"txHash", h.Hex()},
                {"height", 4},
                {"gasUsed", 21000},
                {"success", false},
                {"error", "out of gas"},
                {"contractAddress", cc},
                {"logs",
                 json::array({{{"address", cc},
                               {"topics", json::array({types::Hash().Hex(), log.Topics[1].Hex()})},
                               {"data", "0xff"},
                               {"logIndex", 0}},
                              {{"address", types::Address().Hex()},
                               {"topics", json::array()},
                               {"data", "0x"},
                               {"logIndex", 1}}})},
                {"returnData", "0x08c3"}}));

  // Well-formed but not in the index, so each method answers with its own "not found" text, naming
  // a transaction or a receipt.
  types::Hash missing;
  missing.bytes.fill(1);
  std::string mp = "[\"" + missing.Hex() + "\"]";
  EXPECT_EQ(Call("orvane_getTransactionByHash", mp),
            Err("transaction " + missing.Hex() + " not found"));
  EXPECT_EQ(Call("orvane_getReceipt", mp), Err("receipt " + missing.Hex() + " not found"));
  EXPECT_EQ(Call("orvane_getReceipt", "[]"), Err("invalid params"));
  EXPECT_EQ(Call("orvane_getTransactionByHash", R"(["0x12"])"),
            Err("invalid hash length: got 1, want 32"));
}

TEST_F(ApiTest, SendRawTransaction) {
  auto tx = SignedTx(*node_->Keys().faucet, 0);
  std::string raw = RawHex(*tx);
  std::string hash = types::TxHash(*tx).Hex();

  EXPECT_EQ(Call("orvane_sendRawTransaction", "[\"" + raw + "\"]"), Ok(hash));
  EXPECT_TRUE(node_->Mempool().Has(types::TxHash(*tx)));
  // Sending the same bytes again is an error that names the hash, and not a second success.
  EXPECT_EQ(Call("orvane_sendRawTransaction", "[\"" + raw + "\"]"),
            Err("tx " + hash + " already in mempool"));

  // Without the prefix, and with an odd digit count whose implied leading zero restores it.
  auto second = SignedTx(*node_->Keys().faucet, 1);
  std::string bare = RawHex(*second).substr(2);
  // If the first digit is 0, dropping it leaves an odd count: 0abc becomes abc, which must read
  // back as the same bytes. If it is another digit, dropping it would change the data, so only the
  // missing prefix is tried.
  if (bare[0] == '0') {
    EXPECT_EQ(Call("orvane_sendRawTransaction", "[\"" + bare.substr(1) + "\"]"),
              Ok(types::TxHash(*second).Hex()));
  } else {
    EXPECT_EQ(Call("orvane_sendRawTransaction", "[\"" + bare + "\"]"),
              Ok(types::TxHash(*second).Hex()));
  }

  // Refusals: the decoder's, the pool's (a signature not made by the sender) and bad hex.
  std::string empty = Call("orvane_sendRawTransaction", R"(["0x"])");
  // "0x" is valid hex for no bytes, so the refusal comes from the transaction decoder. Only the
  // start of the message is checked, because the rest is the decoder's own wording.
  EXPECT_NE(empty.find(R"("message":"decode tx: )"), std::string::npos) << empty;
  auto forged = SignedTx(node_->Keys().validator, 5);
  // The sender is swapped after the validator key has signed, so the signature leads to another
  // address than From. The hash changes with From as well, and the check below uses the new hash.
  forged->From = node_->Keys().faucet->Address();
  std::string refused = Call("orvane_sendRawTransaction", "[\"" + RawHex(*forged) + "\"]");
  EXPECT_NE(refused.find("invalid signature"), std::string::npos) << refused;
  EXPECT_FALSE(node_->Mempool().Has(types::TxHash(*forged)));
  EXPECT_EQ(Call("orvane_sendRawTransaction", R"(["0x12zz"])"),
            Err("invalid tx data: invalid byte: U+007A 'z'"));
  EXPECT_EQ(Call("orvane_sendRawTransaction", "[7]"), Err("invalid params"));
  // The two good transactions are still there and none of the refused ones was added.
  EXPECT_EQ(node_->Mempool().Len(), 2u);
}

TEST_F(ApiTest, SendPrivateTransactionOnlyDecodes) {
  types::PrivateTransaction ptx;
  ptx.Version = 1;
  types::TxInput in;
  in.KeyImage.bytes.fill(9);
  // The ring members and the signature are arbitrary short bytes. That the call still succeeds
  // shows it decodes the data without verifying it.
  in.RingMembers = {{1, 2, 3}, {4, 5}};
  in.RingSignature = {7, 7};
  ptx.Inputs.push_back(in);
  types::TxOutput out;
  out.OneTimeAddress.fill(2);
  out.EncryptedAmount = {1, 2};
  ptx.Outputs.push_back(out);
  ptx.Fee = 10;
  auto enc = types::Encode(ptx);
  ASSERT_OK(enc);

  EXPECT_EQ(Call("orvane_sendPrivateTransaction", "[\"0x" + HexEncode(*enc) + "\"]"),
            Ok({{"txHash", types::PrivateTxHash(ptx).Hex()}, {"type", "private"}}));
  // The caller gets a hash back, yet nothing was queued, so no later block will contain this
  // transaction.
  EXPECT_EQ(node_->Mempool().Len(), 0u);

  std::string bad = Call("orvane_sendPrivateTransaction", R"(["0x"])");
  EXPECT_NE(bad.find(R"("message":"decode private tx: )"), std::string::npos) << bad;
  EXPECT_EQ(Call("orvane_sendPrivateTransaction", R"(["0xgg"])"),
            Err("invalid tx data: invalid byte: U+0067 'g'"));
  EXPECT_EQ(Call("orvane_sendPrivateTransaction", "[]"), Err("invalid params"));
}

TEST_F(ApiTest, ValidatorsAndPrivacyInfo) {
  // Spelled out by hand instead of using Ok, so this pins the exact text: the id as 1 and the
  // stake as a plain integer.
  EXPECT_EQ(Call("orvane_getValidators"),
            "{\"jsonrpc\":\"2.0\",\"result\":[{\"address\":\"" +
                node_->Keys().validator.Address().Hex() +
                "\",\"online\":true,\"stake\":100000}],\"id\":1}");
  // An engine over an empty validator set must give an empty list. The set and the epoch manager
  // are locals declared before the engine, so they outlive it.
  consensus::ValidatorSet emptySet;
  consensus::EpochManager em(100);
  consensus::PoSEngine engine(emptySet, em, 0);
  API none(node_->Chain(), node_->State(), node_->Mempool(), nullptr, engine, nullptr);
  Dispatcher srv;
  none.RegisterAll(srv);
  EXPECT_EQ(Call(srv, "orvane_getValidators", ""), Ok(json::array()));

  // What the chain does: transfers are public, nothing private is executed.
  json privacy = ResultOf("orvane_getPrivacyInfo", "ignored");
  EXPECT_EQ(privacy["privacyEnabled"], false);
  EXPECT_EQ(privacy["features"], json::array({"stealth_key_pairs"}));
  EXPECT_EQ(privacy["ringSize"], 0);
  EXPECT_EQ(privacy["defaultMixin"], 0);
  // The two descriptions are prose, so only the words that matter are looked for and the rest may
  // be reworded.
  EXPECT_NE(privacy["transfers"].get<std::string>().find("public"), std::string::npos);
  EXPECT_NE(privacy["privateTransactions"].get<std::string>().find("not executed"),
            std::string::npos);
}

// A validator is online when it made a block in one of its last three slots.
TEST(OfflineProposersTest, ThreeSlotsWithoutABlockMakeAValidatorOffline) {
  types::Address a, b, c;
  a.bytes.fill(1);
  b.bytes.fill(2);
  c.bytes.fill(3);
  // With now = 30, a owns slots 30, 27 and 24, b owns 28, 25 and 22, and c owns 29, 26 and 23.
  const std::vector<types::Address> three = {a, b, c};  // slot s belongs to three[s % 3]
  using Made = std::set<std::pair<uint64_t, types::Address>>;
  // At now = 30 a block by a in slot 24 still counts, while one in slot 21 is a fourth slot back
  // and does not. A block by a in slot 29 does not help it, because that slot is c's. Slots before
  // first are not judged: with first = 30 only a has had a slot, and with first = 31 nobody has,
  // so nobody is offline.
  struct Case {
    const char* name;
    uint64_t first, now;
    Made made;
    std::set<types::Address> offline;
  } cases[] = {
      {"all made their last slot", 1, 30, {{30, a}, {29, c}, {28, b}}, {}},
      {"one of three slots is enough", 1, 30, {{24, a}, {29, c}, {25, b}}, {}},
      {"older than three slots counts for nothing", 1, 30, {{21, a}, {29, c}, {28, b}}, {a}},
      {"a block in another's slot counts for nothing", 1, 30, {{29, a}, {28, b}, {29, c}}, {a}},
      {"nothing made since genesis", 1, 30, {}, {a, b, c}},
      {"only a's slot since genesis: the others not judged", 30, 30, {}, {a}},
      {"before genesis's next slot: nobody judged", 31, 30, {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OfflineProposers(three, c.first, c.now, c.made, 3), c.offline) << c.name;
  }
}

// A stake is an exact integer whatever its size.
TEST_F(ApiTest, ValidatorStakesAreExactIntegers) {
  const types::Address mine = node_->Keys().validator.Address();
  types::Address other;
  other.bytes.fill(0xee);
  consensus::ValidatorSet set;
  set.Add(std::make_shared<consensus::Validator>(consensus::Validator{mine, 1000}));
  // 10^19 is above the largest signed 64-bit value, about 9.22 × 10^18, but fits an unsigned one.
  // It would come out wrong if the stake passed through a signed integer on its way into the
  // reply.
  set.Add(std::make_shared<consensus::Validator>(
      consensus::Validator{other, 10'000'000'000'000'000'000ull}));
  consensus::EpochManager em(100);
  consensus::PoSEngine engine(set, em, 0, nullptr, 5);
  API api(node_->Chain(), node_->State(), node_->Mempool(), nullptr, engine, nullptr);
  Dispatcher srv;
  api.RegisterAll(srv);
  std::string got = Call(srv, "orvane_getValidators", "");
  // The closing brace in the searched text makes the match cover the number to its end, so extra
  // digits or a fraction would fail.
  EXPECT_NE(got.find("\"stake\":10000000000000000000}"), std::string::npos) << got;
  EXPECT_NE(got.find("\"stake\":1000}"), std::string::npos) << got;
}

TEST_F(ApiTest, PendingTransactionsAreFoundInThePoolThenInTheirBlock) {
  auto tx = SignedTx(*node_->Keys().faucet, 0);
  const std::string p = "[\"" + types::TxHash(*tx).Hex() + "\"]";
  ASSERT_OK(node_->Mempool().Add(tx));
  // The same query is made before and after the tick. The first answer comes from the pool, where
  // there is no block yet and so no height field, and the second from the block.
  json pending = ResultOf("orvane_getTransactionByHash", p);
  EXPECT_EQ(pending["pending"], true);
  EXPECT_EQ(pending["hash"], types::TxHash(*tx).Hex());
  EXPECT_FALSE(pending.contains("height"));
  // A receipt comes from running the transaction, so a pending one has none and is reported as not
  // found.
  EXPECT_EQ(Call("orvane_getReceipt", p),
            Err("receipt " + types::TxHash(*tx).Hex() + " not found"));

  node_->Tick();
  const types::Block block = node_->Chain().CurrentBlock();
  json mined = ResultOf("orvane_getTransactionByHash", p);
  EXPECT_EQ(mined["pending"], false);
  EXPECT_EQ(mined["height"], 1);
  EXPECT_EQ(mined["blockHash"], types::BlockHash(block).Hex());
  EXPECT_EQ(mined["timestamp"], block.Header->Timestamp);
  json receipt = ResultOf("orvane_getReceipt", p);
  EXPECT_EQ(receipt["success"], true);
  // A plain transfer creates no contract, so the field is present but null instead of a zero
  // address.
  EXPECT_TRUE(receipt["contractAddress"].is_null());
  EXPECT_EQ(receipt["logs"], json::array());
  EXPECT_EQ(receipt["returnData"], "0x");
}

TEST_F(ApiTest, TransactionsByAddressNewestFirstInPagesThatNeverSplitABlock) {
  const auto& faucet = *node_->Keys().faucet;
  const std::string from = "\"" + faucet.Address().Hex() + "\"";
  // Blocks 1 to 3 hold 2, 1 and 3 of the faucet's transfers; block 4 none.
  std::vector<std::vector<std::string>> blocks;
  uint64_t nonce = 0;
  // The nonces run on across the blocks: 0 and 1 in block 1, 2 in block 2, and 3 to 5 in block 3.
  // Within a block the recipients are 0x30, 0x31 and 0x32 in turn, which the recipient query below
  // relies on.
  for (int count : {2, 1, 3, 0}) {
    std::vector<std::string> hashes;
    for (int i = 0; i < count; ++i) {
      auto tx = SignedTx(faucet, nonce++, static_cast<uint8_t>(0x30 + i));
      ASSERT_OK(node_->Mempool().Add(tx));
      hashes.push_back(types::TxHash(*tx).Hex());
    }
    // One tick per group closes the block, so the position in blocks plus one is the height.
    node_->Tick();
    blocks.push_back(hashes);
  }
  auto heights = [](const json& list) {
    std::vector<uint64_t> out;
    for (const auto& t : list) out.push_back(t["height"].get<uint64_t>());
    return out;
  };
  json all = ResultOf("orvane_getTransactionsByAddress", "[" + from + "]");
  EXPECT_EQ(heights(all), (std::vector<uint64_t>{3, 3, 3, 2, 1, 1}));
  // Newest first, in a block too.
  EXPECT_EQ(all[0]["hash"], blocks[2][2]);
  EXPECT_EQ(all[2]["hash"], blocks[2][0]);
  EXPECT_EQ(all[0]["from"], faucet.Address().Hex());
  EXPECT_EQ(all[0]["success"], true);
  EXPECT_EQ(all[0]["pending"], false);
  EXPECT_EQ(all[0]["timestamp"], node_->Chain().GetBlockByHeight(3)->Header->Timestamp);

  // The limit is a point at which to stop, not a hard cap: limit 1 still returns all three of
  // block 3. Limit 4 is met after the single transfer of block 2. The before option is exclusive,
  // so 3 starts at block 2 and 1 leaves nothing. Both options take numbers or hex strings. A
  // caller can page on by passing the lowest height received as before, with no transfer skipped
  // or repeated.
  struct Case {
    std::string opts;
    std::vector<uint64_t> heights;
  } cases[] = {
      {R"({"limit":1})", {3, 3, 3}},  // the rest of block 3 comes with its first
      {R"({"limit":4})", {3, 3, 3, 2}}, {R"({"limit":"0x4","before":3})", {2, 1, 1}},
      {R"({"before":"0x2"})", {1, 1}},  {R"({"before":1})", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heights(ResultOf("orvane_getTransactionsByAddress", "[" + from + "," + c.opts + "]")),
              c.heights)
        << c.opts;
  }
  // The recipient of one transfer sees that one.
  types::Address to;
  to.bytes.fill(0x31);
  json received = ResultOf("orvane_getTransactionsByAddress", "[\"" + to.Hex() + "\"]");
  // 0x31 gets the second transfer of a block. Blocks 3 and 1 have one each and block 2 has a
  // single transfer, so two come back, the newer first.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["hash"], blocks[2][1]);
  EXPECT_EQ(received[1]["hash"], blocks[0][1]);

  // The limit runs from 1 to 1000, with both neighbours refused. An unknown option is an error
  // instead of being ignored, so a misspelled name cannot quietly return the wrong page.
  for (const auto& [params, error] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "invalid params: provide [address] or [address, {limit, before}]"},
           {"[" + from + ",{},3]",
            "invalid params: provide [address] or [address, {limit, before}]"},
           {"[\"0x12\"]", "invalid address length: got 1, want 20"},
           {"[" + from + ",5]", "invalid params: options must be an object"},
           {"[" + from + R"(,{"limit":0}])", "invalid params: limit must be 1 to 1000"},
           {"[" + from + R"(,{"limit":1001}])", "invalid params: limit must be 1 to 1000"},
           {"[" + from + R"(,{"before":"x"}])", "invalid params: before must be a block height"},
           {"[" + from + R"(,{"after":1}])", "invalid params: unknown option \"after\""},
       }) {
    EXPECT_EQ(Call("orvane_getTransactionsByAddress", params), Err(error)) << params;
  }
}

TEST_F(ApiTest, FaucetErrors) {
  auto plain = MakeAPI(nullptr, nullptr);
  Dispatcher srv;
  plain->RegisterAll(srv);
  // Without a faucet key the answer is the same whatever the params are, so the key is checked
  // before them.
  for (const char* params : {"", "[]", R"(["0x12"])"}) {
    EXPECT_EQ(Call(srv, "orvane_faucet", params), Err("faucet not configured"));
  }
  for (const char* params : {"", "[]", "null", "[1]", R"({"to":"x"})"}) {
    EXPECT_EQ(Call("orvane_faucet", params), Err("invalid params: provide [address]")) << params;
  }
  // The address parser's message is passed on behind the faucet's own "invalid address: " prefix,
  // unlike in the balance query, which returns it bare.
  EXPECT_EQ(Call("orvane_faucet", R"(["0x12"])"),
            Err("invalid address: invalid address length: got 1, want 20"));
  EXPECT_EQ(Call("orvane_faucet", R"(["0xzz"])"),
            Err("invalid address: invalid hex: invalid byte: U+007A 'z'"));
  EXPECT_EQ(node_->Mempool().Len(), 0u);
}

TEST_F(ApiTest, FaucetPaysEveryRecipientWithItsOwnNonce) {
  // Sent in upper case and expected back in lower case, which shows that the reply is built from
  // the parsed address and does not echo the input.
  const std::string upper = "0xABCDEF0123456789ABCDEF0123456789ABCDEF01";
  json first = ResultOf("orvane_faucet", "[\"" + upper + "\"]");
  EXPECT_EQ(first["amount"], "1 TAVIK");
  EXPECT_EQ(first["to"], "0xabcdef0123456789abcdef0123456789abcdef01");

  // The pending transaction is the one reported, signed by the faucet, at nonce 0.
  auto hash = types::HexToHash(first["txHash"].get<std::string>());
  ASSERT_OK(hash);
  // Peek leaves the pool as it was: this payment is still counted among the nonces further down.
  auto pending = node_->Mempool().Peek(10);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(types::TxHash(*pending[0]), *hash);
  EXPECT_EQ(pending[0]->Nonce, 0u);
  EXPECT_EQ(*pending[0]->Value, kTavik);
  EXPECT_EQ(pending[0]->GasLimit, 21000u);
  EXPECT_EQ(pending[0]->GasPrice, 1u);
  EXPECT_TRUE(pending[0]->Data.empty());
  // Recovering the signer from the hash and the signature must lead back to the faucet's address.
  EXPECT_EQ(*crypto::RecoverAddress(*hash, pending[0]->Signature), node_->Keys().faucet->Address());

  // Concurrent payments to different recipients within one block period all get distinct
  // nonces, and all of them run in the next block.
  std::vector<std::future<json>> calls;
  std::vector<types::Address> recipients;
  for (uint8_t i = 1; i <= 6; ++i) {
    types::Address a;
    a.bytes.fill(i);
    recipients.push_back(a);
    // The async policy gives each call a thread of its own. Under the default policy the calls
    // might be deferred and run one after another in get(), and nothing would compete for a nonce.
    // The address is captured by value because it is a local of the loop body.
    calls.push_back(std::async(std::launch::async, [this, a] {
      return ResultOf("orvane_faucet", "[\"" + a.Hex() + "\"]");
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get()["amount"], "1 TAVIK");
  std::set<uint64_t> nonces;
  for (const auto& tx : node_->Mempool().Peek(100)) nonces.insert(tx->Nonce);
  // The first payment holds nonce 0 and the six concurrent ones 1 to 6. Two calls that took the
  // same nonce would leave the set short, and a gap would show as well.
  EXPECT_EQ(nonces, (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6}));

  node_->Tick();
  EXPECT_EQ(node_->Mempool().Len(), 0u);
  for (const auto& a : recipients) {
    EXPECT_EQ(Call("orvane_getBalance", "[\"" + a.Hex() + "\"]"), Ok("0xde0b6b3a7640000"));
  }
  // After the block the faucet continues from its state nonce.
  ResultOf("orvane_faucet", "[\"" + upper + "\"]");
  ASSERT_EQ(node_->Mempool().Peek(1).size(), 1u);
  // The tick emptied the pool, so the one transaction seen here is the new payment. Nonces 0 to 6
  // have been used in the block, which makes 7 the next.
  EXPECT_EQ(node_->Mempool().Peek(1)[0]->Nonce, 7u);
}

}  // namespace
}  // namespace orvane::rpc
