"""Unattended downloads with manners: the bandwidth limit measured against the reference
update server, and the waits on a metered connection and on battery, with stand-in network
and power services on a private bus that the service takes for the system bus.
"""

import json
import os
import queue
import signal
import subprocess
import threading
import time
import unittest

from test_install_service import INSTALLED_KEY, InstallRun
from vkstest import (MAIN_KEY, PATIENCE, VKSREG, VKSUPDATECTL, PrivateBus, require_programs,
                     wait_for)

DAY_MS = 24 * 3600 * 1000
LARGE = 8 * 1024 * 1024


def large_product():
    """VKSLarge: a small 1.0.0.0 to have installed and a 1.1.0.0 worth limiting."""
    return {"VKSLarge": (["1.0.0.0", "1.1.0.0"], False, LARGE, {})}


def mark_installed(run, name, version):
    key = INSTALLED_KEY + "\\" + name
    run.box.set_string(key, "OsteroName", name)
    run.box.set_string(key, "installVersion", version)
    run.box.set_string(key, "InstallLocation", os.path.join(run.target, name) + "/")


def job_of(run, name):
    answer = run.rpc.XmlRpc_GetDownloadStates()
    for job in [] if answer == "" else answer:
        if job["Name"] == name:
            return job
    return None


def measured_rate(run, job_id, low=0.15, high=0.85):
    """Bytes per second of the job's progress between `low` and `high` of its size: the
    first sample past each mark, the start's burst left out."""
    samples = []
    deadline = time.monotonic() + PATIENCE * 3
    while time.monotonic() < deadline:
        state = run.rpc.XmlRpc_GetDownloadState({"ID": job_id})
        now = time.monotonic()
        if state == "":
            break
        samples.append((now, state["Pos"], state["Size"]))
        if state["State"] in (31, 32, 33, 80, 255) or (state["Size"] and
                                                       state["Pos"] >= high * state["Size"]):
            break
        time.sleep(0.02)
    size = max(s[2] for s in samples)
    first = next((s for s in samples if size and s[1] >= low * size), None)
    last = next((s for s in samples if size and s[1] >= high * size), None)
    if first is None or last is None or last[0] <= first[0]:
        raise AssertionError("no progress to measure: %s" % samples[-5:])
    return (last[1] - first[1]) / (last[0] - first[0]), last[0] - first[0]


class BandwidthTest(unittest.TestCase):
    LIMIT_KIB = 1024

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)

    def test_unattended_download_keeps_to_the_limit(self):
        run = InstallRun(self, extra_products=large_product())
        run.box.set_dword(MAIN_KEY, "MaxDownloadKiBps", self.LIMIT_KIB)
        mark_installed(run, "VKSLarge", "1.0.0.0")
        run.start()
        run.set_clock(DAY_MS)
        self.assertTrue(wait_for(lambda: job_of(run, "VKSLarge") is not None), run.log()[-3000:])
        job = job_of(run, "VKSLarge")["ID"]
        rate, seconds = measured_rate(run, job)
        limit = self.LIMIT_KIB * 1024
        print("measured %.0f KiB/s over %.1f s, limit %d KiB/s"
              % (rate / 1024, seconds, self.LIMIT_KIB))
        self.assertGreater(seconds, 3.0)
        self.assertLess(abs(rate - limit), 0.1 * limit, "%.0f B/s against %d" % (rate, limit))
        run.wait_state(job, (32,), timeout=PATIENCE * 2)
        self.assertIn("Download of VKSLarge is limited to %d KiB/s" % self.LIMIT_KIB, run.log())
        run.stop()

    def test_user_downloads_are_limited_only_when_the_admin_says_so(self):
        run = InstallRun(self)
        run.box.set_dword(MAIN_KEY, "MaxDownloadKiBps", 64)
        run.start()
        job = run.start_download("VKSDemo", "1.0.0")
        run.wait_state(job, (80, 255), answer_eula=True)
        self.assertEqual(run.state(job), 80)
        self.assertNotIn("is limited to", run.log())
        run.stop()
        # LimitUserDownloads: the same limit for what a user starts.
        run.box.set_dword(MAIN_KEY, "LimitUserDownloads", 1)
        run.start()
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (80, 255), answer_eula=True)
        self.assertEqual(run.state(job), 80, run.log()[-3000:])
        self.assertIn("Download of VKSDemo is limited to 64 KiB/s", run.log())
        run.stop()


WAIT_LINE = "Unattended downloads wait: "


class Watch:
    """vksupdatectl status --watch, its lines read as they come."""

    def __init__(self, test, run):
        self.proc = subprocess.Popen([VKSUPDATECTL, "status", "--watch"], env=run.box.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self.close)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_line(self, text, timeout=PATIENCE):
        """The lines up to the first that contains `text`; fails when none comes."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            seen.append(line)
            if text in line:
                return seen
        raise AssertionError("no line with %r; seen %s" % (text, seen))

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(timeout=PATIENCE)
        self.reader.join(timeout=PATIENCE)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode


class WaitTest(unittest.TestCase):
    """An unattended update of VKSDemo (1.0.0.0 installed, 1.1.0.0 offered) on a private bus
    whose stand-ins say what the network and the power are."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)

    def start(self, metered=0, on_battery=False, switches=None, standins=True):
        run = InstallRun(self)
        bus = PrivateBus(run.box, metered=metered, on_battery=on_battery, standins=standins)
        self.addCleanup(bus.close)
        for name, value in (switches or {}).items():
            run.box.set_dword(MAIN_KEY, name, value)
        mark_installed(run, "VKSDemo", "1.0.0.0")
        run.start()
        return run, bus

    def unattended_job(self, run):
        run.set_clock(DAY_MS)
        self.assertTrue(wait_for(lambda: "Unattended update added VKSDemo" in run.log()),
                        run.log()[-3000:])
        self.assertTrue(wait_for(lambda: job_of(run, "VKSDemo") is not None))
        return job_of(run, "VKSDemo")["ID"]

    def status(self, run):
        r = run.ctl("status")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [l for l in r.stdout.splitlines() if l.startswith(WAIT_LINE)]
        r = run.ctl("status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        return lines, json.loads(r.stdout)

    def assert_held(self, run, job, text, reasons):
        self.assertTrue(wait_for(lambda: "Unattended downloads wait: " + text in run.log()),
                        run.log()[-3000:])
        self.assertEqual(run.state(job), 16)
        lines, report = self.status(run)
        self.assertEqual(lines, [WAIT_LINE + text])
        self.assertEqual(report["unattendedWait"],
                         {"reasons": reasons, "text": text, "waitingJobs": 1})
        self.assertEqual([j["state"] for j in report["jobs"] if j["id"] == job], [16])

    def assert_goes_on(self, run, job):
        # Postponed to the next start, as an unattended update without the update-now option.
        run.wait_state(job, (32,))
        self.assertIn("Unattended downloads go on", run.log())
        lines, report = self.status(run)
        self.assertEqual(lines, [])
        self.assertNotIn("unattendedWait", report)

    def test_metered_connection_holds_unattended_downloads_until_it_is_not(self):
        run, bus = self.start(metered=1)
        job = self.unattended_job(run)
        self.assert_held(run, job, "the connection is metered", ["metered"])
        watch = Watch(self, run)
        watch.wait_line(WAIT_LINE + "the connection is metered")
        # A download the user asks for goes ahead meanwhile.
        mine = run.start_download("VKSNoEula", "1.0.0")
        self.assertNotEqual(mine, job)
        seen = run.wait_state(mine, (80, 255))
        self.assertIn(17, seen + run.logged_states(mine))
        self.assertEqual(run.state(job), 16)
        bus.command("metered 2")  # no
        self.assert_goes_on(run, job)
        watch.wait_line("Unattended downloads go on")
        self.assertEqual(watch.close(), 0)
        run.stop()

    def test_battery_and_a_guessed_metered_connection_hold_it_together(self):
        run, bus = self.start(metered=3, on_battery=True)  # 3: guessed yes
        job = self.unattended_job(run)
        self.assert_held(run, job,
                         "the connection is metered and the computer runs on battery",
                         ["metered", "battery"])
        bus.command("metered 4")  # guessed no
        self.assertTrue(wait_for(lambda: "metered connection: no, on battery: yes" in run.log()))
        self.assert_held(run, job, "the computer runs on battery", ["battery"])
        bus.command("battery 0")
        self.assert_goes_on(run, job)
        run.stop()

    def test_services_that_come_later_are_heard_at_once(self):
        # A bus without the two services: neither holds.
        run, bus = self.start(standins=False)
        self.assertNotIn("System conditions:", run.log())
        lines, report = self.status(run)
        self.assertEqual(lines, [])
        # They start: their names' new owner makes the service ask, long before its re-check.
        bus.start_standins(metered=1)
        self.assertTrue(wait_for(lambda: "metered connection: yes, on battery: no" in run.log(),
                                 timeout=20), run.log()[-3000:])
        job = self.unattended_job(run)
        self.assert_held(run, job, "the connection is metered", ["metered"])
        run.stop()

    def test_switches_off_mean_no_wait(self):
        run, bus = self.start(metered=1, on_battery=True,
                              switches={"WaitOnMetered": 0, "WaitOnBattery": 0})
        self.assertTrue(wait_for(lambda: "metered connection: yes, on battery: yes" in run.log()),
                        run.log()[-3000:])
        job = self.unattended_job(run)
        run.wait_state(job, (32,))
        self.assertNotIn(WAIT_LINE, run.log())
        lines, report = self.status(run)
        self.assertEqual(lines, [])
        self.assertNotIn("unattendedWait", report)
        run.stop()


if __name__ == "__main__":
    unittest.main()
