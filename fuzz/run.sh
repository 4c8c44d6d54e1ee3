#!/usr/bin/env bash
# Runs fuzz targets for a while each, starting from their committed corpora:
#   fuzz/run.sh <folder of the fuzz binaries> <seconds per target> <target>...
# New inputs go to a scratch corpus under the binaries' folder, never into fuzz/corpus; an
# input that crashes, leaks or hangs is saved beside them and the script fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bin_dir=$1
seconds=$2
shift 2
status=0
for t in "$@"; do
  scratch="$bin_dir/scratch/$t"
  artifacts="$bin_dir/artifacts/$t/"
  mkdir -p "$scratch" "$artifacts"
  echo "== $t: $seconds s"
  # -close_fd_mask=2: the node's log would drown libFuzzer's own report. -timeout=25: one
  # input runs in well under a millisecond; the margin is for a loaded machine.
  if ! "$bin_dir/$t" -max_total_time="$seconds" -timeout=25 -close_fd_mask=2 -print_final_stats=1 \
      -artifact_prefix="$artifacts" "$scratch" "fuzz/corpus/$t" > "$bin_dir/$t.log" 2>&1; then
    echo "$t FAILED: see $bin_dir/$t.log and $artifacts" >&2
    tail -40 "$bin_dir/$t.log" >&2
    status=1
  fi
  grep -a -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$bin_dir/$t.log" || true
done
exit $status
