#!/usr/bin/env bash
# The test grid program as a script drives it: it prints a line for each service it runs on
# loopback, takes every control command below (an unknown or refused one is reported on
# standard error, which must stay empty) and ends at "quit" with status 0.
set -u
grid=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$(printf '%s\n' 'drop 0.5' 'silent on' 'silent off' 'place 11111111-2222-4333-8444-555555555555 10 20 30' \
  'eq status 502' 'eq event TeleportFailed {"Info": [{"Reason": "x"}]}' 'quit' | "$grid" 2>"$err")
status=$?
fail=0
[ "$status" -eq 0 ] || { echo "the grid ended with status $status"; fail=1; }
for line in '^simulator udp://127\.0\.0\.1:[0-9]+$' '^caps http://127\.0\.0\.1:[0-9]+/cap/seed$' \
  '^region .+ udp://127\.0\.0\.1:[0-9]+ http://127\.0\.0\.1:[0-9]+/cap/seed$' '^login http://127\.0\.0\.1:[0-9]+/'; do
  grep -Eq "$line" <<<"$out" || { echo "no line matching $line in:"; echo "$out"; fail=1; }
done
if [ -s "$err" ]; then echo "the grid reported:"; cat "$err"; fail=1; fi
exit $fail
