#!/usr/bin/env python3
"""Fails when a folder under src/ includes a folder above it.

The floors are listed from the ground up; a file may include its own folder and the folders
below it. A folder missing from the list fails too, so a new one has to be given its floor.
Exceptions need a line in ALLOWED with the reason.
"""
import pathlib
import re
import sys

FLOORS = [
    "core",                # ground: json, results, locks, text, crypto, secrets, clock, pool
    "net",                 # tls, tcp, http, url, imap, smtp
    "records",             # plain records the vault and the state hold
    "vault",               # durable write, envelope, vault record
    "state",               # the shared application state, device preferences, app password
    "mime",                # MIME wrapper and media types
    "invitations",         # calendar content in mail: scan, calendar text, Outlook and TNEF
    "calendar",            # calendar file, rules, expansion, iCalendar, remote calendars
    "mail",                # accounts, IMAP operations, sending, contacts, monitor, sign-in
    "store",               # the encrypted mail store
    "invitation_actions",  # invitation targets, merge, replies
    "knowledge",           # the knowledge service
    "assistant",           # writing assistant, semantic index
    "cloud",               # cloud account, profile sync, customer mail
    "app",                 # router, command layer, start-up
    "shell",               # the window
]

# (from folder, to folder): why the edge cannot be broken.
ALLOWED = {}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]*"', re.M)


def check(src: pathlib.Path) -> list[str]:
    rank = {name: i for i, name in enumerate(FLOORS)}
    faults = []
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        if folder.name not in rank:
            faults.append(f"src/{folder.name}/ has no floor: add it to FLOORS in {pathlib.Path(__file__).name}")
            continue
        for path in sorted(folder.rglob("*")):
            if path.suffix not in (".hpp", ".cpp", ".h", ".cc"):
                continue
            text = path.read_text(encoding="utf-8", errors="replace")
            for target in INCLUDE.findall(text):
                if not (src / target).is_dir() or target == folder.name:
                    continue
                if target not in rank:
                    continue  # reported once, as a folder without a floor
                if rank[target] > rank[folder.name] and (folder.name, target) not in ALLOWED:
                    faults.append(f"{path.relative_to(src.parent)} includes {target}/, a floor above {folder.name}/")
    return faults


def main(argv: list[str]) -> int:
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parents[2]
    faults = check(root / "src")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
