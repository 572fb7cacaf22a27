"""The demo's run tracker (scripts/track-run.py) against stand-in setups:
copies of the shell placed where the setup's bundles lie, so that their
executables match the tracker's patterns as the setup's copies do. A copy
hands the run over to another and ends at once, as the setup's restart
into its newer self does."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TRACKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "track-run.py")


class TrackRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="track-run-")
        self.status = os.path.join(self.dir, "run.status")
        self.beside = os.path.join(self.dir, "beside.pid")
        self.first = self.bundle("Setup.app")
        self.newer = self.bundle("Shared/Setup/Newer.app")
        self.pattern = os.path.join(self.dir, "*", "Contents", "MacOS", "Setup")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def bundle(self, name):
        program = os.path.join(self.dir, name, "Contents", "MacOS", "Setup")
        os.makedirs(os.path.dirname(program))
        shutil.copy(shutil.which("sh"), program)
        return program

    def start(self, script):
        """The tracker on the first copy running `script`, which finds the
        newer copy in $NEWER."""
        environment = dict(os.environ, NEWER=self.newer, BESIDE=self.beside)
        # Nothing left behind holds the test's output open.
        return subprocess.Popen([sys.executable, TRACKER, self.status, self.pattern, "--", self.first, "-c", script],
                                env=environment, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def lines(self):
        with open(self.status) as status:
            return status.read().split("\n")[:-1]

    def test_the_run_goes_on_in_the_copy_it_was_handed_to_and_ends_with_its_status(self):
        # Each case: the first copy's script and the run's status, the one
        # of the copy that ended last. The newer copy is started and the
        # first ends while it still starts; a copy it starts in turn is
        # followed the same way (the middle one may end unseen).
        cases = [
            ("handed over", '"$NEWER" -c "sleep 0.5; exit 7" & exit 0', 7),
            ("handed over twice", '"$NEWER" -c "\\"$NEWER\\" -c \\"sleep 0.5; exit 4\\" & exit 0" & exit 0', 4),
            ("no hand-over", "sleep 0.2; exit 5", 5),
            # Another program it started (the agent) does not hold the run.
            ("a program beside it", 'sleep 60 & echo $! >"$BESIDE"; exit 0', 0),
        ]
        for name, script, code in cases:
            with self.subTest(name):
                for leftover in (self.status, self.beside):
                    if os.path.exists(leftover):
                        os.unlink(leftover)
                tracker = self.start(script)
                self.assertEqual(tracker.wait(timeout=60), code)
                lines = self.lines()
                self.assertTrue(lines[0].startswith("started "), lines)
                self.assertEqual(lines[-1], f"done {code}")
                first = lines[0].split()[1]
                ended = [line.split()[1:] for line in lines if line.startswith("ended ")]
                self.assertIn(first, [pid for pid, _ in ended], lines)
                self.assertEqual(ended[-1][1], str(code), lines)
                if script.startswith('"$NEWER"'):
                    self.assertNotEqual(ended[-1][0], first, "the run ended with the copy that handed it over")
                if os.path.exists(self.beside):
                    with open(self.beside) as beside:
                        pid = int(beside.read())
                    os.kill(pid, 0)  # still there when the run had ended
                    os.kill(pid, signal.SIGKILL)

    def test_a_stop_ends_every_copy_of_the_run(self):
        tracker = self.start('"$NEWER" -c "while :; do sleep 0.1; done" & exit 0')
        # The hand-over is done once the first copy's end is written.
        for _ in range(6000):
            if os.path.exists(self.status) and any(line.startswith("ended ") for line in self.lines()):
                break
            time.sleep(0.01)
        tracker.send_signal(signal.SIGTERM)
        self.assertEqual(tracker.wait(timeout=60), 128 + signal.SIGTERM)
        self.assertEqual(self.lines()[-1], f"done {128 + signal.SIGTERM}")


if __name__ == "__main__":
    unittest.main()
