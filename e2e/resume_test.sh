#!/usr/bin/env bash
# A run whose login browser goes away after the first message, resumed after a new login, as a
# user drives it through the window: the contacts not yet reached get their message, none twice,
# and the program then quits with status 0, leaving no browser or guard behind.
#
#   resume_test.sh <morvel> <standin_server>
set -euo pipefail
source "$(dirname "$0")/lib.sh"

morvel=$1
standin=$2
make_work

start_standin "$standin"
printf '%s\n' 'Alice,+447700900123' 'Bob,+8613800138000' 'Carol,+8613700137000' >"$work/contacts.csv"

start_program "$morvel"
# A crash anywhere on the way is what this test is for: say so rather than what it left undone.
alive() {
  kill -0 $app 2>/dev/null && return 0
  local status=0
  wait $app || status=$?
  fail "the program ended with status $status: $(tail -n 20 "$work/stderr")"
}
# The sending step as the page shows it, for failures.
sending_step() { page_text | sed -n '/Step 4\|步骤 4/,/Pause between messages\|发送间隔/p'; }

# --- 1. the list, the template, the login, the run
import_list "$work/contacts.csv"
waitfor 20 page_shows "Imported 3 contacts successfully" || fail "import: $(page_text | grep -A1 CSV)"
type_template "Hi {{name}}"
click_control "$LOGIN"
waitfor 60 page_shows "Scan the QR code to log in to WhatsApp Web" || fail "login: $(page_text | tail -n 8)"
# The login browser's main process is the guard's child.
guard=$(pgrep -f -- "^morvel-guard .*$work/tmp") || fail "no guard for the login browser"
browser=$(pgrep -P "$guard") || fail "no login browser under the guard"
# A click that the window never got (the new browser's window may still be coming up over it)
# is clicked again; the button holds while a run starts, so a second click starts nothing more.
for attempt in 1 2; do
  click_control "$SEND"
  waitfor 20 page_shows "Starting to send" && break
  has_window '^Notice$' && fail "a notice instead of a run: $(sending_step)"
  [ "$attempt" -lt 2 ] || fail "no run started: $(sending_step)"
done

# --- 2. the login browser goes as the first message arrives
# The program is then in its pause after Enter (0.8 s at least), before it confirms that message:
# Alice stays uncertain (never sent again) and the other two not reached, which is what a resume
# sends. Later, Bob's chat would be open, and a contact the lost browser was working on is the
# retry's, not the resume's. So it is killed, not asked to end: an orderly shutdown can outlast
# that pause.
waitfor 120 delivered 1 || { alive; fail "nothing delivered: $(sending_step)"; }
kill -KILL $browser
waitfor 60 page_shows "The browser was closed or lost its connection" ||
  { alive; fail "the run did not end with the browser: $(sending_step)"; }
waitfor 20 page_shows "The last run did not finish: 0 of 3 contacts sent, 1 uncertain, 2 not reached" ||
  fail "no resume offered for Bob and Carol: $(sending_step)"

# --- 3. a new login, on the Chinese page, and the run resumed where it stopped
click_control "$CHINESE"
waitfor 10 page_shows "⚠️ 上次群发未完成" || fail "no Chinese resume box: $(sending_step)"
click_control "$LOGIN"
waitfor 60 page_shows "✅ 请扫码登录 WhatsApp Web" || fail "second login: $(page_text | tail -n 8)"
click_button "▶ 继续未完成的群发" || fail "no resume button to click"
waitfor 120 delivered 3 || { alive; fail "the resumed run: $delivered: $(sending_step)"; }
# Only the resumed run's end says no contact is left.
waitfor 60 page_shows "未处理 0 个" || { alive; fail "resume: $(sending_step)"; }
alive
no_resume() { ! page_shows "⚠️ 上次群发未完成"; }
waitfor 10 no_resume || fail "a finished run is still offered for resuming"

# --- 4. quitting as a user does
xdotool windowfocus --sync "$win" key ctrl+q
waitfor 30 sh -c "! kill -0 $app" || fail "the program did not quit"
status=0
wait "$app" || status=$?
[ $status -eq 0 ] || fail "exit status $status: $(tail -n 20 "$work/stderr")"
! grep -q Sanitizer "$work/stderr" || fail "stderr: $(cat "$work/stderr")"
gone() { ! pgrep -f -- "$work/tmp" >/dev/null; }
waitfor 30 gone || fail "a browser or guard outlived the program: $(pgrep -af -- "$work/tmp")"
# Each contact once, Alice's message not again: read after the program is gone, so nothing late.
delivered 0
want='[{"phone":"447700900123","text":"Hi Alice"},{"phone":"8613800138000","text":"Hi Bob"},'
want+='{"phone":"8613700137000","text":"Hi Carol"}]'
[ "$delivered" = "$want" ] || fail "deliveries: $delivered"
echo PASS
