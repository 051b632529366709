#!/usr/bin/env bash
# Builds a signed add-on package of several files totalling 1 GiB in a temporary folder and
# times the whole-package integrity check against `openssl dgst -sha256` over the same files:
# once with every core, and once pinned to a single core.
#
#   bench/package_hash.sh [--files N] [--total-mib M]
#
# BUILD_DIR selects the build folder (default: build-bench beside the sources), JOBS the number
# of parallel compile jobs.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
files=8
total_mib=1024
while [ $# -gt 0 ]; do
  case "$1" in
    --files) files="$2"; shift 2 ;;
    --total-mib) total_mib="$2"; shift 2 ;;
    *) echo "usage: $0 [--files N] [--total-mib M]" >&2; exit 2 ;;
  esac
done

cmake -S "$root" -B "$build" -G Ninja -DZANDREL_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j "${JOBS:-$(nproc)}" package_hash_bench >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bench="$build/bench/package_hash_bench"

echo "== every core ($(nproc))"
"$bench" --dir "$work/package" --files "$files" --total-mib "$total_mib"
if command -v taskset >/dev/null; then
  echo "== one core"
  taskset -c 0 "$bench" --dir "$work/package" --measure-only
fi
