#!/usr/bin/env bash
# Start-up time of zandrel: `zandrel version` in the sample add-on folder against /bin/true.
# Uses hyperfine when installed, else repeated runs timed with /usr/bin/time (or bash's clock).
# Target: a median under 10 ms.
#   bench/startup.sh [runs]        (ZANDREL_BUILD_DIR selects the build, default build/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ZANDREL_BUILD_DIR:-$root/build}
runs=${1:-200}
# A clean clone has no build yet: configure and build the tool alone.
if [[ ! -x "$build_dir/bin/zandrel" ]]; then
  cmake -S "$root" -B "$build_dir" -G Ninja >/dev/null
  cmake --build "$build_dir" -j "${JOBS:-$(nproc)}" --target zandrel >/dev/null
fi
# Absolute, as the runs start in the sample folder.
build_dir=$(cd "$build_dir" && pwd)
zandrel="$build_dir/bin/zandrel"
cd "$root/samples/addon"
# Other work on the machine slows every run: the medians mean little without it.
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

if command -v hyperfine >/dev/null 2>&1; then
  results=$(mktemp)
  trap 'rm -f "$results"' EXIT
  hyperfine --shell=none --warmup 20 --runs "$runs" --export-json "$results" \
    "$zandrel version" "/bin/true" >&2
  python3 - "$results" <<'PY'
import json, statistics, sys
results = json.load(open(sys.argv[1]))["results"]
for r in results:
    print(f"{r['command']}: median {statistics.median(r['times']) * 1000:.2f} ms")
PY
  exit 0
fi

# Fallback: time each run with a nanosecond clock and report the medians.
median_ms() {
  local cmd=("$@") times=() i start end
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "${cmd[@]}" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    times+=($(( end - start )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] / 1e6}'
}
echo "$zandrel version: median $(median_ms "$zandrel" version) ms"
echo "/bin/true: median $(median_ms /bin/true) ms"
