#!/usr/bin/env python3
"""Watch the router work: starts it on the simulated devices, lists them, routes a few channels and
shows the meters for a few seconds, one bar per route, then stops.

usage: demo.py PATH-TO-audio-router [seconds]
"""
import json
import subprocess
import sys
import time

ROUTES = [
    {"from": "madi", "in": 1, "to": "interface", "out": 1},
    {"from": "madi", "in": 6, "to": "interface", "out": 2},
    {"from": "madi", "in": 12, "to": "interface", "out": 2},  # mixed with the one above
    {"from": "madi", "in": 24, "to": "interface", "out": 3},
    {"from": "madi", "in": 40, "to": "madi", "out": 40},
    {"from": "interface", "in": 1, "to": "madi", "out": 1},
    {"from": "interface", "in": 8, "to": "madi", "out": 2},
    {"from": "madi", "in": 99, "to": "madi", "out": 1},  # past the MADI side: dropped
]
FLOOR_DB = -60.0
WIDTH = 40


def describe(route):
    return f'{route["from"]:>9} in {route["in"]:<2} → {route["to"]:>9} out {route["out"]:<2}'


def bar(db):
    filled = 0 if db <= FLOOR_DB else round((min(db, 0.0) - FLOOR_DB) / -FLOOR_DB * WIDTH)
    return "█" * filled + "·" * (WIDTH - filled)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    router = subprocess.Popen([sys.argv[1]], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(**command):
        router.stdin.write(json.dumps(command) + "\n")
        router.stdin.flush()

    def event(name):
        for line in router.stdout:
            message = json.loads(line)
            if message["event"] == name:
                return message
            if message["event"] == "error":
                sys.exit("router: " + message["message"])
        sys.exit("the router ended early")

    event("ready")
    send(cmd="devices")
    devices = event("devices")["devices"]
    print("Devices:")
    for device in devices:
        print(f'  {device["name"]:<20} {device["uid"]:<16} {device["inputs"]:>3} in {device["outputs"]:>3} out'
              f'  {device["rate"] / 1000:.1f} kHz')
    uids = [device["uid"] for device in devices]
    madi = "sim-madi" if "sim-madi" in uids else uids[0]
    interface = "sim-desk" if "sim-desk" in uids else next(uid for uid in uids if uid != madi)

    send(cmd="start", madi=madi, interface=interface, buffer=64, routes=ROUTES)
    running = event("running")
    print(f'\nRouting {running["madi"]} ⇄ {running["interface"]} at {running["rate"] / 1000:.1f} kHz, '
          f'{running["buffer"]} frames, {running["latencyMs"]} ms; dropped routes: {running["dropped"]}\n')

    live = sys.stdout.isatty()
    deadline = time.monotonic() + seconds
    shown = 0
    while time.monotonic() < deadline:
        peaks = event("levels")["peaks"]
        shown += 1
        if not live and shown % 5:
            continue  # a frame every half second when not on a terminal
        if live and shown > 1:
            print(f"\x1b[{len(ROUTES)}A", end="")
        for route, db in zip(ROUTES, peaks):
            print(f"  {describe(route)}  {bar(db)} {db:7.1f} dB")
        if not live:
            print()

    send(cmd="stop")
    event("stopped")
    print("\nstopped")
    send(cmd="quit")
    router.wait(timeout=5)


if __name__ == "__main__":
    main()
