#!/usr/bin/env bash
# The whole flow through the built program, as a user drives it: keyboard and mouse on the real
# window and native dialogs, a login browser (Debian's Chromium) that reaches a local HTTPS
# stand-in for the web client under the client's real host name.
#
#   flow_test.sh <morvel> <standin_server> [screenshot-dir]
#
# The run goes to 20 contacts while another X window (xmessage) holds the keyboard focus, and the
# program is quit while a second run is going.
#
# The English page, its dialogs and its export show no Chinese but the button "中文", the names
# and the user's own text; the page starts in English under the test's locale.
#
# With a screenshot folder (and ImageMagick's import), it saves the window after each step, in
# English and in Chinese.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

morvel=$1
standin=$2
shots=${3:-}
make_work

# --- the stand-in, behind TLS under the real host name
start_standin "$standin"

printf '%s\n' '张三,+8613800138000' '"Li, Si",+8613700137000' '"Tom ""T"" Lee",+1 555-0100' \
  'Ann,+447700900123' '李四,8613600136000' >"$work/contacts.csv"
for i in $(seq 10 24); do echo "Guest $i,+4420790000$i"; done >>"$work/contacts.csv"

# --- the program
start_program "$morvel"


# Saves the window, without the selection page_text leaves, as a small PNG: a click on the first
# card's empty foot, away from page_text's point (two clicks there would be a double click), and
# the picture is taken again while the page still shows the selection's colour.
shooting() { [ -n "$shots" ] && command -v import >/dev/null; }
unselected() {
  import -window "$win" "$work/shot.png"
  [ "$(convert "$work/shot.png" -fill black +opaque '#C2DAF7' -format '%[fx:maxima.r]' info:)" = 0 ]
}
shot() {
  shooting || return 0
  mkdir -p "$shots"
  xdotool windowraise "$win" windowfocus --sync "$win" mousemove --window "$win" 250 490 click 1
  waitfor 10 unselected || true
  convert "$work/shot.png" -resize 60% -colors 64 "PNG8:$shots/$1.png"
}
# Saves the same step in Chinese ($1-$2.png), then goes back to English.
shot_both() { # step name
  shot "en-$1-$2"
  shooting || return 0
  click_control "$CHINESE"
  waitfor 10 page_shows "步骤 $1" || fail "no Chinese page"
  shot "zh-$1-$2"
  click_control "$ENGLISH"
  waitfor 10 page_shows "Step $1" || fail "no English page"
}

# Fails when the text ($2) of the English page or dialog ($1) holds Chinese but the words allowed.
english() { # where text allowed...
  local where=$1 bad
  shift
  bad=$(no_chinese_but "$@") || fail "Chinese in the English $where: $bad"
}
# The page may show the button "中文", the names in the list and the example (张三, 李四),
# and the template's "你好".
english_page() { english "page $1" "$(page_text)" 中文 张三 李四 你好; }

# --- 1. import
# The file chooser first, left without a file: its title and filter.
click_control "$IMPORT"
waitfor 20 has_window '^Select Contact File$' || fail "no file chooser"
texts=$(window_texts "Select Contact File") || fail "the file chooser: $texts"
grep -q "^Contact lists" <<<"$texts" || fail "no filter name in the file chooser: $texts"
english "file chooser" "$texts"
xdotool windowfocus --sync "$(window '^Select Contact File$')" key Escape
waitfor 20 no_window 'Select Contact File' || fail "the file chooser stayed open"

import_list "$work/contacts.csv"
waitfor 20 page_shows "Imported 20 contacts successfully" || fail "import: $(page_text | grep -A1 CSV)"
english_page "after the import"
shot_both 1 import

# --- 2. a template without the placeholder asks first; declining starts nothing
click_control "$MESSAGE"
xdotool type --delay 30 "Hi there"
click_control "$SEND"
waitfor 20 has_window '^Confirm$' || fail "no question asked"
texts=$(window_texts Confirm) || fail "the question: $texts"
for word in Confirm "⚠️ No {{name}} placeholder. Continue?" Continue Cancel; do
  grep -qxF "$word" <<<"$texts" || fail "the question lacks \"$word\": $texts"
done
english question "$texts"
question=$(window '^Confirm$')
xdotool windowfocus --sync "$question"
xdotool key Tab space
waitfor 20 no_window '^Confirm$' || fail "the question stayed open"
page_shows "Starting to send" && fail "a declined question started a run"

# --- 3. the real template, the login, the run
# xdotool types a character outside the keymap by remapping a key, and on a busy machine the X
# server can take the first such key before the remap lands; read the box back and type again.
typed_template() {
  click_control "$MESSAGE"
  xdotool key ctrl+a ctrl+c
  [ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = $'你好 {{name}},\nsee you at 8' ]
}
for attempt in 1 2 3; do
  click_control "$MESSAGE"
  xdotool key ctrl+a BackSpace
  xdotool type --delay 30 "你好 {{name}},"
  xdotool key shift+Return
  xdotool type --delay 30 "see you at 8"
  typed_template && break
  [ "$attempt" -lt 3 ] || fail "the message box does not hold the template"
done
english_page "after the message"
shot_both 2 message

click_control "$LOGIN"
waitfor 60 page_shows "Scan the QR code to log in to WhatsApp Web" || fail "login: $(page_text | tail -n 8)"
english_page "after the login"
shot_both 3 login

# The user works in another window for the whole run: the browser never has the focus, and the
# stand-in's box, like the real client's, undoes text typed without it.
xmessage -name morvel-elsewhere "another window" &
pids+=($!)
has_class() { [ -n "$(xdotool search --onlyvisible --classname "$1")" ]; }
waitfor 20 has_class morvel-elsewhere || fail "no other window"
thief=$(xdotool search --onlyvisible --classname morvel-elsewhere | head -n 1)
click_control "$SEND"
xdotool windowfocus --sync "$thief"
# Without a window manager a browser that activates its window gets the focus at once; the other
# window takes it back, as a user clicking there would.
(while :; do xdotool windowfocus "$thief" 2>/dev/null; sleep 0.02; done) &
keeper=$!
pids+=($keeper)
waitfor 420 delivered 20 || fail "deliveries: $delivered"
[ "$(xdotool getwindowfocus)" = "$thief" ] || fail "the other window lost the focus during the run"
kill $keeper
waitfor 30 page_shows "All messages have been sent" || fail "send: $(page_text | tail -n 4)"
page_shows "所有消息" && fail "Chinese from the program on the English page: $(page_text | tail -n 4)"
page_shows "100%" || fail "the progress bar did not reach 100%"
english "page, as assistive technology reads it," "$(window_texts morvel)" 中文 张三 李四 你好
# The export button's place is read before the pictures: once the page has switched language and
# back, the region list's options are null children in its accessibility tree, where
# button_point stops.
export_at=$(button_point "💾 Export Results") || fail "no export button"
shot_both 4 send

# The results, saved where the user says: the save dialog, the page and the file in English.
xdotool windowraise "$win" windowfocus --sync "$win" mousemove $export_at click 1
waitfor 20 has_window '^Export Results$' || fail "no save dialog"
texts=$(window_texts "Export Results") || fail "the save dialog: $texts"
grep -q "^CSV Files" <<<"$texts" || fail "no filter name in the save dialog: $texts"
english "save dialog" "$texts"
save_as "Export Results" "$work/results.csv"
waitfor 20 page_shows "Exported to: $work/results.csv" || fail "export: $(page_text | tail -n 4)"
header=$'\xEF\xBB\xBFname,phone,normalized,status,reason,time\r'
[ "$(head -n 1 "$work/results.csv")" = "$header" ] ||
  fail "the export's header: $(head -n 1 "$work/results.csv")"
[ "$(grep -c ',sent,,' "$work/results.csv")" = 20 ] || fail "the export: $(cat "$work/results.csv")"
english export "$(cat "$work/results.csv")" 张三 李四
english_page "after the run"

want='[{"phone":"8613800138000","text":"你好 张三,\nsee you at 8"},{"phone":"8613700137000","text":"你好 Li, Si,\nsee you at 8"},{"phone":"15550100","text":"你好 Tom \"T\" Lee,\nsee you at 8"},{"phone":"447700900123","text":"你好 Ann,\nsee you at 8"},{"phone":"8613600136000","text":"你好 李四,\nsee you at 8"}'
for i in $(seq 10 24); do want+=',{"phone":"4420790000'$i'","text":"你好 Guest '$i',\nsee you at 8"}'; done
want+=']'
[ "$delivered" = "$want" ] || fail "deliveries: $delivered"
grep -c '^📨 发送给 ' "$work/stdout" | grep -qx 20 || fail "stdout: $(cat "$work/stdout")"

# The same page in Chinese.
click_control "$CHINESE"
waitfor 10 page_shows "步骤 4️⃣：开始发送" || fail "no Chinese page"

# --- 4. quitting during a run ends the program at once, its browser and the browser's profile
# The same message to the same numbers within a day would be skipped: this run says more.
click_control "$MESSAGE"
xdotool key ctrl+End
xdotool type --delay 30 " again"
click_control "$SEND"
waitfor 120 delivered 21 || fail "the second run sent nothing: $delivered"
xdotool windowfocus --sync "$win" key ctrl+q
waitfor 30 sh -c "! kill -0 $app" || fail "the program did not quit"
wait "$app" || fail "exit status $?: $(cat "$work/stderr")"
! grep -q Sanitizer "$work/stderr" || fail "stderr: $(cat "$work/stderr")"
gone() { ! pgrep -f -- "$work/tmp" >/dev/null; }
waitfor 30 gone || fail "a browser outlived the program: $(pgrep -af -- "$work/tmp")"
profiles=$(find "$work/tmp" -mindepth 3 -maxdepth 3 -path '*/user-data/*' 2>/dev/null)
waitfor 30 sh -c "[ -z \"\$(find '$work/tmp' -path '*/user-data/*' -mindepth 3 -maxdepth 3)\" ]" ||
  fail "profile folders left: $(find "$work/tmp" -path '*/user-data/*' -maxdepth 3)"
echo "PASS"
