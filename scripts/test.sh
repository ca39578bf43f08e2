#!/usr/bin/env bash
# Runs every test: the C++ unit and integration tests (CTest), then the page tests in
# Chromium when the page and its tests are present.
set -euo pipefail
cd "$(dirname "$0")/.."
# Folders the account may not write are tested as the unprivileged account krl-test.
if [ "$(id -u)" -eq 0 ]; then bash scripts/ensure-test-user.sh; fi
# The pinned PowerShell that parses and runs the scripts the program hands to PowerShell. It
# comes through the dotnet client; on a machine without one those tests say they are skipped,
# except in CI, where a missing PowerShell fails the run.
pwsh=""
if command -v dotnet >/dev/null || [ -n "${CI:-}" ]; then
  pwsh="$(bash scripts/fetch-powershell.sh | tail -n 1)"
else
  echo "[test] no dotnet client here: the PowerShell tests are skipped (install the .NET SDK to run them)" >&2
fi
cmake --preset default -DKRL_PWSH="$pwsh" >/dev/null
cmake --build --preset default
ctest --preset default
if [ -f package.json ] && [ -d tests/page ]; then
  [ -d node_modules ] || npm ci --no-audit --no-fund
  npm test
fi
