#!/usr/bin/env bash
# A spreadsheet with a title row, through the built program as a user drives it: imported through
# the file chooser, a column of it in the message, the preview, and a run against the stand-in in
# which a contact without that column's value is skipped.
#
#   sheet_test.sh <morvel> <standin_server>
set -euo pipefail
source "$(dirname "$0")/lib.sh"

morvel=$1
standin=$2
make_work

start_standin "$standin"
# Name, Phone, Company; Bo has no company; the phones are numbers, one written with an exponent.
cp "$(dirname "$0")/fixtures/customers.xlsx" "$work/customers.xlsx"

start_program "$morvel"

import_list "$work/customers.xlsx"
waitfor 20 page_shows "Imported 3 contacts successfully" || fail "import: $(page_text | head -n 12)"
page_shows "The first row names the columns: Name, Phone, Company" || fail "titles: $(page_text | head -n 12)"
page_shows "Columns you can use: {{Company}}" || fail "tip: $(page_text | head -n 16)"

type_template 'Hi {{name}} of {{Company}}'
# The preview follows the typing, for the first contact.
waitfor 20 page_shows "1 of 3: Ann (447700900001)" || fail "preview: $(page_text | sed -n '/Preview/,+4p')"
page_shows "Hi Ann of Acme" || fail "preview: $(page_text | sed -n '/Preview/,+4p')"
page_shows "1 contacts have no value for a field the template uses" || fail "preview: $(page_text)"

# The two title lines move the steps below down.
click_control "90 660"
waitfor 60 page_shows "Scan the QR code to log in to WhatsApp Web" || fail "login: $(page_text | tail -n 8)"
click_control "590 720"
waitfor 120 delivered 2 || fail "deliveries: $delivered"
waitfor 30 page_shows "1 of 3 contacts were not sent" || fail "send: $(page_text | tail -n 6)"
page_shows "Bo (447700900002): No value for {{Company}}" || fail "send: $(page_text | tail -n 6)"
want='[{"phone":"447700900001","text":"Hi Ann of Acme"},{"phone":"447700900003","text":"Hi Cy of Beta"}]'
[ "$delivered" = "$want" ] || fail "deliveries: $delivered"

xdotool windowfocus --sync "$win" key ctrl+q
waitfor 30 sh -c "! kill -0 $app" || fail "the program did not quit"
wait "$app" || fail "exit status $?: $(cat "$work/stderr")"
! grep -q Sanitizer "$work/stderr" || fail "stderr: $(cat "$work/stderr")"
gone() { ! pgrep -f -- "$work/tmp" >/dev/null; }
waitfor 30 gone || fail "a browser outlived the program: $(pgrep -af -- "$work/tmp")"
echo "PASS"
