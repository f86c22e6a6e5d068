#!/usr/bin/env bash
# Builds kestro and runs its main job (ScanMode) on a copy of the example node
# directory examples/node: one netmail to an Internet address waits in netmail/,
# one Internet message in John's local mailbox home/john/.
#
# What it needs is installed first when missing (Debian packages, as root or
# through sudo). A local SMTP server (python3-aiosmtpd) is started on
# 127.0.0.1:25, the example's SMTP setting, for the run and stopped afterwards;
# what it received is shown. When the port is taken by another server, the
# run goes to that one instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

bash scripts/install-deps.sh example
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

cmake -S . -B build >/dev/null
cmake --build build --target kestro -j 2 >/dev/null

work=$(mktemp -d /tmp/kestro-example-XXXXXX)
cp -r examples/node/. "$work/"
echo "Example node directory: $work"

server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    $SUDO kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

if /usr/bin/python3 -c "import aiosmtpd" 2>/dev/null; then
  mkdir -p "$work/smtp-received"
  # Port 25 is a privileged port.
  $SUDO /usr/bin/python3 tests/support/smtp_server.py --host 127.0.0.1 --port 25 \
    --out "$work/smtp-received" >"$work/smtp-server.out" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    grep -q READY "$work/smtp-server.out" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q READY "$work/smtp-server.out" 2>/dev/null; then
    echo "SMTP server listening on 127.0.0.1:25 (pid $server_pid)"
  else
    echo "Could not start the SMTP server on 127.0.0.1:25 (port in use?):"
    cat "$work/smtp-server.out"
    stop_server
  fi
else
  echo "No local SMTP server: python3-aiosmtpd could not be installed."
fi

echo
echo "=== kestro (ScanMode) in $work"
set +e
(cd "$work" && "$repo/build/kestro")
code=$?
set -e
echo
echo "=== exit code: $code"
stop_server

echo
echo "=== KESTRO.LOG"
cat "$work/KESTRO.LOG" 2>/dev/null || echo "(no log lines)"
echo
echo "=== netmail/ after the run"
ls -l "$work/netmail"
if [ -x /usr/bin/python3 ]; then
  for msg in "$work"/netmail/*.[mM][sS][gG]; do
    [ -e "$msg" ] || continue
    echo "--- $(basename "$msg")"
    /usr/bin/python3 - "$msg" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
if len(data) < 190:
    sys.exit("  (shorter than a stored-message header)")
text = lambda a, n: data[a:a + n].split(b"\0")[0].decode("latin-1")
words = struct.unpack("<13H", data[164:190])
print("From:    %s, %d:%d/%d.%d" % (text(0, 36), words[7], words[4], words[2], words[9]))
print("To:      %s, %d:%d/%d.%d" % (text(36, 36), words[6], words[5], words[1], words[8]))
print("Subject: %s" % text(72, 72))
print("Date:    %s   Attribute: 0x%04X" % (text(144, 20), words[11]))
raw = data[190:].split(b"\0")[0]
# A netmail names its character set in its CHRS kludge.
body = raw.decode("cp866" if b"\x01CHRS: CP866" in raw else "latin-1")
for line in body.replace("\r\n", "\r").split("\r"):
    print("  " + line.replace("\x01", "^A"))
PY
  done
fi
echo
echo "=== home/john/ after the run"
ls -l "$work/home/john"
if [ -d "$work/smtp-received" ]; then
  echo
  echo "=== what the SMTP server received"
  found=0
  for envelope in "$work"/smtp-received/*.env; do
    [ -e "$envelope" ] || continue
    found=1
    echo "--- envelope $(basename "$envelope"): $(tr '\n' ' ' <"$envelope")"
    tr -d '\r' <"${envelope%.env}.eml"
  done
  [ "$found" -eq 1 ] || echo "(nothing)"
fi
echo
echo "=== counters written back to KESTRO.INI"
diff "$repo/examples/node/KESTRO.INI" "$work/KESTRO.INI" && echo "(unchanged)" || true
