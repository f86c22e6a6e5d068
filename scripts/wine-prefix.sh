#!/usr/bin/env bash
# A private Wine prefix for the Windows tests.
#   wine-prefix.sh up DIR [SECONDS]
#                            makes DIR a Wine prefix (when it is none yet) and
#                            starts its server and services, with nothing of
#                            theirs attached to our output: started later by a
#                            test whose output is a pipe, they would hold that
#                            pipe open and the reader would wait forever.
#                            With SECONDS the server ends by itself that long
#                            after the last Wine process; without, it waits
#                            for "down".
#   wine-prefix.sh down DIR  stops that prefix's server, and with it the
#                            services (only this prefix's: others are untouched).
set -euo pipefail
action=$1
prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all

# Debian's wine64 package (installed without recommends) puts its loader and
# server under /usr/lib/wine and nothing on the PATH: wineboot and wineserver
# in /usr/bin come from the separate "wine" package. Use the loader and server
# themselves, found there first, so that install-deps.sh is all a machine needs.
find_tool() {
  local candidate
  for candidate in "$@"; do
    if [ -x "$candidate" ]; then echo "$candidate"; return 0; fi
    if command -v "$candidate" >/dev/null 2>&1; then command -v "$candidate"; return 0; fi
  done
  echo "wine-prefix.sh: none of $* found (Debian's wine64; scripts/install-deps.sh)" >&2
  exit 1
}
wine=$(find_tool /usr/lib/wine/wine64 wine64 wine)
wineserver=$(find_tool /usr/lib/wine/wineserver64 wineserver64 wineserver)
case $action in
  up)
    mkdir -p "$prefix"
    # Fails harmlessly when the server of this prefix runs already.
    "$wineserver" "-p${3:-}" </dev/null >/dev/null 2>&1 || true
    # wineboot may give up on a heavily loaded machine (it waits for the
    # prefix's services with a time-out of its own): a few tries, then its
    # words.
    for try in 1 2 3; do
      # "wine64 wineboot" is what the wineboot wrapper script runs.
      if "$wine" wineboot </dev/null >/dev/null 2>"$prefix.wineboot.err"; then
        rm -f "$prefix.wineboot.err"
        echo "Wine prefix $prefix is up"
        exit 0
      fi
      sleep "$try"
    done
    echo "wineboot failed three times in $prefix:" >&2
    tail -n 20 "$prefix.wineboot.err" >&2
    exit 1
    ;;
  down)
    "$wineserver" -k || true
    echo "Wine prefix $prefix is down"
    ;;
  *)
    echo "usage: $0 up|down DIR" >&2
    exit 2
    ;;
esac
