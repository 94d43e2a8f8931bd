#!/usr/bin/env python3
"""Writes the release archives of scripts/package from the stripped programs,
reproducibly: entries in a fixed order, every time SOURCE_DATE_EPOCH, fixed
modes and owners, no name or time in a gzip header.

  package_archives.py OUT VERSION PROGRAMS

PROGRAMS holds quastor.exe (x64), x86/quastor.exe and quastor (Linux x86-64).
Writes into OUT:
  quastor-VERSION-win64.zip, quastor-VERSION-win32.zip: quastor.exe and the
    documents (README.md, LICENSE, docs/integration.md, docs/performance.md
    and its chart)
  quastor-VERSION-linux-x86_64.tar.gz: the folder quastor-VERSION-linux-x86_64/
    with quastor and the documents
  Quastor.VERSION.nupkg: both programs under tools/ and runtimes/, a .nuspec
  quastor-VERSION.tgz: the npm package (package/ with package.json, index.js,
    both programs and the documents)
The Debian package is made by scripts/package itself, with dpkg-deb.
"""
import gzip
import io
import os
import sys
import tarfile
import time
import zipfile

DOCS = ["README.md", "LICENSE", "docs/integration.md", "docs/performance.md", "docs/performance-sweep.svg"]
DESCRIPTION = ("Replaces a program's files for its updater: stages the new file beside the old one, "
               "moves the old one aside, renames the new one into place, then starts a follow-up program.")
AUTHORS = "The Quastor developers"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_zip(path, entries, epoch):
    """entries: (name, bytes, mode) in order. A ZIP holds local times from
    1980 on, to two seconds: UTC here."""
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    with zipfile.ZipFile(path, "w") as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name, date_time=stamp)
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = (0o100000 | mode) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data, compresslevel=9)


def write_tgz(path, entries, epoch, tar_format):
    """entries: (name, bytes or None for a folder, mode) in order."""
    with open(path, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=epoch, compresslevel=9) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tar_format) as t:
                for name, data, mode in entries:
                    info = tarfile.TarInfo(name)
                    info.mtime = epoch
                    info.uid = info.gid = 0
                    info.uname = info.gname = "root"
                    info.mode = mode
                    if data is None:
                        info.type = tarfile.DIRTYPE
                        t.addfile(info)
                    else:
                        info.size = len(data)
                        t.addfile(info, io.BytesIO(data))


def nuspec(version):
    return f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>Quastor</id>
    <version>{version}</version>
    <authors>{AUTHORS}</authors>
    <license type="expression">MIT</license>
    <readme>README.md</readme>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <description>{DESCRIPTION}</description>
    <tags>updater windows native</tags>
  </metadata>
</package>
""".encode()


CONTENT_TYPES = b"""<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="psmdcp" ContentType="application/vnd.openxmlformats-package.core-properties+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="exe" ContentType="application/octet" />
  <Default Extension="md" ContentType="application/octet" />
  <Override PartName="/LICENSE" ContentType="application/octet" />
</Types>
"""


def relationships():
    return b"""<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/Quastor.nuspec" Id="R0" />
  <Relationship Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="/package/services/metadata/core-properties/quastor.psmdcp" Id="R1" />
</Relationships>
"""


def core_properties(version):
    return f"""<?xml version="1.0" encoding="utf-8"?>
<coreProperties xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns="http://schemas.openxmlformats.org/package/2006/metadata/core-properties">
  <dc:creator>{AUTHORS}</dc:creator>
  <dc:description>{DESCRIPTION}</dc:description>
  <dc:identifier>Quastor</dc:identifier>
  <version>{version}</version>
  <keywords>updater windows native</keywords>
</coreProperties>
""".encode()


def package_json(version):
    return f"""{{
  "name": "quastor",
  "version": "{version}",
  "description": "{DESCRIPTION}",
  "main": "index.js",
  "license": "MIT",
  "files": [
    "index.js",
    "win-x64/quastor.exe",
    "win-x86/quastor.exe",
    "docs/"
  ]
}}
""".encode()


INDEX_JS = rb"""'use strict';
// The full path of the quastor.exe that suits this process's architecture:
// the x64 program for x64, the x86 one for ia32 and arm64 (every Windows on
// ARM runs x86 programs; Windows 10 on ARM runs no x64 ones). A program
// cannot be started from inside an Electron app.asar archive: the path then
// names the copy in app.asar.unpacked (electron-builder's asarUnpack).
const path = require('path');

const folders = { x64: 'win-x64', ia32: 'win-x86', arm64: 'win-x86' };
const folder = folders[process.arch];
if (!folder) {
  throw new Error(`quastor: no program for the architecture ${process.arch} (x64, ia32 and arm64 have one)`);
}
const here = __dirname.replace(/([\\/])app\.asar([\\/]|$)/, '$1app.asar.unpacked$2');
module.exports = path.join(here, folder, 'quastor.exe');
"""


def main():
    out, version, programs = sys.argv[1:4]
    epoch = int(os.environ["SOURCE_DATE_EPOCH"])
    exe64 = read(os.path.join(programs, "quastor.exe"))
    exe32 = read(os.path.join(programs, "x86", "quastor.exe"))
    linux = read(os.path.join(programs, "quastor"))
    docs = [(d, read(d), 0o644) for d in DOCS]

    write_zip(os.path.join(out, f"quastor-{version}-win64.zip"), [("quastor.exe", exe64, 0o755)] + docs, epoch)
    write_zip(os.path.join(out, f"quastor-{version}-win32.zip"), [("quastor.exe", exe32, 0o755)] + docs, epoch)

    folder = f"quastor-{version}-linux-x86_64"
    entries = [(folder, None, 0o755), (folder + "/quastor", linux, 0o755)]
    for name, data, mode in docs:
        if name.startswith("docs/") and not any(e[0] == folder + "/docs" for e in entries):
            entries.append((folder + "/docs", None, 0o755))
        entries.append((folder + "/" + name, data, mode))
    write_tgz(os.path.join(out, folder + ".tar.gz"), entries, epoch, tarfile.GNU_FORMAT)

    write_zip(os.path.join(out, f"Quastor.{version}.nupkg"),
              [("_rels/.rels", relationships(), 0o644),
               ("Quastor.nuspec", nuspec(version), 0o644),
               ("tools/x64/quastor.exe", exe64, 0o755),
               ("tools/x86/quastor.exe", exe32, 0o755),
               ("runtimes/win-x64/native/quastor.exe", exe64, 0o755),
               ("runtimes/win-x86/native/quastor.exe", exe32, 0o755)] + docs +
              [("package/services/metadata/core-properties/quastor.psmdcp", core_properties(version), 0o644),
               ("[Content_Types].xml", CONTENT_TYPES, 0o644)],
              epoch)

    # npm's own tarballs: everything under package/, files only, ustar.
    write_tgz(os.path.join(out, f"quastor-{version}.tgz"),
              [("package/package.json", package_json(version), 0o644),
               ("package/index.js", INDEX_JS, 0o644),
               ("package/win-x64/quastor.exe", exe64, 0o755),
               ("package/win-x86/quastor.exe", exe32, 0o755)] +
              [("package/" + name, data, mode) for name, data, mode in docs],
              epoch, tarfile.USTAR_FORMAT)


if __name__ == "__main__":
    main()
