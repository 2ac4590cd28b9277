#!/usr/bin/python3
"""The Debian package of a build folder, written by CPack into a temporary folder and read
back with dpkg-deb and lintian: its name, its control fields, no maintainer scripts, its
files under /usr with their modes, and no lintian error. The package is never installed.

Usage: package_test.py <cpack> <build folder> <version> <desktop id>
"""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, finish  # noqa: E402

SIZES = (16, 24, 32, 48, 64, 128, 256)
DESKTOP_ID = sys.argv[4] if len(sys.argv) > 4 else ""  # names the entry, the metadata and the icon


def expected_contents():
    """Every path of the package, with its mode as dpkg-deb lists it."""
    files = {"usr/bin/ondrix-desktop": "-rwxr-xr-x", "usr/bin/ondrix-host": "-rwxr-xr-x",
             "usr/share/applications/%s.desktop" % DESKTOP_ID: "-rw-r--r--",
             "usr/share/metainfo/%s.metainfo.xml" % DESKTOP_ID: "-rw-r--r--",
             "usr/share/icons/hicolor/scalable/apps/%s.svg" % DESKTOP_ID: "-rw-r--r--",
             "usr/share/doc/ondrix/copyright": "-rw-r--r--", "usr/share/doc/ondrix/changelog.gz": "-rw-r--r--"}
    for size in SIZES:
        files["usr/share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, DESKTOP_ID)] = "-rw-r--r--"
    contents = dict(files)
    contents["usr/share/ondrix"] = "drwxr-xr-x"
    for path in list(contents):
        parent = os.path.dirname(path)
        while parent:
            contents[parent] = "drwxr-xr-x"
            parent = os.path.dirname(parent)
    return contents


def control_fields(info):
    fields, key = {}, None
    for line in info.splitlines():
        found = re.match(r"^ ([A-Za-z-]+): ?(.*)$", line)
        if found:
            key = found.group(1)
            fields[key] = found.group(2)
        elif key and line.startswith("  "):
            fields[key] += "\n" + line.strip()
    return fields


def depends_names(field):
    """Package names of a Depends line: "a (>= 1), b | c" gives {a, b, c}."""
    names = set()
    for alternative in re.split(r"[,|]", field):
        name = alternative.strip().split(" ")[0]
        if name:
            names.add(name)
    return names


def main():
    cpack, build, version, _desktop_id = sys.argv[1:5]
    with tempfile.TemporaryDirectory(prefix="ondrix-package-") as out:
        # A group-writable umask, common for users: the packaged folders' modes come from
        # the install rules, not from it.
        os.umask(0o002)
        made = subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out],
                              capture_output=True, text=True, timeout=400)
        print(made.stdout + made.stderr, file=sys.stderr)
        check(made.returncode == 0, "cpack succeeds")
        name = "ondrix_%s_amd64.deb" % version
        debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
        check(debs == [name], "cpack writes %s: %s" % (name, debs))
        deb = os.path.join(out, name)
        if not os.path.exists(deb):
            return finish()

        info = subprocess.run(["dpkg-deb", "--info", deb], capture_output=True, text=True, timeout=60)
        check(info.returncode == 0, "dpkg-deb --info reads the package: %s" % info.stderr)
        print(info.stdout, file=sys.stderr)
        fields = control_fields(info.stdout)
        check(fields.get("Package") == "ondrix", "Package: %s" % fields.get("Package"))
        check(fields.get("Version") == version, "Version: %s" % fields.get("Version"))
        check(fields.get("Architecture") == "amd64", "Architecture: %s" % fields.get("Architecture"))
        check(re.fullmatch(r"[^<>]+ <[^@<> ]+@[^@<> ]+\.[^@<> ]+>", fields.get("Maintainer", "")) is not None,
              "a maintainer with an address: %s" % fields.get("Maintainer"))
        description = fields.get("Description", "")
        check("\n" in description and len(description.split("\n")[0]) > 0, "a summary and a long description")
        depends = depends_names(fields.get("Depends", ""))
        for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "libcurl4", "xdg-utils"):
            check(needed in depends, "Depends names %s: %s" % (needed, fields.get("Depends")))
        check(depends_names(fields.get("Suggests", "")) == {"clamav"}, "Suggests: %s" % fields.get("Suggests"))
        # The control members: no maintainer scripts (Debian's triggers refresh the caches).
        members = re.findall(r"^\s+\d+ bytes,\s+\d+ lines\s+\*?\s*(\S+)", info.stdout, re.M)
        check(sorted(members) == ["control", "md5sums"], "control members: %s" % members)

        listed = subprocess.run(["dpkg-deb", "--contents", deb], capture_output=True, text=True, timeout=60)
        check(listed.returncode == 0, "dpkg-deb --contents reads the package: %s" % listed.stderr)
        got = {}
        for line in listed.stdout.splitlines():
            parts = line.split(None, 5)
            if len(parts) < 6:
                continue
            mode, owner, path = parts[0], parts[1], parts[5]
            path = path.split(" -> ")[0].rstrip("/")
            if path in (".", "./"):
                continue
            check(path == "./usr" or path.startswith("./usr/"), "%s lies under /usr" % path)
            check(owner == "root/root", "%s belongs to root: %s" % (path, owner))
            got[path[2:]] = mode
        want = expected_contents()
        for path in sorted(set(got) | set(want)):
            check(got.get(path) == want.get(path), "%s: packaged %s, expected %s" % (path, got.get(path),
                                                                                   want.get(path)))

        lint = subprocess.run(["lintian", "--tag-display-limit", "0", deb], capture_output=True, text=True,
                              timeout=400)
        print("lintian (rc %d):\n%s%s" % (lint.returncode, lint.stdout, lint.stderr), file=sys.stderr)
        errors = [line for line in lint.stdout.splitlines() if line.startswith("E:")]
        check(errors == [], "lintian reports no error: %s" % errors)
        # Nothing about the desktop entry, the icons or the AppStream metadata, not even a warning.
        about_desktop = []
        for line in lint.stdout.splitlines():
            # "W: <package>: <tag> [<file>]"; the program's own name holds "desktop", so the
            # tag and the file are read, not the whole line.
            found = re.match(r"^[EW]: \S+: (\S+)(.*)$", line)
            if found and (re.search(r"desktop|icon|metainfo|appstream|appdata", found.group(1)) or
                          re.search(r"usr/share/(applications|metainfo|icons)/", found.group(2))):
                about_desktop.append(line)
        check(about_desktop == [], "lintian has no error or warning on the entry, icons or metadata: %s"
              % about_desktop)
        check(lint.returncode == 0, "lintian passes")
    return finish()


if __name__ == "__main__":
    sys.exit(main())
