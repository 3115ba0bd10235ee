#!/usr/bin/env bash
# Runs a test program in a private D-Bus session with its own home folder:
#   secret_session.sh keyring <program>   an unlocked gnome-keyring answers
#   secret_session.sh none <program>      a bus on which no secret service can start
set -euo pipefail
mode=$1
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
  XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY
case $mode in
  keyring)
    export VELMORA_EXPECT_SECRET_SERVICE=1
    # A keyring with a password is created and unlocked without a prompt.
    exec dbus-run-session -- bash -c \
      'printf "test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' _ "$@"
    ;;
  none)
    export VELMORA_EXPECT_SECRET_SERVICE=0
    # The default session bus would start gnome-keyring on demand; this one
    # knows no services at all.
    cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$home/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    exec dbus-run-session --config-file="$home/bus.conf" -- "$@"
    ;;
  *)
    echo "usage: $0 keyring|none <program> [args]" >&2
    exit 2
    ;;
esac
