# Top-level entry points. Every target installs missing dependencies first, so a fresh
# Debian 12 machine needs nothing but `make run` or `make test` (as root).

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
TSAN_DIR := build/tsan
ARGS ?=
FUZZ_SECONDS ?= 60
LOAD_SECONDS ?= 60
FUZZ_TARGETS := codec_fuzz p2p_fuzz rpc_fuzz keystore_fuzz amount_fuzz mnemonic_fuzz abi_fuzz
# The test binaries whose cases run threads against shared state: state readers during writes,
# pool adds during production, peer storms, RPC clients during production, store closing.
TSAN_TESTS := state_test mempool_test storage_test types_test p2p_test orvane_rpc_test \
	p2p_protocol_test p2p_hostile_test rpc_node_test node_test

.PHONY: deps build run test bench fuzz tsan load netload contracts statetest clean

deps:
	@./scripts/install-deps.sh

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=ON -DORVANE_BUILD_BENCH=OFF

build: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvane-node orvane-wallet

run: build
	./$(RELEASE_DIR)/bin/orvane-node $(ARGS)

# The test build runs under AddressSanitizer and UndefinedBehaviorSanitizer, the end-to-end
# tests included: they drive the programs of this same build.
test: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz FUZZ_SECONDS=12

$(FUZZ_DIR)/build.ninja: | deps
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DORVANE_FUZZ=ON -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF

# Every fuzz target (libFuzzer, ASan, UBSan) for FUZZ_SECONDS seconds from its corpus.
fuzz: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGETS)
	./fuzz/run.sh $(FUZZ_DIR)/fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

$(TSAN_DIR)/build.ninja: | deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_TSAN=ON \
		-DORVANE_BUILD_BENCH=OFF

# The concurrent tests under ThreadSanitizer, then the real node under 20 s of JSON-RPC load and
# signed transfers; any report fails the run (a node that halts on one exits non-zero). Memory
# is checked by `make load` and the test build: here the sanitizer's own symbolizer dominates it.
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp"
tsan: deps $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_TESTS) orvane-node orvane-load
	@for t in $(TSAN_TESTS); do echo "== $$t"; \
		$(TSAN_ENV) ./$(TSAN_DIR)/tests/$$t --gtest_brief=1 || exit 1; done
	@echo "== orvane-node under load"
	$(TSAN_ENV) ./$(TSAN_DIR)/bench/orvane-load --node ./$(TSAN_DIR)/bin/orvane-node --seconds 20 --warmup 5 --memory-check off

bench: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvane-bench
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b $(ARGS) || exit 1; done

# Ethereum state tests from DIR (a folder or a file) on the Release contract machine.
DIR ?= tests/testdata/evm/VMTests
statetest: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvane-statetest
	./$(RELEASE_DIR)/bin/orvane-statetest $(ARGS) $(DIR)

# Drives a Release node's JSON-RPC for LOAD_SECONDS: reads at full speed, signed transfers just
# under block capacity. Fails on a failed request, a lost or late transaction, a late block,
# growing memory or a node that does not stop cleanly.
load: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvane-node orvane-load
	./$(RELEASE_DIR)/bench/orvane-load --node ./$(RELEASE_DIR)/bin/orvane-node --seconds $(LOAD_SECONDS)

# Transfers across a Release network of NETLOAD_VALIDATORS validators and a follower in 1-s slots:
# transfers/s carried, send to receipt, block gaps, CPU and bytes written per node, state roots.
NETLOAD_VALIDATORS ?= 3
NETLOAD_SENDERS ?= 200
NETLOAD_PER_SENDER ?= 20
netload: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvane-node orvane-netload
	./$(RELEASE_DIR)/bench/orvane-netload --node ./$(RELEASE_DIR)/bin/orvane-node \
		--validators $(NETLOAD_VALIDATORS) --senders $(NETLOAD_SENDERS) --per-sender $(NETLOAD_PER_SENDER)

# Recompiles the test contracts with the pinned Solidity compiler (optimizer on, Cancun) and
# rewrites their artifacts beside the sources. The tests read the committed artifacts only.
contracts: deps
	node scripts/solc/compile.js tests/testdata/contracts

clean:
	rm -rf build
