# Helpers shared by the end-to-end scripts: polling with deadlines, and driving the window with
# the keyboard and mouse as a user would. Callers set $win to the program's window.

# FAIL_SHOT=<file.png> keeps a picture of the screen at the moment a check fails.
fail() {
  echo "FAIL: $*" >&2
  [ -n "${FAIL_SHOT:-}" ] && import -window root "$FAIL_SHOT"
  exit 1
}
# Polls a command until it succeeds or the deadline (seconds) passes.
waitfor() {
  local secs=$1; shift
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
# A program started while the display does not answer fails at once; so the display comes first.
display_answers() { waitfor 20 xdpyinfo || fail "the X server ($DISPLAY) does not answer"; }
window() { xdotool search --onlyvisible --name "$1" | head -n 1; }
has_window() { [ -n "$(window "$1")" ]; }
no_window() { [ -z "$(window "$1")" ]; }

# Copies the page's whole text to the clipboard, as a user would, and prints it.
page_text() {
  xdotool windowraise "$win" windowfocus --sync "$win" mousemove --window "$win" 3 430 click 1
  xdotool key ctrl+a ctrl+c
  timeout 5 xclip -o -selection clipboard 2>/dev/null
}
page_shows() { page_text | grep -qF -- "$1"; }

# Clicks a control of the page where it sits in the 1024 x 860 window (the page's layout is
# fixed; the points lie inside each control in both languages).
click_control() {
  xdotool windowraise "$win" windowfocus --sync "$win" mousemove --window "$win" $1 click 1
}
readonly CHINESE="915 52" IMPORT="90 172" MESSAGE="766 273" LOGIN="90 525" SEND="590 585"
