#!/usr/bin/env bash
# Unpacks Postfix's smtp-sink (a small standalone SMTP test server) into a
# private directory for the tests, without installing Postfix: an installed
# Postfix would become the system's mail server on port 25 of every address.
# Usage: fetch-smtp-sink.sh DIRECTORY   (prints the path of smtp-sink)
set -euo pipefail
dest=${1:?usage: fetch-smtp-sink.sh DIRECTORY}
mkdir -p "$dest"
exec 9>"$dest/.lock"
flock 9
sink="$dest/usr/sbin/smtp-sink"
if [ ! -x "$sink" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # A fresh machine may not have the package lists yet.
  if ! (cd "$work" && apt-get download postfix >/dev/null 2>&1); then
    [ "$(id -u)" -eq 0 ] && apt-get update -qq >/dev/null 2>&1
    (cd "$work" && apt-get download postfix >/dev/null 2>&1)
  fi
  dpkg -x "$work"/postfix_*.deb "$dest"
fi
[ -x "$sink" ] && echo "$sink"
