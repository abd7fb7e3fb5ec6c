#!/usr/bin/env python3
"""Copy every template from module A to module B and read each copy back.

    sync.py /dev/ttyUSB0 /dev/ttyUSB1 [BAUD]
"""
import sys

import quorvane

source, target = sys.argv[1], sys.argv[2]
baud = int(sys.argv[3]) if len(sys.argv) > 3 else 115200
failed = []
with quorvane.Module.open(source, baud) as a, quorvane.Module.open(target, baud) as b:
    for slot in a.enrolled_slots():
        template = a.get_template(slot)
        try:
            if b.is_slot_used(slot):
                b.delete_template(slot)
            b.put_template(slot, template)
            if b.get_template(slot) != template:
                raise quorvane.Error(0, "reads back otherwise")
            print(f"{slot}: copied")
        except quorvane.Error as e:
            failed.append(slot)
            print(f"{slot}: {e}", file=sys.stderr)
sys.exit(1 if failed else 0)
