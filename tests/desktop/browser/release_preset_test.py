#!/usr/bin/env python3
"""The release preset, configured into a temporary folder, names the test extension in
none of the files it generates; the same configure with the option the test builds set
does (so the search below can find the identifier where it is).

Arguments: the cmake program, the source folder, the test extension's manifest.
"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile


def extension_id(manifest_path):
    """The browser's identifier of an unpacked extension: the SHA-256 of its key's DER, the
    first 16 bytes in hex digits written a to p."""
    with open(manifest_path, encoding="utf-8") as f:
        key = json.load(f)["key"]
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def files_naming(folder, text):
    needle = text.encode()
    found = []
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                if needle in f.read():
                    found.append(os.path.relpath(path, folder))
    return sorted(found)


def configure(cmake, source, build, *extra):
    run = subprocess.run([cmake, "--preset", "release", "-B", build, *extra], cwd=source,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=240)
    if run.returncode != 0:
        sys.exit("configure failed:\n" + run.stdout[-4000:])


def main():
    cmake, source, manifest = sys.argv[1:4]
    test_id = extension_id(manifest)
    failures = []
    with tempfile.TemporaryDirectory(prefix="ondrix-release-preset-") as tmp:
        release = os.path.join(tmp, "release")
        configure(cmake, source, release)
        named = files_naming(release, test_id)
        if named:
            failures.append("the release preset names the test extension " + test_id + " in " + ", ".join(named))

        allowed = os.path.join(tmp, "allowed")
        configure(cmake, source, allowed, "-DONDRIX_ALLOW_TEST_EXTENSION=ON")
        if "build.ninja" not in files_naming(allowed, test_id):
            failures.append("with ONDRIX_ALLOW_TEST_EXTENSION=ON the build does not name " + test_id)
    if failures:
        sys.exit("\n".join(failures))
    print("release preset: no test extension; with the option: allowed")


if __name__ == "__main__":
    main()
