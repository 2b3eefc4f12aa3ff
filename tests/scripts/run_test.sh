#!/usr/bin/env bash
# scripts/run and scripts/demo: the fixture services they start are stopped however the run
# ends (normal exit, Ctrl+C, TERM), and the build shows its progress on standard error.
#
# The scripts run in a scratch copy of the tree with stand-ins: a cmake that only prints
# Ninja-style progress, a vornik whose behaviour the case picks, and fixture services that
# record their process ids and wait.
#
#   tests/scripts/run_test.sh <source folder>
set -uo pipefail

source_dir="$(cd "${1:?usage: run_test.sh <source folder>}" && pwd)"
scratch="$(mktemp -d)"
started=()
finish() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}
trap finish EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

tree="$scratch/tree"
mkdir -p "$tree/scripts" "$tree/tests/fixtures" "$tree/build/bin" "$scratch/bin" "$scratch/home"
cp "$source_dir/scripts/run" "$source_dir/scripts/demo" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"

# cmake: the configure step writes build.ninja; the build step prints what Ninja would,
# and fails when FAKE_BUILD_FAILS is set.
cat >"$scratch/bin/cmake" <<'EOF'
#!/usr/bin/env bash
if [[ "$1" != "--build" ]]; then
  mkdir -p "$4" && touch "$4/build.ninja"
  echo "-- Configuring done"
  exit 0
fi
echo "[1/2] Building CXX object cli/x.cpp.o"
if [[ -n "${FAKE_BUILD_FAILS:-}" ]]; then
  echo "x.cpp:1: error: something broke"
  echo "ninja: build stopped: subcommand failed."
  exit 1
fi
echo "[2/2] Linking CXX executable bin/vornik"
EOF

# vornik: FAKE_VORNIK=exit3 ends with status 3; wait-handled waits and ends 0 on Ctrl+C (as
# vornik's own handler does); wait-default waits and dies of whatever signal comes.
cat >"$tree/build/bin/vornik" <<'EOF'
#!/usr/bin/env bash
echo "$$" >"$RUN_TEST_DIR/vornik.pid"
case "${FAKE_VORNIK:-}" in
  exit3) exit 3 ;;
  wait-handled) trap 'exit 0' INT ;;
esac
while :; do sleep 0.05; done
EOF

for name in agent_service login_service; do
  cat >"$tree/tests/fixtures/$name.py" <<EOF
import os, sys, time
with open(os.path.join(os.environ["RUN_TEST_DIR"], "$name.pid"), "w") as f:
    f.write(str(os.getpid()) + "\n")
print(40000, flush=True)
time.sleep(3600)
EOF
done
chmod +x "$scratch/bin/cmake" "$tree/build/bin/vornik" "$tree/scripts/"*

export RUN_TEST_DIR="$scratch"
export PATH="$scratch/bin:$PATH"
export HOME="$scratch/home"
unset PILOTDECK_URL

fixture_pids() { cat "$scratch/agent_service.pid" "$scratch/login_service.pid" 2>/dev/null; }

reset_case() {
  rm -f "$scratch"/*.pid "$scratch/out" "$scratch/err" "$tree/build/build.ninja"
}

# Each fixture must have started, and none may still run.
check_fixtures_stopped() {
  local what="$1" pid count=0
  for pid in $(fixture_pids); do
    count=$((count + 1))
    local i
    for i in $(seq 1 40); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
      fail "$what: fixture $pid still runs after the script ended"
      started+=("$pid")
    fi
  done
  [[ "$count" == 2 ]] || fail "$what: expected two fixtures to start, saw $count"
}

wait_for_file() {
  local i
  for i in $(seq 1 200); do
    [[ -s "$1" ]] && return 0
    sleep 0.05
  done
  return 1
}

# 1. A run that ends by itself: its status passes through, the fixtures stop, the build's
#    progress is announced on standard error.
reset_case
FAKE_VORNIK=exit3 "$tree/scripts/run" --query hi >"$scratch/out" 2>"$scratch/err"
status=$?
[[ "$status" == 3 ]] || fail "normal exit: status $status, expected 3"
check_fixtures_stopped "normal exit"
grep -q "building .*bin/vornik" "$scratch/err" || fail "normal exit: no build progress on stderr: $(cat "$scratch/err")"
grep -q "Configuring done" "$scratch/err" && fail "normal exit: configure output shown although the build worked"

# 2.-4. Ctrl+C (with vornik handling it, and with vornik dying of it) and TERM, sent to the
#    whole process group as a terminal does.
for signal_case in INT:wait-handled INT:wait-default TERM:wait-default; do
  sig="${signal_case%%:*}"
  mode="${signal_case#*:}"
  reset_case
  # A process group of its own, with Ctrl+C not ignored (a background job's would be).
  FAKE_VORNIK="$mode" setsid env --default-signal=INT "$tree/scripts/run" >"$scratch/out" 2>"$scratch/err" &
  group=$!
  started+=("$group")
  if ! wait_for_file "$scratch/vornik.pid"; then
    fail "$sig/$mode: vornik never started: $(cat "$scratch/err")"
    continue
  fi
  started+=("$(cat "$scratch/vornik.pid")")
  kill "-$sig" -- "-$group"
  for i in $(seq 1 100); do
    kill -0 "$group" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$group" 2>/dev/null && fail "$sig/$mode: scripts/run did not end"
  check_fixtures_stopped "$sig/$mode"
done

# 5. scripts/demo runs scripts/run in a throw-away home: the same clean-up.
reset_case
FAKE_VORNIK=exit3 "$tree/scripts/demo" "question" >"$scratch/out" 2>"$scratch/err"
check_fixtures_stopped "demo"

# 6. A failed build shows what the build tool said and starts nothing.
reset_case
FAKE_BUILD_FAILS=1 "$tree/scripts/run" --query hi >"$scratch/out" 2>"$scratch/err"
status=$?
[[ "$status" == 1 ]] || fail "failed build: status $status, expected 1"
grep -q "something broke" "$scratch/err" || fail "failed build: the error is not shown"
grep -q "build failed" "$scratch/err" || fail "failed build: no closing line"
[[ -z "$(fixture_pids)" ]] || fail "failed build: fixtures were started"

# 7. On a terminal the progress is one line, redrawn in place and cleared at the end.
if command -v script >/dev/null; then
  reset_case
  FAKE_VORNIK=exit3 script -qec "'$tree/scripts/run' --query hi" "$scratch/typescript" >/dev/null
  err="$(cat "$scratch/typescript")"
  [[ "$err" == *$'\r\033[K[2/2] Linking CXX executable bin/vornik\r\033[K'* ]] ||
    fail "terminal: no in-place progress line: $(printf '%q' "$err")"
  check_fixtures_stopped "terminal"
fi

if [[ "$failures" -gt 0 ]]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "scripts/run and scripts/demo: all cases passed"
