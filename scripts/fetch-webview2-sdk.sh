#!/usr/bin/env bash
# Restores the WebView2 SDK (the NuGet package Microsoft.Web.WebView2: WebView2.h,
# WebView2EnvironmentOptions.h and the loader) at one pinned version with the machine's
# `dotnet` client, checks the package's SHA-512 against the value recorded below, and
# prints the folder that holds `build/native/include`.
#
#   scripts/fetch-webview2-sdk.sh                 restore once, print the package folder
#   KRL_WEBVIEW2_CACHE=/some/folder ...           use another cache folder
#
# The package is restored into a cache folder outside the source tree and reused when
# its checksum still matches; a package whose checksum differs is removed and restored
# again, and the script fails if the registry serves a different file.
set -euo pipefail

version=1.0.4314.35
sha512=70e6a256a3f7066407327c46a59cc034cdb6b545e0c9cae2b322478c818dcc868cb26f225e3ecac7e71e620f916d8c09b734f4d3da9f7054e872f54b63e7a433

if [ -n "${KRL_WEBVIEW2_CACHE:-}" ]; then
  cache="$KRL_WEBVIEW2_CACHE"
elif [ -w /var/cache ]; then
  cache=/var/cache/krl-webview2-sdk
else
  cache="${XDG_CACHE_HOME:-$HOME/.cache}/krl-webview2-sdk"
fi
packages="$cache/packages"
package_dir="$packages/microsoft.web.webview2/$version"
nupkg="$package_dir/microsoft.web.webview2.$version.nupkg"

log() { printf '[webview2-sdk] %s\n' "$*" >&2; }

verified() {
  [ -f "$nupkg" ] && [ -f "$package_dir/build/native/include/WebView2.h" ] &&
    [ "$(sha512sum "$nupkg" | cut -d ' ' -f 1)" = "$sha512" ]
}

if ! verified; then
  command -v dotnet >/dev/null || { log "the dotnet client is needed to restore the SDK"; exit 1; }
  rm -rf "$package_dir"
  mkdir -p "$packages"
  project="$(mktemp -d)"
  trap 'rm -rf "$project"' EXIT
  # A throw-away project whose only purpose is the one package reference.
  cat >"$project/restore.csproj" <<PROJECT
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageReference Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
PROJECT
  log "restoring Microsoft.Web.WebView2 $version into $packages"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
    dotnet restore "$project/restore.csproj" --packages "$packages" >&2
  if ! verified; then
    log "Microsoft.Web.WebView2 $version does not match the recorded SHA-512; removed"
    rm -rf "$package_dir"
    exit 1
  fi
fi
printf '%s\n' "$package_dir"
