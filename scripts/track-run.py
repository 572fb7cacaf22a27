#!/usr/bin/env python3
"""Runs a program and waits until it and every copy of it that the run
started have ended, and tells how each ended.

The setup hands its run over: a copy restarts into another (the newer setup
it extracted, or itself with administrator rights) and ends, so the copy
that goes on is no child of the shell that started the first, and a scan
of the process list that looks for it at the moment of the hand-over can
miss it. This process is the run's child subreaper: a copy whose parent
ends becomes its child, so every copy of the run stays below it, and it is
told of every one that ends.

    track-run.py STATUS_FILE PATTERN... -- PROGRAM ARGUMENT...

A copy is a process whose program (its executable, or the first word of its
command line where the executable of another user's process cannot be read)
matches one of the shell patterns. STATUS_FILE gets one line a step:
    started PID          the program was started
    copy PID             another copy of the run runs (one the run restarted
                         into), once seen in two looks a tenth of a second apart
    ended PID CODE       a copy of the run ended (CODE: its exit status,
                         or 128 + the signal that ended it)
    done CODE            no copy runs any more; CODE is the one of the copy
                         that ended last, the one that did the run's end
and this process exits with that CODE. SIGTERM or SIGINT stops the run: every
copy below gets SIGTERM, again a second later (the program's crash handler
lets a first one pass while the program runs on), and SIGKILL ten seconds
later if it still runs.
"""

import ctypes
import fnmatch
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
AGAIN_AFTER_SECONDS = 1
KILL_AFTER_SECONDS = 10
LOOK_EVERY_SECONDS = 0.1


def processes():
    """(pid, state, parent pid) of every process there is."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as stat:
                fields = stat.read().rpartition(b")")[2].split()
        except OSError:
            continue
        yield int(name), fields[0].decode(), int(fields[1])


def program_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        pass
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return cmdline.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


class Run:
    def __init__(self, status_path, patterns):
        self.status = open(status_path, "a", buffering=1)
        self.patterns = patterns
        self.copies = set()  # pids seen as copies below us, until reaped
        self.noted = set()   # every copy's pid, once written to the status file
        self.glimpsed = set()  # seen as a copy once: maybe a fork on its way to another program
        self.last_code = 1

    def matches(self, program):
        return any(fnmatch.fnmatchcase(program, pattern) for pattern in self.patterns)

    def is_copy(self, pid):
        return self.matches(program_of(pid))

    def note(self, line):
        self.status.write(line + "\n")

    def seen(self, pid):
        """A copy below us: kept until reaped, and told once it is seen a
        second time (a copy's fork runs the copy's program until its exec)."""
        self.copies.add(pid)
        if pid in self.noted:
            return
        if pid in self.glimpsed:
            self.noted.add(pid)
            self.note(f"copy {pid}")
        else:
            self.glimpsed.add(pid)

    def reaped(self, pid, wait_status):
        code = os.waitstatus_to_exitcode(wait_status)
        code = 128 - code if code < 0 else code
        if pid in self.copies:
            self.copies.discard(pid)
            self.last_code = code
            self.note(f"ended {pid} {code}")

    def still_running(self):
        """Whether a copy of the run is still below us. A copy whose parent
        ended is our child before that parent can be reaped, so after every
        reap our children tell: a copy among them, or a child that ended
        and is not reaped yet, which may be one. Copies further below are
        noted too, so that their end is told when they come to us."""
        running = False
        for pid, depth, ended in self.below():
            program = "" if ended else program_of(pid)
            if self.matches(program):
                self.seen(pid)
                running = True
            elif not program:
                # Ended, or ending: a process on its way out has no program
                # to read any more, and is reaped next.
                running = running or depth == 1
            else:
                # Seen between its fork and its exec: another program now.
                self.copies.discard(pid)
        return running

    def below(self):
        """(pid, depth, ended) of every process below us, children first."""
        children = {}
        for pid, state, parent in processes():
            children.setdefault(parent, []).append((pid, state == "Z"))
        found, level, depth = [], [os.getpid()], 1
        while level:
            found += [(pid, depth, ended) for parent in level for pid, ended in children.get(parent, [])]
            level = [pid for parent in level for pid, ended in children.get(parent, []) if not ended]
            depth += 1
        return found

    def signal_copies(self, number):
        for pid, _depth, ended in self.below():
            if ended or not self.is_copy(pid):
                continue
            self.copies.add(pid)
            try:
                os.kill(pid, number)
            except OSError:
                pass  # ended meanwhile, or another user's (an elevated copy)


def main(argv):
    if "--" not in argv or argv.index("--") < 2 or argv.index("--") == len(argv) - 1:
        sys.exit(__doc__.split("\n\n")[2])
    split = argv.index("--")
    run = Run(argv[1], argv[2:split])
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit(f"track-run: cannot become the run's subreaper: {os.strerror(ctypes.get_errno())}")

    # The stop's steps, one an alarm: SIGTERM again, then SIGKILL.
    steps = []

    def stop(_number, _frame):
        run.signal_copies(signal.SIGTERM)
        if not steps:
            steps.extend([(KILL_AFTER_SECONDS - AGAIN_AFTER_SECONDS, signal.SIGKILL), (AGAIN_AFTER_SECONDS, signal.SIGTERM)])
            signal.alarm(AGAIN_AFTER_SECONDS)

    def next_step(_number, _frame):
        if steps:
            _after, number = steps.pop()
            run.signal_copies(number)
            if steps:
                signal.alarm(steps[-1][0])

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGALRM, next_step)

    first = os.posix_spawn(argv[split + 1], argv[split + 1:], os.environ)
    run.copies.add(first)
    run.noted.add(first)
    run.note(f"started {first}")
    while True:
        try:
            pid, wait_status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            # Nothing ended: the copies below are told as they come.
            run.still_running()
            time.sleep(LOOK_EVERY_SECONDS)
            continue
        run.reaped(pid, wait_status)
        if not run.still_running():
            break
    run.note(f"done {run.last_code}")
    return run.last_code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
