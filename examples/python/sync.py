#!/usr/bin/env python3
"""Make module B hold exactly the templates of module A, each copy read back.

    sync.py /dev/ttyUSB0 /dev/ttyUSB1 [BAUD]

B may be in use: a slot that differs is rewritten, one A does not hold is
deleted, and a finger B already holds in another slot is no obstacle.
"""
import sys

import quorvane

source, target = sys.argv[1], sys.argv[2]
baud = int(sys.argv[3]) if len(sys.argv) > 3 else 115200
with quorvane.Module.open(source, baud) as a, quorvane.Module.open(target, baud) as b:
    failure = None
    try:
        result = b.mirror(a)
    except quorvane.Error as e:
        if e.result is None:
            raise
        failure, result = e, e.result
    for slot in result.slots:
        print(f"{slot}: copied")
    for slot in result.removed:
        print(f"{slot}: removed")
    if result.same:
        print(f"{result.same} already alike")
    if failure is not None:
        print(f"{result.stopped_at or '-'}: {failure}", file=sys.stderr)
sys.exit(1 if failure else 0)
