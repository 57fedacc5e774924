#!/usr/bin/env python3
"""Reads the generated Info.plist of the macOS app bundle with a real property-list parser
and checks the keys that macOS acts on: a template that does not parse, or that lost a key,
fails here rather than on a Mac.

Usage: info_plist_test.py INFO_PLIST VERSION EXECUTABLE BUNDLE_ID
"""
import plistlib
import sys


def main() -> int:
    path, version, executable, bundle_id = sys.argv[1:5]
    with open(path, "rb") as f:
        plist = plistlib.load(f, fmt=plistlib.FMT_XML)

    expected = {
        "CFBundleIdentifier": bundle_id,
        "CFBundleName": "Quillmoss",
        "CFBundleDisplayName": "Quillmoss",
        "CFBundleExecutable": executable,
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "CFBundleIconFile": "Quillmoss",
        "CFBundleInfoDictionaryVersion": "6.0",
        # An agent: no Dock icon. A string "true" would not do; it must be a boolean.
        "LSUIElement": True,
    }
    faults = []
    for key, want in expected.items():
        got = plist.get(key)
        if got != want or type(got) is not type(want):
            faults.append(f"{key}: {got!r}, expected {want!r}")
    # macOS shows these when the agent first reads each folder; an empty one is refused.
    for key in ("NSDesktopFolderUsageDescription", "NSDocumentsFolderUsageDescription",
                "NSDownloadsFolderUsageDescription"):
        text = plist.get(key)
        if not isinstance(text, str) or len(text.strip()) < 20:
            faults.append(f"{key}: {text!r}, expected a sentence")
    # No placeholder of the template may survive the configuring.
    with open(path, encoding="utf-8") as f:
        raw = f.read()
    if "@" in raw or "${" in raw:
        faults.append("a placeholder was left unfilled")

    for fault in faults:
        print(f"{path}: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
