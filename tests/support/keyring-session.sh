#!/bin/sh
# Runs a command on a private D-Bus session bus whose user folders lie in a fresh
# temporary folder, so that no keyring or bus of the real user is ever reached.
# The bus activates no services: only what the command starts itself answers on it.
set -eu

for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "keyring-session: $tool not found" >&2; exit 127; }
done

root=$(mktemp -d "${TMPDIR:-/tmp}/bkf-keyring-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM

export HOME="$root/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$root/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
# Tells the test program it runs inside this sandbox, and where.
export BKF_KEYRING_SANDBOX="$root"

cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

dbus-run-session --config-file="$root/bus.conf" -- "$@"
