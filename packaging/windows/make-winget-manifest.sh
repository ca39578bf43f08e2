#!/usr/bin/env bash
# Writes the winget manifest of one release (manifest version 1.10.0, the three files of a
# multi-file manifest: version, installer, default locale) for the NSIS setup and the MSI.
#
#   packaging/windows/make-winget-manifest.sh VERSION URL_BASE SETUP MSI PRODUCT_CODE OUTDIR
#
# URL_BASE is where the release's folder is published: the installers' addresses are
# URL_BASE/VERSION/windows/<file>, one address per version, as winget requires (an address
# whose file changes later fails every user's hash check). SETUP and MSI are the files as
# released (signed): their SHA-256 goes into the manifest. PRODUCT_CODE is the MSI's
# ProductCode, with braces. The files go to OUTDIR/Kavrel.PluginsManager*.yaml; prints
# OUTDIR. Exits 1 when a file is missing or an argument is malformed.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: $0 VERSION URL_BASE SETUP MSI PRODUCT_CODE OUTDIR" >&2; exit 2; }
version=$1 base=${2%/} setup=$3 msi=$4 product_code=$5 out=$6
[[ "$version" =~ ^[0-9]+(\.[0-9]+){0,3}$ ]] || { echo "winget: bad version $version" >&2; exit 1; }
[[ "$base" =~ ^https://[^[:space:]\"]+$ ]] || { echo "winget: the address base must be an https:// address" >&2; exit 1; }
[[ "$product_code" =~ ^\{[0-9A-F-]{36}\}$ ]] || { echo "winget: bad ProductCode $product_code" >&2; exit 1; }
for f in "$setup" "$msi"; do [ -f "$f" ] || { echo "winget: no file $f" >&2; exit 1; }; done
sha() { sha256sum "$1" | cut -d ' ' -f 1 | tr a-f A-F; }
id=Kavrel.PluginsManager
release_date=$(date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" +%Y-%m-%d)
mkdir -p "$out"
header() {  # header TYPE
  printf '# yaml-language-server: $schema=https://aka.ms/winget-manifest.%s.1.10.0.schema.json\n' "$1"
  printf 'PackageIdentifier: %s\nPackageVersion: "%s"\n' "$id" "$version"
}

{
  header version
  printf 'DefaultLocale: en-US\nManifestType: version\nManifestVersion: 1.10.0\n'
} >"$out/$id.yaml"

# The setup's exit codes besides 0 (packaging/windows/installer.nsi): 3 the manager is
# running, 4 the WebView2 Runtime is missing. The MSI's are Windows Installer's own, which
# winget knows. Both installers replace an older copy in place, so an upgrade is a new install.
{
  header installer
  cat <<EOF
Platform:
- Windows.Desktop
MinimumOSVersion: "10.0.17763.0"
Scope: machine
InstallModes:
- interactive
- silent
- silentWithProgress
UpgradeBehavior: install
ReleaseDate: "$release_date"
Installers:
- Architecture: x64
  InstallerType: nullsoft
  InstallerUrl: $base/$version/windows/$(basename "$setup")
  InstallerSha256: $(sha "$setup")
  InstallerSwitches:
    Silent: /S
    SilentWithProgress: /P
  ExpectedReturnCodes:
  - InstallerReturnCode: 3
    ReturnResponse: packageInUse
  - InstallerReturnCode: 4
    ReturnResponse: missingDependency
    ReturnResponseUrl: https://developer.microsoft.com/microsoft-edge/webview2/
  AppsAndFeaturesEntries:
  - DisplayName: Kavrel Plugins Manager
    Publisher: Kavrel Audio
    DisplayVersion: "$version"
    ProductCode: KavrelPluginsManager
    InstallerType: nullsoft
- Architecture: x64
  InstallerType: msi
  InstallerUrl: $base/$version/windows/$(basename "$msi")
  InstallerSha256: $(sha "$msi")
  ProductCode: "$product_code"
  AppsAndFeaturesEntries:
  - DisplayName: Kavrel Plugins Manager
    Publisher: Kavrel Audio
    DisplayVersion: "$version"
    ProductCode: "$product_code"
    UpgradeCode: "$(sed -n 's/.*UpgradeCode="\([0-9A-F-]*\)".*/{\1}/p' "$(dirname "$0")/installer.wxs")"
    InstallerType: msi
ManifestType: installer
ManifestVersion: 1.10.0
EOF
} >"$out/$id.installer.yaml"

{
  header defaultLocale
  cat <<'EOF'
PackageLocale: en-US
Publisher: Kavrel Audio
PublisherUrl: https://kavrel.audio
PackageName: Kavrel Plugins Manager
PackageUrl: https://kavrel.audio
License: Proprietary
ShortDescription: Installs, updates and removes Kavrel Audio's plug-ins.
Moniker: kavrel-plugins-manager
Tags:
- audio
- plugins
- vst3
ManifestType: defaultLocale
ManifestVersion: 1.10.0
EOF
} >"$out/$id.locale.en-US.yaml"
echo "$out"
