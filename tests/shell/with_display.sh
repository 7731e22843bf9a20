#!/bin/sh
# Runs a window test on an X server, session bus and home of its own, so tests running side by side never
# meet. With --keyring first, the test also gets its own unlocked keyring (tests/account/with_keyring.sh).
# Usage: with_display.sh [--keyring] command...
set -eu
keyring=
if [ "${1-}" = --keyring ]; then
  keyring=yes
  shift
fi
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/drovane-display-XXXXXX")
server=
finish() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  # The window's web processes can still be writing their caches for a moment after the test ends.
  for i in 1 2 3 4 5; do rm -rf "$scratch" 2>/dev/null && break; sleep 0.2; done
}
trap finish EXIT
trap 'exit 143' INT TERM

# The server takes the first display number no running server holds (its lock file decides, atomically)
# and says which: a number the test chose itself, as xvfb-run does, can be taken by a parallel test between
# the look and the start. The server accepts every cookie of its authority file, whatever display the
# entry names; the client looks its entry up by the number. Without -noreset the server resets whenever its
# last client leaves, and a client connecting during the reset is refused ("cannot open display"): the
# accessibility bus's launcher, for one, connects and leaves just as the window starts.
cookie=$(mcookie)
xauth -q -f "$scratch/Xauthority" add :0 . "$cookie" 2>/dev/null
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -auth "$scratch/Xauthority" \
  3>"$scratch/display" >"$scratch/server.log" 2>&1 &
server=$!
tries=0
until grep -q '^[0-9][0-9]*$' "$scratch/display" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 "$server" 2>/dev/null; then
    echo "with_display: the X server did not start" >&2
    cat "$scratch/server.log" >&2
    exit 1
  fi
  sleep 0.05
done
display=":$(cat "$scratch/display")"
xauth -q -f "$scratch/Xauthority" add "$display" . "$cookie"

status=0
if [ -n "$keyring" ]; then
  # The keyring wrapper makes the home and the bus and clears the display; it is handed back inside, to the
  # test and to the services the bus starts later (the accessibility registry synthesises the test's clicks
  # and keys on it).
  sh "$here/../account/with_keyring.sh" env DISPLAY="$display" XAUTHORITY="$scratch/Xauthority" \
    sh -c 'dbus-update-activation-environment DISPLAY XAUTHORITY && exec "$@"' sh "$@" || status=$?
else
  home="$scratch/home"
  mkdir -m 0700 "$home" "$home/run" "$home/data" "$home/config" "$home/cache"
  # A home of its own: the accessibility bus's socket, caches and whatever the bus starts stay apart too.
  HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" DISPLAY="$display" XAUTHORITY="$scratch/Xauthority" NO_AT_BRIDGE=1 \
    dbus-run-session -- "$@" || status=$?
fi
if [ "$status" -ne 0 ] && [ -s "$scratch/server.log" ]; then
  echo "with_display: the X server said:" >&2
  cat "$scratch/server.log" >&2
fi
exit "$status"
