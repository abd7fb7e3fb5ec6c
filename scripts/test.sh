#!/usr/bin/env bash
# Sets up, builds and runs every test: a normal build, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=$(nproc)
export QT_QPA_PLATFORM=offscreen

# Short fuzz runs first, so the test summaries close the output.
bash scripts/fuzz.sh

for preset in release asan; do
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "== $preset: tests" >&2
  # End-to-end tests run real programs on pseudo-terminals; on a loaded machine
  # one may miss a time-out, so a failure gets one more run before it counts,
  # and the tests that needed it are named as flaky at the end.
  bash scripts/ctest-flaky.sh --preset "$preset" -j "$JOBS" --timeout 600
  if [ "$preset" = release ]; then bash scripts/package-test.sh; fi
done

# Windows programs, cross-built and tested under Wine.
bash scripts/test-windows.sh
