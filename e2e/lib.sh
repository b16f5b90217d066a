# Helpers shared by the end-to-end scripts: polling with deadlines, and driving the window with
# the keyboard and mouse as a user would. Callers set $win to the program's window.

fail() { echo "FAIL: $*" >&2; exit 1; }
# Polls a command until it succeeds or the deadline (seconds) passes.
waitfor() {
  local secs=$1; shift
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
window() { xdotool search --onlyvisible --name "$1" | head -n 1; }
has_window() { [ -n "$(window "$1")" ]; }
no_window() { [ -z "$(window "$1")" ]; }

# Copies the page's whole text to the clipboard, as a user would, and prints it.
page_text() {
  xdotool windowraise "$win" windowfocus --sync "$win" mousemove --window "$win" 3 430 click 1
  xdotool key ctrl+a ctrl+c
  xclip -o -selection clipboard 2>/dev/null
}
page_shows() { page_text | grep -qF -- "$1"; }

# Moves the keyboard focus to the n-th control of the page, counted from the top.
focus_control() {
  xdotool windowraise "$win" windowfocus --sync "$win" mousemove --window "$win" 3 430 click 1
  for ((i = 0; i < $1; i++)); do xdotool key Tab; done
}
# Controls in page order: website, 中文, EN, import, message box, login, send.
readonly CHINESE=2 IMPORT=4 MESSAGE=5 LOGIN=6 SEND=7
