#!/usr/bin/env python3
"""A small controller of audio-router, to copy from. Python's standard library only.

    controller.py [--router PATH] [--list] [--madi UID] [--interface UID] [--seconds N]
                  [-- ROUTER ARGUMENTS...]

It starts the router as its child and lists the devices (with --list, that is all). Then it starts
routing two interfaces, the routes with a gain and a fade, prints the meters as text bars, mutes a
route and unmutes it, changes the route table once, and quits cleanly on Ctrl-C (or by itself after
--seconds), after a last line of the router's stats. Everything it does is one JSON object per line
on the router's standard input and output; docs/protocol.md is the reference.

    examples/controller.py -- --scenario examples/demo-scenario.json

Without --router it starts the router where the README's commands build it: audio-router-sim in
build-release/ (make demo) or build/, else audio-router-sim on the PATH, else audio-router in
build-release/ (make run), build/ or on the PATH. Without --madi and --interface it takes the first
two listed devices that run at the same rate. Arguments after "--" go to the router:
audio-router-sim takes --scenario and --control, audio-router ignores them.
Exit status: 0 after --list, Ctrl-C or --seconds; 1 when no router is found, or routing cannot start
or stops by itself; 2 for a usage error.
"""
import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)  # the source tree, where make builds into build-release/ and build/

# The fade of every change, in milliseconds (the router's own is 20): long enough to hear a route
# come, go or change its gain smoothly.
FADE_MS = 500


def find_router():
    """The router to start, and the places looked at: the simulator before the real router, so that
    the example runs on simulated devices wherever one is built; each first where the README's
    commands build it, then on the PATH."""
    looked = []
    for name in ("audio-router-sim", "audio-router"):
        for build in ("build-release", "build"):
            path = os.path.join(SOURCE, build, name)
            looked.append(path)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                return path, looked
        looked.append(f"{name} on the PATH")
        if found := shutil.which(name):
            return found, looked
    return None, looked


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


def route_sound(route):
    """The route's gain, mute and polarity as text: "+0.0 dB", "-6.0 dB M inv"."""
    return (f"{route.get('gain', 0.0):+5.1f} dB" + (" M" if route.get("mute") else "  ")
            + (" inv" if route.get("invert") else "    "))


def show_meters(routes, peaks, dropped):
    # One peak per route position, in the order of the list sent; a dropped route meters -120. A
    # meter shows the route's source, before its gain, mute and polarity.
    for position, (route, db) in enumerate(zip(routes, peaks)):
        level = "dropped" if position in dropped else f"{db:6.1f} dB"
        print(f"  {route_name(route):28} {route_sound(route)} {meter_bar(db)} {level}")
    print(flush=True)


def toggled(routes, position, flag):
    """The table with one switch of one route flipped ("mute" or "invert"). A route is known to the
    router by its channels, not its position, so only this route's sound changes, over the fade."""
    routes = [dict(route) for route in routes]
    routes[position][flag] = not routes[position].get(flag, False)
    return routes


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--router", help="the router to start (default: found as said above)")
    parser.add_argument("--list", action="store_true", help="only list the devices, then quit")
    parser.add_argument("--madi", help="UID of the MADI interface")
    parser.add_argument("--interface", help="UID of the second interface")
    parser.add_argument("--seconds", type=float, help="quit by itself after this long")
    parser.add_argument("router_arguments", nargs="*", help="after --: arguments for the router")
    options = parser.parse_args()

    path = options.router
    if path is None:
        path, looked = find_router()
        if path is None:
            print("controller: no router found; looked for " + ", ".join(looked) +
                  ". Build one (make run or make demo) or name it with --router.", file=sys.stderr)
            return 1
    print(f"starting {path}")

    # Ctrl-C and SIGTERM both end the loop below, and from there the router is ended in order.
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())

    try:
        router = Router([path] + options.router_arguments)
    except OSError as error:
        print(f"controller: cannot start {path}: {error}", file=sys.stderr)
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
    if options.list:
        return 0
    madi, interface = choose_pair(devices, options.madi, options.interface)
    if not madi:
        print("controller: no two devices run at the same rate", file=sys.stderr)
        return 1

    with open(os.path.join(HERE, "demo-routes.json"), encoding="utf-8") as f:
        routes = json.load(f)
    # A gain in dB per route, where it is not unity: here the first route at half its level.
    routes[0]["gain"] = -6.0
    router.send("start", madi=madi, interface=interface, routes=routes, fade=FADE_MS)
    # A start answers running, or exactly one error (and then nothing runs).
    answer = router.next("running", "error")
    if answer is None or answer["event"] == "error":
        print(f"controller: {answer['message'] if answer else 'no answer to start'}", file=sys.stderr)
        return 1
    dropped = set(answer["dropped"])
    print(f"running {answer['madi']} <-> {answer['interface']} at {answer['rate'] / 1000:.1f} kHz, "
          f"{answer['buffer']} frames, {answer['latencyMs']} ms, changes fade over {FADE_MS} ms; "
          f"dropped positions: {sorted(dropped)}")

    # What to change while routing runs, one step each time the meters are shown: the second route
    # muted, then unmuted (mute is a toggle), then every route but the last. Each change sends the
    # whole table; the fade given at start holds for every change after it.
    steps = [("muted " + route_name(routes[1]), lambda table: toggled(table, 1, "mute")),
             ("unmuted " + route_name(routes[1]), lambda table: toggled(table, 1, "mute")),
             ("removed the last route", lambda table: table[:-1])]
    deadline = time.monotonic() + options.seconds if options.seconds else None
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
            if steps:
                what, change = steps.pop(0)
                routes = change(routes)
                router.send("routes", routes=routes)
                answered = False
                print(what)
        elif name == "running":
            # The answer to routes: the dropped positions of the new list.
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

    # How the run went: the router answers stats only when asked.
    router.send("stats")
    stats = router.next("stats", timeout=5.0)
    if stats is not None:
        print(f"stats: {stats['cycles']} cycles, {stats['silentCycles']} silent, {stats['overloads']} overloads, "
              f"load {stats['load']}% (peak {stats['peakLoad']}%), longest cycle {stats['longestRenderUs']} us")
    print("quitting")
    return 0


if __name__ == "__main__":
    sys.exit(main())
