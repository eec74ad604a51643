#!/usr/bin/env python3
"""examples/controller.py against audio-router-sim, as a person runs it: it routes, shows meters,
changes the route table and quits by itself; it quits cleanly on Ctrl-C; it reports a start that
fails and a run that the hardware ends. Every wait is bounded, with generous time for a busy machine.

usage: example_controller_test.py AUDIO_ROUTER_SIM EXAMPLES_DIR
"""
import json
import os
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
    def __init__(self, sim, examples, *arguments, router_arguments=()):
        scenario = os.path.join(examples, "demo-scenario.json")
        command = [sys.executable, os.path.join(examples, "controller.py"), "--router", sim, *arguments,
                   "--", "--scenario", scenario, *router_arguments]
        # A process group of its own, as a shell gives a job: Ctrl-C is a SIGINT to that group.
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        start_new_session=True)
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


def main(sim, examples):
    # By itself: routes, meters, a route change, then quit.
    controller = Controller(sim, examples, "--seconds", "3")
    status, err = controller.finish()
    expected = ["running MADI Card <-> Desk Interface at 48.0 kHz", "dropped positions: [8]",
                "MADI 2 -> Interface 2", "-6.0 dB", "route table changed: 8 routes, dropped positions: []", "quitting"]
    missing = [text for text in expected if text not in controller.output]
    if status != 0 or missing or err:
        fail(f"status {status}, missing {missing}, errors {err!r}", controller.output)

    # Ctrl-C while meters run: the router is ended in order, nothing is left behind.
    controller = Controller(sim, examples)
    controller.wait_for(" dB")
    routers = children(controller.process.pid)
    os.killpg(controller.process.pid, signal.SIGINT)
    status, err = controller.finish()
    if status != 0 or "quitting" not in controller.output or err:
        fail(f"Ctrl-C: status {status}, errors {err!r}", controller.output)
    for router in routers:
        if not ended(router):
            fail(f"Ctrl-C: the router {router} was left behind")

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
    print("example_controller_test: the example routed, changed routes, quit by itself and on Ctrl-C, "
          "and reported a failed start and an unplugged interface")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
