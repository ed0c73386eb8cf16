#!/usr/bin/env python3
# Writes the seed corpora (corpus/<target>/seed-*) from the formats the
# readers take. Run from fuzz/; the files are kept in the tree, and inputs
# that once failed are kept beside them as regression-*.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(data)


# ---- route file --------------------------------------------------------------
HOST = "\t:{dev}:{sw} {hw}:\n\t:{addr}:\n\t:{info}:\n"
put("route", "every-kind",
    "# every kind of entry\nTHIS:S:\n\n   # indented\n"
    "LSTN:*:\n" + HOST.format(dev="tcp", sw=1, hw=1, addr="1203/myhost", info="RSA BH") +
    "LSTNOSI:*:\n" + HOST.format(dev="osi", sw=0, hw=2, addr="49,0203/I/080020123456/FE", info="") +
    "SYSA:D:\n" + HOST.format(dev="tcp", sw=1, hw=1, addr="1203/remotehost", info="") +
    "LOCAL:D:\n" + HOST.format(dev="tcp", sw=1, hw=1, addr="1203/localhost", info="BEX TNET:extra") +
    "OSI:D:\n" + HOST.format(dev="osi", sw=0, hw=8, addr="3,17/x", info="") +
    "HEXSEL:D:\n" + HOST.format(dev="osi", sw=0, hw=2, addr="02,0A0B/03,010203", info="") +
    "DB1:L:\n\t:/db/one:\n\t::\n\t:-:\n"
    "DB2:L:\n\t::\n\t:/quan:\n\t:/bin/quandel:\n"
    "PROD:Q:\n\t:SYSA,PRODDB:\n"
    "DB3:Q:\n\t:SYSA:\n"
    "ALT:U:\n\tx:SYSA:\n\tx:OSI,30:\n\t::\n"
    "NOALT:U:\n\t::\n"
    "HB:H:\n")
put("route", "listen-only", "HUB:*:\n" + HOST.format(dev="tcp", sw=1, hw=1, addr="1203/0.0.0.0", info=""))
put("route", "include", "THIS:S:\nINC:I:\n\t:/etc/ROUTE-FILE:\n")
put("route", "include-missing", "INC:I:\n\t:/etc/none:\nX:D:\n" +
    HOST.format(dev="tcp", sw=1, hw=1, addr="1/h", info=""))
put("route", "bad-type", "GOOD:D:\n" + HOST.format(dev="tcp", sw=1, hw=1, addr="1/h", info="") + "BAD:Z:\n")
put("route", "long-line", "X:D:\n\t:" + "h" * 78 + ":\n")

# ---- users file --------------------------------------------------------------
put("users", "records", "# users\nalice:\nsysA:one,+\n*:two,+abc\n#\n.staff:\nsysB:grp,+\n#\nWEX:\nWEX:dest:acct:srv:alice,+\n")
put("users", "blank-ends", "alice:\nsysA:one,+\n \t \nbob:\nsysA:two,+\n#\n")
put("users", "no-colon-head", "alice\nsysA:one,+\n#\nbob:\nsysA:two,+\n#\n")
put("users", "long-netid", "u1:\n*:" + "x" * 60 + ",+\n#\n")
put("users", "bad-head", "alice:\nsysA:a,+\n#\n:::\nbob:\nsysA:b,+\n#\n")

# ---- address modules -----------------------------------------------------------
# Selector: 0 TCP, 1 Retix, 2 Intel, 3 SunLink OSI, 4 LTP, 5 raw, 6 loop-back,
# 7.. the builders (7 null, 8 TCP, 9 SunLink, 10 LTP), 11.. the table rows,
# 0xF0 hex pair, 0xF1 call user data (last byte: room).
A = [
    (0, "tcp", "1203/127.0.0.1"), (0, "tcp-name", "1203/localhost"), (0, "tcp-port", "65535/10.1.2.3"),
    (1, "retix-nsap", "02,0A0B/03,010203"), (1, "retix-eth", "02,0A0B/I/080020123456/FE"),
    (2, "intel", "02,0A0B/x/080020123456/FE"), (2, "intel-dash", "02,0A0B/x/080020123456/-"),
    (3, "sun-nsap", "02,0A0B/03,010203"), (3, "sun-eth", "02,0A0B/I/080020123456"),
    (4, "ltp", "1,ADDR/rest"), (5, "raw", "0A0B0C0D"), (6, "loop", "49,0203/I/000000000000/FE"),
]
for sel, name, text in A:
    put("addr", name, bytes([sel]) + text.encode())
put("addr", "comm-tcp", bytes([8]) + bytes([2, 0, 0x04, 0xB3, 127, 0, 0, 1]) + bytes(8))
put("addr", "comm-sun", bytes([9]) + bytes([3, 0x49, 0, 1, 2, 0x0A, 0x0B]))
put("addr", "comm-ltp", bytes([10]) + b"ADDR\0")
for hw in (1, 2, 3, 7, 8):
    put("addr", "row-%d" % hw, bytes([11 + hw]) + b"02,0A0B/03,010203")
put("addr", "hex", bytes([0xF0]) + b"fE")
put("addr", "cud", bytes([0xF1]) + b"DV 0123456789" + bytes([32]))

# ---- ZDX qualifiers ------------------------------------------------------------
Z = [
    (0, "none", b""), (1, "read-field", b"\x00\x50"), (2, "read-data", b"\x01"),
    (3, "long-read", bytes([0x84, 0x04, 0, 0, 0, 50, 0, 80])), (4, "ext-mask", bytes(2) + bytes(range(32))),
    (5, "type-ahead", b"\x04"), (6, "type-ahead-count", b"\x00\x07"), (7, "backspace", b"\x08\x1b[D"),
    (8, "rules", bytes([0x41, 0x00, 0x08]) + bytes([0x80] * 32) + bytes(range(0, 256, 7))),
    (9, "code", b"\xc0\x52" + bytes(8)),
]
for sel, name, q in Z:
    put("zdx", name, bytes([sel]) + q)

# ---- screen codes ----------------------------------------------------------------
put("screen", "text", b"hello\r\n\x0cscreen\x07")
put("screen", "positions", b"\x0b\x05\x10\x20text\x01home\x1a\x08")
put("screen", "escape", b"\x1b[2J\x1b[10;20Hxy\x1b[m")
put("screen", "extended", b"\xe2\xe3\xe5\xe7\x01\xe8\xea\xec\xed\x03\x04\xef\x20\x05")
put("screen", "split", b"\x1b[1\xff\xff0;5H\x02\x41\xff\xff\x03\x42")

# ---- record-file qualifiers -------------------------------------------------------
AM, VM = b"\xfe", b"\xfd"
R = [
    (0, "open", b"UR\x70"), (1, "item", b"ITEM1"), (1, "item-hdr", b"ITEM1" + AM + b"\x00\x02"),
    (2, "read-partial", b"ITEM" + AM + b"1" + AM + b"100"), (3, "write-partial", b"ITEM" + AM + b"0"),
    (3, "write-partial-flags", b"ITEM" + AM + b"12" + AM + b"A"), (4, "header", b"\x00\x04" + b"1111"),
    (5, "id", b"name.txt"), (6, "seq-reply", b"ITEM" + AM + b"\x00\x0219990"),
]
for sel, name, q in R:
    put("rfqual", name, bytes([sel]) + q)

# ---- error and message records ---------------------------------------------------
def rec(n, text, fill=b" "):
    r = ("%d;%s;" % (n, text)).encode()
    return r + fill * (80 - len(r))

recs = b"".join(rec(i + 1, "message number %d" % (i + 1)) for i in range(5))
put("records", "file", bytes([2, 0, 2, 1]) + recs)
put("records", "nul-filled", bytes([1, 0, 0, 0]) + rec(1, "text", b"\0") + rec(2, "", b"\0"))
put("records", "no-text", bytes([0, 0, 1, 0]) + rec(1, "").replace(b";;", b";") + b";;;" + b" " * 77)
put("records", "short", bytes([2, 0, 0, 0]) + b"1;short;")

# ---- IPC messages ------------------------------------------------------------------
def ipc(dest, typ, ver, body=b""):
    return struct.pack("=qii", dest, typ, ver) + body

def text(s, n):
    return s.encode().ljust(n, b"\0")

client = struct.pack("=i", 4242) + b"".join(text(s, 51) for s in ("SYSA", "alice", "", "FILEHOST", "", "UNIX-1")) + \
    b"\x02" + b"\0" + struct.pack("=iiii", 0, 0, 0, 5) + text("alice", 51) + text("staff", 51)
put("ipc", "client-announce", ipc(1, 1, 14, client))
put("ipc", "poll", ipc(1, 9, 14))
put("ipc", "free", ipc(1, 8, 14, struct.pack("=ii", 4242, 7)))
put("ipc", "old-version", ipc(1, 12, 13, bytes(200)))
put("ipc", "oversize", ipc(1, 25, 14, b"\x41" * 900))
put("ipc", "unknown-type", ipc(7, 99, 14, bytes(16)))

# ---- message framing and termhost's ZDX side ---------------------------------------
# Six setting bytes (fuzz_memrow.h): TSDU size, qualifier room, data room
# (12 bits), bytes per read (low nibble; 0 = all), byte 4 (empty reads in its
# top three bits; termhost's state below them), expedited flag and modes.
def hdr(fn, ref, q, dl):
    return struct.pack(">HBBI", fn, ref, q, dl)

def setup(ts=0, q=255, dr=4095, chunk=0, empty=0, exp=0, modes=0, b4=None):
    return bytes([ts, q, (dr >> 4) & 0xff, ((dr & 0xf) << 4) | chunk, (empty << 5) if b4 is None else b4,
                  (modes << 1) | exp])

F = [
    ("one-message", setup() + hdr(0xC060, 0, 0, 5) + b"hello"),
    ("qual-and-data", setup() + hdr(0xC052, 0, 8, 3) + bytes([0x84, 4, 0, 0, 0, 50, 0, 80]) + b"abc"),
    ("qual-cut", setup(q=2) + hdr(0xC052, 0, 8, 0) + bytes(8) + hdr(0xC08E, 0, 0, 0)),
    ("data-in-parts", setup(dr=4) + hdr(0, 0, 0, 10) + b"0123456789"),
    ("drip", setup(chunk=1, empty=3) + hdr(0xC060, 1, 1, 4) + b"Qdata" + hdr(0xC08F, 0, 0, 0)),
    ("two-in-one", setup(modes=0x3f) + hdr(0, 0, 0, 1) + b"x" + hdr(0, 0, 0, 2) + b"yz"),
    ("expedited", setup(exp=1) + hdr(0x8002, 0, 0, 2) + b"ab"),
    ("truncated-header", setup() + b"\xc0\x60\x00"),
    ("length-beyond", setup() + hdr(0xC060, 0, 0, 0x7fffffff) + b"short"),
    ("length-over-int", setup() + hdr(0xC060, 0, 0, 0xffffffff)),
    ("qual-beyond-data", setup() + hdr(0xC052, 0, 200, 0) + b"abc"),
]
for name, b in F:
    put("frame", name, b)

T = [
    ("read-data", setup(b4=0) + hdr(0xC051, 0, 1, 3) + b"\x00ls\n"),
    ("read-full", setup(b4=0) + hdr(0xC051, 0, 1, 1) + b"\x01x"),
    ("read-timeout", setup(b4=0) + hdr(0xC051, 0, 1, 0) + b"\x02"),
    ("read-aborted", setup(b4=0) + hdr(0xC051, 0, 1, 0) + b"\x04"),
    ("break", setup(b4=0) + hdr(0xC08C, 0, 0, 0)),
    ("sync-confirm", setup(b4=8 | 6) + hdr(0xC08F, 0, 0, 0)),
    ("unknown", setup(b4=0) + hdr(0xC099, 0, 0, 2) + b"zz"),
    ("oversized", setup(b4=0) + hdr(0xC051, 0, 1, 600) + b"\x00" + b"A" * 600),
    ("bad-reason-qual", setup(b4=0) + hdr(0xC051, 0, 3, 0) + b"\x00\x00\x00"),
    ("waiting-attach", setup(b4=4) + hdr(0xC051, 0, 1, 1) + b"\x00y"),
]
for name, b in T:
    put("thzdx", name, b)

# ---- filehost requests ---------------------------------------------------------------
# Setting bytes, then requests; the open directory's reference is its
# descriptor number (3 in a plain run; the fuzzer finds others).
REF = 3
OPEN = hdr(0x8220, 0, 3, len(b"/tmp/rf/FILE")) + b"UR\x70" + b"/tmp/rf/FILE"
OPENRO = hdr(0x8220, 0, 3, len(b"/tmp/rf/FILE")) + b"UR\x30" + b"/tmp/rf/FILE"

def req(fn, qual=b"", data=b"", ref=REF):
    return hdr(fn, ref, len(qual), len(data)) + qual + data

FH = [
    ("open-read-close", OPEN + req(0x8050, b"ITEM1") + req(0x8080)),
    ("open-header-read", hdr(0x8220, 0, 3, 12) + b"UR\x10" + b"/tmp/rf/FILE" + req(0x8050, b"ITEM2")),
    ("write", OPEN + req(0x8060, b"NEW" + AM + b"\x00\x02", b"data" + AM + b"more")),
    ("write-readonly", OPENRO + req(0x8060, b"NEW", b"data")),
    ("delete", OPEN + req(0x8068, b"ITEM2")),
    ("select-readnext", OPEN + req(0x8281, b"\x00") + req(0x8289) + req(0x8289)),
    ("read-partial", OPEN + req(0x8294, b"BIG" + AM + b"100" + AM + b"50")),
    ("write-partial", OPEN + req(0x8295, b"ITEM1" + AM + b"3" + AM + b"A", b"xyz")),
    ("batch", OPEN + req(0x8260, b"B1", b"one") + req(0x8260, b"B2", b"two") + req(0x8290)),
    ("read-seq-all", OPEN + req(0x828d, b"", b"")),
    ("write-seq-all", OPEN + req(0x828e)),
    ("create-clear-delete-file", req(0x8221, b"", b"/tmp/rf/NEWF", 0) + req(0x8224, b"", b"/tmp/rf/NEWF", 0) +
     req(0x8222, b"", b"/tmp/rf/NEWF", 0)),
    ("clear", OPEN + req(0x8024)),
    ("bad-ref", OPEN + req(0x8050, b"ITEM1", b"", 77)),
    ("illegal", OPEN + req(0x9999, b"q", b"d")),
    ("dot-id", OPEN + req(0x8050, b"..")),
    ("long-write", OPEN + req(0x8060, b"LONG", b"L" * 40000)),
]
for name, b in FH:
    put("filehost", name, setup(dr=0) + b)

# ---- clocksync requests --------------------------------------------------------------
CS = [
    ("three-requests", hdr(1, 7, 0, 0) + hdr(1, 8, 0, 0) + hdr(1, 9, 0, 0)),
    ("other-function", hdr(2, 1, 0, 0) + hdr(1, 2, 0, 0)),
    ("request-with-data", hdr(1, 1, 0, 2) + b"ab" + hdr(1, 2, 0, 0)),
    ("request-with-qual", hdr(1, 1, 1, 0) + b"q" + hdr(1, 2, 0, 0)),
    ("drip", hdr(1, 1, 0, 0) + hdr(0x8001, 2, 0, 0) + hdr(1, 3, 0, 0)),
    ("truncated", hdr(1, 1, 0, 0) + b"\x00\x01\x00"),
]
for name, b in CS:
    put("clocksync", name, (setup(chunk=1, empty=2) if name == "drip" else setup(q=0, dr=0)) + b)

# ---- tabler's reading of its files --------------------------------------------------
# First byte: even the route file, odd the users file; then the file.
TB = [
    ("route-every-kind", b"\x00" + (
        "THIS:S:\n#\n#\n"
        "OSI:D:\n\t:/dev/vys/tp4-nnw0:0 2:\n\t:02,0202/I/0800201234AB/FE:\n\t:BEX:\n#c\n#\n"
        "TCP:*:\n\t:/dev/vys/tcp0:1 1:\n\t:1203/0.0.0.0:\n\t:RSA:\n#\n#\n"
        "X25:D:\n\t:/dev/vys/x250:2 4:\n\t:host:\n\t::\n#\n#\n"
        "DB:L:\n\t:/tmp:\n\t::\n\t:-:\n#\n#\n"
        "BX:L:\n\t::\n\t::\n\t:bin/sh:\n#\n#\n"
        "DB:Q:\n\t:OSI,PROD:\n#\n#\n"
        "ALT:U:\n\t:OSI,30:\n\t:TCP:\n\t::\n#\n#\n"
        "HB:H:\n#\n#\n").encode()),
    ("route-broken", b"\x00" + b"A:D:\n\t:tcp\n#\nB:L:\n\t:x:\n#\n\t:stray:\n C:Q:\n" + b"L" * 90 + b"\n"),
    ("users", b"\x01" + b"nobody:\nFAR:a,+x\nbad:line:here,+s\n*:c\n#\nroot:x\n#\nWEX:\nWEX:DB:a:s:root,+q\nWEX::\n#\n:::\n#\n"),
]
for name, b in TB:
    put("tabler", name, b)
# ---- the ADI gateways' session messages ---------------------------------------------------
ADI = [
    ("data", setup(q=0, dr=0) + hdr(0, 0, 0, 5) + b"hello"),
    ("qualifier-dropped", setup(q=0, dr=0) + hdr(5, 3, 9, 6) + b"QUALIFIER" + b"to-kvl"),
    ("longer-than-the-buffer", setup(q=0, dr=0) + hdr(0, 0, 0, 3) + b"abc" + hdr(0, 0, 1, 5000) + b"q" + b"x" * 5000),
    ("qualifier-only", setup(q=0, dr=0) + hdr(0, 0, 3, 0) + b"qqq" + hdr(0, 0, 0, 1) + b"z"),
    ("drip", setup(chunk=1, empty=3) + hdr(0, 0, 2, 4) + b"Qqdata" + hdr(0, 0, 0, 2) + b"ok"),
    ("cut", setup(q=0, dr=0) + hdr(0, 0, 0, 10) + b"short"),
]
for name, b in ADI:
    put("adixfer", name, b)

# ---- iox replies -----------------------------------------------------------------------
# Setting bytes, call selectors (two bits a call: 0 open, 1 a read, 2 read
# rest, 3 a write/delete/create), item room / 16, then the replies.
def reply(code=0, ref=3, qual=b"", data=b""):
    return hdr(code, ref, len(qual), len(data)) + qual + data

OPENR = reply(data=b"\xfe\xfe\xfe\xfe")
IX = [
    ("open-read", 0b01010100, 8, OPENR + reply(qual=b"\x00\x00" + b"1111", data=b"item text")),
    ("read-in-parts", 0b10100100, 1, OPENR + reply(data=b"R" * 40) ),
    ("refusals", 0b11111111, 4, reply(4103) + reply(4105) + reply(0x1234) + reply(4096)),
    ("binary-header", 0b01010100, 8, OPENR + reply(qual=b"\x00\x02" + b"19990", data=b"\x00\x01")),
    ("type4-header", 0b01010100, 8, OPENR + reply(qual=b"\x00\x04" + b"1", data=b"x")),
    ("short-reply", 0b01010100, 8, OPENR + b"\x00\x00\x00"),
    ("long-qual", 0b01010100, 8, OPENR + reply(qual=b"Q" * 255, data=b"d")),
]
for name, calls, room, b in IX:
    put("iox", name, setup(dr=0) + bytes([calls, room]) + b)

# ---- iox list replies ------------------------------------------------------------------
# Setting bytes, three bytes of call selectors (three bits a call, low bits
# first: 0 make list, 1 next id, 2 next item, 3 read rest, 4 read and lock,
# 5 lock read of the next id, 6 locate, 7 select), the room, then the replies.
def calls(*picks):
    v = 0
    for i, p in enumerate(picks):
        v |= p << (i * 3)
    return struct.pack("<I", v)[:3]

LX = [
    ("list-walk", calls(0, 1, 1, 1), 8, reply() + reply(qual=b"ID1") + reply(qual=b"LONGER-ID") + reply(4111)),
    ("next-items", calls(0, 2, 2), 16, reply() + reply(qual=b"ID\xfe\x00\x04" + b"77", data=b"item") +
     reply(qual=b"ID2", data=b"x" * 40)),
    ("no-list", calls(1, 2), 16, reply(qual=b"X" * 255) + reply(qual=b"\xfe" * 200, data=b"d")),
    ("read-lock", calls(4, 6, 4, 1), 4, reply(data=b"B" * 30) + reply() + reply(data=b"C" * 30)),
    ("refusals", calls(7, 1, 4, 3), 4, reply(4110) + reply(4111) + reply(4097, data=b"R" * 20) + reply(4127)),
]
for name, sel, room, b in LX:
    put("ioxlist", name, setup(dr=0) + sel + bytes([room]) + b)

# ---- ftcli settings files --------------------------------------------------------------
put("ftclirc", "set-lines", "# my settings\n\nset overwrite on\nSET bin of\nset mod 7\nset all\nset b on\n")
put("ftclirc", "connect-line", "set bin on\nconnect SYSB user,pw acc,pw\n")
put("ftclirc", "long-line", "set bin on\n" + "#" * 100 + "\n")
put("ftclirc", "no-newline", "set overwrite on")
put("ftclirc", "bad-values", "set bin maybe\nset all now\nset\nset o on\n")
put("ftclirc", "empty", "")

# ---- vys_print's answers ----------------------------------------------------------------
# Setting bytes, then the printer server's answers, taken one after the other.
PA = [
    ("accepted", reply(ref=1) * 4),
    ("refused", reply(ref=1) + reply(4097, ref=1)),
    ("large", reply(ref=1, qual=b"Q" * 250, data=b"D" * 3000) + reply(ref=1)),
    ("short", reply(ref=1) + b"\x00\x00\x01"),
    ("huge-length", hdr(0, 1, 0, 0x80000000)),
]
for name, b in PA:
    put("prans", name, setup() + b)

# ---- the connect's answer ------------------------------------------------------------------
ACC = hdr(0, 0, 0, 14) + bytes(14)
AX = [
    ("accept-level1", 1, ACC), ("accept-level0", 0, ACC),
    ("accept-sesslayer", 1, hdr(0, 0, 0, 14) + bytes(6) + b"\x02" + bytes(7)),
    ("terminal-char-mode", 3, hdr(0, 0, 0, 14) + bytes(6) + b"\x01" + bytes(7)),
    ("refusal-in-band", 1, hdr(4096 + 13, 0, 0, 0)),
    ("unknown-diag", 1, hdr(4250, 0, 0, 0)),
    ("not-a-diag", 1, hdr(0x1234, 0, 0, 0)),
    ("disc-data", 5, b""), ("short-answer", 1, ACC[:5]),
    ("oversize", 1, hdr(0, 0, 200, 0x7fffff00)), ("qual-in-answer", 1, hdr(0, 0, 2, 0) + b"qq"),
]
for name, how, b in AX:
    put("accept", name, setup() + bytes([how, 0x10, 0x0D]) + b)

# ---- the session layer ------------------------------------------------------------------
# Setting bytes, byte 6 (bit 0 called side, bit 1 notify function, bit 2
# level 0), then what the peer sends.
ACC2 = hdr(0, 0, 0, 14) + bytes(6) + b"\x02" + bytes(7)
def msg(fn, qual=b"", data=b"", ref=0):
    return hdr(fn, ref, len(qual), len(data)) + qual + data

LX = [
    ("both-exchanges", 2, ACC2 + msg(0x4001, b"\x10") + msg(0x4002, b"\x00\x00\x00\x01") + msg(0x1234, b"q", b"d") +
     msg(0x7003, b"hi", b"abc") + msg(0x4000)),
    ("greeting-first", 2, ACC2 + msg(0x4242, b"QUAL", b"G" * 3000, 7) + msg(0x4001, b"\x10") + msg(0x1111, b"", b"nex") +
     msg(0x4000)),
    ("plain-peer", 0, ACC + msg(0x1234, b"", b"pong")),
    ("level0", 4, ACC2 + msg(0x4001, b"\x07") + msg(0x4000)),
    ("short-quals", 2, ACC2 + msg(0x4001) + msg(0x4002, b"\x01\x02")),
    ("length-beyond", 0, ACC2 + hdr(0x4242, 0, 0, 0x7fffffff) + b"short"),
    ("called", 1, msg(0x6001, b"\x07") + msg(0x6002, b"\x00\x00\x00\x03") + msg(0x7003, b"hi") +
     msg(0x6000, b"\x00\x00\x2b\x0c") + msg(0x1234, b"", b"after")),
    ("called-short-quals", 1, msg(0x6000, b"\x2b") + msg(0x6002) + msg(0x6001)),
]
for name, how, b in LX:
    put("vyss", name, setup(dr=1000) + bytes([how]) + b)

# ---- hubd's session connect -----------------------------------------------------------
# Setting bytes (byte 0 bit 0 also picks the level of the decoder run on the
# bytes after byte 0), then the caller's message.
def sconnect(level, cls, texts, ref=0, flags=0, tmo=5, end=b"\xff"):
    body = bytes([(0x10 if level else 0) + cls, flags, tmo]) + b"\xfe".join(t.encode() for t in texts)
    body += end
    return hdr(0x8001, ref, 0, len(body)) + body

L1 = ["SYSA", "alice,+pw", "UNIX-1", "acct", "FILEHOST", "client"]
L0 = ["SYSA", "acct", "FILEHOST", "client", "UNIX-1"]
SC = [
    ("level1", 1, sconnect(1, 2, L1)),
    ("level0", 0, sconnect(0, 2, L0, end=b"\xfe")),
    ("terminal", 1, sconnect(1, 1, ["", "bob", "UNIX-2", "", "", ""])),
    ("long-text", 1, sconnect(1, 2, ["S" * 51] + L1[1:])),
    ("ten-in-one", 1, sconnect(1, 2, L1) * 10),
    ("too-long", 1, hdr(0x8001, 0, 0, 400) + bytes(400)),
    ("too-short", 1, hdr(0x8001, 0, 0, 2) + b"\x12\x00"),
    ("bad-function", 1, hdr(0x8002, 0, 0, 3) + b"\x12\x00\x00"),
    ("with-qual", 1, hdr(0x8001, 0, 4, 3) + b"qqqq\x12\x00\x00"),
    ("bad-level", 1, hdr(0x8001, 0, 0, 4) + b"\x52\x00\x00\xff"),
    ("truncated-header", 1, b"\x80\x01\x00"),
    ("largest-relayed", 1, sconnect(1, 1, ["t" * 50] * 6, ref=3, flags=0xff, tmo=255)),
    ("level0-last-text-cut", 0, sconnect(0, 2, L0[:4] + ["L" * 60], end=b"")),
]
for name, lvl, b in SC:
    put("sconnect", name, bytes([lvl]) + setup()[1:] + b)
put("sconnect", "drip-bytes", bytes([1]) + setup(chunk=1, empty=2)[1:] + sconnect(1, 2, L1))

# ---- hubd's IPC dispatch -------------------------------------------------------------------
# One message per type, full size (MsgDest 1: bit 0 set, so the target puts
# its own process id in the return key), a few of another sender, of the
# wrong size and of the wrong version.
for t in list(range(1, 41)) + [0, 41, 99]:
    put("hubipc", "type-%d" % t, ipc(1, t, 14, struct.pack("=i", 4242) + bytes(660)))
put("hubipc", "client-announce", ipc(1, 1, 14, client) + bytes(40))
put("hubipc", "free-foreign", ipc(2, 8, 14, struct.pack("=ii", 1, 7) + bytes(40)))
put("hubipc", "short-announce", ipc(1, 1, 14, struct.pack("=i", 4242) + bytes(20)))
put("hubipc", "short-lineid", ipc(1, 14, 14, struct.pack("=i", 4242)))
put("hubipc", "old-version", ipc(1, 1, 13, struct.pack("=i", 4242) + bytes(400)))
put("hubipc", "header-only", ipc(1, 27, 14))

# ---- conterm's ZDX client ------------------------------------------------------------------
# Setting bytes, then byte 6 (bit 0 plain output, bit 1 background client),
# byte 7 (characters typed ahead, the next bytes), then the host's units.
def unit(fn, qual=b"", data=b""):
    return hdr(fn, 0, len(qual), len(data)) + qual + data

LR = bytes([0x84, 0x04, 0, 0, 0, 0, 0, 1])   # termhost's long read
CZ = [
    ("write-and-read", 0, b"ls\n", unit(0xC060, data=b"\x0c$ prompt") + unit(0xC052, LR)),
    ("plain-output", 1, b"", unit(0xC060, data=b"hello\r\n")),
    ("read-field", 0, b"abc\r", unit(0xC050, b"\x00\x10")),
    ("long-read-echo", 0, b"x\x08y\x18z\r", unit(0xC052, bytes([0xB0, 0x01, 0, 0, 0, 20, 0, 40])) +
     unit(0xC086, b"\x08\x1b[D")),
    ("ext-mask", 0, b"q", unit(0xC082, bytes(2) + bytes([0xff] * 32)) + unit(0xC052, bytes([0x01, 0, 0, 0, 0, 0, 0, 5]))),
    ("type-ahead", 0, b"", unit(0xC084, b"\x04") + unit(0xC084, b"\x03") + unit(0xC084, b"\x02")),
    ("sync", 0, b"", unit(0xC08E) + unit(0xC012)),
    ("big-write", 0, b"", unit(0xC060, data=b"W" * 700)),
    ("unknown", 0, b"", unit(0xC0FF, b"qq", b"dd")),
    ("timeout-read", 0, b"", unit(0xC052, bytes([0x84, 0x04, 0, 0, 0, 1, 0, 10]))),
]
for name, how, keys, b in CZ:
    put("ctzdx", name, setup() + bytes([how, len(keys)]) + keys + b)

# ---- settings -----------------------------------------------------------------------------
# Byte 0: the range (0 0..10, 1 int, 2 0..INT_MAX, 3 INT_MIN..UINT_MAX, 4 long long, 5 -5 only).
for name, rng, txt in [("small", 0, "7"), ("int-max", 1, "2147483647"), ("int-over", 1, "2147483648"),
                       ("negative", 1, "-40"), ("key", 3, "2863311530"), ("signed", 4, "+12"),
                       ("blank", 2, " 5"), ("tail", 2, "5x"), ("empty", 0, ""), ("only", 5, "-5")]:
    put("settings", name, bytes([rng]) + txt.encode())

# ---- endpoint arguments ------------------------------------------------------------------
# argv[1..6] separated by NUL bytes; the first text is also read as rewire's line.
for name, items in [("termhost", ["5", "4096", "0", "12", "1", "1", "joe", "/usr/adm/VYS/VYS_EVENT_LOG", "UNIX"]),
                    ("kvl", ["3", "4096", "0", "7", "1", "1", "tsap", "0"]),
                    ("bad-row", ["5", "4096", "0", "12", "2", "1"]), ("short", ["5", "4096", "0"]),
                    ("no-resource", ["5", "4096", "0", "x", "1", "1"])]:
    put("endpoint", name, "\0".join(items))
for name, text in [("rewire-in", "9 1 3 4096 0"), ("rewire-blanks", "9  1 3 4096 0"), ("rewire-long", "9 1 3 4096 0 1")]:
    put("endpoint", name, text)

# ---- outprint's network-information words ---------------------------------------------------
for name, txt in [("generic", "BEX"), ("tnet-q", "BEX TNET Q"), ("ff-cud", "BEX FF/12"),
                  ("zdx", "BEX ZDX 1 PRT1/12"), ("lpr", "BEX LPR lp /var/spool/out b"),
                  ("cud-long", "BEX /123456789012345678901234567"), ("cud-bad", "BEX /1G"),
                  ("many", "BEX A/B/C D E F G"), ("go-ahead", "xxRREADY\nREADY\n")]:
    put("opwords", name, txt)

# ---- terminal control's pseudo messages -------------------------------------------------
# Four bytes of magic (host order), then screen output holding frames.
MAGIC = struct.pack("=i", 0x123456)
def pframe(body, magic=MAGIC):
    return magic + bytes([len(body)]) + body
for name, out in [("one", b"abc" + pframe(b"\x01") + b"def"),
                  ("two", pframe(b"\x02") + b"x" + pframe(b"\x09")),
                  ("at-end", b"text" + pframe(b"\x04")),
                  ("incomplete", b"ab" + MAGIC + b"\x05\x01"),
                  ("long-body", pframe(b"\x01\x02")),
                  ("repeat-first", MAGIC[:1] + pframe(b"\x03")),
                  ("alloc-text", b"123451 1 1 4096 0 37\0"),
                  ("alloc-short", b"1 2 3\0")]:
    put("pseudo", name, MAGIC + out)
put("pseudo", "magic-zero", bytes(4) + bytes(4) + b"\x01\x07" + bytes(9))

# ---- Kvl accounting -------------------------------------------------------------------------
# The configuration, a NUL, then requests: a byte (bit 7 release, bit 6 with a
# text, the rest service + 8) and a host name up to a NUL.
KVL_CFG = ("# hosts\nMFA:H:\nKVL_RSA:2:\nPQNT_FTF:1:\nKVL_FTF:\n#\nMFB:H:\nKVL_ADI:3:\n"
           "bogus line\n#\nNOTH:X:\n").encode()
put("kvl", "grant-release", KVL_CFG + b"\0" + bytes([8 + 4]) + b"MFA\0" + bytes([8 + 4]) + b"MFA\0" +
    bytes([8 + 4]) + b"MFA\0" + bytes([0x80 | (8 + 4)]) + b"MFA\0" + bytes([0xC0 | (8 + 4)]) + b"MFA\0")
put("kvl", "by-destination", KVL_CFG + b"\0" + bytes([8 + 1]) + b"MFA\0" + bytes([8 + 3]) + b"MFB\0")
put("kvl", "unknown", KVL_CFG + b"\0" + bytes([8 + 5]) + b"NOPE\0" + bytes([8 + 20]) + b"MFA\0" + bytes([1]) + b"MFA\0")
put("kvl", "no-config", b"\0" + bytes([8 + 4]) + b"MFA\0")

# ---- the framed TLI devices' protocol ---------------------------------------------------------
# Byte 0: 0 a connect request, 1 the frames of a connection, 2 a caller's datagram (3: without its end).
def tframe(typ, payload=b"", flags=0):
    return bytes([ord(typ), flags]) + struct.pack(">H", len(payload)) + payload


def treq(addr=b"", cud=b""):
    return bytes([1, len(addr)]) + addr + bytes([len(cud)]) + cud


for name, body in [("request", treq(b"\x0a\x49\x00\x01" + b"\x00" * 6 + b"\xfe\x02\x02\x03", b"\x83\x03\x00\x10" + b"\x01" * 8)),
                   ("request-empty", treq()), ("request-full", treq(b"a" * 80, b"u" * 80))]:
    put("tframe", name, b"\x00" + body)
    put("tframe", "caller-" + name, b"\x02" + body)
put("tframe", "caller-no-end", b"\x03" + treq(b"x", b"y"))
put("tframe", "unit-in-pieces",
    b"\x01" + tframe("D", b"p" * 40, 1) + tframe("D", b"q" * 40, 1) + tframe("D", b"r" * 3) + tframe("X", b"e" * 16))
put("tframe", "disconnect", b"\x01" + tframe("D", b"data") + tframe("R", struct.pack(">i", 128) + b"\x10\x81"))
put("tframe", "disconnect-long", b"\x01" + tframe("R", struct.pack(">i", -1) + b"z" * 64))
put("tframe", "confirm-out-of-place", b"\x01" + tframe("C", b"cud"))
put("tframe", "cut-frame", b"\x01" + tframe("D", b"abcdef")[:7])

# ---- outprint's maps and prologs --------------------------------------------------------------
# Byte 0: 0 inline map, 1 map file (first line the section), 2 inline prolog, 3 prolog file.
for name, form, txt in [("map-inline", 0, "0D0D0A::0C:41" + "42" * 10),
                        ("map-file", 1, "SEC\n# maps\nOTHER:\n4142\nSEC:\n0D0D0A\n\n0C\nNEXT:\n41\n"),
                        ("map-long", 1, "L\nL:\n" + "4" * 80 + "\n"),
                        ("map-unended", 1, "E\nE:\n0D0A"),
                        ("prolog-inline", 2, "1B451B28"),
                        ("prolog-file", 3, "PRT1\nPRT1:\n1B45\n# c\n1B28\nPRT2:\n41\n"),
                        ("prolog-odd", 3, "P\nP:\n1B4\n")]:
    put("opsection", name, bytes([form]) + txt.encode())

# ---- what printers answer outprint -----------------------------------------------------------------
# Byte 0: 0 go-ahead, 1 Telnet binary mode, 2 Telnet job end, 3 FF, 4 ZDX connect,
# 5 ZDX sync, 6 Y13 end of call, 7 LPR file transfer; "F5 F5" separates receives.
CUT = b"\xf5\xf5"
ACC = hdr(0, 0, 0, 14) + bytes(14)
for name, sel, b in [("go-ahead-split", 0, b"xxREA" + CUT + b"DY\n"),
                     ("go-ahead-double", 0, b"RREADY\n" + CUT + b"READY\n"),
                     ("telnet-do-bin", 1, b"\xff\xfd\x03\xff\xfd\x00"),
                     ("telnet-split", 1, b"\xff\xfd" + CUT + b"\x00"),
                     ("telnet-eoj", 2, b"" + CUT + b"abc" + CUT + b"\xff\xfd\x00"),
                     ("ff-noise", 3, b"\xff" + CUT + b"" + CUT + b"AB\xff"),
                     ("zdx-accept", 4, ACC),
                     ("zdx-char-mode", 4, hdr(0, 0, 0, 14) + bytes(6) + b"\x01" + bytes(7)),
                     ("zdx-retry", 4, hdr(0x10B2, 0, 0, 0) + CUT + ACC),
                     ("zdx-sync", 5, b"" + CUT + hdr(0xC08F, 0, 0, 0)),
                     ("zdx-wrong-sync", 5, b"" + CUT + hdr(0xC060, 0, 0, 2) + b"no"),
                     ("y13-clear", 6, b"noise"),
                     ("lpr-acks", 7, b"\x00" + CUT + b"\x00"),
                     ("lpr-refused", 7, b"\x01")]:
    put("opanswers", name, bytes([sel]) + b)

# ---- line-id hosts file -----------------------------------------------------------------------
put("lineidhosts", "every-kind", "# trusted line ids\n\n   \t\nUNIX-12-tty3 hostfull\n  UNIX-12\thostpartial more\n"
    "UNIX hostdomain\nOTHER-5- hosttrailing\nBARE\n")
put("lineidhosts", "three-dashes", "A-1-x host1\nB-1-2-3 bad\nC-1-y host3\n")
put("lineidhosts", "long-line", "LONG-1-x " + "h" * 120 + "\nNEXT host\n")
put("lineidhosts", "no-newline", "UPROC-7 hosta")

# ---- the relay's session text -------------------------------------------------------------------
for name, text in [("plain", "1 2 16 5 FAR joe,+secret L1 acc srv A*joe 3"),
                   ("empty-items", "1 2 16 5 FAR joe L1   A*joe 0"),
                   ("escapes", "1 2 48 5 FAR joe,+a%20b%25c L%201 %2520 s%20r%20v A*joe 3"),
                   ("three-blanks", "1 2 16 5   joe L1 acc srv A*joe 0"),
                   ("bad-escape", "1 2 16 5 FAR joe%2 L1 acc srv A*joe 0"),
                   ("low-bits", "0 1 272 300 FAR joe L1 acc srv A*joe 255")]:
    put("rewireout", name, text)


# ---- the remote command messages ------------------------------------------------------------------
def kmsg(fn, ref=0, qual=b"", data=b""):
    return struct.pack(">HBBI", fn, ref, len(qual), len(data)) + qual + data


put("keshmsg", "session", kmsg(0xC052, data=b" cat -n") + kmsg(0xC060, data=b"input\n") +
    kmsg(0xC060, qual=b"EOF") + kmsg(0xC08F, qual=b"\x05"))
put("keshmsg", "output", kmsg(0xC060, 1, data=b"out\n") + kmsg(0xC060, 2, data=b"err\n") +
    kmsg(0xC060, 3, data=b"dropped") + kmsg(0xC08E, qual=b"\x03\x00"))
put("keshmsg", "killed", kmsg(0xC08E, qual=b"\x00\x89"))
put("keshmsg", "long", kmsg(0xC060, 1, data=b"L" * 2500) + kmsg(0xC08E, qual=b"\x01"))

# ---- jxkill's arguments ----------------------------------------------------------------
for name, args in [("forms", ["9", "KILL", "sigterm", "-42", "1234"]), ("bad", ["12x", "-", "", "SIG", "99999999999"]),
                   ("names", ["usr1", "SIGPOLL", "io", "0"])]:
    put("jxargs", name, "\0".join(args))
