#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each in turn, one at a time.
#
#   scripts/fuzz.sh                        every target for FUZZ_SECONDS (default 8)
#                                          (built with FUZZ_BUILD_JOBS jobs, default 4)
#   scripts/fuzz.sh fuzz_sim=1800 fuzz_manifest
#                                          only these, each for its own time or FUZZ_SECONDS
#
# Each target starts from its seeds (fuzz/seeds/<target>/) and the corpus of
# earlier runs (build/fuzz/corpus/<target>/). A finding stops the script with
# the fuzzer's report; the input that caused it is left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

DEFAULT_SECONDS=${FUZZ_SECONDS:-8}
cmake --preset fuzz >/dev/null
# The machine is shared: a few compile jobs unless told otherwise.
cmake --build --preset fuzz -j "${FUZZ_BUILD_JOBS:-4}"

declare -a plan=()
if [ $# -eq 0 ]; then
  for src in fuzz/fuzz_*.cpp; do plan+=("$(basename "$src" .cpp)=$DEFAULT_SECONDS"); done
else
  for arg in "$@"; do
    case "$arg" in
      *=*) plan+=("$arg") ;;
      *) plan+=("$arg=$DEFAULT_SECONDS") ;;
    esac
  done
fi

mkdir -p build/fuzz/artifacts
for item in "${plan[@]}"; do
  name=${item%%=*}
  seconds=${item#*=}
  binary=build/fuzz/fuzz/$name
  [ -x "$binary" ] || { echo "no fuzz target $name" >&2; exit 2; }
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "== fuzz $name for ${seconds}s" >&2
  log=build/fuzz/artifacts/$name.log
  # -timeout is a backstop only: the link targets report a wait that outlasts
  # its time-out on their fake clock, and their watchdog one that goes on
  # without reading, each with the input that caused it.
  if ! "$binary" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$name-" "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "== $name found a fault; the input is in build/fuzz/artifacts/" >&2
    exit 1
  fi
  # Executions, and coverage as libFuzzer counts it (edges, features).
  grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | sed "s/^/$name: /" >&2 || true
done
