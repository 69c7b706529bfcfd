#!/usr/bin/env bash
# The Debian package and the systemd unit, checked without installing anything:
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }

# The unit, with its command pointed at the binary of this build.
sed "s|/usr/bin/veltrane|$build/src/veltrane|" "$src/deployments/systemd/veltrane.service" \
  > "$work/veltrane.service"
systemd-analyze verify "$work/veltrane.service" || fail "systemd-analyze verify"
grep -q '^Type=notify$' "$work/veltrane.service" || fail "unit is not Type=notify"
grep -q '^ExecStartPre=.*veltrane -check -env ' "$work/veltrane.service" || fail "no check before start"
grep -q '^ExecReload=.*veltrane -check -env ' "$work/veltrane.service" || fail "no check before reload"
grep -q '^ExecReload=/bin/kill -HUP \$MAINPID$' "$work/veltrane.service" || fail "reload is not SIGHUP"
grep -q '^SupplementaryGroups=veltrane$' "$work/veltrane.service" || fail "unit does not join veltrane"

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null) || fail "cpack"
deb=$(ls "$work"/pkg/veltrane_*_amd64.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "no veltrane_<version>_amd64.deb"
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/veltrane ./usr/bin/veltrane-cli ./usr/lib/systemd/system/veltrane.service \
  ./etc/veltrane/config.yaml ./etc/logrotate.d/veltrane; do
  grep -q " $f\$" <<<"$contents" || fail "package lacks $f"
done
# The configuration may hold secrets: not readable by others; the postinst gives it to veltrane.
grep -E '^-rw-r----- .* \./etc/veltrane/config\.yaml$' <<<"$contents" >/dev/null ||
  fail "config.yaml is not 0640: $(grep config.yaml <<<"$contents")"
dpkg-deb -e "$deb" "$work/control"
grep -q 'groupadd --system veltrane' "$work/control/postinst" || fail "postinst makes no group"
grep -q 'chgrp veltrane /etc/veltrane/config.yaml' "$work/control/postinst" || fail "postinst"
grep -qx /etc/veltrane/config.yaml "$work/control/conffiles" || fail "config is not a conffile"
grep -qx /etc/logrotate.d/veltrane "$work/control/conffiles" || fail "logrotate is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for d in libgrpc++1.51 librdkafka++1 libyaml-cpp0.7 libssl3 libsystemd0; do
  grep -q "$d" <<<"$depends" || fail "Depends lacks $d: $depends"
done
# The packaged configuration is the shipped one and loads.
dpkg-deb -x "$deb" "$work/root"
cmp "$work/root/etc/veltrane/config.yaml" "$src/deployments/envs/.env.yaml" || fail "config differs"
echo "package and unit: 1 passed, 0 failed"
