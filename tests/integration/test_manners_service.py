"""Unattended downloads with manners: the bandwidth limit measured against the reference
update server, and the waits on a metered connection and on battery, with stand-in network
and power services on a private bus that the service takes for the system bus.
"""

import os
import re
import time
import unittest

from test_install_service import INSTALLED_KEY, InstallRun
from vkstest import MAIN_KEY, PATIENCE, require_programs, VKSREG, VKSUPDATECTL, wait_for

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


if __name__ == "__main__":
    unittest.main()
