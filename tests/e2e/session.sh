#!/usr/bin/env bash
# Inside the D-Bus session of run-e2e: unlock a keyring, then run the tests under Xvfb.
set -euo pipefail
eval "$(printf 'ruded-e2e' | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
eval "$(gnome-keyring-daemon --start --components=secrets)" >/dev/null
export GNOME_KEYRING_CONTROL
exec xvfb-run -a -s "-screen 0 1280x900x24" node --test --test-concurrency=1 "$@"
