#!/usr/bin/env bash
# Creates the unprivileged account "krl-test" that tests run programs as where root would be
# allowed what a user is not (a write-protected folder, a file that cannot be deleted).
# Needs root; does nothing when the account exists.
set -euo pipefail
if ! getent passwd krl-test >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin krl-test
fi
