#!/usr/bin/env python3
"""Writes the Unicode tables that core/util/text.cc includes.

Reads the Unicode Character Database files installed by the distribution
(Debian's `unicode-data`, /usr/share/unicode) so that the tables follow
whatever Unicode version the build machine has:

  UnicodeData.txt            general category, simple case mappings
  SpecialCasing.txt          full case mappings (unconditional ones only;
                             the language-specific ones are not ours, and
                             Final_Sigma is decided in code from context)
  DerivedCoreProperties.txt  Alphabetic, Uppercase, Cased, Case_Ignorable
  PropList.txt               White_Space

Every code point gets one record (flags + lower and upper mapping); equal
records are stored once, and the code space is cut into blocks whose record
indexes are stored once per distinct block (a two-stage table). The block
size is the one that gives the smallest tables.

usage: gen_unicode_tables.py UCD_DIR OUTPUT
"""

import os
import re
import sys

MAX_CP = 0x10FFFF

# Must match the flag constants in core/util/text.cc.
WHITE_SPACE = 1 << 0
ALPHABETIC = 1 << 1
UPPERCASE = 1 << 2
NUMERIC = 1 << 3
CASED = 1 << 4
CASE_IGNORABLE = 1 << 5
ASSIGNED = 1 << 6


def data_lines(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_range(field):
    if ".." in field:
        first, last = field.split("..")
        return int(first, 16), int(last, 16)
    cp = int(field, 16)
    return cp, cp


def read_properties(path, wanted):
    """{property name: set of code points} for the names in `wanted`."""
    found = {name: set() for name in wanted}
    for fields in data_lines(path):
        # Some properties carry a value in a third field (Unicode 15.1's
        # InCB); the binary ones this reads have two.
        if len(fields) >= 2 and fields[1] in found:
            first, last = code_range(fields[0])
            found[fields[1]].update(range(first, last + 1))
    for name, cps in found.items():
        if not cps:
            sys.exit(f"gen_unicode_tables: no {name} in {path}")
    return found


def read_unicode_data(path):
    """general category and simple upper/lower mapping per listed code point."""
    category, upper, lower = {}, {}, {}
    range_start = None
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        name, gc = fields[1], fields[2]
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            for c in range(range_start, cp + 1):
                category[c] = gc
            range_start = None
            continue
        category[cp] = gc
        if fields[12]:
            upper[cp] = [int(fields[12], 16)]
        if fields[13]:
            lower[cp] = [int(fields[13], 16)]
    return category, upper, lower


def read_special_casing(path, upper, lower):
    for fields in data_lines(path):
        condition = fields[4] if len(fields) > 4 else ""
        if condition:
            continue
        cp = int(fields[0], 16)
        lower[cp] = [int(x, 16) for x in fields[1].split()]
        upper[cp] = [int(x, 16) for x in fields[3].split()]


def unicode_version(path):
    with open(path, encoding="utf-8") as f:
        m = re.match(r"# DerivedCoreProperties-(\d+\.\d+\.\d+)\.txt", f.readline())
    if not m:
        sys.exit(f"gen_unicode_tables: no version line at the top of {path}")
    return m.group(1)


def build_records(ucd):
    category, upper, lower = read_unicode_data(os.path.join(ucd, "UnicodeData.txt"))
    read_special_casing(os.path.join(ucd, "SpecialCasing.txt"), upper, lower)
    core = read_properties(os.path.join(ucd, "DerivedCoreProperties.txt"),
                           ["Alphabetic", "Uppercase", "Cased", "Case_Ignorable"])
    white = read_properties(os.path.join(ucd, "PropList.txt"), ["White_Space"])["White_Space"]

    flag_sets = [
        (white, WHITE_SPACE),
        (core["Alphabetic"], ALPHABETIC),
        (core["Uppercase"], UPPERCASE),
        ({cp for cp, gc in category.items() if gc in ("Nd", "Nl", "No")}, NUMERIC),
        (core["Cased"], CASED),
        (core["Case_Ignorable"], CASE_IGNORABLE),
        (set(category), ASSIGNED),
    ]
    flags = [0] * (MAX_CP + 1)
    for cps, bit in flag_sets:
        for cp in cps:
            flags[cp] |= bit

    specials = []  # the multi-character mappings, one after another
    special_at = {}

    def mapping(cp, table):
        """(length, value): length 0 and a delta for one character, else an offset."""
        target = table.get(cp, [cp])
        if len(target) == 1:
            return 0, target[0] - cp
        key = tuple(target)
        if key not in special_at:
            special_at[key] = len(specials)
            specials.extend(target)
        return len(target), special_at[key]

    records, record_at = [], {}
    per_cp = [0] * (MAX_CP + 1)
    for cp in range(MAX_CP + 1):
        lower_len, lower_value = mapping(cp, lower)
        upper_len, upper_value = mapping(cp, upper)
        record = (flags[cp], lower_len, upper_len, lower_value, upper_value)
        index = record_at.get(record)
        if index is None:
            index = record_at[record] = len(records)
            records.append(record)
        per_cp[cp] = index
    return records, per_cp, specials


def two_stages(per_cp, shift):
    size = 1 << shift
    blocks, block_at, stage1 = [], {}, []
    for start in range(0, MAX_CP + 1, size):
        block = tuple(per_cp[start:start + size])
        index = block_at.get(block)
        if index is None:
            index = block_at[block] = len(blocks)
            blocks.append(block)
        stage1.append(index)
    return stage1, [i for block in blocks for i in block]


def c_array(values, per_line=16):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return "\n".join(lines)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    ucd, output = sys.argv[1], sys.argv[2]
    version = unicode_version(os.path.join(ucd, "DerivedCoreProperties.txt"))
    records, per_cp, specials = build_records(ucd)
    if len(records) > 0xFFFF:
        sys.exit("gen_unicode_tables: too many distinct records for 16-bit indexes")

    best = None
    for shift in range(4, 10):
        stage1, stage2 = two_stages(per_cp, shift)
        if len(stage2) >> shift > 0xFFFF:
            continue
        size = 2 * (len(stage1) + len(stage2))
        if best is None or size < best[0]:
            best = (size, shift, stage1, stage2)
    _, shift, stage1, stage2 = best

    record_lines = "\n".join(
        f"    {{{f}, {ll}, {ul}, {lv}, {uv}}}," for f, ll, ul, lv, uv in records)
    text = f"""// Generated by core/util/gen_unicode_tables.py from the Unicode {version}
// Character Database; do not edit. Included by core/util/text.cc, which
// defines Record and the flags.

constexpr char kUnicodeVersion[] = "{version}";
constexpr unsigned kBlockShift = {shift};

constexpr uint16_t kStage1[{len(stage1)}] = {{
{c_array(stage1)}
}};

constexpr uint16_t kStage2[{len(stage2)}] = {{
{c_array(stage2)}
}};

constexpr Record kRecords[{len(records)}] = {{
{record_lines}
}};

constexpr char32_t kSpecial[{max(len(specials), 1)}] = {{
{c_array(specials or [0])}
}};
"""
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


if __name__ == "__main__":
    main()
