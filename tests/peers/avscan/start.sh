#!/bin/sh
# usage: start.sh PORT STATE_DIR   -- c-icap's virus_scan service (Debian's
# libc-icap-mod-virus-scan) on 127.0.0.1:PORT at /avscan, scanning through a clamd of its own
# whose only signature is the test string VELTRANE-AV-TEST-SIGNATURE. Runs in the foreground
# until SIGTERM; all state (sockets, logs, the signature database) lives in STATE_DIR.
set -e
PORT=${1:?port}
STATE=${2:?state dir}
mkdir -p "$STATE/db" "$STATE/run" "$STATE/log" "$STATE/tmp"
SIG=$(printf 'VELTRANE-AV-TEST-SIGNATURE' | od -An -tx1 | tr -d ' \n')
printf 'VeltraneTestSig:0:*:%s\n' "$SIG" > "$STATE/db/veltrane.ndb"
cat > "$STATE/run/clamd.conf" <<CONF
Foreground yes
DatabaseDirectory $STATE/db
LocalSocket $STATE/run/clamd.sock
LogFile $STATE/log/clamd.log
TemporaryDirectory $STATE/tmp
StreamMaxLength 200M
MaxScanSize 200M
MaxFileSize 200M
CONF
cat > "$STATE/run/c-icap.conf" <<CONF
PidFile $STATE/run/c-icap.pid
CommandsSocket $STATE/run/c-icap.ctl
Timeout 300
MaxKeepAliveRequests -1
KeepAliveTimeout 600
StartServers 1
MaxServers 2
MinSpareThreads 5
MaxSpareThreads 20
ThreadsPerChild 20
Port 127.0.0.1:$PORT
ServerName veltrane-av-test-peer
TmpDir $STATE/tmp
ModulesDir /usr/lib/x86_64-linux-gnu/c_icap
ServicesDir /usr/lib/x86_64-linux-gnu/c_icap
TemplateDir /usr/share/c_icap/templates/
TemplateDefaultLanguage en
LoadMagicFile /etc/c-icap/c-icap.magic
ServerLog $STATE/log/server.log
AccessLog $STATE/log/access.log
Module common clamd_mod.so
clamd_mod.ClamdSocket $STATE/run/clamd.sock
Service antivirus_module virus_scan.so
ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.MaxObjectSize 200M
virus_scan.DefaultEngine clamd
CONF
clamd -c "$STATE/run/clamd.conf" >"$STATE/log/clamd.out" 2>&1 &
CLAMD=$!
i=0
while [ ! -S "$STATE/run/clamd.sock" ]; do
  i=$((i + 1))
  [ $i -gt 300 ] && { echo "clamd did not start" >&2; kill $CLAMD; exit 1; }
  sleep 0.1
done
/usr/bin/c-icap -N -f "$STATE/run/c-icap.conf" &
CICAP=$!
trap 'kill $CICAP $CLAMD 2>/dev/null; wait' TERM INT
echo "listening"
wait $CICAP
kill $CLAMD 2>/dev/null || true
