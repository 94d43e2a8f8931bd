#!/usr/bin/env python3
"""Opens every release of scripts/package the way its ecosystem does and
checks that each holds the released programs byte for byte (by SHA-256,
against the ZIPs' and the Linux archive's) and the documents as they are in
the source. Prints one line per check; exits 1 when any failed.

  check_releases.py RELEASE_FOLDER VERSION

ZIPs and the NuGet package: Python's zipfile (what unzip reads); the Linux
archive: tarfile; the npm package: `npm install --offline` of the tarball into
a new folder, then `node` requires it for each architecture; the Debian
package: `dpkg-deb --info`, `--contents` and `-x`.
"""
import hashlib
import json
import os
import subprocess
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ET
import zipfile

DOCS = ["README.md", "LICENSE", "docs/integration.md", "docs/performance.md", "docs/performance-sweep.svg"]
failed = False


def check(what, ok, detail=""):
    global failed
    print(("ok: " if ok else "FAILED: ") + what + ("" if ok or not detail else f" ({detail})"))
    if not ok:
        failed = True


def digest(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def zip_files(path):
    with zipfile.ZipFile(path) as z:
        bad = z.testzip()
        check(f"{os.path.basename(path)} opens and every entry's CRC holds", bad is None, bad or "")
        return {n: z.read(n) for n in z.namelist()}


def main():
    release, version = sys.argv[1:3]
    docs = {d: read(d) for d in DOCS}
    at = lambda name: os.path.join(release, name)

    # The ZIPs and the Linux archive give the reference digests.
    programs = {}
    for arch, bits in (("x64", "win64"), ("x86", "win32")):
        name = f"quastor-{version}-{bits}.zip"
        files = zip_files(at(name))
        check(f"{name} holds quastor.exe and the documents", sorted(files) == sorted(["quastor.exe"] + DOCS),
              str(sorted(files)))
        check(f"{name}: the documents as in the source", all(files.get(d) == docs[d] for d in DOCS))
        programs[arch] = digest(files.get("quastor.exe", b""))
    check("the x64 and x86 programs differ", programs["x64"] != programs["x86"])
    folder = f"quastor-{version}-linux-x86_64"
    with tarfile.open(at(folder + ".tar.gz")) as t:
        members = {m.name: m for m in t.getmembers()}
        files = {n[len(folder) + 1:]: t.extractfile(m).read() for n, m in members.items() if m.isfile()}
        dirs = sorted(n for n, m in members.items() if m.isdir())
        check(f"{folder}.tar.gz holds quastor and the documents in one folder",
              sorted(files) == sorted(["quastor"] + DOCS) and dirs == [folder, folder + "/docs"], str(sorted(members)))
        check(f"{folder}.tar.gz: the documents as in the source", all(files.get(d) == docs[d] for d in DOCS))
        check(f"{folder}.tar.gz: quastor is executable",
              folder + "/quastor" in members and members[folder + "/quastor"].mode & 0o111 == 0o111)
        programs["linux"] = digest(files.get("quastor", b""))
    for label, path in (("x64", "programs/quastor.exe"), ("x86", "programs/x86/quastor.exe"),
                        ("linux", "programs/quastor")):
        check(f"build/release/{path} is the archives' {label} program", digest(read(at(path))) == programs[label])

    # NuGet: the nuspec read as NuGet reads it, the exes where NuGet looks.
    name = f"Quastor.{version}.nupkg"
    files = zip_files(at(name))
    expected = {"tools/x64/quastor.exe": "x64", "tools/x86/quastor.exe": "x86",
                "runtimes/win-x64/native/quastor.exe": "x64", "runtimes/win-x86/native/quastor.exe": "x86"}
    for entry, arch in expected.items():
        check(f"{name}: {entry} is the {arch} program", digest(files.get(entry, b"")) == programs[arch])
    check(f"{name}: the documents as in the source", all(files.get(d) == docs[d] for d in DOCS))
    check(f"{name}: OPC parts present",
          all(p in files for p in ("[Content_Types].xml", "_rels/.rels",
                                   "package/services/metadata/core-properties/quastor.psmdcp")))
    ns = {"n": "http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd"}
    try:
        meta = ET.fromstring(files.get("Quastor.nuspec", b"")).find("n:metadata", ns)
        field = lambda tag: (meta.find("n:" + tag, ns).text or "") if meta.find("n:" + tag, ns) is not None else None
        license_node = meta.find("n:license", ns)
        check(f"{name}: nuspec names Quastor {version}", field("id") == "Quastor" and field("version") == version)
        check(f"{name}: nuspec license MIT (expression), readme README.md",
              license_node is not None and license_node.get("type") == "expression" and license_node.text == "MIT"
              and field("readme") == "README.md")
    except ET.ParseError as e:
        check(f"{name}: nuspec is well-formed XML", False, str(e))

    # npm: installed from the tarball as an app would, then required.
    name = f"quastor-{version}.tgz"
    with tempfile.TemporaryDirectory() as app:
        with open(os.path.join(app, "package.json"), "w") as f:
            f.write('{"name": "app", "version": "1.0.0", "private": true}\n')
        done = subprocess.run(["npm", "install", "--offline", "--no-audit", "--no-fund", os.path.abspath(at(name))],
                              cwd=app, capture_output=True, text=True)
        check(f"npm installs {name}", done.returncode == 0, done.stderr.strip()[-300:])
        installed = os.path.join(app, "node_modules", "quastor")
        try:
            meta = json.load(open(os.path.join(installed, "package.json")))
        except (OSError, ValueError):
            meta = {}
        check(f"{name}: package.json names quastor {version}, main index.js, license MIT",
              meta.get("name") == "quastor" and meta.get("version") == version and meta.get("main") == "index.js"
              and meta.get("license") == "MIT")
        check(f"{name}: the documents as in the source",
              all(os.path.isfile(os.path.join(installed, d)) and read(os.path.join(installed, d)) == docs[d]
                  for d in DOCS))
        for arch, want in (("x64", "x64"), ("ia32", "x86"), ("arm64", "x86"), ("mips", None)):
            script = ("Object.defineProperty(process, 'arch', { value: process.argv[1] });"
                      "try { process.stdout.write(require('quastor')); } catch (e) { process.stdout.write('threw: ' + e.message); }")
            done = subprocess.run(["node", "-e", script, arch], cwd=app, capture_output=True)
            path = done.stdout.decode(errors="replace")
            if want is None:
                check(f"{name}: require('quastor') with process.arch {arch} throws", path.startswith("threw: "), path)
            else:
                ok = os.path.isabs(path) and os.path.isfile(path) and digest(read(path)) == programs[want]
                check(f"{name}: require('quastor') with process.arch {arch} gives the {want} program", ok, path)

        # Inside an Electron archive the path names the unpacked copy.
        packed = os.path.join(app, "resources", "app.asar", "node_modules")
        os.makedirs(packed)
        subprocess.run(["cp", "-a", installed, packed], check=True)
        done = subprocess.run(["node", "-e", "process.stdout.write(require(process.argv[1]))",
                               os.path.join(packed, "quastor")], capture_output=True)
        want = os.path.join(app, "resources", "app.asar.unpacked", "node_modules", "quastor", "win-x64", "quastor.exe")
        check(f"{name}: inside app.asar, require('quastor') names the copy in app.asar.unpacked",
              done.stdout.decode(errors="replace") == want,
              done.stdout.decode(errors="replace"))

    # Debian: dpkg-deb's own view of the package.
    name = f"quastor_{version}_amd64.deb"
    info = subprocess.run(["dpkg-deb", "--info", at(name)], capture_output=True, text=True)
    fields = dict(line.strip().split(": ", 1) for line in info.stdout.splitlines()
                  if ": " in line and not line.startswith("  ") and line.startswith(" ") and ":" in line.split()[0])
    check(f"dpkg-deb --info {name}: quastor {version} for amd64",
          info.returncode == 0 and fields.get("Package") == "quastor" and fields.get("Version") == version
          and fields.get("Architecture") == "amd64", str(fields))
    contents = subprocess.run(["dpkg-deb", "--contents", at(name)], capture_output=True, text=True)
    listed = sorted(line.split()[-1] for line in contents.stdout.splitlines() if not line.startswith("d"))
    want = sorted(["./usr/bin/quastor", "./usr/share/doc/quastor/README.md", "./usr/share/doc/quastor/copyright"] +
                  ["./usr/share/doc/quastor/" + d for d in DOCS if d.startswith("docs/")])
    check(f"dpkg-deb --contents {name}: the program and the documents", listed == want, str(listed))
    check(f"dpkg-deb --contents {name}: owned by root, folders 0755",
          all(" root/root " in line for line in contents.stdout.splitlines())
          and all(line.startswith("drwxr-xr-x") for line in contents.stdout.splitlines() if line.startswith("d")))
    with tempfile.TemporaryDirectory() as root:
        done = subprocess.run(["dpkg-deb", "-x", at(name), root], capture_output=True, text=True)
        program = os.path.join(root, "usr/bin/quastor")
        check(f"{name}: /usr/bin/quastor is the Linux archive's program",
              done.returncode == 0 and os.path.isfile(program) and digest(read(program)) == programs["linux"])
        docs_at = dict({d: d for d in DOCS}, LICENSE="copyright")
        check(f"{name}: the documents as in the source under /usr/share/doc/quastor",
              all(read(os.path.join(root, "usr/share/doc/quastor", docs_at[d])) == docs[d] for d in DOCS))
        if os.path.isfile(program):
            rc = subprocess.run([program], capture_output=True).returncode
            check(f"{name}: the unpacked program runs (exit 3 without oldpath)", rc == 3, f"exit {rc}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
