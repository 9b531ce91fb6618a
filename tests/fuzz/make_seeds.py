#!/usr/bin/env python3
"""Writes large voice file seeds for the fuzzer into the folder given: files
at and just past the limits the player treats specially (a 65000-byte block,
a list entry above 65000, 199 list entries, a file ending inside the list)."""
import struct
import sys
from pathlib import Path

BLOCK = 65000       # InputBuffer's size
LIST_SIZES = 199    # the block table's entries before its 0


def samples(count):
    return bytes((i * 37) & 0xFF for i in range(count))


def listed(sizes, sample_count, end=True):
    words = list(sizes) + ([0] if end else [])
    return b"LIST" + struct.pack("<%dH" % len(words), *words) + samples(sample_count)


SEEDS = {
    "raw_one_block": b"RIFF" + samples(BLOCK),
    "raw_block_and_one": b"RIFF" + samples(BLOCK + 1),
    "list_full_block": listed([BLOCK], BLOCK),
    "list_block_and_one": listed([BLOCK + 1], BLOCK + 1),
    "list_largest_entry_short": listed([0xFFFF], BLOCK + 100),
    "list_199_sizes": listed([1] * LIST_SIZES, LIST_SIZES),
    "list_200_sizes": listed([2] * (LIST_SIZES + 1), 2 * LIST_SIZES),
    "list_unended_long": listed([3] * 300, 0, end=False),
}

out = Path(sys.argv[1])
for name, data in SEEDS.items():
    (out / name).write_bytes(data)
