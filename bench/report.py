#!/usr/bin/env python3
"""Helpers of bench/run.sh (Python 3 standard library only).

    report.py keg ARCHIVE [NAME]            facts of a KEG file (last= and
                                            middle= name entries in the
                                            directory's order); with NAME,
                                            that entry's slot
    report.py written BEFORE ARCHIVE NAME   what a change of entry NAME must
                                            have written, from the directory
                                            region before it (BEFORE: the
                                            file's first 320092 bytes) and
                                            the archive after it
    report.py table RESULTS META LOADS SYNCS   the tables of medians, ratios
                                            and targets (and the engine
                                            tables, engines-SET.md beside
                                            RESULTS)

RESULTS is the tab-separated file run.sh appends to, one line per timed run:
    scenario  contender  round  seconds  peak_rss_kib  bytes_written  cpu_seconds
LOADS: scenario  round  load1 (the 1-minute load average as the round began).
SYNCS: command  contender  fsync  fdatasync  syncfs  sync_file_range.
"""

import os
import re
import statistics
import struct
import sys

HEADER = 92
# Every row beside the older build: within 3 % of it.
OLD_LIMIT = 1.03
SLOT = 32
SLOTS = 10000
DATA_START = HEADER + SLOT * SLOTS
# The rollback journal: a 64-byte header; a map of 16 bytes a record and
# its 4-byte sum; then per record a 16-byte head, a 4-byte sum of the new
# bytes for each 512-byte sector of the archive the region touches, and the
# old bytes.
JOURNAL_HEADER = 64
JOURNAL_MAP_ENTRY = 16
JOURNAL_MAP_SUM = 4
JOURNAL_RECORD = 16
JOURNAL_SECTOR = 512
JOURNAL_SECTOR_SUM = 4
# Changed stretches of the directory region closer than this are written
# as one.
JOIN_GAP = 512


def name_key(name):
    # The archive's name order: ASCII letters folded to lower case, bytes
    # compared unsigned.
    return bytes(b + 32 if 65 <= b <= 90 else b for b in name)


def parse_directory(head):
    count = struct.unpack_from("<I", head, 8)[0]
    slots = []
    for i in range(count):
        raw = head[HEADER + i * SLOT: HEADER + (i + 1) * SLOT]
        name = raw[:16].split(b"\0", 1)[0]
        offset, size, typ, csize = struct.unpack_from("<IIII", raw, 16)
        slots.append((name, offset, size, typ, csize))
    return count, slots


def read_keg(path):
    with open(path, "rb") as f:
        head = f.read(DATA_START)
        f.seek(0, 2)
        file_size = f.tell()
    count, slots = parse_directory(head)
    return count, slots, file_size, head


def find(slots, name):
    want = name_key(name.encode())
    for index, slot in enumerate(slots):
        if name_key(slot[0]) == want:
            return index, slot
    return -1, None


def stored_length(slot):
    return slot[4] if slot[4] > 0 else slot[2]


def cmd_keg(args):
    count, slots, file_size, _ = read_keg(args[0])
    stored = sum(stored_length(s) for s in slots)
    payload = sum(s[2] for s in slots)
    out = [f"count={count}", f"file_size={file_size}", f"stored_bytes={stored}",
           f"payload_bytes={payload}", f"wasted_bytes={file_size - DATA_START - stored}"]
    if slots:
        out += [f"last={slots[-1][0].decode()}", f"middle={slots[len(slots) // 2][0].decode()}"]
    if len(args) > 1:
        index, slot = find(slots, args[1])
        out.append(f"index={index}")
        if slot is not None:
            out += [f"offset={slot[1]}", f"stored={stored_length(slot)}"]
    print(" ".join(out))
    return 0


def cmd_written(args):
    """The bytes an insert, replace or delete of NAME writes: the stored
    bytes of a new or replaced entry (appended, or over its old place), and,
    when something the last commit left is overwritten, the journal (header,
    map, one record of the old bytes per overwritten region) and the changed
    stretches of the directory region: a stretch runs from a changed byte
    to the last changed byte that follows within JOIN_GAP bytes of the one
    before it (the archive's write-back joins stretches that close)."""
    with open(args[0], "rb") as f:
        before = f.read(DATA_START)
    _, old_slots = parse_directory(before)
    _, new_slots, _, after = read_keg(args[1])
    _, old = find(old_slots, args[2])
    _, new = find(new_slots, args[2])
    stored = stored_length(new) if new is not None else 0
    in_place = stored if new is not None and old is not None and new[1] == old[1] else 0
    stretches = []
    for i in (i for i in range(DATA_START) if before[i] != after[i]):
        if stretches and i < stretches[-1][1] + JOIN_GAP:
            stretches[-1][1] = i + 1
        else:
            stretches.append([i, i + 1])
    directory = sum(end - start for start, end in stretches)
    regions = [(start, end - start) for start, end in stretches]
    if in_place:
        regions.append((new[1], in_place))

    def sectors(offset, length):
        return (offset + length - 1) // JOURNAL_SECTOR - offset // JOURNAL_SECTOR + 1

    journal = (JOURNAL_HEADER + JOURNAL_MAP_SUM +
               sum(JOURNAL_MAP_ENTRY + JOURNAL_RECORD + JOURNAL_SECTOR_SUM * sectors(o, n) + n for o, n in regions)
               if regions else 0)
    print(f"stored={stored} in_place={in_place} directory={directory} journal={journal} "
          f"expected_write={stored + journal + directory}")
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


def load_loads(path):
    loads = {}
    for line in open(path):
        parts = line.rstrip("\n").split("\t")
        if len(parts) == 3 and parts[0] != "scenario":
            loads.setdefault(parts[0], []).append(float(parts[2]))
    return loads


def load_syncs(path):
    syncs = {}
    order = []
    for line in open(path):
        parts = line.rstrip("\n").split("\t")
        if len(parts) < 6 or parts[0] == "command":
            continue
        if parts[0] not in order:
            order.append(parts[0])
        counts = {k: int(v) if v else 0 for k, v in zip(("fsync", "fdatasync", "syncfs", "sync_file_range"), parts[2:6])}
        syncs[(parts[0], parts[1])] = counts
    return order, syncs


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
    return [x[2] for x in r if x[2] is not None] if r else []


def fmt_s(v):
    if v is None:
        return "-"
    return f"{v * 1000:.1f} ms" if v < 1 else f"{v:.2f} s"


def fmt_mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f} MiB"


def fmt_ratio(a, b):
    return "-" if a is None or b is None or b == 0 else f"{a / b:.2f}x"


def fmt_bytes(n):
    if n is None:
        return "-"
    if n >= 10 ** 9:
        return f"{n / 10 ** 9:.2f} GB"
    if n >= 10 ** 6:
        return f"{n / 10 ** 6:.1f} MB"
    if n >= 10 ** 3:
        return f"{n / 10 ** 3:.1f} kB"
    return f"{n} B"


def fmt_load(loads, *scens):
    vals = [v for s in scens for v in loads.get(s, [])]
    return f"{statistics.median(vals):.1f}" if vals else "-"


def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def engine_sizes(path):
    """{mode: (cpu seconds, stored MB)} from the deflate table of an
    engines-SET.md file that codec_engines wrote; {} when there is none."""
    sizes = {}
    if not os.path.exists(path):
        return sizes
    for line in open(path):
        m = re.match(r"\| (zlib|fast|best|compress\(\) per call) \| ([\d.]+) s \| ([\d.]+) MB \|", line)
        if m:
            sizes[m.group(1)] = (float(m.group(2)), float(m.group(3)))
    return sizes


def round_tables(runs, meta, loads, scratch):
    """The tables of this round's rows: the deflate modes, the picture-rich
    set, update and PNG, each beside its reference."""
    out = []
    rows = []

    def rss(scen, who):
        return fmt_mib(peak(runs, scen, who))

    def add(title, content, scen, who, ref_scen, ref, target, verdict, use_cpu=False, note=""):
        """One row: who's median in scen beside ref's in ref_scen (wall and
        CPU ratios); verdict(wall_ratio, cpu_ratio) gives True/False/None."""
        t, tc = med(runs, scen, who), med_cpu(runs, scen, who)
        if t is None:
            return
        r, rc = med(runs, ref_scen, ref), med_cpu(runs, ref_scen, ref)
        wr = t / r if r else None
        cr = tc / rc if tc and rc else None
        v = None if verdict is None or (wr is None and cr is None) else verdict(wr, cr)
        rows.append([title, content, f"{fmt_s(t)} (CPU {fmt_s(tc)})",
                     f"{ref}: {fmt_s(r)} (CPU {fmt_s(rc)})" if r is not None else "-",
                     "-" if wr is None else f"{wr:.2f}x", "-" if cr is None else f"{cr:.2f}x", target,
                     "info" if v is None else ("PASS" if v else "MISS") + (" (CPU)" if use_cpu else ""),
                     rss(scen, who), str(len(runs.get((scen, who), []))), fmt_load(loads, scen) + note])

    sets = (("rebuild_many", f"text-heavy mix, {meta.get('many_count', '?')} files"),
            ("rebuild_pics", f"picture-rich, {meta.get('pics_count', '?')} files"))
    for scen, content in sets:
        add("rebuild, fast beside zlib (same binary)", content, scen, "fast", scen, "tool",
            "CPU <= 0.60x", lambda w, c: c is not None and c <= 0.60, use_cpu=True)
        add("rebuild, fast beside the zlib bound (1 core)", content, scen, "fast", scen, "bound",
            "<= 0.35x", lambda w, c: w is not None and w <= 0.35)
        add("rebuild, fast beside the libdeflate bound (1 core)", content, scen, "fast", scen, "ldbound",
            "<= 0.70x", lambda w, c: w is not None and w <= 0.70)
        add("rebuild, fast beside tar | pigz -6", content, scen, "fast", scen, "pigz",
            "pigz >= 1.6x fast (<= 0.625x)", lambda w, c: w is not None and w <= 1 / 1.6)
        add("rebuild, best beside zlib", content, scen, "best", scen, "tool", "(its time)", None)
        add("rebuild, zlib mode beside the old build", content, scen, "tool", scen, "old",
            f"<= {OLD_LIMIT}x (speed as today)", lambda w, c: w is not None and w <= OLD_LIMIT)
        add("rebuild, zlib mode beside the zlib bound", content, scen, "tool", scen, "bound", "(was 0.56x)", None)
    n = meta.get("many_count", "?")
    add(f"verify, {n} entries", "text-heavy mix", "verify", "tool", "verify", "bound",
        "<= 0.5x the zlib inflate bound", lambda w, c: w is not None and w <= 0.5)
    add(f"verify, {n} entries, beside the old build", "text-heavy mix", "verify", "tool", "verify", "old",
        "faster", lambda w, c: w is not None and w < 1)
    add("extract one entry, beside the old build", "text-heavy mix", "extract", "tool", "extract", "old",
        "(before/after)", None)
    add(f"extract all {n} entries (one -extract), beside the old build", "text-heavy mix", "extract_all", "tool",
        "extract_all", "old", "faster", lambda w, c: w is not None and w < 1)
    add(f"unpack, {n} entries, beside the old build", "text-heavy mix", "unpack", "tool", "unpack", "old",
        "faster", lambda w, c: w is not None and w < 1)
    add(f"recompress, {n} entries, beside the old build", "text-heavy mix", "recompress", "tool", "recompress",
        "old", f"<= {OLD_LIMIT}x", lambda w, c: w is not None and w <= OLD_LIMIT)
    pn = meta.get("pics_count", "?")
    add(f"unpack, {pn} entries (PCX), beside inflate-and-write", "picture-rich", "pics_unpack", "tool",
        "pics_unpack", "bound", "(beside the bound)", None)
    add("unpack as PCX, beside the old build", "picture-rich", "pics_unpack", "tool", "pics_unpack", "old",
        "faster", lambda w, c: w is not None and w < 1)
    add("unpack -png, beside unpack as PCX", "picture-rich", "pics_unpack", "png", "pics_unpack", "tool",
        "(its time)", None)
    add(f"recompress, {pn} entries, beside the old build", "picture-rich", "pics_recompress", "tool",
        "pics_recompress", "old", f"<= {OLD_LIMIT}x", lambda w, c: w is not None and w <= OLD_LIMIT)
    add(f"recompress, {pn} entries, beside the zlib bound", "picture-rich", "pics_recompress", "tool",
        "pics_recompress", "bound", "(was 0.56x on the mix)", None)
    uc = meta.get("update_count", "?")
    add(f"update of {uc} unchanged files, beside a fresh build", "text-heavy mix", "update", "same", "update",
        "build", "well under 0.1x", lambda w, c: w is not None and w < 0.1)
    add(f"update of {uc} unchanged files, beside a fresh build in the zlib mode", "text-heavy mix", "update", "same",
        "update", "build_zlib", "well under 0.1x", lambda w, c: w is not None and w < 0.1)
    add(f"update of {uc} files, one changed, beside a fresh build", "text-heavy mix", "update", "one", "update",
        "build", "(its time)", None)
    for bits in (8, 24):
        add(f"add a 1920x1080 {bits}-bit PNG, beside the same picture as PCX", "one picture",
            f"png{bits}_1920", "png", f"png{bits}_1920", "pcx", "<= 1.3x", lambda w, c: w is not None and w <= 1.3)
    if rows:
        out.append("### This round: deflate modes, pictures, update\n")
        out.append(table(["row", "content", "median (CPU)", "reference", "wall ratio", "CPU ratio", "target",
                          "result", "peak RSS", "runs", "load"], rows))

    # Stored bytes per mode, and the zlib mode beside the old build.
    brows = []
    for scen, content in sets:
        z = meta.get(f"{scen}_tool_stored")
        if not z:
            continue
        z = int(z)
        payload = int(meta.get(f"{scen}_tool_payload", 0))

        def cell(who):
            v = meta.get(f"{scen}_{who}_stored")
            return "-" if not v else f"{fmt_bytes(int(v))} ({int(v) / z:.4f}x)"

        fast, best = meta.get(f"{scen}_fast_stored"), meta.get(f"{scen}_best_stored")
        same = meta.get(f"{scen}_old_same")
        pigz = meta.get(f"{scen}_pigz_bytes")
        best_limit = 0.98 if scen == "rebuild_pics" else None
        verdicts = []
        if fast:
            verdicts.append(("PASS" if int(fast) <= z else "MISS") + " (fast <= zlib)")
        if best and best_limit:
            verdicts.append(("PASS" if int(best) <= best_limit * z else "MISS") + f" (best <= {best_limit}x)")
        if same is not None:
            verdicts.append(("PASS" if same == "1" else "MISS") + " (zlib mode = old build, byte for byte)")
        brows.append([content, fmt_bytes(payload), fmt_bytes(z), cell("fast"), cell("best"), cell("old"),
                      fmt_bytes(int(pigz)) if pigz else "-", "; ".join(verdicts) or "-"])
    text = engine_sizes(os.path.join(scratch, "engines-text.md"))
    if "zlib" in text and "best" in text:
        ratio = text["best"][1] / text["zlib"][1]
        fast_ratio = text["fast"][1] / text["zlib"][1] if "fast" in text else None
        brows.append(["text-heavy: the mix's text and record files (engine table)", "-",
                      f"{text['zlib'][1]:.2f} MB", "-" if fast_ratio is None else
                      f"{text['fast'][1]:.2f} MB ({fast_ratio:.4f}x)", f"{text['best'][1]:.2f} MB ({ratio:.4f}x)",
                      "-", "-", ("PASS" if ratio <= 0.955 else "MISS") + " (best <= 0.955x)"])
    if brows:
        out.append("\n### Stored bytes per deflate mode (rebuild)\n")
        out.append(table(["content", "payload", "zlib", "fast", "best", "old build", "tar | pigz -6", "result"],
                         brows))

    # The picture-rich set's memory, export sizes and instruction counts.
    notes = []
    limit = 64 * 1024
    mem = []
    for scen, who, what in (("rebuild_pics", "tool", "rebuild (zlib)"), ("rebuild_pics", "fast", "rebuild (fast)"),
                            ("rebuild_pics", "best", "rebuild (best)"), ("pics_recompress", "tool", "recompress"),
                            ("pics_unpack", "tool", "unpack"), ("pics_unpack", "png", "unpack -png")):
        p = peak(runs, scen, who)
        if p is not None:
            mem.append((what, p))
    if mem:
        notes.append("peak RSS on picture-rich content: " + ", ".join(f"{w} {fmt_mib(p)}" for w, p in mem) +
                     (" -> PASS (all under 64 MiB)" if all(p < limit for _, p in mem) else " -> MISS (64 MiB)"))
    if meta.get("pics_pcx_bytes") and meta.get("pics_png_bytes"):
        pcx, png = int(meta["pics_pcx_bytes"]), int(meta["pics_png_bytes"])
        notes.append(f"picture files of the picture-rich unpack: {meta.get('pics_pcx_files')} PCX files "
                     f"{fmt_bytes(pcx)}, {meta.get('pics_png_files')} PNG files {fmt_bytes(png)} "
                     f"({png / pcx:.2f}x the PCX files)")
    for out_dir, what in (("out", "PCX"), ("pout", "PNG")):
        v = meta.get(f"pics_unpack_{out_dir}_same")
        if v is not None:
            notes.append(f"round trip of the picture-rich unpack as {what}: -rebuild and -pack give the original's "
                         "packed.keg " + ("byte for byte" if v == "1" else "WITH OTHER BYTES"))
    for bits in (8, 24):
        if meta.get(f"png_{bits}_pcx_bytes"):
            notes.append(f"1920x1080 {bits}-bit picture: PCX file {fmt_bytes(int(meta[f'png_{bits}_pcx_bytes']))}, "
                         f"PNG file (the tool's export) {fmt_bytes(int(meta[f'png_{bits}_png_bytes']))}")

    def ir(key):
        v = meta.get(key, "")
        return int(v) if v.isdigit() else None

    t_all, o_all = ir("callgrind_unpack_tool_ir"), ir("callgrind_unpack_old_ir")
    t_pcx, o_pcx = ir("callgrind_unpack_tool_pcx_ir"), ir("callgrind_unpack_old_pcx_ir")
    t_search = ir("callgrind_unpack_tool_search_ir")
    if t_all:
        text = (f"callgrind, unpack of the first 300 files of the picture-rich set "
                f"({meta.get('callgrind_unpack_pictures', '?')} pictures): the tool {t_all:,} instructions")
        if t_pcx is not None:
            text += f", {t_pcx:,} in the PCX export ({t_pcx / t_all:.1%})"
        if t_search is not None:
            text += f", {t_search:,} in the deflate mode search ({t_search / t_all:.1%})"
        if o_all:
            text += f"; the old build {o_all:,}"
            if o_pcx:
                text += f", {o_pcx:,} in the PCX export and its check ({o_pcx / o_all:.1%})"
        if t_pcx is not None and o_pcx:
            text += (f" -> PCX export at {t_pcx / o_pcx:.2f}x the old build's: " +
                     ("PASS" if t_pcx <= 0.3 * o_pcx else "MISS") + " (<= 0.3x)")
        notes.append(text)
    if notes:
        out.append("")
        out += ["- " + note for note in notes]

    # The engine tables as codec_engines printed them.
    for tag, what in (("many", "the many set (text-heavy mix)"), ("text", "the many set's text and record files"),
                      ("pics", "the picture-rich set's payloads")):
        path = os.path.join(scratch, f"engines-{tag}.md")
        if os.path.exists(path):
            out.append(f"\n### Engine table: {what}\n")
            out.append(open(path).read().rstrip("\n"))
    out.append("")
    return out


def cmd_table(args):
    runs = load(args[0])
    meta = dict(line.rstrip("\n").split("=", 1) for line in open(args[1]) if "=" in line)
    loads = load_loads(args[2])
    sync_order, syncs = load_syncs(args[3])
    n = meta.get("many_count", "?")
    out = []
    notes = []

    # ---------------------------------------------------------- this round
    out += round_tables(runs, meta, loads, os.path.dirname(os.path.abspath(args[0])))

    # ---------------------------------------------------------- main table
    rows = []

    def row(title, scen, ref, peer, target, ok, ref_value=None, ref_label=None):
        """ok(t, r, p) gives True/False (PASS/MISS), a string (shown as it
        is) or None (info)."""
        t = med(runs, scen, "tool")
        if t is None:
            return
        r = ref_value if ref_value is not None else (med(runs, scen, ref) if ref else None)
        p = med(runs, scen, peer) if peer else None
        verdict = None if ok is None else ok(t, r, p)
        result = "info" if verdict is None else verdict if isinstance(verdict, str) else (
            "PASS" if verdict else "MISS")
        tc = med_cpu(runs, scen, "tool")
        cpu = " / ".join(x for x in (
            fmt_ratio(tc, med_cpu(runs, scen, ref)) if ref and ref_value is None else "",
            fmt_ratio(tc, med_cpu(runs, scen, peer)) if peer else "") if x) or "-"
        rows.append([title, fmt_s(t), f"{ref_label or ref}: {fmt_s(r)}" if ref else "-",
                     fmt_ratio(t, r) if ref else "-",
                     f"{peer}: {fmt_s(p)}" if peer else "-",
                     fmt_ratio(t, p) if peer else "-", cpu, target, result,
                     fmt_mib(peak(runs, scen, "tool")),
                     fmt_mib(peak(runs, scen, peer)) if peer else "-",
                     str(len(runs.get((scen, "tool"), []))), fmt_load(loads, scen)])

    def verdicts(*pairs):
        return " / ".join(("PASS" if ok else "MISS") + f" ({label})" for label, ok in pairs)

    row(f"rebuild, {n} files, 2 cores", "rebuild_many", "bound", "zip",
        "<= 0.60x bound; zip >= 1.6x tool",
        lambda t, r, p: r and p and t <= 0.60 * r and p >= 1.6 * t)
    row(f"recompress, {n} entries, 2 cores", "recompress", "bound", "probe", "<= 0.60x bound",
        lambda t, r, p: r and t <= 0.60 * r)
    huge_mem = 64 * 1024
    row("rebuild, 4 files of 850 MiB", "rebuild_huge", "bound", None,
        "<= 1.05x bound; peak RSS <= 64 MiB",
        lambda t, r, p: verdicts(("time", r and t <= 1.05 * r),
                                 ("memory", (peak(runs, "rebuild_huge", "tool") or 1 << 40) <= huge_mem)))
    row("recompress, 4 entries of 850 MiB", "recompress_huge", "bound", "probe",
        "<= 1.05x bound; peak RSS <= 64 MiB",
        lambda t, r, p: verdicts(("time", r and t <= 1.05 * r),
                                 ("memory", (peak(runs, "recompress_huge", "tool") or 1 << 40) <= huge_mem)))
    row("extract one 850 MiB entry", "extract_huge", None, "probe", "(peak memory)", None)
    for bits, limit in ((8, 1.3), (24, 1.2)):
        for w, h in ((1920, 1080), (640, 480)):
            big = w == 1920
            row(f"insert {w}x{h} {bits}-bit PCX", f"pcx{bits}_{w}", "bound", "data",
                f"<= {limit}x bound" if big else "(none)",
                (lambda t, r, p, limit=limit: r and t <= limit * r) if big else None)

    start = med(runs, "startup", "tool")
    ins_bound = med(runs, "insert_big", "bound")
    w_tool = written(runs, "insert_big", "tool")
    w_expect = written(runs, "insert_big", "expected")
    bytes_ok = bool(w_tool) and w_tool == w_expect
    ins_size = int(meta.get("ins_file_size", 0))
    row(f"insert 1 MiB into a {fmt_bytes(ins_size)} archive", "insert_big", "bound", "zip",
        "<= 1.15x (zlib + start-up); bytes as expected",
        lambda t, r, p: verdicts(("time", r and t <= 1.15 * r), ("bytes", bytes_ok)),
        ref_value=(ins_bound + start) if ins_bound is not None and start is not None else ins_bound,
        ref_label="zlib + start-up" if start is not None else "zlib")
    if w_tool:
        notes.append("insert into the large archive, bytes written per run (archive and journal; "
                     "stdout and the time report subtracted): tool " + ", ".join(map(str, w_tool)) +
                     "; expected (stored entry + journal + changed directory stretch) " +
                     ", ".join(map(str, w_expect)) + "; zip " +
                     ", ".join(fmt_bytes(x) for x in written(runs, "insert_big", "zip")) +
                     (" -> equal" if bytes_ok else " -> DIFFERENT"))

    mem_many = peak(runs, "pack", "tool")
    mem_big = peak(runs, "pack_big", "tool")
    mem_ok = mem_many is not None and mem_big is not None and mem_big <= mem_many + 4096
    row("pack, 9999 small entries with waste", "pack", "cp", "cp_fsync",
        "<= 1.3x cp; <= 1.2x cp+fsync; flat memory",
        lambda t, r, p: verdicts(("cp", r and t <= 1.3 * r and mem_ok), ("cp+fsync", p and t <= 1.2 * p)))
    row("pack, big entries (64-96 MiB)", "pack_big", "cp", "cp_fsync", "<= 1.05x cp; <= 1.2x cp+fsync",
        lambda t, r, p: verdicts(("cp", r and t <= 1.05 * r), ("cp+fsync", p and t <= 1.2 * p)))
    if mem_many is not None and mem_big is not None:
        notes.append(f"pack peak memory: {fmt_mib(mem_many)} with entries <= 1 MiB, "
                     f"{fmt_mib(mem_big)} with entries of 64 MiB and more -> "
                     + ("independent of entry sizes" if mem_ok else "GROWS with entry size"))
    row(f"unpack, {n} entries", "unpack", "bound", "bound_sync", "<= 1.2x bound",
        lambda t, r, p: r and t <= 1.2 * r)
    row(f"rebuild of the unpacked folder", "unpack_rebuild", "bound", None, "<= 0.60x bound",
        lambda t, r, p: r and t <= 0.60 * r)
    row(f"verify, {n} entries", "verify", "bound", None, "about the bound", None)
    row(f"merge a mod of {meta.get('merge_mod_count', '?')} entries into {meta.get('merge_base_count', '?')}",
        "merge", "cp_fsync", None, "<= 1.3x cp+fsync of the mod", lambda t, r, p: r and t <= 1.3 * r,
        ref_label="cp+fsync")
    row("merge of that mod with a manifest, every line applying", "merge_manifest", "cp_fsync", None,
        "<= 1.3x cp+fsync of the mod", lambda t, r, p: r and t <= 1.3 * r, ref_label="cp+fsync")
    row("merge -n of that mod (its plan alone)", "merge_plan", "merge", None, "<= 0.5x the merge",
        lambda t, r, p: r and t <= 0.5 * r, ref_label="merge")
    row(f"diff of two {n}-entry archives, 1 % differing", "diff", "read", None, "<= 1.3x reading both",
        lambda t, r, p: r and t <= 1.3 * r, ref_label="cat both")
    row("start-up: list an empty archive", "startup", None, "old", "<= old",
        lambda t, r, p: p and t <= p)
    row(f"rebuild, {n} files (earlier target)", "rebuild_many", "bound", "zip", "<= 1.15x bound, < zip",
        lambda t, r, p: r and p and t <= 1.15 * r and t < p)
    row("rebuild, big set (earlier target)", "rebuild_big", "bound", None, "<= 1.05x bound",
        lambda t, r, p: r and t <= 1.05 * r)
    row("extract one entry", "extract", None, "unzip", "<= unzip", lambda t, r, p: p and t <= p)
    row("list", "list", None, "unzip", "<= unzip", lambda t, r, p: p and t <= p)
    probe_small = peak(runs, "recompress", "probe")
    probe_huge = peak(runs, "recompress_huge", "probe")
    if probe_small is not None and probe_huge is not None:
        notes.append("the archive layer alone (peer 'probe') peaks at "
                     f"{fmt_mib(probe_small)} recompressing the {n}-entry archive, "
                     f"{fmt_mib(probe_huge)} with 850 MiB entries")
    if rows:
        out.append("### Targets\n")
        out.append(table(["scenario", "tool median", "reference", "tool/ref", "peer", "tool/peer",
                          "CPU-time ratios", "target", "result", "tool peak RSS", "peer peak RSS",
                          "runs", "load"], rows))

    # ---------------------------------------------------------- durability
    drows = []
    dur = [("dur_ins_end", "insert 64 KiB, name sorts last"),
           ("dur_ins_front", "insert 64 KiB, name sorts first"),
           ("dur_del_end", "delete the last entry"),
           ("dur_del_front", "delete the first entry"),
           ("dur_rep_inplace", "replace 121 KiB in place"),
           ("dur_rep_append", "replace by 4 KiB more (appended)")]
    sync_names = {"dur_ins_end": "insert one file", "dur_ins_front": "insert one file",
                  "dur_del_end": "delete one entry", "dur_del_front": "delete one entry",
                  "dur_rep_inplace": "replace in place", "dur_rep_append": "replace, appended",
                  "rebuild_many": f"rebuild, {n} files", "recompress": "recompress (fixed point)"}

    def sync_total(command, who):
        c = syncs.get((command, who))
        return "-" if c is None else str(sum(c.values()))

    def drow(title, scen, limit):
        t = med(runs, scen, "tool")
        if t is None:
            return
        o = med(runs, scen, "old")
        wt = written(runs, scen, "tool")
        wo = written(runs, scen, "old")
        result = "-" if o is None else ("PASS" if t <= limit * o else "MISS")
        drows.append([title, fmt_s(t), fmt_s(o), fmt_ratio(t, o),
                      fmt_ratio(med_cpu(runs, scen, "tool"), med_cpu(runs, scen, "old")),
                      f"<= {limit}x old", result,
                      fmt_bytes(statistics.median(wt)) if wt else "-",
                      fmt_bytes(statistics.median(wo)) if wo else "-",
                      sync_total(sync_names.get(scen, ""), "tool") + " / " + sync_total(sync_names.get(scen, ""), "old"),
                      fmt_load(loads, scen)])

    for scen, title in dur:
        drow(title, scen, OLD_LIMIT)
    drow(f"rebuild, {n} files", "rebuild_many", OLD_LIMIT)
    drow(f"recompress, {n} entries", "recompress", OLD_LIMIT)
    drow("start-up", "startup", OLD_LIMIT)
    if drows:
        out.append("\n### Durability: the tool beside the old build\n")
        out.append(table(["command", "tool", "old", "tool/old", "CPU tool/old", "target", "result",
                          "bytes written, tool", "bytes written, old", "syncs tool / old", "load"], drows))
        frows = []
        for kind, a, b in (("insert", "dur_ins_front", "dur_ins_end"), ("delete", "dur_del_front", "dur_del_end")):
            tf, te = med(runs, a, "tool"), med(runs, b, "tool")
            if tf is None or te is None:
                continue
            of, oe = med(runs, a, "old"), med(runs, b, "old")
            frows.append([f"{kind}: front / end", f"{fmt_s(tf)} / {fmt_s(te)}", fmt_ratio(tf, te),
                          f"{fmt_s(of)} / {fmt_s(oe)}" if of is not None else "-", fmt_ratio(of, oe),
                          "<= 1.3x", "PASS" if tf <= 1.3 * te else "MISS"])
        if frows:
            out.append("\n" + table(["9999-entry directory", "tool", "tool ratio", "old", "old ratio",
                                     "target", "result"], frows))
        for scen, title in dur:
            wt, we = written(runs, scen, "tool"), written(runs, scen, "expected")
            if wt:
                notes.append(f"{title}: bytes written per run {', '.join(map(str, wt))}; expected "
                             f"{', '.join(map(str, we))} -> " + ("equal" if wt == we else "DIFFERENT"))

    # ---------------------------------------------------------- syncs
    if sync_order:
        srows = []

        def fmt_counts(c):
            if c is None:
                return "-"
            parts = [f"{v} {k}" for k, v in c.items() if v]
            return ", ".join(parts) if parts else "0"

        for command in sync_order:
            srows.append([command, fmt_counts(syncs.get((command, "tool"))), fmt_counts(syncs.get((command, "old")))])
        out.append("\n### Syncs per command (strace -f -c)\n")
        out.append(table(["command", "tool", "old"], srows))

    # ---------------------------------------------------------- threads
    w1 = med(runs, "threads", "w1")
    if w1 is not None:
        trows = []
        for who, label in (("w1", "1"), ("w2", "2"), ("w4", "4 (forced)")):
            t = med(runs, "threads", who)
            if t is None:
                continue
            trows.append([label, fmt_s(t), fmt_s(med_cpu(runs, "threads", who)), fmt_ratio(t, w1),
                          f"{w1 / t:.2f}x", fmt_mib(peak(runs, "threads", who))])
        b = med(runs, "rebuild_many", "bound")
        if b is not None:
            trows.append(["(single-core zlib bound)", fmt_s(b), fmt_s(med_cpu(runs, "rebuild_many", "bound")),
                          fmt_ratio(b, w1), f"{w1 / b:.2f}x", "-"])
        out.append(f"\n### Rebuild of {n} files by worker count (load {fmt_load(loads, 'threads')})\n")
        out.append(table(["workers", "wall", "CPU", "wall / 1 worker", "speed-up", "peak RSS"], trows))

    # ---------------------------------------------------------- scaling
    archives = [a for a in ("c100", "c1000", "c9999", "s10", "s300", "s1500") if f"scale_{a}_bytes" in meta]
    commands = ["list", "extract", "insert", "delete", "replace", "verify", "pack", "recompress", "unpack", "rebuild"]
    if archives:
        heads = ["command"] + [f"{meta[f'scale_{a}_count']} entries, {fmt_bytes(int(meta[f'scale_{a}_bytes']))}"
                               for a in archives]
        srows = []
        for cmd in commands:
            cells = [fmt_s(med(runs, f"scale_{a}_{cmd}", "tool")) for a in archives]
            srows.append([cmd] + cells)
        srows.append(["(median load)"] + [fmt_load(loads, *[f"scale_{a}_{c}" for c in commands]) for a in archives])
        out.append("\n### Scaling: median time per command\n")
        out.append(table(heads, srows))
        rate_rows = []
        for cmd in ("verify", "pack", "recompress", "unpack", "rebuild"):
            cells = []
            for a in archives:
                t = med(runs, f"scale_{a}_{cmd}", "tool")
                cells.append("-" if not t else f"{int(meta[f'scale_{a}_bytes']) / t / 1e6:.0f} MB/s")
            rate_rows.append([cmd] + cells)
        out.append("\nWhole-archive commands, archive bytes per second:\n")
        out.append(table(heads, rate_rows))
        peak_rows = []
        for cmd in ("recompress", "unpack", "rebuild"):
            peak_rows.append([cmd] + [fmt_mib(peak(runs, f"scale_{a}_{cmd}", "tool")) for a in archives])
        out.append("\nPeak RSS:\n")
        out.append(table(heads, peak_rows))

    # ---------------------------------------------------------- notes
    if "callgrind_tool_ir" in meta:
        def count(key):
            v = meta.get(key, "")
            return f"{int(v):,}" if v.isdigit() else "?"
        ratio = ""
        if meta.get("callgrind_tool_ir", "").isdigit() and meta.get("callgrind_bound_ir", "").isdigit():
            ratio = f" ({int(meta['callgrind_tool_ir']) / int(meta['callgrind_bound_ir']):.3f}x)"
        notes.append("callgrind, rebuild of 200 files: the tool executes "
                     f"{count('callgrind_tool_ir')} instructions in all, {count('callgrind_tool_deflate_ir')} "
                     f"of them in deflate(); the bound's timed loop {count('callgrind_bound_ir')}, "
                     f"{count('callgrind_bound_deflate_ir')} in deflate(){ratio}")
    every = [v for vals in loads.values() for v in vals]
    if every:
        notes.append(f"1-minute load average at the rounds' starts: min {min(every):.1f}, "
                     f"median {statistics.median(every):.1f}, max {max(every):.1f} ({len(every)} rounds)")
    out.append("")
    out += ["- " + note for note in notes]
    print("\n".join(out))
    return 0


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "keg":
        return cmd_keg(args)
    if cmd == "written" and len(args) == 3:
        return cmd_written(args)
    if cmd == "table" and len(args) == 4:
        return cmd_table(args)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
