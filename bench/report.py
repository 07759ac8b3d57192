#!/usr/bin/env python3
"""Helpers of bench/run.sh (Python 3 standard library only).

    report.py keg ARCHIVE [NAME]     facts of a KEG file; with NAME, what an
                                     insert of NAME should have written
    report.py table RESULTS META     the table of medians, ratios and targets

RESULTS is the tab-separated file run.sh appends to, one line per timed run:
    scenario  contender  round  seconds  peak_rss_kib  bytes_written  cpu_seconds
"""

import statistics
import struct
import sys

HEADER = 92
SLOT = 32
SLOTS = 10000
DATA_START = HEADER + SLOT * SLOTS


def name_key(name):
    # The archive's name order: ASCII letters folded to lower case, bytes
    # compared unsigned.
    return bytes(b + 32 if 65 <= b <= 90 else b for b in name)


def read_keg(path):
    with open(path, "rb") as f:
        head = f.read(DATA_START)
        f.seek(0, 2)
        file_size = f.tell()
    count = struct.unpack_from("<I", head, 8)[0]
    slots = []
    for i in range(count):
        raw = head[HEADER + i * SLOT: HEADER + (i + 1) * SLOT]
        name = raw[:16].split(b"\0", 1)[0]
        offset, size, typ, csize = struct.unpack_from("<IIII", raw, 16)
        slots.append((name, offset, size, typ, csize))
    return count, slots, file_size


def cmd_keg(args):
    count, slots, file_size = read_keg(args[0])
    stored = sum(c if c > 0 else s for _, _, s, _, c in slots)
    payload = sum(s for _, _, s, _, _ in slots)
    out = [f"count={count}", f"file_size={file_size}", f"stored_bytes={stored}",
           f"payload_bytes={payload}", f"wasted_bytes={file_size - DATA_START - stored}"]
    if len(args) > 1:
        want = name_key(args[1].encode())
        for index, (name, offset, size, _, csize) in enumerate(slots):
            if name_key(name) == want:
                length = csize if csize > 0 else size
                # The stored bytes, the header, and the slots from the new
                # one's place to the end (the new one included).
                expected = length + HEADER + SLOT * (count - index)
                out += [f"index={index}", f"stored={length}", f"moved_slots={count - index}",
                        f"expected_write={expected}"]
                break
        else:
            out.append("index=-1")
    print(" ".join(out))
    return 0


# ------------------------------------------------------------------ table

def load(results):
    runs = {}
    for line in open(results):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 6 or parts[0] == "scenario":
            continue
        scen, who, _, secs, rss, written = parts[:6]
        cpu = parts[6] if len(parts) > 6 else ""
        runs.setdefault((scen, who), []).append(
            (float(secs), int(rss) if rss not in ("", "-") else None,
             int(written) if written not in ("", "-") else None,
             float(cpu) if cpu not in ("", "-") else None))
    return runs


def med(runs, scen, who):
    r = runs.get((scen, who))
    return statistics.median(x[0] for x in r) if r else None


def med_cpu(runs, scen, who):
    r = runs.get((scen, who))
    vals = [x[3] for x in r if x[3] is not None] if r else []
    return statistics.median(vals) if vals else None


def peak(runs, scen, who):
    r = runs.get((scen, who))
    vals = [x[1] for x in r if x[1] is not None] if r else []
    return max(vals) if vals else None


def written(runs, scen, who):
    r = runs.get((scen, who))
    vals = [x[2] for x in r if x[2] is not None] if r else []
    return vals


def fmt_s(v):
    if v is None:
        return "-"
    return f"{v * 1000:.1f} ms" if v < 1 else f"{v:.2f} s"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def fmt_ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}x"


def cmd_table(args):
    runs = load(args[0])
    meta = dict(line.rstrip("\n").split("=", 1) for line in open(args[1]) if "=" in line)
    rows = []
    notes = []

    def row(title, scen, ref, peer, target, ok, extra_peer=None):
        t = med(runs, scen, "tool")
        r = med(runs, scen, ref) if ref else None
        p = med(runs, scen, peer) if peer else None
        if t is None:
            return
        rounds = len(runs.get((scen, "tool"), []))
        result = "info" if ok is None else ("PASS" if ok(t, r, p) else "MISS")
        tc = med_cpu(runs, scen, "tool")
        rows.append([title, fmt_s(t), f"{ref}: {fmt_s(r)}" if ref else "-",
                     fmt_ratio(t, r) if ref else "-",
                     f"{peer}: {fmt_s(p)}" if peer else "-",
                     fmt_ratio(t, p) if peer else "-",
                     " / ".join(x for x in (fmt_ratio(tc, med_cpu(runs, scen, ref)) if ref else "",
                                            fmt_ratio(tc, med_cpu(runs, scen, peer)) if peer else "")
                                if x) or "-",
                     target, result, fmt_mib(peak(runs, scen, "tool")),
                     fmt_mib(peak(runs, scen, peer)) if peer else "-", str(rounds)])

    n = meta.get("many_count", "?")
    row(f"rebuild, {n}-file set", "rebuild_many", "bound", "zip",
        "<= 1.15x bound, < zip", lambda t, r, p: r and p and t <= 1.15 * r and t < p)
    row("rebuild, big set", "rebuild_big", "bound", None, "<= 1.05x bound",
        lambda t, r, p: r and t <= 1.05 * r)

    t_ins = med(runs, "insert_big", "tool")
    w_tool = written(runs, "insert_big", "tool")
    w_expect = written(runs, "insert_big", "expected")
    bytes_ok = bool(w_tool) and w_tool == w_expect
    row(f"insert 1 MiB into a {int(meta.get('ins_stored', 0)) / 2**20:.0f} MiB archive", "insert_big",
        "bound", "zip", "<= 0.05x zip (20x faster); bytes",
        lambda t, r, p: p and p >= 20 * t and bytes_ok)
    if t_ins is not None:
        w_zip = written(runs, "insert_big", "zip")
        notes.append("insert bytes written per run (archive only, stdout and the "
                     "time report subtracted): tool " + ", ".join(map(str, w_tool)) +
                     "; expected (stored entry + 92-byte header + moved slots) " +
                     ", ".join(map(str, w_expect)) + "; zip " +
                     ", ".join(map(str, w_zip)) + (" -> equal" if bytes_ok else " -> DIFFERENT"))

    row("extract one entry", "extract", None, "unzip", "<= unzip",
        lambda t, r, p: p and t <= p)
    row("list", "list", None, "unzip", "<= unzip", lambda t, r, p: p and t <= p)

    mem_many = peak(runs, "pack", "tool")
    mem_big = peak(runs, "pack_big", "tool")
    mem_ok = mem_many is not None and mem_big is not None and mem_big <= mem_many + 4096
    row(f"pack, {n}-entry archive with waste", "pack", "cp", "cp_fsync",
        "<= 1.3x cp; flat memory", lambda t, r, p: r and t <= 1.3 * r and mem_ok)
    row("pack, big-set archive", "pack_big", "cp", "cp_fsync", "<= 1.05x cp",
        lambda t, r, p: r and t <= 1.05 * r)
    if mem_many is not None and mem_big is not None:
        notes.append(f"pack peak memory: {fmt_mib(mem_many)} with entries <= 1 MiB, "
                     f"{fmt_mib(mem_big)} with entries of 64 MiB and more -> "
                     + ("independent of entry sizes" if mem_ok else "GROWS with entry size"))
    row(f"recompress, {n}-entry archive", "recompress", "bound", "probe", "<= 1.15x bound",
        lambda t, r, p: r and t <= 1.15 * r)
    row("recompress, 4 entries of 850 MiB", "recompress_huge", None, "probe", "(peak memory)", None)
    row("extract one 850 MiB entry", "extract_huge", None, "probe", "(peak memory)", None)
    probe_small = peak(runs, "recompress", "probe")
    probe_huge = peak(runs, "recompress_huge", "probe")
    probe_extract = peak(runs, "extract_huge", "probe")
    if probe_small is not None and probe_huge is not None:
        notes.append("the archive layer alone (peer 'probe': RecompressEntryAt, EntryReader) peaks at "
                     f"{fmt_mib(probe_small)} recompressing the {n}-entry archive, "
                     f"{fmt_mib(probe_huge)} with 850 MiB entries"
                     + (f", {fmt_mib(probe_extract)} extracting one" if probe_extract is not None else "")
                     + "; the tool's columns show the front end as it is")
    for bits in (8, 24):
        for w, h in ((1920, 1080), (640, 480)):
            scen = f"pcx{bits}_{w}"
            big = w == 1920
            row(f"insert {w}x{h} {bits}-bit PCX", scen, "bound", "data",
                "<= 1.15x bound" if big else "(none)",
                (lambda t, r, p: r and t <= 1.15 * r) if big else None)

    row("start-up: list an empty archive", "startup", None, None, "(none)", None)

    head = ["scenario", "tool median", "reference", "tool/ref", "peer", "tool/peer",
            "CPU-time ratios", "target", "result", "tool peak RSS", "peer peak RSS", "runs"]
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    for note in notes:
        print("- " + note)
    return 0


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "keg":
        return cmd_keg(args)
    if cmd == "table" and len(args) == 2:
        return cmd_table(args)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
