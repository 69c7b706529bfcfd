#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Idempotent: apt-get does
# nothing for packages that are already there, and the package lists are refreshed only when a
# package is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ninja-build
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  librdkafka-dev libyaml-cpp-dev libssl-dev openssl
  libboost-url1.81-dev libboost-json1.81-dev libboost-context1.81-dev libboost1.81-dev
  libabsl-dev libfmt-dev libtcmalloc-minimal4 libgtest-dev libgmock-dev libbenchmark-dev libsystemd-dev prometheus-cpp-dev libxxhash-dev
  clang-format dpkg-dev
  # fuzzing: clang with libFuzzer and the sanitizer runtimes
  clang-16 libclang-rt-16-dev
  # test peers: the DLP server, TLS fronts and a Kafka command-line client
  c-icap libc-icap-mod-contentfiltering stunnel4 kcat netcat-openbsd
  # more ICAP server implementations for the interoperability tests: pyicap (from PyPI, in a
  # virtual environment) and c-icap's virus-scan service with a clamd of the test's own
  python3-venv libc-icap-mod-virus-scan clamav-daemon
  # Apache Kafka (from Maven Central, by scripts/kafka.sh) for the tests and `run.sh --kafka`
  openjdk-17-jre-headless maven
  # promtool, to check the metrics page
  prometheus
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The tests run a clamd of their own: the system-wide scanner and its updater that the package
  # starts on a machine with systemd are stopped again when this set-up installed them.
  if [[ " ${missing[*]} " == *" clamav-daemon "* ]] && [ -d /run/systemd/system ]; then
    $SUDO systemctl disable --now clamav-daemon.socket clamav-daemon clamav-freshclam \
      >/dev/null 2>&1 || true
  fi
fi

# The Python ICAP server framework the interoperability tests run (pinned), once per machine, in a
# virtual environment of its own: ~/.cache/veltrane/icap-venv.
PEERS_VENV="${HOME}/.cache/veltrane/icap-venv"
if ! "$PEERS_VENV/bin/python" -c 'import pyicap' 2>/dev/null; then
  python3 -m venv "$PEERS_VENV"
  "$PEERS_VENV/bin/pip" install --quiet --disable-pip-version-check "pyicap==1.0b1"
fi

# Apache Kafka's jars, once per machine (scripts/kafka.sh fetch; a no-op when they are there).
bash "$(dirname "$0")/kafka.sh" fetch

# The Debian package may start its own c-icap on port 1344; the project runs its own instances.
# Likewise the Prometheus server the package may start: only its promtool is used.
for unit in c-icap prometheus; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$unit" 2>/dev/null; then
    systemctl stop "$unit" || true
  fi
done

# The tests of a DLP server name with two addresses: two local servers behind one name, on the
# loopback addresses 127.0.0.1 and 127.0.0.2.
if ! grep -q "veltrane-dlp-pair.test" /etc/hosts; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  printf '127.0.0.1 veltrane-dlp-pair.test\n127.0.0.2 veltrane-dlp-pair.test\n' | $SUDO tee -a /etc/hosts >/dev/null ||
    echo "could not add veltrane-dlp-pair.test to /etc/hosts: its tests will be skipped" >&2
fi
exit 0
