#!/usr/bin/env python3
"""Process figures of the router on the simulated audio system, and its soak mode.

usage: process_figures.py BUILD_DIR [--sample SECONDS] [--protocol-soak SECONDS]
       process_figures.py BUILD_DIR --soak-minutes MINUTES [--swaps K,K,...]
       process_figures.py BUILD_DIR --churn-minutes MINUTES
       process_figures.py BUILD_DIR --stalls RUNS [--sample SECONDS] [--before OTHER_BUILD_DIR]

Without --soak-minutes, measures on audio-router-sim with its control socket:
  - wake-ups per second while idle (context switches of all threads),
  - resident memory idle and while routing 256 routes,
  - CPU seconds per second while routing 256 routes at 64 frames, split into the IO thread (the
    simulator's cycle plus the render callback), the main thread and the rest, and the same with
    an empty route table, which is the simulator's own work,
  - CPU seconds per second while routing 256 routes at 64 frames on the built-in device set, whose
    inputs carry sines, side by side with a JACK server on its dummy driver (48 kHz, 64 frames, 72
    capture and 72 playback ports, 256 connections in the same pattern) sampled over the same window;
    skipped, and said so, when jackd or libjack is not installed or the server does not start; and
    beside them BUILD_DIR/bench/pacing_floor, the cost of 750 wake-ups a second alone,
  - CPU seconds per second of audio-router on the tests' private PipeWire server (tests/pipewire/),
    routing 256 routes at quantum 64, of that server itself, and of audio-router on the simulator
    routing the same, all three sampled over the same window; skipped, and said so, when PipeWire
    is not installed or the server does not start,
  - the routes -> running round trip while routing runs (the command line encoded beforehand),
  - with --protocol-soak, silent cycles on a steadily routed channel under meters at 10 Hz and 10
    route swaps a second, sent through standard input as a controller would.

With --soak-minutes, runs BUILD_DIR/bench/router_soak for MINUTES at each swap rate K in turn (default
10,100,max): the router in one process for that long, reporting silent cycles on the steady channel
and the router's busy-cycle count, the largest gap between levels events, RSS at start and end,
threads, file descriptors and CPU seconds per second (router_soak --help says more).

With --churn-minutes, churns one audio-router-sim for MINUTES through its protocol and control socket,
as a person and the hardware would: a device plugged in, routing started (256 routes, on the desk or
on the new device in turn), the route table swapped 30 times, the new device's rate changed, the
device unplugged (which ends a run on it), routing stopped; over and over. It prints resident memory,
threads and file descriptors every 30 s and what it did, so that growth shows.

With --stalls, measures the cycle watchdog on audio-router-sim (built-in set, 64 frames): RUNS times,
routing starts, the MADI card's clock stalls (the control request "stall"), and the time from the
stall's reply to the error event is taken; then the median, the least and the most. And the
router's voluntary context switches (its main thread's, /proc/PID/status, and all its threads')
over --sample seconds idle and routing, for this build and, with --before, for another build's
audio-router-sim beside it (one without the watchdog, say), so that the watchdog is shown to add
no wake-up.
Linux only (reads /proc).
"""
import argparse
import ctypes
import ctypes.util
import json
import os
import queue
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


class Router:
    def __init__(self, executable, scenario, control=True, env=None):
        """scenario: a scenario to write to a file, or None for the built-in device set; control:
        whether to open audio-router-sim's control socket (audio-router has none); env: the
        environment of the router, else this one's."""
        self.dir = tempfile.mkdtemp(prefix="router-figures-")
        self.socket_path = os.path.join(self.dir, "sim.sock")
        command = [executable] + (["--control", self.socket_path] if control else [])
        if scenario is not None:
            scenario_path = os.path.join(self.dir, "scenario.json")
            with open(scenario_path, "w") as f:
                json.dump(scenario, f)
            command += ["--scenario", scenario_path]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                        env=env)
        # Read all along, so that levels events never fill the pipe and hold the router up.
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.event("ready")["event"] == "ready"
        if control:
            self.control = socket.socket(socket.AF_UNIX)
            self.control.connect(self.socket_path)
            self.replies = self.control.makefile("r")

    def send(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def event(self, *names):
        while (line := self.lines.get()) is not None:
            event = json.loads(line)
            if event["event"] in names:
                return event
        raise RuntimeError("router ended")

    def ask(self, **request):
        self.control.sendall((json.dumps(request) + "\n").encode())
        reply = json.loads(self.replies.readline())
        assert reply["ok"], reply
        return reply

    def threads(self):
        return process_threads(self.process.pid)

    def rss_kib(self, field="VmRSS"):
        """Resident memory in KiB; field VmHWM gives the most it has ever been."""
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    def close(self):
        self.send(cmd="quit")
        self.process.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


def process_cpu(before, after, seconds):
    """CPU seconds per second of a whole process between two process_threads() readings."""
    ticks = sum(t for _, t, _ in after.values()) - sum(t for _, t, _ in before.values())
    return ticks / CLOCK_TICKS / seconds


def load():
    return "{:.1f}".format(os.getloadavg()[0])


def process_threads(pid):
    """{thread id: (name, cpu ticks, context switches)}"""
    result = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(base + "/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except FileNotFoundError:
            continue
        switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
        result[tid] = (status["Name"].strip(), int(fields[11]) + int(fields[12]), switches)
    return result


class JackDummy:
    """A JACK server on its dummy driver with the 72 + 72 ports of the routing figures and 256
    connections between them, made by a short-lived client, so that only the server runs while
    sampled. start() returns None, or why there is no comparison."""

    CHANNELS = 72

    def __init__(self):
        self.process = None
        self.name = f"router-figures-{os.getpid()}"

    def start(self, routes):
        jackd = shutil.which("jackd")
        library = ctypes.util.find_library("jack")
        if not jackd or not library:
            return "jackd or libjack is not installed (Debian: jackd2)"
        self.process = subprocess.Popen(
            [jackd, "-n", self.name, "-d", "dummy", "-r", "48000", "-p", "64",
             "-C", str(self.CHANNELS), "-P", str(self.CHANNELS)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        jack = ctypes.CDLL(library)
        jack.jack_client_open.restype = ctypes.c_void_p
        jack.jack_client_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_char_p]
        jack.jack_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]
        jack.jack_client_close.argtypes = [ctypes.c_void_p]
        # Quiet: libjack reports each failed attempt while the server comes up on standard error.
        self.quiet = ctypes.CFUNCTYPE(None, ctypes.c_char_p)(lambda message: None)
        jack.jack_set_error_function(self.quiet)
        jack.jack_set_info_function(self.quiet)
        no_start_server, server_name = 0x01, 0x04
        client = None
        for _ in range(50):  # the server needs a moment to come up
            if self.process.poll() is not None:
                return f"jackd exited with status {self.process.returncode} on start"
            status = ctypes.c_int(0)
            client = jack.jack_client_open(b"router-figures", no_start_server | server_name, ctypes.byref(status),
                                           self.name.encode())
            if client:
                break
            time.sleep(0.1)
        if not client:
            self.stop()
            return "no client could join the jackd server"
        sides = [("madi", n) for n in range(1, 65)] + [("interface", n) for n in range(1, 9)]
        port = {side: index + 1 for index, side in enumerate(sides)}
        failed = 0
        for route in routes:
            source = f"system:capture_{port[(route['from'], route['in'])]}".encode()
            destination = f"system:playback_{port[(route['to'], route['out'])]}".encode()
            failed += jack.jack_connect(client, source, destination) != 0
        jack.jack_client_close(client)
        if failed:
            self.stop()
            return f"jackd refused {failed} of {len(routes)} connections"
        return None

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


class PipeWireServer:
    """The tests' private PipeWire server (tests/pipewire/server.conf: "Test MADI" 64/64 and "Test
    Desk" 8/8, virtual, quantum pinned), started and stopped by tests/pipewire/run-server.sh in a
    folder of its own. start() returns None, or why there is no server."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "pipewire", "run-server.sh")

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="router-figures-pipewire-")
        self.pid = None

    def start(self):
        if not shutil.which("pipewire"):
            return "the pipewire program is not installed (Debian: pipewire-bin)"
        started = subprocess.run(["sh", self.SCRIPT, "start", self.dir], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True)
        if started.returncode != 0:
            return "the private PipeWire server did not start: " + started.stdout.strip().splitlines()[-1]
        with open(os.path.join(self.dir, "pid")) as f:
            self.pid = int(f.read())
        return None

    def environment(self):
        """An environment in which audio-router talks to this server and to nothing else."""
        env = {k: v for k, v in os.environ.items() if k not in ("PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR")}
        env["PIPEWIRE_RUNTIME_DIR"] = os.path.join(self.dir, "runtime")
        env["AUDIO_ROUTER_HARDWARE"] = "pipewire"
        return env

    def stop(self):
        subprocess.run(["sh", self.SCRIPT, "stop", self.dir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def scenario(signal=0.5):
    return {"defaultFrameSize": 512, "devices": [
        {"uid": "madi", "name": "MADI", "rate": 48000, "inputs": [64], "outputs": [64],
         "signals": [signal] * 64},
        {"uid": "desk", "name": "Desk", "rate": 48000, "inputs": [2, 2, 2, 2], "outputs": [2, 2, 2, 2],
         "signals": [signal] * 8},
    ]}


def routes_256():
    """256 routes that fan in and fan out over the 72 channels of both sides."""
    routes = []
    sides = [("madi", n) for n in range(1, 65)] + [("interface", n) for n in range(1, 9)]
    for i in range(256):
        source = sides[(i * 7) % 72]
        destination = sides[(i * 11 + i // 72) % 72]
        routes.append({"from": source[0], "in": source[1], "to": destination[0], "out": destination[1]})
    return routes


def sample(router, seconds):
    before = router.threads()
    time.sleep(seconds)
    after = router.threads()
    per_thread = {}
    for tid, (name, ticks, switches) in after.items():
        _, ticks0, switches0 = before.get(tid, (name, 0, 0))
        per_thread[tid] = (name, (ticks - ticks0) / CLOCK_TICKS / seconds, (switches - switches0) / seconds)
    return per_thread


def cpu_split(per_thread, main_tid):
    io = max((cpu for tid, (name, cpu, _) in per_thread.items() if tid != main_tid), default=0.0)
    main = per_thread.get(main_tid, ("", 0.0, 0))[1]
    total = sum(cpu for _, cpu, _ in per_thread.values())
    return total, main, io


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                                     allow_abbrev=False)
    parser.add_argument("build")
    parser.add_argument("--sample", type=float, default=10.0, help="seconds per CPU and wake-up sample")
    parser.add_argument("--protocol-soak", type=float, default=0.0, metavar="SECONDS",
                        help="add the soak through standard input at 10 swaps a second (0: none)")
    parser.add_argument("--soak-minutes", type=float, metavar="MINUTES",
                        help="soak mode: run bench/router_soak this long at each swap rate instead")
    parser.add_argument("--swaps", default="10,100,max", help="soak mode: swap rates per second, or max")
    parser.add_argument("--churn-minutes", type=float, metavar="MINUTES",
                        help="churn mode: starts, stops, plugs, unplugs and swaps this long, memory sampled")
    parser.add_argument("--stalls", type=int, metavar="RUNS",
                        help="watchdog mode: time from a stalled clock to the error over RUNS runs, and wake-ups")
    parser.add_argument("--before", metavar="OTHER_BUILD_DIR",
                        help="watchdog mode: also count the wake-ups of this build's audio-router-sim")
    args = parser.parse_args()
    if args.stalls is not None:
        stalls(os.path.join(args.build, "audio-router-sim"), args.stalls, args.sample,
               os.path.join(args.before, "audio-router-sim") if args.before else None)
        return
    if args.soak_minutes is not None:
        soak(args.build, args.soak_minutes, args.swaps.split(","))
        return
    if args.churn_minutes is not None:
        churn(os.path.join(args.build, "audio-router-sim"), args.churn_minutes)
        return
    executable = os.path.join(args.build, "audio-router-sim")

    router = Router(executable, scenario())
    main_tid = str(router.process.pid)
    time.sleep(1.0)
    idle = sample(router, args.sample)
    wakeups = sum(switches for _, _, switches in idle.values())
    print(f"idle: {wakeups:.2f} wake-ups/s over {args.sample:.0f} s; RSS {router.rss_kib() / 1024:.1f} MiB")

    for label, routes in (("256 routes", routes_256()), ("no routes", [])):
        router.send(cmd="start", madi="madi", interface="desk", buffer=64, routes=routes)
        running = router.event("running", "error")
        assert running["event"] == "running", running
        time.sleep(1.0)
        busy = sample(router, args.sample)
        total, main_cpu, io = cpu_split(busy, main_tid)
        print(f"routing {label} at {running['buffer']} frames: {total:.3f} CPU s/s "
              f"(IO thread {io:.3f}, main thread {main_cpu:.3f}); RSS {router.rss_kib() / 1024:.1f} MiB")

    router.close()
    builtin_beside_jack(executable, os.path.join(args.build, "bench", "pacing_floor"), args.sample)
    pipewire_beside_simulator(os.path.join(args.build, "audio-router"), args.sample)

    router = Router(executable, scenario())
    router.send(cmd="start", madi="madi", interface="desk", buffer=64, routes=routes_256())
    router.event("running")
    # The line is encoded once, before the clock starts: Python's encoder takes about a quarter of a
    # millisecond for 256 routes, which is the controller's own work, not the router's.
    line = json.dumps({"cmd": "routes", "routes": routes_256()}) + "\n"
    trips = []
    for _ in range(200):
        begin = time.perf_counter()
        router.process.stdin.write(line)
        router.process.stdin.flush()
        router.event("running")
        trips.append((time.perf_counter() - begin) * 1000)
    trips.sort()
    print(f"routes -> running round trip over {len(trips)}: median {statistics.median(trips):.3f} ms, "
          f"p95 {trips[int(len(trips) * 0.95)]:.3f} ms, max {trips[-1]:.3f} ms")

    if args.protocol_soak > 0:
        protocol_soak(router, args.protocol_soak)
    router.close()


def builtin_beside_jack(executable, pacing_floor, seconds):
    """256 routes on the built-in set (sines on every input) and a JACK dummy server with 256
    connections, both running and sampled over the same window, with bench/pacing_floor beside them:
    a thread that only sleeps and wakes as the simulator's IO thread does, 750 times a second, which
    is the floor under both figures on this machine."""
    router = Router(executable, None)
    main_tid = str(router.process.pid)
    router.send(cmd="start", madi="sim-madi", interface="sim-desk", buffer=64, routes=routes_256())
    running = router.event("running", "error")
    assert running["event"] == "running", running
    jack = JackDummy()
    try:
        skipped = jack.start(routes_256())
        time.sleep(1.0)
        floor = None
        if os.access(pacing_floor, os.X_OK):
            floor = subprocess.Popen([pacing_floor, f"{seconds:g}"], stdout=subprocess.PIPE, text=True)
        jack_before = None if skipped else process_threads(jack.process.pid)
        busy = sample(router, seconds)
        total, main_cpu, io = cpu_split(busy, main_tid)
        print(f"routing 256 routes on the built-in set (sines) at {running['buffer']} frames: {total:.3f} CPU s/s "
              f"(IO thread {io:.3f}, main thread {main_cpu:.3f})")
        if not skipped and jack.process.poll() is not None:
            skipped = f"jackd exited with status {jack.process.returncode} during the window"
        if skipped:
            print(f"JACK comparison skipped: {skipped}")
        else:
            jack_after = process_threads(jack.process.pid)
            ticks = sum(t for _, t, _ in jack_after.values()) - sum(t for _, t, _ in jack_before.values())
            print(f"jackd -d dummy -r 48000 -p 64, 72 x 72 ports, 256 connections, same window: "
                  f"{ticks / CLOCK_TICKS / seconds:.3f} CPU s/s")
        if floor:
            print(f"pacing alone (bench/pacing_floor, 750 wake-ups/s, same window): {floor.communicate()[0].strip()}")
        else:
            print(f"pacing floor skipped: {pacing_floor} is missing (cmake --build BUILD --target pacing_floor)")
    finally:
        jack.stop()
    router.close()


def pipewire_beside_simulator(executable, seconds):
    """audio-router on the tests' private PipeWire server and audio-router on the simulator's built-in
    set, each routing the same 256 routes at 64 frames (48 kHz, 750 cycles a second), and the
    PipeWire server itself, all three sampled over the same window. On PipeWire the router's inputs
    carry silence (no client plays into the virtual devices), on the simulator sines: the render's
    cost does not depend on the samples."""
    server = PipeWireServer()
    skipped = server.start()
    if skipped:
        print(f"PipeWire comparison skipped: {skipped}")
        server.stop()
        return
    routers = []
    try:
        on_pipewire = Router(executable, None, control=False, env=server.environment())
        routers.append(on_pipewire)
        on_pipewire.send(cmd="start", madi="test-madi", interface="test-desk", buffer=64, routes=routes_256())
        running = on_pipewire.event("running", "error")
        if running["event"] != "running":
            print(f"PipeWire comparison skipped: audio-router on PipeWire answered {json.dumps(running)}")
            return
        on_simulator = Router(executable, None, control=False, env={**os.environ, "AUDIO_ROUTER_HARDWARE": "sim"})
        routers.append(on_simulator)
        on_simulator.send(cmd="start", madi="sim-madi", interface="sim-desk", buffer=64, routes=routes_256())
        simulated = on_simulator.event("running", "error")
        assert simulated["event"] == "running", simulated
        time.sleep(1.0)
        load_before = load()
        pids = {"pipewire": on_pipewire.process.pid, "server": server.pid, "simulator": on_simulator.process.pid}
        before = {name: process_threads(pid) for name, pid in pids.items()}
        time.sleep(seconds)
        after = {name: process_threads(pid) for name, pid in pids.items()}
        cpu = {name: process_cpu(before[name], after[name], seconds) for name in pids}
        print(f"same window of {seconds:g} s, load average {load_before} before and {load()} after:")
        print(f"  audio-router on PipeWire, 256 routes at quantum {running['buffer']}: {cpu['pipewire']:.3f} CPU s/s")
        print(f"  the PipeWire server itself (its virtual devices, links and scheduling): {cpu['server']:.3f} CPU s/s")
        print(f"  audio-router on the simulator (built-in set, sines), 256 routes at {simulated['buffer']} frames: "
              f"{cpu['simulator']:.3f} CPU s/s")
    finally:
        for router in routers:
            router.close()
        server.stop()


def voluntary_switches(pid):
    """(the main thread's voluntary context switches, as /proc/PID/status gives them, and all threads')"""
    with open(f"/proc/{pid}/status") as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                total += int(dict(line.split(":", 1) for line in f if ":" in line)["voluntary_ctxt_switches"])
        except FileNotFoundError:
            continue
    return int(status["voluntary_ctxt_switches"]), total


def switches_over(router, seconds):
    main0, all0 = voluntary_switches(router.process.pid)
    time.sleep(seconds)
    main1, all1 = voluntary_switches(router.process.pid)
    return main1 - main0, all1 - all0


def stalls(executable, runs, seconds, before):
    """The cycle watchdog: how long after the clock master stalls the router says so, and what it
    costs in wake-ups, idle and routing."""
    routes = routes_256()[:8]
    router = Router(executable, None)
    delays = []
    for run in range(runs):
        router.ask(op="stall", uid="sim-madi", ms=0)
        router.send(cmd="start", madi="sim-madi", interface="sim-desk", buffer=64, routes=routes)
        running = router.event("running", "error")
        assert running["event"] == "running", running
        router.ask(op="wait", cycles=200)
        # Spread the stalls over the reporter's 100 ms between looks.
        time.sleep((run % 10) / 100.0)
        begin = time.monotonic()
        router.ask(op="stall", uid="sim-madi", ms=-1)
        error = router.event("error")
        delays.append((time.monotonic() - begin) * 1000)
        assert "stopped running" in error["message"], error
        router.event("stopped")
    router.close()
    delays.sort()
    print(f"stall -> error over {runs} runs: median {statistics.median(delays):.0f} ms, "
          f"least {delays[0]:.0f} ms, most {delays[-1]:.0f} ms")

    for label, path in (("this build", executable), ("before", before)):
        if path is None:
            continue
        router = Router(path, None)
        time.sleep(1.0)
        idle = switches_over(router, seconds)
        router.send(cmd="start", madi="sim-madi", interface="sim-desk", buffer=64, routes=routes)
        assert router.event("running", "error")["event"] == "running"
        time.sleep(1.0)
        routing = switches_over(router, seconds)
        router.close()
        print(f"{label} ({path}): voluntary context switches over {seconds:g} s idle: main thread {idle[0]}, "
              f"all threads {idle[1]}; routing: main thread {routing[0]}, all threads {routing[1]}")


def protocol_soak(router, seconds):
    # The steady channel: MADI in 1 -> desk out 1 at position 0 of every table swapped in.
    steady = [{"from": "madi", "in": 1, "to": "interface", "out": 1}] + routes_256()[1:]
    router.send(cmd="routes", routes=steady)
    router.event("running")
    router.ask(op="outputs", uid="desk")  # a fresh span from here
    deadline = time.monotonic() + seconds
    swaps = 0
    while time.monotonic() < deadline:
        router.send(cmd="routes", routes=steady)
        router.event("running")
        swaps += 1
        time.sleep(0.1)
    outputs = router.ask(op="outputs", uid="desk")
    print(f"protocol soak {seconds:.0f} s, {swaps} route swaps, meters at 10 Hz: {outputs['silent'][0]} silent cycles "
          f"of {outputs['cycles']} on the steadily routed channel")


def churn(executable, minutes):
    """Starts, stops, plugs, unplugs and route swaps for minutes on end; memory every 30 s."""
    router = Router(executable, scenario())
    pid = router.process.pid
    counts = dict(starts=0, failed=0, swaps=0, plugs=0, unplugs=0, stops=0, rates=0)
    samples = []

    def sample(elapsed):
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        samples.append((elapsed, router.rss_kib(), len(router.threads()), fds))
        print(f"{elapsed / 60:5.1f} min: RSS {samples[-1][1] / 1024:6.2f} MiB, {samples[-1][2]} threads, {fds} fds; "
              + ", ".join(f"{n} {k}" for k, n in counts.items()), flush=True)

    begin = time.monotonic()
    next_sample = 0.0
    routes = routes_256()
    small = [{"from": "madi", "in": 1, "to": "interface", "out": 1}, {"from": "interface", "in": 2, "to": "madi", "out": 2}]
    n = 0
    while (elapsed := time.monotonic() - begin) < minutes * 60:
        if elapsed >= next_sample:
            sample(elapsed)
            next_sample += 30
        n += 1
        uid = f"usb-{n}"
        router.ask(op="plug", device={"uid": uid, "name": f"USB {n}", "inputs": [2], "outputs": [2]})
        counts["plugs"] += 1
        on_new_device = n % 2 == 0
        router.send(cmd="start", madi="madi", interface=uid if on_new_device else "desk", buffer=64,
                    routes=small if on_new_device else routes)
        answer = router.event("running", "error")
        counts["starts" if answer["event"] == "running" else "failed"] += 1
        for swap in range(30):
            router.send(cmd="routes", routes=routes[swap:] if not on_new_device else small[swap % 2:])
            if answer["event"] == "running":
                router.event("running")
            counts["swaps"] += 1
        if not on_new_device:
            router.ask(op="setRate", uid=uid, rate=44100 if n % 4 == 1 else 48000)  # while it is not routed
            counts["rates"] += 1
        router.ask(op="unplug", uid=uid)
        counts["unplugs"] += 1
        if on_new_device and answer["event"] == "running":
            router.event("stopped")  # the run on it ends by itself: error, then stopped
        router.send(cmd="stop")
        router.event("stopped")
        counts["stops"] += 1
    sample(time.monotonic() - begin)
    # The kernel counts the high-water mark lazily; a sample may have seen a little more.
    high_water = max(router.rss_kib("VmHWM"), max(rss for _, rss, _, _ in samples))
    router.close()
    # Each sample is taken between two rounds, with nothing routed: what stays is what would grow.
    first, last = samples[1] if len(samples) > 1 else samples[0], samples[-1]
    later = [rss for elapsed, rss, _, _ in samples if elapsed >= first[0]]
    print(f"churn {minutes:g} min: RSS {first[1] / 1024:.2f} MiB at {first[0] / 60:.1f} min -> "
          f"{last[1] / 1024:.2f} MiB at the end (samples from then on {min(later) / 1024:.2f}-{max(later) / 1024:.2f} MiB, "
          f"most ever {high_water / 1024:.2f} MiB); threads {first[2]} -> {last[2]}, fds {first[3]} -> {last[3]}; "
          f"load average {os.getloadavg()[0]:.1f}")


def soak(build, minutes, rates):
    """One router_soak run per rate, one after another, so no two compete for the processors."""
    driver = os.path.join(build, "bench", "router_soak")
    if not os.access(driver, os.X_OK):
        sys.exit(f"{driver} is missing: cmake --build {build} --target router_soak")
    for rate in rates:
        print(f"$ {driver} --minutes {minutes:g} --swaps {rate}", flush=True)
        status = subprocess.run([driver, "--minutes", f"{minutes:g}", "--swaps", rate]).returncode
        if status != 0:
            sys.exit(status)
        print(flush=True)


if __name__ == "__main__":
    main()
