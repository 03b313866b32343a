#!/usr/bin/env bash
# Runs the Secret Service tests against a private gnome-keyring: its own D-Bus session, its own HOME and
# runtime folder, unlocked with a throwaway password. The keyring of whoever runs the tests is never touched.
#   with-private-keyring.sh <test binary>
set -euo pipefail
binary=$1

for tool in dbus-run-session gnome-keyring-daemon; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "SKIPPED: $tool is not installed, so the Secret Service tests cannot run" >&2
        exit 77
    fi
done

home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" "$home/.local/share" "$home/.config"
chmod 700 "$home/run"

HOME=$home XDG_RUNTIME_DIR=$home/run XDG_DATA_HOME=$home/.local/share XDG_CONFIG_HOME=$home/.config \
    dbus-run-session -- bash -c '
    set -euo pipefail
    binary=$1
    echo -n test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    export TOVRIN_PRIVATE_KEYRING=1
    # The main cases, then a second process that must find what the first one left, as after a restart.
    "$binary" --gtest_filter="-SecretServiceRestart.*:SecretServiceUnreachable.*"
    "$binary" --gtest_filter="SecretServiceRestart.Writes"
    "$binary" --gtest_filter="SecretServiceRestart.ReadsBackAfterARestart"
    # With no session bus at all the store reports that it cannot be reached.
    DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-such-bus" "$binary" --gtest_filter="SecretServiceUnreachable.*"
' bash "$binary"
