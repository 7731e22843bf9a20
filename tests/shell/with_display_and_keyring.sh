#!/bin/sh
# Runs a window test on its own X server, session bus and keyring, so the real window saves its account
# connection into a throw-away secret store. The keyring wrapper clears the display; it is handed back
# inside, to the test and to the services the bus starts later (the accessibility registry synthesises
# the test's clicks and keys on it).
export NO_AT_BRIDGE=1
keyring="$(dirname "$0")/../account/with_keyring.sh"
exec xvfb-run -a -n "$(( $$ % 400 + 100 ))" -s "-screen 0 1280x1024x24 -nolisten tcp" \
  sh -c 'exec sh "$0" env DISPLAY="$DISPLAY" sh -c '\''dbus-update-activation-environment DISPLAY XAUTHORITY && exec "$@"'\'' sh "$@"' \
  "$keyring" "$@"
