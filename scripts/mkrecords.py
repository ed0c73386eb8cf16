#!/usr/bin/env python3
"""Builds a fixed-record text file from a readable source.

Source lines are "NUMBER TEXT" (blank lines and lines starting with '#' are
skipped; a TEXT of "<blank>" stands for one blank, trailing blanks are kept).
Record i of the output (from 0) holds number BASE + i + 1 as
"NUMBER;TEXT;", padded with blanks to 79 bytes and ended by a newline, so
every record is exactly 80 bytes. Numbers without a source line get the
--gap text. Usage: mkrecords.py --base N [--gap TEXT] SOURCE OUTPUT
"""
import argparse
import sys

RECORD = 80


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--base', type=int, default=0)
    ap.add_argument('--gap', default='')
    ap.add_argument('source')
    ap.add_argument('output')
    args = ap.parse_args()

    texts = {}
    with open(args.source, encoding='ascii') as f:
        for lineno, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line.strip() or line.startswith('#'):
                continue
            num, _, text = line.partition(' ')
            where = f'{args.source}:{lineno}'
            if not num.isdigit() or int(num) <= args.base:
                sys.exit(f'{where}: bad number {num!r}')
            n = int(num)
            if n in texts:
                sys.exit(f'{where}: {n} given twice')
            if text == '<blank>':
                text = ' '
            if not text or ';' in text or '\0' in text:
                sys.exit(f'{where}: text empty or holds a ";"')
            texts[n] = text

    last = max(texts)
    out = bytearray()
    for n in range(args.base + 1, last + 1):
        text = texts.get(n, args.gap)
        rec = f'{n};{text};'.encode('ascii')
        if len(rec) > RECORD - 1:
            sys.exit(f'{args.source}: record {n} longer than {RECORD - 1} bytes')
        out += rec.ljust(RECORD - 1, b' ') + b'\n'
    with open(args.output, 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
