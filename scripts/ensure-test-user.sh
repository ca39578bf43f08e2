#!/usr/bin/env bash
# Creates the unprivileged system account "krl-test" when it is missing. The tests run the
# real krl program as this account to meet folders it may not write, as users do; they need
# root to switch to it.
set -euo pipefail
if getent passwd krl-test >/dev/null; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "ensure-test-user: run as root to create the krl-test account" >&2
  exit 1
fi
useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin krl-test
