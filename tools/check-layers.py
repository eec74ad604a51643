#!/usr/bin/env python3
"""Fails when a source includes a header of a higher layer.

The layers, lowest first: json, wire (event writer, messages and events), hardware (the interface,
with its sim and coreaudio implementations), router, process. Programs built on top of the protocol
(console) sit beside the process. A file may include its own layer and any layer below it.
"""
import pathlib
import re
import sys

RANK = {"json": 0, "wire": 1, "hardware": 2, "router": 3, "process": 4, "console": 4}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.MULTILINE)

src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "src")
faults = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".hpp", ".h") or "apple_decls" in path.parts:
        continue
    layer = path.relative_to(src).parts[0]
    if layer not in RANK:
        faults.append(f"{path}: not in a known layer")
        continue
    for match in INCLUDE.finditer(path.read_text()):
        target = match.group(1)
        if target not in RANK:
            faults.append(f"{path}: includes {target}/, which is no layer")
        elif RANK[target] > RANK[layer] or (target != layer and RANK[target] == RANK[layer]):
            faults.append(f"{path}: {layer}/ includes {target}/, a higher layer")
for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
