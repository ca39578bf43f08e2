#!/usr/bin/env bash
# The winget manifest that scripts/release.sh writes (packaging/windows/make-winget-manifest.sh)
# passes winget's published schema 1.10.0 (vendored, checked against its SHA256SUMS); it
# names each installer by a versioned https address with the file's SHA-256, the setup's
# silent switches and exit codes, and the Apps & features entries of both installers. The
# checker itself refuses manifests with the faults winget's validation refuses (a table).
#
#   winget_manifest_test.sh
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check.sh"
schemas=$here/winget-schema-1.10.0
make_manifest=$here/../../packaging/windows/make-winget-manifest.sh
checker=$here/check_winget_manifest.py

check "the vendored schema files are the pinned ones" bash -c 'cd "$1" && sha256sum --quiet -c SHA256SUMS' _ "$schemas"

# Stand-ins for the two released files: the manifest only hashes them.
mkdir -p "$scratch/windows"
printf 'setup bytes' >"$scratch/windows/Kavrel-Plugins-Manager-setup.exe"
printf 'msi bytes' >"$scratch/windows/Kavrel-Plugins-Manager.msi"
code='{3BE7F0B5-3EA3-5C35-959C-E47F27969FF2}'
out=$scratch/manifest
check "the manifest is written" "$make_manifest" 0.4.11 https://downloads.kavrel.audio/plugins-manager/ \
  "$scratch/windows/Kavrel-Plugins-Manager-setup.exe" "$scratch/windows/Kavrel-Plugins-Manager.msi" "$code" "$out"
check "it passes the schema" "$checker" "$schemas" "$out"

installer=$out/Kavrel.PluginsManager.installer.yaml
field() { /usr/bin/python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); print(eval(sys.argv[2], {"d": d}))' "$installer" "$1"; }
upper_sha() { sha256sum "$1" | cut -d ' ' -f 1 | tr a-f A-F; }
check_output "the setup's address carries the version" \
  "https://downloads.kavrel.audio/plugins-manager/0.4.11/windows/Kavrel-Plugins-Manager-setup.exe" field 'd["Installers"][0]["InstallerUrl"]'
check_output "with the setup's SHA-256" "$(upper_sha "$scratch/windows/Kavrel-Plugins-Manager-setup.exe")" field 'd["Installers"][0]["InstallerSha256"]'
check_output "the setup's silent switches" "/S /P" field '" ".join([d["Installers"][0]["InstallerSwitches"]["Silent"], d["Installers"][0]["InstallerSwitches"]["SilentWithProgress"]])'
check_output "the setup's exit codes: 3 in use, 4 the runtime missing" "3 packageInUse 4 missingDependency" \
  field '" ".join(str(c["InstallerReturnCode"]) + " " + c["ReturnResponse"] for c in d["Installers"][0]["ExpectedReturnCodes"])'
check_output "the setup's Apps & features key" "KavrelPluginsManager 0.4.11" \
  field 'd["Installers"][0]["AppsAndFeaturesEntries"][0]["ProductCode"] + " " + d["Installers"][0]["AppsAndFeaturesEntries"][0]["DisplayVersion"]'
check_output "the MSI's address carries the version" \
  "https://downloads.kavrel.audio/plugins-manager/0.4.11/windows/Kavrel-Plugins-Manager.msi" field 'd["Installers"][1]["InstallerUrl"]'
check_output "with the MSI's SHA-256" "$(upper_sha "$scratch/windows/Kavrel-Plugins-Manager.msi")" field 'd["Installers"][1]["InstallerSha256"]'
check_output "and its ProductCode and UpgradeCode" "$code {7E0C3A52-6F4B-4C1E-9D85-2B1F0A6C9E41}" \
  field 'd["Installers"][1]["ProductCode"] + " " + d["Installers"][1]["AppsAndFeaturesEntries"][0]["UpgradeCode"]'
check_output "machine scope" "machine" field 'd["Scope"]'

# scripts/release.sh writes this manifest only for a signed release: without a certificate
# it stops before it builds anything.
printf '%064d\n' 0 >"$scratch/update.key"
check_fails "a release with Windows files but no code-signing certificate is refused" 2 \
  "the Windows files must be signed: give --sign-cert and --sign-key" \
  "$here/../../scripts/release.sh" --build-dir "$scratch/never-built" 0.4.11 "$scratch/update.key" "$scratch/release"
check "before building" test ! -e "$scratch/never-built"

check_fails "an http:// address base is refused" 1 "must be an https:// address" \
  "$make_manifest" 0.4.11 http://downloads.kavrel.audio "$scratch/windows/Kavrel-Plugins-Manager-setup.exe" \
  "$scratch/windows/Kavrel-Plugins-Manager.msi" "$code" "$scratch/refused"

# Each fault, put into a copy of the manifest, must make the checker fail: FILE, the Python
# change to the document, the text expected in the checker's output.
faults=(
  "installer|d['Installers'][0]['InstallerSha256'] = 'abc'|InstallerSha256"
  "installer|d['Installers'][0]['InstallerUrl'] = 'ftp://x/setup.exe'|InstallerUrl"
  "installer|d['Installers'][0]['ExpectedReturnCodes'][0]['InstallerReturnCode'] = 0|InstallerReturnCode"
  "installer|d['Installers'][0]['InstallerType'] = 'setup'|InstallerType"
  "installer|d['PackageIdentifier'] = 'Kavrel'|PackageIdentifier"
  "locale.en-US|del d['ShortDescription']|ShortDescription"
  "locale.en-US|d['PackageVersion'] = '9.9'|disagree on PackageVersion"
  "|pass|no installer manifest"
)
for fault in "${faults[@]}"; do
  IFS='|' read -r file change expected <<<"$fault"
  rm -rf "$scratch/faulty" && cp -r "$out" "$scratch/faulty"
  if [ -n "$file" ]; then
    target="$scratch/faulty/Kavrel.PluginsManager.$file.yaml"
  else  # no file of the installer type at all
    rm "$scratch/faulty/Kavrel.PluginsManager.installer.yaml"
    target="$scratch/faulty/Kavrel.PluginsManager.yaml"
    change="pass  # the installer file left out"
  fi
  /usr/bin/python3 -c 'import sys, yaml; p = sys.argv[1]; d = yaml.safe_load(open(p)); exec(sys.argv[2]); yaml.safe_dump(d, open(p, "w"))' \
    "$target" "$change"
  check_fails "the checker refuses: $change" 1 "$expected" "$checker" "$schemas" "$scratch/faulty"
done
finish
