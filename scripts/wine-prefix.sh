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
case $action in
  up)
    mkdir -p "$prefix"
    # Fails harmlessly when the server of this prefix runs already.
    wineserver "-p${3:-}" </dev/null >/dev/null 2>&1 || true
    # wineboot may give up on a heavily loaded machine (it waits for the
    # prefix's services with a time-out of its own): a few tries, then its
    # words.
    for try in 1 2 3; do
      if wineboot </dev/null >/dev/null 2>"$prefix.wineboot.err"; then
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
    wineserver -k || true
    echo "Wine prefix $prefix is down"
    ;;
  *)
    echo "usage: $0 up|down DIR" >&2
    exit 2
    ;;
esac
