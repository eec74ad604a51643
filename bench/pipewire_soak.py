#!/usr/bin/env python3
"""audio-router on a private PipeWire server as hardware that fails: what a thousand runs leave
behind, and how soon the router tells of a cut path and of a server that goes and comes back.

usage: pipewire_soak.py BUILD_DIR [--runs N] [--repeats K]

Starts the tests' private PipeWire server (tests/pipewire/server.conf: "Test MADI" 64/64 and "Test
Desk" 8/8, virtual, quantum pinned) in a folder of its own with tests/pipewire/run-server.sh, runs
BUILD_DIR/audio-router on it (AUDIO_ROUTER_HARDWARE=pipewire) and measures:

  - runs: N starts and stops of routing between the two devices (one route, the default buffer),
    back to back as a controller sends them; the router's open descriptors, threads and resident
    memory after the first and every N/10 runs, each read once its node has left the graph, and the
    time a start and a stop take;
  - cuts, K times each: another program destroys the router's node (pw-cli destroy), or removes one
    of its links (pw-link -d); the time from the program's launch (its own start included) to the
    router's error event, and its message; beside it, what each program takes by itself;
  - the server going and coming back, K times: the server is stopped while routing runs
    (run-server.sh stop, SIGTERM); the time from the signal to the router's error; then it is
    started again (run-server.sh restart, which returns once a client's roundtrip comes back); the
    time from then to the devices event that lists both devices again, and whether a start then
    answers running.

Prints medians with the smallest and largest. Linux only (reads /proc); needs PipeWire's programs
(pipewire, pw-cli, pw-link, pw-dump).
"""
import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "tests", "pipewire", "run-server.sh")
START = {"cmd": "start", "madi": "test-madi", "interface": "test-desk",
         "routes": [{"from": "madi", "in": 1, "to": "interface", "out": 1}]}


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="router-pipewire-soak-")

    def run(self, action):
        done = subprocess.run(["sh", SCRIPT, action, self.dir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        if done.returncode != 0:
            sys.exit(f"run-server.sh {action}: " + done.stdout.strip())

    def pid(self):
        with open(os.path.join(self.dir, "pid")) as f:
            return int(f.read())

    def environment(self):
        env = {k: v for k, v in os.environ.items() if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR")}
        env["PIPEWIRE_RUNTIME_DIR"] = os.path.join(self.dir, "runtime")
        env["AUDIO_ROUTER_HARDWARE"] = "pipewire"
        return env

    def tool(self, *command):
        return subprocess.run(list(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=self.environment())

    def close(self):
        self.run("stop")
        shutil.rmtree(self.dir, ignore_errors=True)


class Router:
    def __init__(self, executable, env):
        self.process = subprocess.Popen([executable], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        bufsize=1, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.event("ready")

    def _read(self):
        for line in self.process.stdout:
            self.lines.put((time.monotonic(), json.loads(line)))
        self.lines.put((time.monotonic(), None))

    def send(self, command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def event(self, *names, timeout=30):
        """The next event of those names, with the time it was read."""
        deadline = time.monotonic() + timeout
        while True:
            at, event = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            if event is None:
                raise RuntimeError("the router ended")
            if event["event"] in names:
                return at, event

    def holdings(self):
        pid = self.process.pid
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        status = dict(line.split(":", 1) for line in open(f"/proc/{pid}/status"))
        return descriptors, int(status["Threads"]), int(status["VmRSS"].split()[0])

    def close(self):
        self.send({"cmd": "quit"})
        self.process.wait(timeout=10)


def own_nodes(server, router):
    # pw-dump may follow the graph with a second array of what changed meanwhile: the first counts.
    graph, _ = json.JSONDecoder().raw_decode(server.tool("pw-dump", "--no-colors").stdout or "[]")
    def props(o):
        return (o.get("info") or {}).get("props") or {}
    clients = {o["id"] for o in graph if o.get("type", "").endswith(":Client")
               and props(o).get("application.process.id") == router.process.pid}
    return [o for o in graph if o.get("type", "").endswith(":Node") and props(o).get("client.id") in clients]


def settled_holdings(server, router):
    """What the router holds once the node of its last run has left the graph."""
    deadline = time.monotonic() + 10
    while own_nodes(server, router) and time.monotonic() < deadline:
        time.sleep(0.02)
    return router.holdings()


def start(router):
    router.send(START)
    return router.event("running", "error")[1]


def summary(values, unit="ms", scale=1000.0):
    values = sorted(v * scale for v in values)
    return f"median {statistics.median(values):.0f} {unit} (from {values[0]:.0f} to {values[-1]:.0f}, {len(values)} times)"


def runs(server, executable, count):
    print(f"{count} starts and stops, back to back:")
    router = Router(executable, server.environment())
    starts, stops = [], []
    for run in range(count):
        begun = time.monotonic()
        running = start(router)
        if running["event"] != "running":
            sys.exit(f"run {run}: {running}")
        started = time.monotonic()
        router.send({"cmd": "stop"})
        router.event("stopped")
        starts.append(started - begun)
        stops.append(time.monotonic() - started)
        if run == 0 or (run + 1) % max(1, count // 10) == 0:
            descriptors, threads, rss = settled_holdings(server, router)
            print(f"  after {run + 1:5d}: {descriptors} descriptors, {threads} threads, {rss} KiB resident")
    print("  start:", summary(starts))
    print("  stop: ", summary(stops))
    router.close()


def cuts(server, executable, repeats):
    print(f"cuts by another program, {repeats} times each:")
    router = Router(executable, server.environment())
    cases = {
        "pw-cli destroy of the node": lambda: ["pw-cli", "destroy", str(own_nodes(server, router)[0]["id"])],
        "pw-link -d of one link": lambda: ["pw-link", "-d", "test-madi-in:capture_5",
                                           "zelk-audio-router:Test MADI in 5"],
    }
    # What the programs take by themselves, start to exit, doing something harmless.
    for name, harmless in (("pw-cli", ["pw-cli", "info", "0"]), ("pw-link", ["pw-link", "-o"])):
        times = []
        for _ in range(repeats):
            launched = time.monotonic()
            server.tool(*harmless)
            times.append(time.monotonic() - launched)
        print(f"  {name} by itself ({' '.join(harmless[1:])}): {summary(times)}")
    for name, command in cases.items():
        delays, messages = [], set()
        for _ in range(repeats):
            if start(router)["event"] != "running":
                sys.exit("a start failed")
            cut = command()
            launched = time.monotonic()
            done = server.tool(*cut)
            if done.returncode != 0:
                sys.exit(f"{' '.join(cut)}: {done.stdout}")
            at, error = router.event("error")
            router.event("stopped")
            delays.append(at - launched)
            messages.add(error["message"])
        print(f"  {name}: {summary(delays)} after the program was launched; {' / '.join(sorted(messages))}")
    router.close()


def restarts(server, executable, repeats):
    print(f"the server stopped while routing and started again, {repeats} times:")
    router = Router(executable, server.environment())
    told, back, routed, messages = [], [], 0, set()
    for _ in range(repeats):
        if start(router)["event"] != "running":
            sys.exit("a start failed")
        gone = time.monotonic()
        server.run("stop")  # SIGTERM; returns once the server has exited
        at, error = router.event("error")
        router.event("stopped")
        told.append(at - gone)
        messages.add(error["message"])
        server.run("restart")
        answering = time.monotonic()
        while True:
            at, devices = router.event("devices")
            uids = {device["uid"] for device in devices["devices"]}
            if {"test-madi", "test-desk"} <= uids:
                break
        back.append(at - answering)
        if start(router)["event"] == "running":
            routed += 1
        router.send({"cmd": "stop"})
        router.event("stopped")
    print(f"  the message, after SIGTERM to the server: {summary(told)}; {' / '.join(sorted(messages))}")
    print(f"  both devices listed again, after run-server.sh saw the server answer: {summary(back)}")
    print(f"  a start then answered running {routed} times of {repeats}")
    router.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    if not shutil.which("pipewire"):
        sys.exit("the pipewire program is not installed (Debian: pipewire-bin)")
    executable = os.path.join(args.build, "audio-router")
    server = Server()
    server.run("start")
    try:
        with open("/proc/loadavg") as f:
            print("load average at start:", " ".join(f.read().split()[:3]))
        runs(server, executable, args.runs)
        cuts(server, executable, args.repeats)
        restarts(server, executable, args.repeats)
        with open("/proc/loadavg") as f:
            print("load average at end:", " ".join(f.read().split()[:3]))
    finally:
        server.close()


if __name__ == "__main__":
    main()
