#!/bin/sh
# Runs a command on its own session bus with its own gnome-keyring-daemon, in a throw-away home, so keyring
# tests never meet the user's secrets or each other. The login collection is made and unlocked at start.
set -eu
home=$(mktemp -d "${TMPDIR:-/tmp}/drovane-keyring-XXXXXX")
# The window's web processes can still be writing their shader cache for a moment after the test ends.
trap 'for i in 1 2 3 4 5; do rm -rf "$home" 2>/dev/null && break; sleep 0.2; done' EXIT INT TERM
mkdir -m 0700 "$home/run" "$home/data" "$home/config" "$home/cache"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" NO_AT_BRIDGE=1
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK 2>/dev/null || true
dbus-run-session -- sh -c '
  # An empty password leaves the login collection uncreated; any fixed one creates it unlocked.
  printf "drovane-test" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  ready() {
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" &&
    dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets/collection/login \
      org.freedesktop.DBus.Properties.Get string:org.freedesktop.Secret.Collection string:Locked 2>/dev/null |
      grep -q "boolean false"
  }
  tries=0
  until ready; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ]; then echo "with_keyring: the keyring did not come up" >&2; kill "$daemon"; exit 1; fi
    sleep 0.05
  done
  status=0
  "$@" || status=$?
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"' with_keyring "$@"
