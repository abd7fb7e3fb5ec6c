#!/usr/bin/env python3
"""People and their templates in SQLite; the modules only hold copies.

    database.py people.db enroll NAME --port /dev/ttyUSB0   # at the enrollment desk
    database.py people.db push --port /dev/ttyUSB1          # to a door's module
    database.py people.db identify --port /dev/ttyUSB1      # who is at the door

A person's row id is their slot on every module.
"""
import argparse
import sqlite3
import sys

import quorvane


def enroll(db, m, name):
    # The desk's module is only a scanner: its slot is free again afterwards.
    slot = m.first_empty_slot()
    m.enroll(slot, callback=lambda step, press, presses, text: print(text))
    template = m.get_template(slot)
    m.delete_template(slot)
    with db:
        row = db.execute("INSERT INTO people (name, template) VALUES (?, ?)", (name, template))
    print(f"{name} is number {row.lastrowid}")


def push(db, m):
    for person_id, name, template in db.execute("SELECT id, name, template FROM people"):
        if m.is_slot_used(person_id):
            m.delete_template(person_id)
        m.put_template(person_id, template)
        print(f"{name} -> slot {person_id}")


def identify(db, m):
    print("Place a finger")
    result = m.identify()
    row = db.execute("SELECT name FROM people WHERE id = ?", (result.slot,)).fetchone()
    if not result.matched or row is None:
        print("unknown")
        return 1
    print(row[0])
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("database")
    p.add_argument("command", choices=["enroll", "push", "identify"])
    p.add_argument("name", nargs="?")
    p.add_argument("--port", required=True)
    p.add_argument("--baud", type=int, default=115200)
    args = p.parse_args()
    if args.command == "enroll" and not args.name:
        p.error("enroll needs a NAME")

    db = sqlite3.connect(args.database)
    db.execute("CREATE TABLE IF NOT EXISTS people (id INTEGER PRIMARY KEY, name TEXT NOT NULL, template BLOB NOT NULL)")
    try:
        with quorvane.Module.open(args.port, args.baud) as m:
            if args.command == "enroll":
                enroll(db, m, args.name)
            elif args.command == "push":
                push(db, m)
            else:
                return identify(db, m)
    except quorvane.Error as e:
        print(e, file=sys.stderr)
        return 1
    finally:
        db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
