#!/usr/bin/env bash
# Installs PowerShell (the NuGet package `PowerShell`, a dotnet global tool) at one pinned
# version with the machine's `dotnet` client, checks the package's SHA-512 against the value
# recorded below, and prints the path of its `pwsh`. The tests parse and run the scripts the
# program hands to PowerShell with it.
#
#   scripts/fetch-powershell.sh                 install once, print the pwsh path
#   KRL_POWERSHELL_CACHE=/some/folder ...       use another cache folder
#
# The tool is installed into a cache folder outside the source tree and reused while its
# package's checksum still matches; otherwise it is removed and installed again, and the
# script fails if the registry serves a different file.
set -euo pipefail

version=7.6.9
sha512=3b7c0eb9b54f608d56aab6a20c8287a2e3c52b8b1be87c4b9e693404fbd6d0034b346881938d00494ac20c3dfa5a22b24dc429e824eaef7d76a88defc1f7f326

if [ -n "${KRL_POWERSHELL_CACHE:-}" ]; then
  cache="$KRL_POWERSHELL_CACHE"
elif [ -w /var/cache ]; then
  cache=/var/cache/krl-powershell
else
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/krl-powershell"
fi
tools="$cache/$version"
nupkg="$tools/.store/powershell/$version/powershell/$version/powershell.$version.nupkg"

log() { printf '[powershell] %s\n' "$*" >&2; }

verified() {
  [ -f "$nupkg" ] && [ -x "$tools/pwsh" ] && [ "$(sha512sum "$nupkg" | cut -d ' ' -f 1)" = "$sha512" ]
}

if ! verified; then
  command -v dotnet >/dev/null || { log "the dotnet client is needed to install PowerShell"; exit 1; }
  rm -rf "$tools"
  mkdir -p "$cache"
  log "installing PowerShell $version into $tools"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet tool install --tool-path "$tools" PowerShell --version "$version" >&2
  if ! verified; then
    log "PowerShell $version does not match the recorded SHA-512; removed"
    rm -rf "$tools"
    exit 1
  fi
fi
# A tool that no longer starts (a dotnet runtime removed since) is worth saying here.
DOTNET_CLI_TELEMETRY_OPTOUT=1 POWERSHELL_TELEMETRY_OPTOUT=1 "$tools/pwsh" -NoProfile -NonInteractive \
  -Command 'exit 0' >/dev/null || { log "$tools/pwsh does not start"; exit 1; }
printf '%s\n' "$tools/pwsh"
