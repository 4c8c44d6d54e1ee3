#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the fuzz targets and the benchmarks use,
# and the pinned Solidity compiler that `make contracts` runs. Idempotent: does nothing when all
# of them are already present. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config make
  # Rebuilds of unchanged sources come from the cache, across build folders and clones.
  ccache
  libsecp256k1-dev libssl-dev libgmp-dev libmpfr-dev libboost1.81-dev
  librocksdb-dev nlohmann-json3-dev libexpected-dev libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  prometheus-cpp-dev
  # The tests: the explorer in a real headless browser, the metrics through promtool.
  chromium fonts-dejavu-core prometheus
  # Tests between separate hosts: network namespaces, veths and bridges; setpriv ties each
  # program started in a namespace to the test's life.
  iproute2 util-linux
)
# Node.js and npm run the Solidity compiler; a machine that already has an npm keeps its own.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The Solidity compiler (npm's solc) at the exact version of scripts/solc/package.json, in
# scripts/solc/node_modules only: never global, so no other project's compiler changes.
solc_dir=scripts/solc
want=$(sed -n 's/^ *"solc": "\([^"]*\)".*/\1/p' "$solc_dir/package.json")
have=$(node -p "require('./$solc_dir/node_modules/solc/package.json').version" 2>/dev/null || true)
if [ "$have" != "$want" ]; then
  echo "installing solc $want in $solc_dir"
  (cd "$solc_dir" && npm ci --no-audit --no-fund --loglevel=error)
fi
