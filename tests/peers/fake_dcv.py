#!/usr/bin/python3
"""A stand-in for the DCV server's command program, for the agent's DCV tests.

A test copies this file to the program's place under the platform root's drive C: and writes,
in the same folder, dcv-scenario.json:
    {"COMMAND": [STEP, ...], ...}      COMMAND is the first argument ("list-sessions", ...)
    STEP = {"output": TEXT,            written to standard output (default "")
            "exit": CODE,              the exit code (default 0)
            "delay": SECONDS}          waited before the output (default 0): a hung dcv
Each run of a command takes its next step; the last step repeats. A command the scenario does
not name prints nothing and exits 0.
Every run appends one JSON line to dcv-calls.jsonl in that folder, before its delay:
    {"args": [ARG, ...], "file": TEXT, "mode": MODE}
"file" is the text of the file named after "--file", read during the run, and "mode" its
permission bits (both null when there is no such file).
"""

import fcntl
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
SCENARIO = os.path.join(HERE, "dcv-scenario.json")
STATE = os.path.join(HERE, "dcv-state.json")
CALLS = os.path.join(HERE, "dcv-calls.jsonl")
LOCK = os.path.join(HERE, "dcv.lock")


def linux_path(windows_path):
    """The platform's mapping: X:\\a\\b is <root>/drive_x/a/b, Z: the Linux root; each part
    that is missing in its exact case is looked up without case."""
    if len(windows_path) < 2 or windows_path[1] != ":":
        return windows_path
    letter = windows_path[0].lower()
    root = os.environ.get("KESTROVA_ROOT", "")
    path = "/" if letter == "z" else os.path.join(root, "drive_" + letter)
    for part in windows_path[2:].replace("\\", "/").split("/"):
        if not part:
            continue
        exact = os.path.join(path, part)
        if not os.path.exists(exact) and os.path.isdir(path):
            for name in os.listdir(path):
                if name.lower() == part.lower():
                    exact = os.path.join(path, name)
                    break
        path = exact
    return path


def read_file_argument(args):
    if "--file" not in args:
        return None, None
    index = args.index("--file") + 1
    if index >= len(args):
        return None, None
    try:
        path = linux_path(args[index])
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace"), os.stat(path).st_mode & 0o7777
    except OSError:
        return None, None


def next_step(command):
    """The step of this run, counted under a lock: runs may overlap."""
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(SCENARIO, encoding="utf-8") as f:
                scenario = json.load(f)
        except (OSError, ValueError):
            scenario = {}
        try:
            with open(STATE, encoding="utf-8") as f:
                state = json.load(f)
        except (OSError, ValueError):
            state = {}
        steps = scenario.get(command) or []
        runs = state.get(command, 0)
        state[command] = runs + 1
        with open(STATE, "w", encoding="utf-8") as f:
            json.dump(state, f)
        with open(CALLS, "a", encoding="utf-8") as f:
            text, mode = read_file_argument(sys.argv[1:])
            f.write(json.dumps({"args": sys.argv[1:], "file": text, "mode": mode}) + "\n")
    if not steps:
        return {}
    return steps[min(runs, len(steps) - 1)]


def main():
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    step = next_step(command)
    delay = float(step.get("delay", 0))
    if delay > 0:
        time.sleep(delay)
    sys.stdout.write(step.get("output", ""))
    sys.stdout.flush()
    return int(step.get("exit", 0))


if __name__ == "__main__":
    sys.exit(main())
