#!/usr/bin/python3
"""Checks a multi-file winget manifest against winget's published JSON schemas.

    check_winget_manifest.py SCHEMA_DIR MANIFEST_DIR

Each *.yaml file in MANIFEST_DIR is read as YAML and validated (JSON Schema draft 7) with
the schema its ManifestType names; the three files must agree on PackageIdentifier and
PackageVersion and there must be one of each type (version, installer, defaultLocale).
Prints one line per problem and exits 1 when there is any, else prints the files checked.
"""
import json
import pathlib
import sys

import jsonschema
import yaml

SCHEMAS = {"version": "manifest.version", "installer": "manifest.installer", "defaultLocale": "manifest.defaultLocale"}


def main(schema_dir, manifest_dir):
    problems, seen = [], {}
    files = sorted(pathlib.Path(manifest_dir).glob("*.yaml"))
    for path in files:
        # winget reads YAML 1.2; the manifests here quote every value YAML 1.1 would take
        # for something else, so PyYAML's reading is the same.
        document = yaml.safe_load(path.read_text(encoding="utf-8"))
        kind = document.get("ManifestType") if isinstance(document, dict) else None
        if kind not in SCHEMAS:
            problems.append(f"{path.name}: unknown ManifestType {kind!r}")
            continue
        version = document.get("ManifestVersion")
        schema_path = pathlib.Path(schema_dir) / f"{SCHEMAS[kind]}.{version}.json"
        if not schema_path.is_file():
            problems.append(f"{path.name}: no schema {schema_path.name}")
            continue
        schema = json.loads(schema_path.read_text(encoding="utf-8"))
        validator = jsonschema.Draft7Validator(schema)
        for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
            where = "/".join(str(p) for p in error.absolute_path) or "(top)"
            problems.append(f"{path.name}: {where}: {error.message}")
        if kind in seen:
            problems.append(f"{path.name}: a second {kind} manifest")
        seen[kind] = document
    for kind in SCHEMAS:
        if kind not in seen:
            problems.append(f"no {kind} manifest")
    for field in ("PackageIdentifier", "PackageVersion"):
        values = {str(d.get(field)) for d in seen.values()}
        if len(values) > 1:
            problems.append(f"the files disagree on {field}: {sorted(values)}")
    for line in problems:
        print(line)
    if problems:
        return 1
    print("checked: " + ", ".join(p.name for p in files))
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
