#!/usr/bin/env python3
"""A small controller of audio-router, to copy from. Python's standard library only.

    controller.py [--router PATH] [--madi UID] [--interface UID] [--seconds N] [-- ROUTER ARGUMENTS...]

It starts the router as its child, lists the devices, starts routing two interfaces, prints the
meters as text bars, changes the route table once, and quits cleanly on Ctrl-C (or by itself after
--seconds). Everything it does is one JSON object per line on the router's standard input and
output; docs/protocol.md is the reference.

    examples/controller.py --router build/audio-router-sim -- --scenario examples/demo-scenario.json

Without --madi and --interface it takes the first two listed devices that run at the same rate.
Arguments after "--" go to the router: audio-router-sim takes --scenario and --control.
Exit status: 0 after Ctrl-C or --seconds, 1 when routing cannot start or stops by itself, 2 for a
usage error.
"""
import argparse
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Router:
    """The router as a child process: commands go in as lines, events come out on a queue."""

    def __init__(self, command):
        # A session of its own: Ctrl-C at the terminal then reaches only this controller, which ends
        # the router in order (quit) instead of both dying at once.
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, encoding="utf-8", bufsize=1, start_new_session=True)
        self.events = queue.Queue()
        # Read events on a thread of their own, all the time: levels come ten times a second while
        # routing runs, and a router whose output pipe is full waits until someone reads it.
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            try:
                event = json.loads(line)
            except ValueError:
                continue  # the router writes only JSON objects; skip anything else all the same
            if isinstance(event, dict):
                self.events.put(event)
        self.events.put(None)  # the router has ended

    def send(self, cmd, **members):
        self.process.stdin.write(json.dumps({"cmd": cmd, **members}) + "\n")
        self.process.stdin.flush()

    def next(self, *names, timeout=10.0):
        """The next event with one of these names; others that come first (levels, devices) are
        passed over. None when the router has ended or nothing came in time."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                event = self.events.get(timeout=left)
            except queue.Empty:
                return None
            if event is None or event["event"] in names:
                return event
        return None

    def quit(self):
        """quit ends routing and the process, and answers nothing; then wait for the exit."""
        try:
            self.send("quit")
            self.process.stdin.close()
        except (BrokenPipeError, ValueError):
            pass  # it has gone already
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def choose_pair(devices, madi, interface):
    """The UIDs to route: as given, or the first two devices that run at the same rate."""
    if madi and interface:
        return madi, interface
    for first in devices:
        for second in devices:
            if first is not second and first["rate"] == second["rate"] and first["rate"] > 0:
                return first["uid"], second["uid"]
    return None, None


def meter_bar(db, width=30):
    """A peak in dB as a bar over -60…0 dB."""
    filled = round(width * min(max((db + 60) / 60, 0.0), 1.0))
    return "#" * filled + "." * (width - filled)


def route_name(route):
    side = {"madi": "MADI", "interface": "Interface"}
    return f"{side[route['from']]} {route['in']} -> {side[route['to']]} {route['out']}"


def show_meters(routes, peaks, dropped):
    # One peak per route position, in the order of the list sent; a dropped route meters -120.
    for position, (route, db) in enumerate(zip(routes, peaks)):
        level = "dropped" if position in dropped else f"{db:6.1f} dB"
        print(f"  {route_name(route):28} {meter_bar(db)} {level}")
    print(flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--router", default=os.path.join(HERE, "..", "build", "audio-router-sim"),
                        help="the router to start (default: build/audio-router-sim)")
    parser.add_argument("--madi", help="UID of the MADI interface")
    parser.add_argument("--interface", help="UID of the second interface")
    parser.add_argument("--seconds", type=float, help="quit by itself after this long")
    parser.add_argument("router_arguments", nargs="*", help="after --: arguments for the router")
    options = parser.parse_args()

    # Ctrl-C and SIGTERM both end the loop below, and from there the router is ended in order.
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    try:
        router = Router([options.router] + options.router_arguments)
    except OSError as error:
        print(f"controller: cannot start {options.router}: {error}", file=sys.stderr)
        return 1
    try:
        return control(router, options, stop)
    finally:
        router.quit()


def control(router, options, stop):
    ready = router.next("ready")
    if ready is None:
        print("controller: the router ended before it was ready", file=sys.stderr)
        return 1
    print(f"router ready, protocol version {ready['version']}")

    router.send("devices")
    listed = router.next("devices")
    if listed is None:
        print("controller: no device list from the router", file=sys.stderr)
        return 1
    devices = listed["devices"]
    for device in devices:
        print(f"  {device['uid']:20} {device['name']:24} {device['inputs']:3} in {device['outputs']:3} out"
              f"  {device['rate'] / 1000:.1f} kHz")
    madi, interface = choose_pair(devices, options.madi, options.interface)
    if not madi:
        print("controller: no two devices run at the same rate", file=sys.stderr)
        return 1

    with open(os.path.join(HERE, "demo-routes.json"), encoding="utf-8") as f:
        routes = json.load(f)
    router.send("start", madi=madi, interface=interface, routes=routes)
    # A start answers running, or exactly one error (and then nothing runs).
    answer = router.next("running", "error")
    if answer is None or answer["event"] == "error":
        print(f"controller: {answer['message'] if answer else 'no answer to start'}", file=sys.stderr)
        return 1
    dropped = set(answer["dropped"])
    print(f"running {answer['madi']} <-> {answer['interface']} at {answer['rate'] / 1000:.1f} kHz, "
          f"{answer['buffer']} frames, {answer['latencyMs']} ms; dropped positions: {sorted(dropped)}")

    deadline = time.monotonic() + options.seconds if options.seconds else None
    changed = False
    answered = True  # levels are for the list sent last only once its running answer is in
    shown = 0.0
    while not stop.is_set() and not (deadline and time.monotonic() >= deadline):
        try:
            event = router.events.get(timeout=0.1)
        except queue.Empty:
            continue
        if event is None:
            print("controller: the router ended", file=sys.stderr)
            return 1
        name = event["event"]
        if name == "levels" and answered and time.monotonic() - shown >= 1.0:
            show_meters(routes, event["peaks"], dropped)
            shown = time.monotonic()
            if not changed:
                # Replace the table while routing runs: here, every route but the last. The
                # answer is running again, with the dropped positions of the new list.
                routes = routes[:-1]
                router.send("routes", routes=routes)
                changed, answered = True, False
        elif name == "running":
            answered = True
            dropped = set(event["dropped"])
            print(f"route table changed: {len(routes)} routes, dropped positions: {sorted(dropped)}")
        elif name == "error":
            # Unasked while routing runs: a device went away or changed its rate. stopped follows.
            print(f"controller: {event['message']}", file=sys.stderr)
        elif name == "stopped":
            print("routing stopped", file=sys.stderr)
            return 1
        # devices comes whenever the system's device list (or a listed rate) changes: a real
        # controller updates its list here.
    print("quitting")
    return 0


if __name__ == "__main__":
    sys.exit(main())
