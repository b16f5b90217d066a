#!/usr/bin/env bash
# Without a display the program fails with status 1. It starts silently with a window titled
# "morvel", a second start leaves it to the first, and an interrupt or terminate signal ends it
# cleanly: two lines on standard error, nothing on standard output, status 0.
# A killed program takes its login browser with it.
#
#   signals_test.sh <morvel>
set -euo pipefail
source "$(dirname "$0")/lib.sh"
morvel=$1
work=$(mktemp -d)
# The program keeps its journal and settings under these; nothing of the user's is touched.
export XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data"
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
has_own_window() { [ -n "$(xdotool search --onlyvisible --pid "$1" --name '^morvel$' 2>/dev/null)" ]; }

# A start that fails says so on standard error and in the exit status.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY LANG=C.UTF-8 "$morvel" >"$work/out" 2>"$work/err" || status=$?
[ $status -eq 1 ] || fail "no display: exit status $status"
printf '启动错误: cannot open the display\n' | cmp -s - "$work/err" ||
  fail "no display: stderr: $(cat -A "$work/err")"

display_answers
for sig in INT TERM; do
  LANG=C.UTF-8 "$morvel" >"$work/out" 2>"$work/err" &
  pid=$!
  waitfor 30 has_own_window $pid || fail "SIG$sig: no window titled morvel"
  win=$(xdotool search --onlyvisible --pid $pid --name '^morvel$' | head -n 1)
  waitfor 30 page_shows "Step 1" || fail "SIG$sig: the page did not render"
  # A second start hands over to the first and leaves at once, without a window of its own.
  if [ $sig = INT ]; then
    status=0
    timeout 20 env LANG=C.UTF-8 "$morvel" >"$work/out2" 2>"$work/err2" || status=$?
    [ $status -eq 0 ] || fail "a second start: exit status $status: $(cat "$work/err2")"
    [ "$(xdotool search --onlyvisible --name '^morvel$' | wc -l)" -eq 1 ] ||
      fail "a second start opened a window of its own"
    kill -0 $pid || fail "a second start ended the first"
  fi
  kill -s $sig $pid
  status=0
  wait $pid || status=$?
  [ $status -eq 0 ] || fail "SIG$sig: exit status $status"
  [ ! -s "$work/out" ] || fail "SIG$sig: stdout: $(cat "$work/out")"
  # The web process warns when the machine's accessibility bus has gone away under it (another
  # session may have removed its socket); that line is the machine's, not the program's.
  perl -0pe 's/\n\*\* \(WebKitWebProcess:\d+\): WARNING \*\*: [^\n]*a11y bus[^\n]*\n//g' \
    "$work/err" >"$work/err.own"
  printf '\nCtrl+C detected. Shutting down...\n' | cmp -s - "$work/err.own" ||
    fail "SIG$sig: stderr: $(cat -A "$work/err")"
done
# Killed outright while its login browser is open.
mkdir -p "$work/tmp"
# Profiles go under TMPDIR only without a runtime folder.
XDG_RUNTIME_DIR= LANG=C.UTF-8 CHROME_PATH=${CHROME_PATH:-/usr/bin/chromium} TMPDIR="$work/tmp" "$morvel" >/dev/null 2>&1 &
pid=$!
waitfor 30 has_own_window $pid || fail "no window for the login"
win=$(xdotool search --onlyvisible --pid $pid --name '^morvel$' | head -n 1)
browser_up() { pgrep -f -- "--user-data-dir=$work/tmp" >/dev/null; }
waitfor 30 page_shows "Step 1" || fail "the page did not render"
click_control "$LOGIN"
waitfor 30 browser_up || fail "no login browser started"
kill -KILL $pid
wait $pid 2>/dev/null || true
browser_gone() { ! browser_up; }
waitfor 30 browser_gone || fail "the browser outlived a killed program"
waitfor 30 sh -c "[ -z \"\$(find '$work/tmp' -mindepth 3 -maxdepth 3 -path '*/user-data/*')\" ]" ||
  fail "profile folder left: $(find "$work/tmp" -maxdepth 3)"
echo PASS
