# Top-level entry points. Every target installs missing dependencies first, so a fresh
# Debian 12 machine needs nothing but `make run` or `make test` (as root).

JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/test
ARGS ?=

.PHONY: deps build run test bench clean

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

bench: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target orvane-bench
	@for b in $(RELEASE_DIR)/bench/*_bench; do echo "== $$b"; $$b $(ARGS) || exit 1; done

clean:
	rm -rf build
