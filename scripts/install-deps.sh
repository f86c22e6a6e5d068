#!/usr/bin/env bash
# Installs what building and testing need, when it is missing (Debian packages).
# With the argument "example": only what building and running the example node
# (scripts/run-example.sh) needs.
set -euo pipefail

if [ "${1:-}" = "example" ]; then
  packages=(cmake g++ make libssl-dev openssl python3-aiosmtpd)
else
packages=(
  cmake g++ make googletest libgtest-dev libbenchmark-dev clang-format
  lld                # the link that gathers the functions a pass runs (CMakeLists.txt)
  libssl-dev openssl       # TLS for the mail clients; the test CA is made with openssl(1)
  python3-aiosmtpd   # the real SMTP server of the tests
  dovecot-pop3d      # the real POP3 server of the tests
  dovecot-imapd      # the real IMAP server of the tests
  sharutils          # uudecode, to check uuencoded attachments
  libpython3.11-testsuite  # real-world sample mail
  crashmail          # a real FidoNet tosser beside the gateway (interop tests)
  coreutils
  util-linux               # flock(1), to hold a file the way other programs do
  bsdutils                 # script(1), to run the program on a terminal
  mandoc groff-base dpkg-dev file  # manual page checks, the Debian package
  clang libclang-rt-14-dev         # libFuzzer targets
  g++-mingw-w64-x86-64-posix       # the Windows build (cmake/mingw-w64.cmake)
  wine64                           # its tests, run under Wine
  time valgrind                    # the benchmarks: peak memory; the list of hot functions
)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  # Keep package scripts from starting Dovecot as a system service: it would hold
  # port 110 on every address and block the test servers.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
