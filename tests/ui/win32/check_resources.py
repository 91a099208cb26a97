#!/usr/bin/env python3
"""Checks the updater's resources in a built .exe or a compiled .res file.

    check_resources.py --arch amd64|x86 [--version X.Y.Z] [--program NAME] FILE.exe|FILE.res

- dialog template 101, Polish (0x0415), standard DIALOG format, with its
  style, size, caption, font and the three labels;
- icon group 201, Polish, the only group, with four 32-bit images of 16, 32,
  48 and 128 pixels, each a device-independent bitmap (no PNG);
- manifest 1 (type 24), English (US) (0x0409), whose assembly identity and
  common-controls dependency name the build's processor, which asks for no
  elevation (asInvoker) and names the supported Windows versions;
- with --version: version resource 1, English (US), whose file and product
  versions (numbers and texts) are X.Y.Z, with a description, the product's
  name and, with --program, the program's file name;
- with --program other than vmc-updater: no dialog or icons, and the plain
  manifest of a program without resources of its own (no common controls);
- for an .exe also: the GUI subsystem, the machine type, and no DLL imported
  beyond Windows' own.
Prints every failed check and exits 1 if there is one.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 5, 14, 16, 24
LANG_PL, LANG_EN_US = 0x0415, 0x0409

DIALOG_STYLE = 0x90C808C4
LABELS = [
    # text (the window gives each its text in the chosen language), style, x,
    # y, cx, cy, identifier
    ("v. 2.0 PL", 0x50000002, 112, 14, 100, 8, 1007),
    ("Wersja FW:", 0x50000000, 11, 91, 100, 8, 1008),
    ("Rozmiar FW:", 0x50000000, 140, 91, 100, 8, 1009),
]
ICON_SIZES = [16, 32, 48, 128]
COMCTL_TOKEN = "6595b64144ccf1df"
PRODUCT_NAME = "VMC COM updater"
# Windows Vista, 7, 8, 8.1, 10 and 11.
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}
MACHINES = {"amd64": 0x8664, "x86": 0x014C}
# Windows' own DLLs that the program may import; a MinGW run-time DLL
# (libstdc++-6, libgcc_s_*, libwinpthread-1) must not be among them.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "comctl32.dll", "msvcrt.dll",
    "ws2_32.dll", "wsock32.dll", "advapi32.dll", "shell32.dll", "ole32.dll",
    "bcrypt.dll",  # CNG, for the firmware signature
}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


# ---- containers -------------------------------------------------------------


def read_res(data):
    """{(type, name, lang): bytes} from a .res file (ids as ints, names as str)."""
    out = {}
    pos = 0

    def name_or_id(p):
        if struct.unpack_from("<H", data, p)[0] == 0xFFFF:
            return struct.unpack_from("<H", data, p + 2)[0], p + 4
        end = p
        while struct.unpack_from("<H", data, end)[0] != 0:
            end += 2
        return data[p:end].decode("utf-16-le"), end + 2

    while pos + 8 <= len(data):
        size, header = struct.unpack_from("<II", data, pos)
        typ, p = name_or_id(pos + 8)
        name, p = name_or_id(p)
        p = (p + 3) & ~3
        _, _, lang = struct.unpack_from("<IHH", data, p)
        body = pos + header
        if size or typ != 0:
            out[(typ, name, lang)] = data[body:body + size]
        pos = (body + size + 3) & ~3
    return out


class PE:
    def __init__(self, data):
        self.data = data
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        self.machine, nsect = struct.unpack_from("<HH", data, pe + 4)
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        magic = struct.unpack_from("<H", data, opt)[0]
        self.subsystem = struct.unpack_from("<H", data, opt + 68)[0]
        dirs = opt + (96 if magic == 0x10B else 112)
        self.dirs = [struct.unpack_from("<II", data, dirs + 8 * i) for i in range(16)]
        self.sections = []
        for i in range(nsect):
            s = opt + opt_size + 40 * i
            vsize, va, rawsize, raw = struct.unpack_from("<IIII", data, s + 8)
            self.sections.append((va, max(vsize, rawsize), raw))

    def off(self, rva):
        for va, size, raw in self.sections:
            if va <= rva < va + size:
                return rva - va + raw
        raise ValueError("RVA %#x outside every section" % rva)

    def cstr(self, rva):
        o = self.off(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("ascii")

    def imports(self):
        rva, size = self.dirs[1]
        names = []
        if not rva:
            return names
        o = self.off(rva)
        while True:
            fields = struct.unpack_from("<IIIII", self.data, o)
            if not any(fields):
                return names
            names.append(self.cstr(fields[3]))
            o += 20

    def resources(self):
        rva, _ = self.dirs[2]
        out = {}
        if not rva:
            return out
        base = self.off(rva)

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_off + 16 + 8 * i)
                if name & 0x80000000:
                    n = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, n)[0]
                    key = self.data[n + 2:n + 2 + 2 * length].decode("utf-16-le")
                else:
                    key = name
                yield key, target

        for typ, t in entries(0):
            for name, n in entries(t & 0x7FFFFFFF):
                for lang, leaf in entries(n & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    o = self.off(data_rva)
                    out[(typ, name, lang)] = self.data[o:o + size]
        return out


# ---- resources --------------------------------------------------------------


def sz_or_ord(data, p):
    if struct.unpack_from("<H", data, p)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, p + 2)[0], p + 4
    end = p
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[p:end].decode("utf-16-le"), end + 2


def check_dialog(res):
    keys = [k for k in res if k[0] == RT_DIALOG]
    check(keys == [(RT_DIALOG, 101, LANG_PL)], "one dialog, 101 in Polish; found %s" % keys)
    data = res.get((RT_DIALOG, 101, LANG_PL))
    if data is None:
        return
    if not check(struct.unpack_from("<HH", data, 0) != (1, 0xFFFF), "dialog 101 is DIALOGEX"):
        return
    style, exstyle, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", data, 0)
    check(style == DIALOG_STYLE, "dialog style %#x, want %#x" % (style, DIALOG_STYLE))
    check(exstyle == 0, "dialog extended style %#x" % exstyle)
    check((x, y, cx, cy) == (0, 0, 227, 128), "dialog at %s" % ((x, y, cx, cy),))
    menu, p = sz_or_ord(data, 18)
    cls, p = sz_or_ord(data, p)
    title, p = sz_or_ord(data, p)
    check(menu in (0, ""), "dialog menu %r" % menu)
    check(cls in (0, ""), "dialog class %r" % cls)
    check(title == "VMC COM updater - Sylvo", "dialog caption %r" % title)
    points = struct.unpack_from("<H", data, p)[0]
    face, p = sz_or_ord(data, p + 2)
    check((points, face) == (8, "Ms Shell Dlg"), "dialog font %r" % ((points, face),))
    items = []
    for _ in range(count):
        p = (p + 3) & ~3
        istyle, iex, ix, iy, icx, icy, iid = struct.unpack_from("<IIhhhhH", data, p)
        icls, p = sz_or_ord(data, p + 18)
        itext, p = sz_or_ord(data, p)
        extra = struct.unpack_from("<H", data, p)[0]
        p += 2 + extra
        items.append((icls, itext, istyle, iex, ix, iy, icx, icy, iid))
    want = [(0x0082, t, s, 0, x_, y_, w, h, i) for t, s, x_, y_, w, h, i in LABELS]
    check(items == want, "dialog controls\n  have %s\n  want %s" % (items, want))


def check_icons(res):
    groups = [k for k in res if k[0] == RT_GROUP_ICON]
    check(groups == [(RT_GROUP_ICON, 201, LANG_PL)], "one icon group, 201 in Polish; found %s" % groups)
    data = res.get((RT_GROUP_ICON, 201, LANG_PL))
    if data is None:
        return
    reserved, typ, count = struct.unpack_from("<HHH", data, 0)
    check((reserved, typ, count) == (0, 1, 4), "icon group header %s" % ((reserved, typ, count),))
    sizes = []
    for i in range(count):
        w, h, colours, _, planes, bits, nbytes, nid = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        w, h = w or 256, h or 256
        sizes.append(w)
        check(w == h and bits == 32, "icon %d: %dx%d, %d bits" % (nid, w, h, bits))
        images = [v for (t, n, _), v in res.items() if t == RT_ICON and n == nid]
        if not check(len(images) == 1, "icon %d: %d images" % (nid, len(images))):
            continue
        img = images[0]
        check(len(img) == nbytes, "icon %d: %d bytes, group says %d" % (nid, len(img), nbytes))
        if not check(not img.startswith(b"\x89PNG"), "icon %d (%d px) is stored as PNG" % (nid, w)):
            continue
        hsize, bw, bh, bplanes, bbits, comp = struct.unpack_from("<IiiHHI", img, 0)
        check(
            (hsize, bw, bh, bplanes, bbits, comp) == (40, w, 2 * w, 1, 32, 0),
            "icon %d: DIB header %s" % (nid, (hsize, bw, bh, bplanes, bbits, comp)),
        )
        # BGRA pixels and a 1-bit AND mask with rows padded to 32 bits.
        mask = ((w + 31) // 32) * 4 * w
        check(len(img) == 40 + 4 * w * w + mask, "icon %d: %d bytes for %d px" % (nid, len(img), w))
        alpha = img[40 + 3:40 + 4 * w * w:4]
        check(any(alpha) and not all(a == 255 for a in alpha),
              "icon %d: no picture with a transparent background" % nid)
    check(sorted(sizes) == ICON_SIZES, "icon sizes %s, want %s" % (sorted(sizes), ICON_SIZES))


def check_trust_and_os(root, ns):
    """asInvoker without UI access, and every supported Windows named."""
    v3 = "{urn:schemas-microsoft-com:asm.v3}"
    level = root.find("%strustInfo/%ssecurity/%srequestedPrivileges/%srequestedExecutionLevel"
                      % (v3, v3, v3, v3))
    check(level is not None and level.get("level") == "asInvoker"
          and level.get("uiAccess") == "false",
          "requestedExecutionLevel %s, want asInvoker" % (None if level is None else level.attrib))
    compat = "{urn:schemas-microsoft-com:compatibility.v1}"
    ids = {e.get("Id") for e in root.findall("%scompatibility/%sapplication/%ssupportedOS"
                                             % (compat, compat, compat))}
    check(ids == SUPPORTED_OS, "supportedOS %s, want %s" % (sorted(ids), sorted(SUPPORTED_OS)))


def check_manifest(res, arch):
    keys = [k for k in res if k[0] == RT_MANIFEST]
    check(keys == [(RT_MANIFEST, 1, LANG_EN_US)], "one manifest, 1 in English (US); found %s" % keys)
    data = res.get((RT_MANIFEST, 1, LANG_EN_US))
    if data is None:
        return
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        check(False, "manifest is not XML: %s" % e)
        return
    check(root.tag == ns + "assembly" and root.get("manifestVersion") == "1.0", "manifest root")
    check([c.tag for c in root] == [ns + "assemblyIdentity", ns + "description", ns + "dependency",
                                    "{urn:schemas-microsoft-com:asm.v3}trustInfo",
                                    "{urn:schemas-microsoft-com:compatibility.v1}compatibility"],
          "manifest elements %s" % [c.tag for c in root])
    check_trust_and_os(root, ns)
    ident = root.find(ns + "assemblyIdentity")
    if check(ident is not None, "no assemblyIdentity"):
        check(ident.get("type") == "win32" and ident.get("version") == "1.0.0.0" and ident.get("name"),
              "assembly identity %s" % ident.attrib)
        check(ident.get("processorArchitecture") == arch,
              "assembly processorArchitecture %r, want %r" % (ident.get("processorArchitecture"), arch))
    desc = root.find(ns + "description")
    check(desc is not None and desc.text == "Executable", "description")
    dep = root.find(ns + "dependency/" + ns + "dependentAssembly/" + ns + "assemblyIdentity")
    want = {
        "type": "win32",
        "name": "Microsoft.Windows.Common-Controls",
        "version": "6.0.0.0",
        "processorArchitecture": arch,
        "publicKeyToken": COMCTL_TOKEN,
        "language": "*",
    }
    check(dep is not None and dep.attrib == want,
          "common-controls dependency %s, want %s" % (None if dep is None else dep.attrib, want))


def check_plain_manifest(res, arch, program):
    """The manifest of a program without resources of its own."""
    keys = [k for k in res if k[0] == RT_MANIFEST]
    check(keys == [(RT_MANIFEST, 1, LANG_EN_US)], "one manifest, 1 in English (US); found %s" % keys)
    data = res.get((RT_MANIFEST, 1, LANG_EN_US))
    if data is None:
        return
    ns = "{urn:schemas-microsoft-com:asm.v1}"
    try:
        root = ET.fromstring(data)
    except ET.ParseError as e:
        check(False, "manifest is not XML: %s" % e)
        return
    ident = root.find(ns + "assemblyIdentity")
    check(ident is not None and ident.get("processorArchitecture") == arch
          and ident.get("name") == "Sylvo.VMC." + program,
          "assembly identity %s" % (None if ident is None else ident.attrib))
    check(root.find(ns + "dependency") is None, "a dependency in %s's manifest" % program)
    check_trust_and_os(root, ns)


def version_node(data, off):
    """(key, value bytes, children, length) of one VS_VERSIONINFO block."""
    length, vlen, typ = struct.unpack_from("<HHH", data, off)
    key, p = sz_or_ord(data, off + 6)
    p = (p + 3) & ~3
    vbytes = vlen * 2 if typ == 1 else vlen
    value = data[p:p + vbytes]
    p = (p + vbytes + 3) & ~3
    children = []
    while p < off + length:
        child = version_node(data, p)
        children.append(child)
        p = (p + child[3] + 3) & ~3
    return key, value, children, length


def check_version(res, version, program):
    keys = [k for k in res if k[0] == RT_VERSION]
    check(keys == [(RT_VERSION, 1, LANG_EN_US)], "one version resource, 1 in English (US); found %s" % keys)
    data = res.get((RT_VERSION, 1, LANG_EN_US))
    if data is None:
        return
    key, fixed, children, _ = version_node(data, 0)
    check(key == "VS_VERSION_INFO", "version resource key %r" % key)
    if not check(len(fixed) == 52, "fixed file info of %d bytes" % len(fixed)):
        return
    sig, _, fms, fls, pms, pls = struct.unpack_from("<IIIIII", fixed, 0)
    major, minor, patch = (int(x) for x in version.split("."))
    want_ms, want_ls = (major << 16) | minor, patch << 16
    check(sig == 0xFEEF04BD, "fixed file info signature %#x" % sig)
    check((fms, fls) == (want_ms, want_ls), "file version %#x.%#x, want %s" % (fms, fls, version))
    check((pms, pls) == (want_ms, want_ls), "product version %#x.%#x, want %s" % (pms, pls, version))
    strings = {}
    for ckey, _, tables, _ in children:
        if ckey != "StringFileInfo":
            continue
        for tkey, _, entries, _ in tables:
            check(tkey.upper() == "040904B0", "string table %r, want 040904B0" % tkey)
            for ekey, evalue, _, _ in entries:
                strings[ekey] = evalue.decode("utf-16-le").rstrip("\0")
    check(strings.get("FileVersion") == version, "FileVersion %r" % strings.get("FileVersion"))
    check(strings.get("ProductVersion") == version, "ProductVersion %r" % strings.get("ProductVersion"))
    check(strings.get("ProductName") == PRODUCT_NAME, "ProductName %r" % strings.get("ProductName"))
    check(bool(strings.get("FileDescription")), "no FileDescription")
    if program:
        check(strings.get("OriginalFilename") == program + ".exe",
              "OriginalFilename %r" % strings.get("OriginalFilename"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--arch", choices=sorted(MACHINES), required=True)
    ap.add_argument("--version", help="the project's version, X.Y.Z")
    ap.add_argument("--program", default="vmc-updater")
    ap.add_argument("file")
    args = ap.parse_args()
    data = open(args.file, "rb").read()
    if args.file.lower().endswith(".res"):
        res = read_res(data)
    else:
        pe = PE(data)
        res = pe.resources()
        check(pe.machine == MACHINES[args.arch], "machine %#x" % pe.machine)
        # 2: Windows GUI (the updater), 3: console (the command-line programs).
        want_subsystem = 2 if args.program == "vmc-updater" else 3
        check(pe.subsystem == want_subsystem,
              "subsystem %d, want %d" % (pe.subsystem, want_subsystem))
        dlls = [d.lower() for d in pe.imports()]
        check(dlls and all(d in SYSTEM_DLLS for d in dlls),
              "imports DLLs beyond Windows' own: %s" % sorted(set(dlls) - SYSTEM_DLLS))
        if args.program == "vmc-updater":
            check("comctl32.dll" in dlls, "comctl32.dll not imported: %s" % dlls)
    if args.program == "vmc-updater":
        check_dialog(res)
        check_icons(res)
        check_manifest(res, args.arch)
    else:
        check(not any(k[0] in (RT_DIALOG, RT_GROUP_ICON) for k in res),
              "%s carries a dialog or icons" % args.program)
        check_plain_manifest(res, args.arch, args.program)
    if args.version:
        check_version(res, args.version, args.program)
    for f in failures:
        print("FAIL:", f)
    print("%s: %s" % (args.file, "ok" if not failures else "%d failures" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
