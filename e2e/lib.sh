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
readonly CHINESE="915 52" IMPORT="90 172" MESSAGE="766 273" LOGIN="90 625" SEND="590 685"
readonly ENGLISH="965 52"

# Serves the stand-in web client (binary $1) behind TLS under the web client's real host name,
# and writes $work/chromium: Debian's Chromium, reaching the stand-in there. Its processes join
# $pids. The stand-in answers on the STANDIN coprocess.
start_standin() {
  local host=web.whatsapp.com spki http_port tls_port standin_url
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$host" \
    -addext "subjectAltName=DNS:$host" -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
  spki=$(openssl x509 -in "$work/cert.pem" -pubkey -noout | openssl pkey -pubin -outform der |
    openssl dgst -sha256 -binary | base64)
  coproc STANDIN { "$1" "https://$host"; }
  pids+=($STANDIN_PID)
  read -r standin_url <&"${STANDIN[0]}"
  http_port=${standin_url##*:}
  tls_port=$((20000 + RANDOM % 20000))
  socat "openssl-listen:$tls_port,bind=127.0.0.1,reuseaddr,fork,cert=$work/cert.pem,key=$work/key.pem,verify=0" \
    "tcp:127.0.0.1:$http_port" &
  pids+=($!)
  cat >"$work/chromium" <<WRAP
#!/bin/sh
exec /usr/bin/chromium --host-resolver-rules="MAP $host 127.0.0.1:$tls_port" \
  --ignore-certificate-errors-spki-list=$spki "\$@"
WRAP
  chmod +x "$work/chromium"
}
# True once the stand-in has recorded at least $1 messages; they are left in $delivered.
delivered() {
  echo deliveries >&"${STANDIN[1]}"
  read -r delivered <&"${STANDIN[0]}"
  [ "$(grep -o '"phone"' <<<"$delivered" | wc -l)" -ge "$1" ]
}

# Imports a contact list through the import button and the file chooser, as a user would, on the
# English page.
import_list() { # path
  click_control "$IMPORT"
  waitfor 20 has_window 'Select Contact File' || fail "no file chooser"
  type_path 'Select Contact File' "ctrl+l ctrl+a" "$1" || fail "the file chooser stayed open"
}

# Types path $3 into the dialog titled $1 after the keys $2, and presses Return until it closes.
# On a busy machine the entry's completion can take a typed key, so the path is then typed again
# over what the entry holds; and the entry may still be completing and swallow a Return.
type_path() { # title keys path
  local dialog i attempt
  dialog=$(window "$1")
  for attempt in 1 2 3; do
    xdotool windowfocus --sync "$dialog"
    xdotool key $2
    xdotool type --delay 30 "$3"
    for ((i = 0; i < 10; i++)); do
      no_window "$1" && return 0
      xdotool windowfocus --sync "$dialog" key Return 2>/dev/null || true
      waitfor 1 no_window "$1" && return 0
    done
  done
  return 1
}

# Clicks the page's button named $1 (its text) where it is now, once the program ($app) shows it.
# Below the fold a control has no fixed place in the window: the page's accessibility tree
# (AT-SPI, on the session's bus) scrolls it into view and tells where it is, as a screen reader
# would; the pointer then clicks it as a user does.
click_button() { # name
  local point
  point=$(button_point "$1") || return 1
  xdotool windowraise "$win" windowfocus --sync "$win" mousemove $point click 1
}
# Prints the screen point in the middle of the button, once it is in view and still (the page may
# scroll smoothly); fails if the program shows no such enabled button.
button_point() { # name
  timeout 30 /usr/bin/python3 - "$app" "$1" <<'PY'
import sys, time, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib

pid, name = int(sys.argv[1]), sys.argv[2]
def find(node):
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            found = find(node.get_child_at_index(i))
            if found:
                return found
    except GLib.Error:  # a node that went away while we walked
        pass
    return None

def children(node):
    return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c]

ours = [a for a in children(Atspi.get_desktop(0)) if a.get_process_id() == pid]
if not ours:
    sys.exit("the program is not on the accessibility bus")
frames = [f for f in children(ours[0]) if f.get_role() == Atspi.Role.FRAME and f.get_name() == "morvel"]
if not frames:
    sys.exit("no window titled morvel on the accessibility bus")
frame = frames[0]
button = find(frame)
if button is None:
    sys.exit("no button " + name)
states = button.get_state_set()
if not (states.contains(Atspi.StateType.ENABLED) and states.contains(Atspi.StateType.VISIBLE)):
    sys.exit("the button is disabled or hidden")
button.scroll_to(Atspi.ScrollType.ANYWHERE)
window = frame.get_extents(Atspi.CoordType.SCREEN)
last, end = None, time.monotonic() + 10
while time.monotonic() < end:
    r = button.get_extents(Atspi.CoordType.SCREEN)
    x, y = r.x + r.width // 2, r.y + r.height // 2
    inside = (window.x <= x < window.x + window.width and window.y <= y < window.y + window.height)
    if inside and (x, y) == last:
        print(x, y)
        sys.exit(0)
    last = (x, y)
    time.sleep(0.1)
sys.exit("the button did not come to rest in the window: %s" % (last,))
PY
}

# A folder of the test's own and the processes it starts ($pids), all gone when the script ends.
make_work() {
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# Starts the program ($1) on the English page with state of its own under $work, its output in
# $work/stdout and $work/stderr, and waits for its page; sets $app and $win. Without a runtime
# folder the login's profiles go under TMPDIR ($work/tmp), where the end checks for them.
start_program() { # morvel
  mkdir -p "$work/tmp"
  display_answers
  XDG_RUNTIME_DIR= LANG=C.UTF-8 LANGUAGE=en_US CHROME_PATH="$work/chromium" TMPDIR="$work/tmp" \
    XDG_STATE_HOME="$work/state" XDG_DATA_HOME="$work/data" \
    "$1" >"$work/stdout" 2>"$work/stderr" &
  app=$!
  pids+=($app)
  waitfor 30 has_window "^morvel$" || fail "no window titled morvel: $(cat "$work/stderr")"
  win=$(window '^morvel$')
  waitfor 30 page_shows "Step 1" || fail "the page did not render"
}

# Types a one-line template into the message box. On a busy machine a typed key can go missing:
# the box is read back and typed again.
type_template() { # text
  local attempt
  for attempt in 1 2 3; do
    click_control "$MESSAGE"
    xdotool key ctrl+a BackSpace
    xdotool type --delay 30 "$1"
    click_control "$MESSAGE"
    xdotool key ctrl+a ctrl+c
    [ "$(timeout 5 xclip -o -selection clipboard 2>/dev/null)" = "$1" ] && return 0
  done
  fail "the message box does not hold the template"
}

# Prints the lines of the text ($1) that hold a Chinese character (CJK punctuation to ideographs,
# full-width forms) once the allowed words ($2...: names, the user's own text) are taken out;
# fails when there is any.
no_chinese_but() { # text allowed...
  local text=$1 word
  shift
  for word; do text=${text//"$word"/}; done
  ! LC_ALL=C.UTF-8 grep -P '[\x{3000}-\x{9FFF}\x{FF00}-\x{FFEF}]' <<<"$text"
}

# Prints, one a line, every name, description and text in the program's ($app) window titled $1
# (the page, or a dialog; else the one dialog open), as assistive technology reads them. A list's
# rows are left out: a file chooser's rows are the user's files.
window_texts() { # title
  timeout 60 /usr/bin/python3 - "$app" "$1" <<'PY'
import sys, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib

pid, title = int(sys.argv[1]), sys.argv[2]
rows = {Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.TREE, Atspi.Role.LIST_BOX}

def children(node):
    try:
        return [c for c in (node.get_child_at_index(i) for i in range(node.get_child_count())) if c]
    except GLib.Error:  # a node that went away while we walked
        return []

def walk(node):
    try:
        for text in (node.get_name(), node.get_description()):
            if text:
                print(text)
        if "Text" in node.get_interfaces():
            print(Atspi.Text.get_text(node, 0, -1))
        if node.get_role() in rows:
            return
    except GLib.Error:
        return
    for child in children(node):
        walk(child)

ours = [a for a in children(Atspi.get_desktop(0)) if a.get_process_id() == pid]
windows = [w for a in ours for w in children(a)]
tops = [w for w in windows if w.get_name() == title]
# A message dialog names itself by its kind ("Information"): then the one dialog open.
dialogs = [w for w in windows if w.get_role() in (Atspi.Role.DIALOG, Atspi.Role.ALERT)]
if not tops and len(dialogs) == 1:
    tops = dialogs
if not tops:
    sys.exit("no window titled %s on the accessibility bus: %s"
             % (title, [w.get_name() for a in ours for w in children(a)]))
walk(tops[0])
PY
}

# Saves through the save dialog titled $1, as a user would: the path typed in its name entry.
save_as() { # title path
  type_path "^$1\$" "ctrl+a" "$2" || fail "the save dialog stayed open"
}
