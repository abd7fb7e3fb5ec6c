#!/usr/bin/env python3
"""Checks every #include of the sources against the layers of the core.

A layer may include its own headers and those of the layers it stands on;
the front ends on the public API may include <quorvane/...> and their own
headers only. Prints each include that breaks a rule (file, line, rule) and
any circle between folders; exits 1 when there is one.

With --pending FILE, the includes listed there ("path: header" lines) are
known work still to be moved and do not fail the check; one that is gone
from the sources fails it, so the list only ever shrinks.
"""
import os
import re
import sys

CORE = ["util", "win32", "serial", "scsi", "crypt", "imaging", "protocol", "module", "flows", "dialog"]
BASE = {"util", "win32"}
BELOW_PROTOCOL = BASE | {"serial", "scsi", "crypt", "imaging"}

# What each folder may include, beside itself.
RULES = {
    "util": BASE,
    "win32": BASE,
    "serial": BASE,
    # The virtual drive proves its secret with crypt's HMAC.
    "scsi": BASE | {"crypt"},
    "crypt": BASE,
    "imaging": BASE,
    "protocol": BELOW_PROTOCOL,
    "module": BELOW_PROTOCOL | {"protocol", "quorvane"},
    "quorvane": set(),
    "flows": BELOW_PROTOCOL | {"protocol", "module", "quorvane"},
    "dialog": BELOW_PROTOCOL | {"protocol", "module", "flows", "quorvane"},
    # The skins: what both dialogs share, the public API, and the base helpers.
    "app": {"dialog", "quorvane"} | BASE,
    "winapp": {"dialog", "quorvane"} | BASE,
    # Front ends on the public API alone.
    "cli": {"quorvane"},
    "python": {"quorvane"},
    "examples": {"quorvane"},
    "capi": {"quorvane"},
    "serve": {"quorvane"},
    # The module side: the wire, crypt, the virtual drive's frame, util.
    "sim": {"protocol", "crypt", "scsi", "util"},
}

WHY = {
    "cli": "the CLI uses the public API alone (<quorvane/...>)",
    "python": "the Python module uses the public API alone (<quorvane/...>)",
    "examples": "the examples use the public API alone (<quorvane/...>)",
    "capi": "the C interface sits on the public API alone (<quorvane/...>)",
    "serve": "the web service uses the public API alone (<quorvane/...>)",
    "app": "a dialog skin uses dialog/, the public API, util/ and win32/",
    "winapp": "a dialog skin uses dialog/, the public API, util/ and win32/",
    "sim": "the simulator uses protocol/, crypt/, scsi/ and util/",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
TARGETS = set(CORE) | {"quorvane"}


def folder_of(path):
    parts = path.split("/")
    if parts[0] == "src":
        if parts[1] == "core":
            return parts[2] if len(parts) > 3 else None
        return parts[1]
    if parts[0] == "include":
        return "quorvane"
    return parts[0]


def rule_text(folder):
    if folder in WHY:
        return WHY[folder]
    allowed = sorted(RULES[folder])
    return "%s/ may use %s" % (folder, ", ".join(f + "/" for f in allowed) if allowed else "nothing above the OS")


def scan(root):
    problems = []
    edges = {}
    for top in ("src", "include", "python", "examples"):
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".hpp", ".cpp", ".c", ".rc")):
                    continue
                path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
                owner = folder_of(path)
                if owner is None or owner not in RULES:
                    continue
                with open(os.path.join(root, path), errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m or "/" not in m.group(2):
                            continue
                        target = m.group(2).split("/")[0]
                        if target not in TARGETS or target == owner:
                            continue
                        edges.setdefault(owner, set()).add(target)
                        if target not in RULES[owner]:
                            problems.append("%s:%d: includes %s: %s" % (path, number, m.group(2), rule_text(owner)))
    return problems, edges


def circles(edges):
    found = []
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def read_pending(path):
    pending = set()
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                pending.add(line)
    return pending


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if "--pending" in sys.argv:
        args = [a for a in args if a != sys.argv[sys.argv.index("--pending") + 1]]
    root = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "..")
    problems, edges = scan(os.path.abspath(root))
    loops = circles(edges)
    if "--pending" in sys.argv:
        pending = read_pending(sys.argv[sys.argv.index("--pending") + 1])
        keys = {p.split(":")[0] + ": " + p.split(": includes ")[1].split(":")[0] for p in problems}
        problems = [p for p in problems if p.split(":")[0] + ": " + p.split(": includes ")[1].split(":")[0] not in pending]
        for gone in sorted(pending - keys):
            problems.append("%s: listed as pending but no longer included; take it off the list" % gone)
    for p in problems:
        print(p)
    for loop in loops:
        print("circle between folders: " + " -> ".join(loop))
    if "--graph" in sys.argv:
        for owner in sorted(edges):
            print("%s -> %s" % (owner, ", ".join(sorted(edges[owner]))))
    return 1 if problems or loops else 0


if __name__ == "__main__":
    sys.exit(main())
