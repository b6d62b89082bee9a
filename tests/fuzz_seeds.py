"""Writes the seed corpus of one fuzz target into a folder: small valid (and a
few nearly valid) inputs, made afresh each time rather than committed.

    python3 fuzz_seeds.py <target> <folder>"""

import io
import os
import struct
import sys
import tarfile
import zlib


def release_list_seeds():
    return [
        b"1.0,abc\n1.1,def\n",
        b"1.0, abc \r\n\r\n\"1,1\",\"d\"\"e\nf\"\n",
        b"tag,commit\n1.0,\n",
        b"abc\n",
        b"1.0,abc,x\n",
        b"1,ab\"c\n",
        b"1,\"ab\"c\n",
        "1.0,\u00a0abc\u3000\n".encode(),
    ]


def path_seeds():
    return [
        b"/home/u/.vscode-server\nserver/bin/code-server",
        b"dest\n../x",
        b"dest\na/../../x",
        b"/\n/a/./b//c/",
        b".\n..",
        b"../d\n../../d/x",
    ]


# The tree of a server build, as the update service ships it.
BUILD = [("vscode-server-linux-x64", tarfile.DIRTYPE, None),
         ("vscode-server-linux-x64/bin", tarfile.DIRTYPE, None),
         ("vscode-server-linux-x64/bin/code-server", tarfile.REGTYPE,
          b"#!/bin/sh\n", {"mode": 0o755}),
         ("vscode-server-linux-x64/node", tarfile.REGTYPE, b"\x7fELF"),
         ("vscode-server-linux-x64/bin/helpers", tarfile.DIRTYPE, None),
         ("vscode-server-linux-x64/bin/helpers/a.sh", tarfile.REGTYPE, b"x")]


def trimmed(archive):
    """A tar archive without the zero padding of its last record: the end
    marker stays, so the seed is whole but small."""
    end = len(archive.rstrip(b"\0"))
    return archive[:(end + 511) // 512 * 512] + bytes(1024)


def tar_stream(members, fmt=tarfile.GNU_FORMAT, global_pax=None):
    """members: (name, type, data) or (name, type, data, attributes) rows;
    attributes are set on the TarInfo (linkname, pax_headers, uid...)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=fmt,
                      pax_headers=global_pax) as tar:
        for name, kind, data, *attrs in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = "target"
            for key, value in (attrs[0] if attrs else {}).items():
                setattr(info, key, value)
            info.size = len(data or b"")
            tar.addfile(info, io.BytesIO(data) if data else None)
    return trimmed(raw.getvalue())


def octal(value, width):
    return b"%0*o\0" % (width - 1, value)


def header(name, kind, size, magic=b"ustar\x0000", fields=()):
    """One 512-byte tar header; fields are (offset, bytes) put over it."""
    h = bytearray(512)
    for offset, value in [(0, name[:100]), (100, octal(0o644, 8)),
                          (108, octal(0, 8)), (116, octal(0, 8)),
                          (124, octal(size, 12)), (136, octal(0, 12)),
                          (156, kind), (257, magic), *fields]:
        h[offset:offset + len(value)] = value
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return bytes(h)


def padded(data):
    return data + bytes(-len(data) % 512)


def pax_records(records):
    out = b""
    for key, value in records:
        tail = b" " + key + b"=" + value + b"\n"
        n = len(tail) + 1
        while len(str(n)) + len(tail) != n:
            n += 1
        out += str(n).encode() + tail
    return out


def pax_member(records, name, kind, data=b"", pax_kind=b"x"):
    """A member under an extended header of the given records."""
    ext = pax_records(records)
    return (header(b"PaxHeaders/" + name[:80], pax_kind, len(ext)) +
            padded(ext) + header(name, kind, len(data)) + padded(data))


def gnu_sparse(name, realsize, chunks, extended=()):
    """An old GNU sparse member ('S'): four map entries in the header, the
    rest in extension blocks of 21 entries each."""
    gnu = b"ustar  \0"
    def entries(rows):
        return b"".join(octal(o, 12) + octal(n, 12) for o, n in rows)
    stored = sum(n for _, n in chunks) + sum(n for _, n in extended)
    fields = [(386, entries(chunks)), (482, b"\1" if extended else b"\0"),
              (483, octal(realsize, 12))]
    out = header(name, b"S", stored, gnu, fields)
    for i in range(0, len(extended), 21):
        block = bytearray(512)
        rows = entries(extended[i:i + 21])
        block[:len(rows)] = rows
        block[504] = 1 if i + 21 < len(extended) else 0
        out += bytes(block)
    return out + padded((bytes(range(256)) * (stored // 256 + 1))[:stored])


def sparse_seeds():
    holes = [(0, 512), (4096, 512)]
    data = bytes(range(256)) * 4
    gnu_old = gnu_sparse(b"holes", 8192, holes)
    gnu_ext = gnu_sparse(b"many", 65536, [(i * 4096, 100) for i in range(4)],
                         [((i + 4) * 4096, 100) for i in range(25)])
    pax00 = pax_member([(b"GNU.sparse.size", b"8192"),
                        (b"GNU.sparse.numblocks", b"2"),
                        (b"GNU.sparse.offset", b"0"),
                        (b"GNU.sparse.numbytes", b"512"),
                        (b"GNU.sparse.offset", b"4096"),
                        (b"GNU.sparse.numbytes", b"512")],
                       b"holes00", b"0", data)
    pax01 = pax_member([(b"GNU.sparse.size", b"8192"),
                        (b"GNU.sparse.numblocks", b"2"),
                        (b"GNU.sparse.map", b"0,512,4096,512")],
                       b"holes01", b"0", data)
    map10 = padded(b"2\n0\n512\n4096\n512\n")
    pax10 = pax_member([(b"GNU.sparse.major", b"1"),
                        (b"GNU.sparse.minor", b"0"),
                        (b"GNU.sparse.name", b"holes10"),
                        (b"GNU.sparse.realsize", b"8192")],
                       b"GNUSparseFile.0/holes10", b"0", map10 + data)
    # A map that ends past the stated size, and one that never ends.
    bad = gnu_sparse(b"bad", 100, [(0, 512), (50, 512)])
    return [s + bytes(1024) for s in (gnu_old, gnu_ext, pax00, pax01, pax10,
                                      bad, gnu_old + pax10)]


def deep_seeds():
    """Members a thousand levels deep and more: a directory whose path fits
    in PATH_MAX, and longer ones that must be refused, up to a directory
    30,000 levels deep (a 60 KB pax name that once overflowed the stack)."""
    d = tarfile.DIRTYPE
    return [tar_stream([("d/" * 1000, d, None)]),
            tar_stream([("d/" * 2100, d, None)], tarfile.PAX_FORMAT),
            tar_stream([("d/" * 30000, d, None)], tarfile.PAX_FORMAT),
            tar_stream([("d/" * 2500 + "f", tarfile.REGTYPE, b"x")]),
            tar_stream([("d/" * 100, d, None), ("d/" * 100 + "f",
                         tarfile.REGTYPE, b"x")], tarfile.USTAR_FORMAT)]


def link_seeds():
    sym, hard, reg = tarfile.SYMTYPE, tarfile.LNKTYPE, tarfile.REGTYPE
    links = [("target", reg, b"data"), ("s", sym, None, {"linkname": "target"}),
             ("h", hard, None, {"linkname": "target"}),
             ("up", sym, None, {"linkname": "../../../etc/passwd"}),
             ("abs", sym, None, {"linkname": "/etc/passwd"}),
             ("long", sym, None, {"linkname": "t/" * 80 + "x"}),
             ("hlong", hard, None, {"linkname": "t/" * 80 + "x"})]
    # A link to a directory, then a member below the link's name.
    through = [("dir", tarfile.DIRTYPE, None),
               ("l", sym, None, {"linkname": "dir"}),
               ("l/x", reg, b"x"), ("l", tarfile.DIRTYPE, None),
               ("l/y", reg, b"y")]
    return [tar_stream(links), tar_stream(links, tarfile.PAX_FORMAT),
            tar_stream(links[:5], tarfile.USTAR_FORMAT), tar_stream(through)]


def odd_seeds():
    d, f = tarfile.DIRTYPE, tarfile.REGTYPE
    odd = [("./", d, None), (".", d, None), ("/abs", f, b"a"),
           ("../up", f, b"b"), ("a/../../x", f, b"c"),
           ("fifo", tarfile.FIFOTYPE, None),
           ("chr", tarfile.CHRTYPE, None, {"devmajor": 1, "devminor": 3}),
           ("blk", tarfile.BLKTYPE, None, {"devmajor": 8, "devminor": 0}),
           ("cont", tarfile.CONTTYPE, b"c"), ("x" * 150, f, b"long"),
           ("nodir/f", f, b"missing parent"), ("dup", f, b"longer data"),
           ("dup", f, b"short"), ("big-ids", f, b"i",
                                  {"uid": 1 << 30, "gid": 1 << 30,
                                   "mtime": 1 << 40, "mode": 0o7777})]
    pax = [("caf\u00e9/\u00fc", d, None),
           ("x", f, b"xattr", {"pax_headers": {"SCHILY.xattr.user.a": "b",
                                               "comment": "c",
                                               "mtime": "1.5"}})]
    v7 = header(b"v7file", b"0", 3, magic=b"") + padded(b"old")
    records = [(b"hdrcharset", b"BINARY"), (b"path", b"\xff\xfe/bin")]
    binary = pax_member([(b"path", b"\xff\xfe")], b"p", b"5") + pax_member(
        records, b"q", b"0", b"q")
    solaris = pax_member([(b"path", b"solaris")], b"s", b"0", b"s", b"X")
    label = header(b"volume", b"V", 0, b"ustar  \0")
    size = pax_member([(b"size", b"3")], b"sized", b"0", b"abcdefgh")
    damaged = bytearray(tar_stream(BUILD[:2]))
    damaged[512 + 148] ^= 1  # the second header's checksum
    whole = tar_stream(BUILD)
    return [tar_stream(odd), tar_stream(odd, tarfile.PAX_FORMAT),
            tar_stream(pax, tarfile.PAX_FORMAT, {"comment": "global"}),
            v7 + bytes(1024), binary + bytes(1024), solaris + bytes(1024),
            label + whole, size + bytes(1024), bytes(damaged),
            whole[:len(whole) // 2], bytes(1024), b"", b"not a tar archive"]


def extract_seeds():
    build = [tar_stream(BUILD, fmt) for fmt in
             (tarfile.GNU_FORMAT, tarfile.PAX_FORMAT, tarfile.USTAR_FORMAT)]
    return (build + link_seeds() + sparse_seeds() + deep_seeds() +
            odd_seeds())


def gzip_member(data, level=6, strategy=zlib.Z_DEFAULT_STRATEGY, flags=0,
                flush_at=None):
    """One gzip member with the given header flags (FEXTRA, FNAME, FCOMMENT,
    FHCRC) filled in; flush_at splits the deflate stream with a sync flush."""
    head = b"\x1f\x8b\x08" + bytes([flags]) + bytes(4) + b"\0\3"
    if flags & 4:
        head += b"\x04\0abcd"
    if flags & 8:
        head += b"name\0"
    if flags & 16:
        head += b"comment\0"
    if flags & 2:
        head += struct.pack("<H", zlib.crc32(head) & 0xffff)
    comp = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    if flush_at is None:
        body = comp.compress(data) + comp.flush()
    else:
        body = (comp.compress(data[:flush_at]) + comp.flush(zlib.Z_SYNC_FLUSH)
                + comp.compress(data[flush_at:]) + comp.flush())
    return head + body + struct.pack("<II", zlib.crc32(data),
                                     len(data) & 0xffffffff)


def gzip_seeds():
    tar = tar_stream(BUILD)
    text = b"server build " * 40 + bytes(range(256))
    one = gzip_member(tar)
    broken_crc = bytearray(one)
    broken_crc[-8] ^= 0xff
    broken_len = bytearray(one)
    broken_len[-1] ^= 0x01
    return [one, gzip_member(tar, 0), gzip_member(text, 1),
            gzip_member(text, 9), gzip_member(text, 6, zlib.Z_HUFFMAN_ONLY),
            gzip_member(text, 6, zlib.Z_RLE), gzip_member(text, 6, zlib.Z_FIXED),
            gzip_member(text, 6, flags=2 | 4 | 8 | 16),
            gzip_member(text, 6, flush_at=100), gzip_member(b""),
            gzip_member(text[:300]) + gzip_member(b"") + gzip_member(text),
            one + bytes(8), one + b"garbage", one[:len(one) // 2],
            bytes(broken_crc), bytes(broken_len),
            gzip_member(text, flags=0x20), b"\x1f\x8b\x07" + one[3:],
            b"\x1f\x8b", b"", b"not gzip"]


SEEDS = {
    "release_list_fuzz": release_list_seeds,
    "path_fuzz": path_seeds,
    "extract_fuzz": extract_seeds,
    "gzip_fuzz": gzip_seeds,
}


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for i, seed in enumerate(SEEDS[target]()):
        with open(os.path.join(folder, f"seed{i}"), "wb") as f:
            f.write(seed)


if __name__ == "__main__":
    main()
