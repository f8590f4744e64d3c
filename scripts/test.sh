#!/usr/bin/env bash
# Builds and runs every test: a normal build, the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the concurrent suites under
# ThreadSanitizer, and a bounded run of the compressor's fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

run_suite() {  # build-dir, cmake args..., then ctest args after --
  local dir=$1; shift
  local cargs=() targs=()
  while (($#)) && [[ $1 != -- ]]; do cargs+=("$1"); shift; done
  (($#)) && shift
  targs=("$@")
  cmake -S . -B "$dir" -G Ninja "${cargs[@]}" >/dev/null
  if [[ ${BUILD_TARGETS:-} ]]; then
    # shellcheck disable=SC2086
    cmake --build "$dir" --target $BUILD_TARGETS
  else
    cmake --build "$dir"
  fi
  ctest --test-dir "$dir" --output-on-failure "${targs[@]}"
}

echo "== tests (Release)"
run_suite build/release -DCMAKE_BUILD_TYPE=Release
echo "== tests under ASan+UBSan"
run_suite build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DQUORLIN_SANITIZE=address,undefined -DQUORLIN_BENCH=OFF
if [[ -f fuzz/CMakeLists.txt ]]; then
  echo "== fuzz (bounded)"
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUORLIN_FUZZ=ON -DQUORLIN_TESTS=OFF -DQUORLIN_BENCH=OFF >/dev/null
  cmake --build build/fuzz --target fuzz_targets
  for f in build/fuzz/fuzz/*_fuzz; do
    "$f" -max_total_time="${QUORLIN_FUZZ_SECONDS:-60}" -rss_limit_mb=2048 2>&1 | tail -3
  done
fi
echo "== concurrent tests under TSan"
targets=$(ctest --test-dir build/release -L concurrent -N | sed -n 's/^ *Test *#[0-9]*: */test_/p' | tr '\n' ' ')
BUILD_TARGETS=$targets run_suite build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DQUORLIN_SANITIZE=thread -DQUORLIN_BENCH=OFF -- -L concurrent
