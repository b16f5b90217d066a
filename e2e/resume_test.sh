#!/usr/bin/env bash
# A run whose login browser is closed by the user mid-run, then a new login and "Resume": the
# rest get their message once, nobody twice, and the program quits cleanly (its exit status is
# checked, so a crash anywhere fails). A second start of the program meanwhile hands over to the
# first and leaves at once.
#
#   resume_test.sh <morvel> <standin_server> [rounds]
set -euo pipefail
source "$(dirname "$0")/lib.sh"

morvel=$1
standin=$2
rounds=${3:-1}
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_standin "$standin"
printf '%s\n' 'Ann,+8613800000001' 'Bob,+8613800000002' 'Cai,+8613800000003' >"$work/contacts.csv"
mkdir -p "$work/tmp"
display_answers

run_morvel() { # state-dir
  XDG_RUNTIME_DIR= LANG=C.UTF-8 LANGUAGE=en_US CHROME_PATH="$work/chromium" TMPDIR="$work/tmp" \
    XDG_STATE_HOME="$1" XDG_DATA_HOME="$work/data" "$morvel"
}
browser_up() { pgrep -f -- "--user-data-dir=$work/tmp" >/dev/null; }
browser_gone() { ! browser_up; }

for round in $(seq "$rounds"); do
  state="$work/state-$round"
  run_morvel "$state" >"$work/stdout" 2>"$work/stderr" &
  app=$!
  pids+=($app)
  waitfor 30 has_window "^morvel$" || fail "round $round: no window: $(cat "$work/stderr")"
  win=$(window '^morvel$')
  waitfor 30 page_shows "Step 1" || fail "round $round: the page did not render"

  # A second start hands over to the first and leaves, before it opens anything.
  if [ "$round" = 1 ]; then
    status=0
    timeout 20 env XDG_STATE_HOME="$state" LANG=C.UTF-8 "$morvel" >"$work/second.out" \
      2>"$work/second.err" || status=$?
    [ $status -eq 0 ] || fail "the second start: exit status $status: $(cat "$work/second.err")"
    [ "$(xdotool search --onlyvisible --name '^morvel$' | wc -l)" -eq 1 ] ||
      fail "the second start opened a window of its own"
    kill -0 $app || fail "the second start ended the first"
  fi

  import_list "$work/contacts.csv"
  waitfor 20 page_shows "Imported 3 contacts successfully" || fail "import: $(page_text | tail -n 5)"
  type_message "Hello {{name}}"
  click_control "$LOGIN"
  waitfor 60 page_shows "Scan the QR code to log in" || fail "login: $(page_text | tail -n 8)"
  before=$((3 * (round - 1)))
  click_control "$SEND"
  waitfor 60 delivered $((before + 1)) || fail "round $round: the first message did not arrive"
  # The user closes the login browser after the first message.
  pkill -f -- "--user-data-dir=$work/tmp" || true
  waitfor 30 browser_gone || fail "the browser did not close"
  waitfor 60 page_shows "The browser was closed or lost its connection" ||
    fail "round $round: no word of the lost browser: $(page_text | tail -n 8)"

  click_control "$LOGIN"
  waitfor 60 page_shows "Scan the QR code to log in" || fail "second login: $(page_text | tail -n 8)"
  waitfor 20 page_shows "Resume the Unfinished Run" || fail "no resume offered: $(page_text | tail -n 8)"
  click_resume
  waitfor 120 delivered $((before + 3)) || fail "round $round: resumed deliveries: $delivered"
  waitfor 30 page_shows "3 contacts sent" || waitfor 30 page_shows "All messages have been sent" ||
    fail "round $round: the run's end: $(page_text | tail -n 8)"
  xdotool windowfocus --sync "$win" key ctrl+q
  waitfor 30 sh -c "! kill -0 $app" || fail "round $round: the program did not quit"
  status=0
  wait "$app" || status=$?
  [ $status -eq 0 ] || fail "round $round: exit status $status: $(tail -n 20 "$work/stderr")"
  ! grep -q Sanitizer "$work/stderr" || fail "stderr: $(cat "$work/stderr")"
done

# Each contact of each round got exactly one message.
delivered 0
for i in 1 2 3; do
  n=$(grep -o "\"phone\":\"861380000000$i\"" <<<"$delivered" | wc -l)
  [ "$n" -eq "$rounds" ] || fail "contact $i got $n messages in $rounds rounds: $delivered"
done
echo "PASS"
