#!/bin/sh
# Runs a window test on its own X server and session bus, so tests running side by side never meet.
# -n spreads the starting display numbers, so parallel starts rarely race for the same one.
export NO_AT_BRIDGE=1
exec xvfb-run -a -n "$(( $$ % 400 + 100 ))" -s "-screen 0 1280x1024x24 -nolisten tcp" \
  dbus-run-session -- "$@"
