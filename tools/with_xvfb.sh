#!/usr/bin/env bash
# Runs a command on an X display of its own: a new Xvfb that picks a free
# display number itself (-displayfd), so that any number of these can start
# side by side (xvfb-run -a can hand two of them the same number).
#   with_xvfb.sh COMMAND [ARGS...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/qel_xvfb.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 </dev/null &
xvfb=$!
n=0
until [ -s "$dir/display" ]; do
  if ! kill -0 "$xvfb" 2>/dev/null || [ "$n" -ge 600 ]; then
    echo "with_xvfb: Xvfb did not start" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb" 2>/dev/null
    rm -rf "$dir"
    exit 1
  fi
  n=$((n + 1))
  sleep 0.1
done
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
"$@"
rc=$?
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
rm -rf "$dir"
exit $rc
