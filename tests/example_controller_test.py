#!/usr/bin/env python3
"""examples/controller.py against audio-router-sim, as a person runs it: it routes with a gain and a
fade, shows meters, mutes and unmutes a route, changes the route table and quits by itself with the
router's stats; it quits cleanly on Ctrl-C; --list only lists; without --router it finds the router
where the README's commands build it, and says where it looked when there is none; it reports a start
that fails and a run that the hardware ends. Every wait is bounded, with generous time for a busy
machine.

usage: example_controller_test.py AUDIO_ROUTER_SIM EXAMPLES_DIR
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

PATIENCE = 60


def fail(what, output=""):
    sys.exit(f"example_controller_test: {what}\n{output}")


def children(pid):
    """The processes whose parent is pid (Linux, from /proc; elsewhere none are found)."""
    found = []
    for entry in os.listdir("/proc") if os.path.isdir("/proc") else []:
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    return found


def ended(pid):
    """Whether the process has gone (a zombie nobody reaps counts as gone)."""
    deadline = time.monotonic() + PATIENCE
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        except OSError:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return True
        time.sleep(0.05)
    return False


class Controller:
    def __init__(self, sim, examples, *arguments, router_arguments=(), script=None, env=None):
        """Runs the controller with --router SIM, or with sim None without; `script`: another copy of
        controller.py to run."""
        scenario = os.path.join(examples, "demo-scenario.json")
        router = ["--router", sim] if sim else []
        command = [sys.executable, script or os.path.join(examples, "controller.py"), *router, *arguments,
                   "--", "--scenario", scenario, *router_arguments]
        # A process group of its own, as a shell gives a job: Ctrl-C is a SIGINT to that group.
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True, env=env)
        self.output = ""

    def wait_for(self, text):
        """Reads standard output until a line holds the text."""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.output += line
            if text in line:
                return
        fail(f"no line with {text!r}", self.output)

    def finish(self):
        try:
            out, err = self.process.communicate(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            fail("the controller did not exit", self.output + out + err)
        self.output += out
        return self.process.returncode, err


def lines_with(output, *texts):
    """The lines of the output that hold every one of the texts."""
    return [line for line in output.splitlines() if all(text in line for text in texts)]


def main(sim, examples):
    # By itself: routes with a gain and a fade, meters, a mute and an unmute, a route change, stats, quit.
    controller = Controller(sim, examples, "--seconds", "6")
    status, err = controller.finish()
    expected = [f"starting {sim}", "running MADI Card <-> Desk Interface at 48.0 kHz", "changes fade over 500 ms",
                "dropped positions: [8]", "muted MADI 2 -> Interface 2", "unmuted MADI 2 -> Interface 2",
                "route table changed: 8 routes, dropped positions: []", "stats: ", "quitting"]
    missing = [text for text in expected if text not in controller.output]
    if status != 0 or missing or err:
        fail(f"status {status}, missing {missing}, errors {err!r}", controller.output)
    # The meters: the first route at -6 dB, its source at its own level (a sine of 0.9, -0.9 dB);
    # the second route muted after "muted", and its meter still showing its source (-6.0 dB).
    if not lines_with(controller.output, "MADI 1 -> Interface 1", "-6.0 dB", "-0.9 dB"):
        fail("no meter of the first route at -6 dB", controller.output)
    after_mute = controller.output.split("muted MADI 2 -> Interface 2", 1)[1]
    if not lines_with(after_mute, "MADI 2 -> Interface 2", "+0.0 dB M", "-6.0 dB"):
        fail("no meter of the muted route", controller.output)
    stats = lines_with(controller.output, "stats: ")[0]
    if not re.fullmatch(r"stats: [1-9][0-9]* cycles, [0-9]+ silent, [0-9]+ overloads, load [0-9.]+% \(peak [0-9.]+%\), "
                        r"longest cycle [0-9.]+ us", stats):
        fail(f"stats line {stats!r}", controller.output)

    # Ctrl-C while meters run: the router is ended in order, with its stats, nothing left behind.
    controller = Controller(sim, examples)
    controller.wait_for(" dB")
    routers = children(controller.process.pid)
    os.killpg(controller.process.pid, signal.SIGINT)
    status, err = controller.finish()
    if status != 0 or "stats: " not in controller.output or "quitting" not in controller.output or err:
        fail(f"Ctrl-C: status {status}, errors {err!r}", controller.output)
    for router in routers:
        if not ended(router):
            fail(f"Ctrl-C: the router {router} was left behind")

    # --list lists and quits, routing nothing.
    controller = Controller(sim, examples, "--list")
    status, err = controller.finish()
    if status != 0 or "sim-field-recorder" not in controller.output or "running" in controller.output or err:
        fail(f"--list: status {status}, errors {err!r}", controller.output)

    # Without --router: a copy of the example in a tree of its own finds the simulator where make demo
    # builds it; with no build and nothing on the PATH, it says where it looked.
    with tempfile.TemporaryDirectory() as tree:
        os.mkdir(os.path.join(tree, "examples"))
        script = os.path.join(tree, "examples", "controller.py")
        shutil.copy(os.path.join(examples, "controller.py"), script)
        shutil.copy(os.path.join(examples, "demo-routes.json"), os.path.join(tree, "examples"))
        bare = dict(os.environ, PATH=os.path.join(tree, "nothing-here"))
        controller = Controller(None, examples, "--list", script=script, env=bare)
        status, err = controller.finish()
        looked = ["build-release/audio-router-sim", "build/audio-router-sim", "audio-router-sim on the PATH",
                  "build-release/audio-router", "build/audio-router", "audio-router on the PATH"]
        if status != 1 or [place for place in looked if place not in err]:
            fail(f"no router: status {status}, errors {err!r}", controller.output)

        os.mkdir(os.path.join(tree, "build-release"))
        os.symlink(os.path.abspath(sim), os.path.join(tree, "build-release", "audio-router-sim"))
        controller = Controller(None, examples, "--list", script=script, env=bare)
        status, err = controller.finish()
        found = os.path.join(tree, "build-release", "audio-router-sim")
        if status != 0 or f"starting {found}" not in controller.output or "sim-madi" not in controller.output:
            fail(f"found router: status {status}, errors {err!r}", controller.output)

    # A start that fails: the router's one error, status 1.
    controller = Controller(sim, examples, "--madi", "sim-madi", "--interface", "sim-field-recorder")
    status, err = controller.finish()
    if status != 1 or "Field Recorder is at 44.1 kHz and MADI Card at 48.0 kHz" not in err:
        fail(f"failed start: status {status}, errors {err!r}", controller.output)

    # A run the hardware ends: error, then stopped, status 1.
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "sim.sock")
        controller = Controller(sim, examples, router_arguments=("--control", path))
        controller.wait_for(" dB")
        with socket.socket(socket.AF_UNIX) as control:
            control.connect(path)
            control.sendall(json.dumps({"op": "unplug", "uid": "sim-desk"}).encode() + b"\n")
            control.recv(4096)
        status, err = controller.finish()
        if status != 1 or "Desk Interface was disconnected: routing stopped" not in err or "routing stopped" not in err:
            fail(f"unplugged: status {status}, errors {err!r}", controller.output)
    print("example_controller_test: the example routed with a gain and a fade, muted and unmuted, changed "
          "routes, quit by itself and on Ctrl-C with its stats, listed, found its router or said where it "
          "looked, and reported a failed start and an unplugged interface")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
