#!/usr/bin/env python3
"""Reports where a carving scan's reads of the medium come from, from the
trace bench/carving_read_trace.c wrote (one line per pread: offset, size and
the return addresses inside kvrecover).

Each read is named by the first frames of its call stack outside the disk
and stream layers (the reader that asked: the scan, an analyser's look, a
check, a save). Per reader it prints the bytes read, the reads, and the
bytes read again: bytes some earlier read of the run had already read, in
512-byte sectors, counted against the later reader. Those are the reads
past the medium's size; each is split by where it lies from the scan's
place then (the last line the scan itself read): behind or ahead of it,
within or past half the scan's read cache (HALF_CACHE MiB, 32 by default).
For the scan's own reads again it also names the reader that read those
bytes last before.

Then the bytes by how often they were read: a byte read twice was most
likely read by the scan before the file holding it was known, and by that
file's save or look once the cache had let it go; a mend that has a check
share its reads with the save takes away at most the reads beyond a byte's
second. For the bytes read three times or more it lists who read them, in
order (each reader by its first frame; the scan's pass, with the looks that
read ahead of it through its cache, as "scan").

Usage: carving_read_trace.py TRACE KVRECOVER [DEPTH]
  DEPTH  the frames that name a reader (3 by default)
"""
import array
import collections
import os
import re
import subprocess
import sys

SECTOR = 512
# Frames of the layers every read goes through: a reader is named by the
# frames above them.
PASSED = ('kv::TImageDisk', 'kv::TDisk::', 'kv::TCachedDisk', 'kv::TDiskDataStream',
          'kv::TComfortDataStream', 'kv::TExtentReader', 'kv::TRunsDataStream', 'std::',
          'kv::TDataBlock', 'kv::TDataStream', '??', 'kv::TRunBytes', 'kv::TFileBytes',
          'kv::(anonymous namespace)::TStreamBytes')
SCAN = 'kv::TRawAnalyser::AnalyseBlock'
# Readers of the scan's pass: the scan, and the looks that read lines ahead
# of it that it then reads from its cache.
PASS = (SCAN, 'kv::TZipStreamAnalyser::FindCentralDirectory',
        'kv::TZipStreamAnalyser::walkLocalHeaders', 'kv::TGZStreamAnalyser::quickMemberEnd',
        'kv::carvedFileRuns')
# The first readers kept per sector.
FIRSTS = 4


def read_trace(path):
    events = []
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2:
                events.append((int(fields[0]), int(fields[1]), fields[2:]))
    return events


def resolve(binary, addresses):
    """Function names (inlined ones first, as addr2line -i gives them) per
    address."""
    names = {}
    addresses = sorted(addresses)
    for first in range(0, len(addresses), 2000):
        chunk = addresses[first:first + 2000]
        out = subprocess.run(['addr2line', '-f', '-C', '-i', '-a', '-e', binary] +
                             ['0x' + a for a in chunk], capture_output=True, text=True,
                             check=True).stdout.split('\n')
        current = None
        i = 0
        while i < len(out):
            line = out[i]
            if line.startswith('0x'):
                current = line[2:].lstrip('0') or '0'
                names[current] = []
                i += 1
                continue
            if current is not None and line:
                names[current].append(re.sub(r'\(.*', '', line))
            i += 2  # the function, then its file and line
    return names


def reader(frames, names, depth):
    found = []
    for address in frames:
        for name in names.get(address.lstrip('0') or '0', ['??']):
            if not name or name.startswith(PASSED) or (found and found[-1] == name):
                continue
            found.append(name)
            if len(found) == depth:
                return ' < '.join(found)
    return ' < '.join(found) or '?'


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    depth = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    half = int(os.environ.get('HALF_CACHE', '32')) << 20
    events = read_trace(sys.argv[1])
    if not events:
        sys.exit('no read of the medium in the trace')
    names = resolve(sys.argv[2], {a for _, _, frames in events for a in frames})
    end = max(offset + size for offset, size, _ in events)
    # Per sector, the reader that read it last (0: none yet).
    last = array.array('H', bytes(2 * (end // SECTOR + 2)))
    ids = {}
    by_id = {}
    total = collections.Counter()
    count = collections.Counter()
    again = collections.Counter()
    where = collections.Counter()
    before_scan = collections.Counter()
    # Per sector, how often it was read, and its first readers.
    times = array.array('B', bytes(end // SECTOR + 2))
    firsts = array.array('H', bytes(2 * FIRSTS * (end // SECTOR + 2)))
    scan = 0
    for offset, size, frames in events:
        name = reader(frames, names, depth)
        if name not in ids:
            ids[name] = len(ids) + 1
            by_id[ids[name]] = name
        if name.startswith(SCAN):
            scan = offset
        total[name] += size
        count[name] += 1
        first, stop = offset // SECTOR, (offset + size + SECTOR - 1) // SECTOR
        seen = 0
        for sector in range(first, stop):
            if last[sector]:
                seen += SECTOR
                if name.startswith(SCAN):
                    before_scan[by_id[last[sector]]] += SECTOR
            last[sector] = ids[name]
            if times[sector] < FIRSTS:
                firsts[FIRSTS * sector + times[sector]] = ids[name]
            times[sector] = min(times[sector] + 1, 255)
        if seen:
            again[name] += seen
            distance = offset - scan
            place = ('behind, far' if distance < -half else 'behind' if distance < 0 else
                     'ahead' if distance < half else 'ahead, far')
            where[(name, place)] += seen
    mb = 1e6
    print('%.1f MB read in %d reads, %.1f MB of them again' %
          (sum(total.values()) / mb, len(events), sum(again.values()) / mb))
    print('\nread (MB)  reads  again (MB)  reader')
    for name, _ in total.most_common(30):
        print('%9.1f %6d %11.1f  %s' % (total[name] / mb, count[name], again[name] / mb, name))
    print('\nread again (MB), by where from the scan (far: past %d MiB)' % (half >> 20))
    for name, bytes_again in again.most_common(20):
        places = ', '.join('%s %.1f' % (p, where[(name, p)] / mb)
                           for p in ('behind, far', 'behind', 'ahead', 'ahead, far')
                           if where[(name, p)])
        print('%9.1f  %s  [%s]' % (bytes_again / mb, name, places))
    if before_scan:
        print('\nthe scan read again what these read before it (MB)')
        for name, bytes_before in before_scan.most_common(10):
            print('%9.1f  %s' % (bytes_before / mb, name))
    print_times(times, firsts, by_id)


def first_frame(name):
    """The reader by its first frame; the scan's pass as 'scan'."""
    frames = name.split(' < ')
    if any(frame.startswith(PASS) for frame in frames):
        return 'scan'
    first = frames[0] if frames[0] != 'kv::' or len(frames) == 1 else frames[1]
    return first.replace('kv::', '').replace('[abi:cxx11]', '')


def print_times(times, firsts, by_id):
    mb = 1e6
    bytes_by = collections.Counter(times)
    twice = bytes_by[2] * SECTOR
    more = sum(n for t, n in bytes_by.items() if t > 2) * SECTOR
    beyond = sum((t - 2) * n for t, n in bytes_by.items() if t > 2) * SECTOR
    print('\nread once %.1f MB, twice %.1f MB, three times or more %.1f MB '
          '(%.1f MB of reads beyond a second)' % (bytes_by[1] * SECTOR / mb, twice / mb,
                                                  more / mb, beyond / mb))
    orders = collections.Counter()
    for sector, t in enumerate(times):
        if t > 2:
            ids = firsts[FIRSTS * sector:FIRSTS * sector + min(t, FIRSTS)]
            orders[' > '.join(first_frame(by_id[i]) for i in ids)] += SECTOR
    if orders:
        print('read three times or more (MB), by its first %d readers' % FIRSTS)
        for order, count in orders.most_common(10):
            print('%9.1f  %s' % (count / mb, order))


if __name__ == '__main__':
    main()
