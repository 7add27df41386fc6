"""The service doing its main job, end to end: the real VKSUpdateService, the reference update
server with a catalogue, XML-RPC calls as the tray application makes them, and the named events.

Each test class runs the service in a sandbox of its own (registry, events, logs, temporary
folder, ports). The scheduler's clock is moved through VKS_CLOCK_OFFSET_FILE instead of
waiting for it.
"""

import os
import shutil
import tempfile
import unittest

from vkstest import (MAIN_KEY, PATIENCE, VKSREG, VKSUPDATECTL, EventWaiter, Sandbox,
                     SchedulerClock, Service, UpdateServer, require_programs, wait_for)

INSTALLED_KEY = MAIN_KEY + "\\InstalledPrograms"
LIST_EVENT = "VKUS_event_newSoftwareListAvailable"
HEARTBEAT = "VKUS_event_Heartbeat"


class Run:
    """A sandbox with a clock file, an optional update server and one service at a time."""

    def __init__(self, test, catalogue=None, server=True, server_options=()):
        self.box = Sandbox("vks-pipeline-")
        test.addCleanup(self.box.cleanup)
        self.clock = os.path.join(self.box.root, "clock-offset")
        self.scheduler_clock = SchedulerClock(self.clock)
        self.server = None
        if server:
            self.server = UpdateServer(self.box.env, *server_options, catalogue=catalogue)
            test.addCleanup(self.server.stop)
        self.box.prepare(1, self.server.port if self.server else None)
        self.events = EventWaiter(self.box.events)
        test.addCleanup(self.events.close)
        self.service = None
        self.extra_env = {"VKS_CLOCK_OFFSET_FILE": self.clock}
        self.test = test

    def set_clock(self, offset_ms):
        self.scheduler_clock.set(offset_ms)

    def start(self):
        self.service = Service(self.box, extra_env=self.extra_env)
        self.test.addCleanup(self.service.close)
        self.port = self.service.wait_running()
        self.rpc = self.service.proxy(self.port)
        return self.service

    def stop(self):
        code = self.service.stop()
        self.test.assertEqual(code, 0, self.service.err(4000))
        self.rpc("close")()

    def log(self):
        return self.box.log_text()

    def wait_log(self, text, count=1, timeout=PATIENCE):
        ok = wait_for(lambda: self.log().count(text) >= count, timeout)
        if not ok:
            raise AssertionError("no %r (x%d) in the service's log:\n%s"
                                 % (text, count, self.log()[-3000:]))

    def products(self):
        answer = self.rpc.XmlRpc_GetSoftwareList()
        return {} if answer == "" else {p["OsteroName"]: p for p in answer}

    def ctl(self, *args, stdin=None):
        import subprocess
        return subprocess.run([VKSUPDATECTL, *args], env=self.box.env, capture_output=True,
                              text=True, timeout=PATIENCE, input=stdin)


class ListRebuildTest(unittest.TestCase):
    """The list at start, on request and after a changed product record."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        self.run_ = Run(self)
        self.run_.start()

    def test_list_is_built_at_start(self):
        self.assertIsNotNone(self.run_.events.wait_for_event(LIST_EVENT))
        products = wait_for(self.run_.products)
        self.assertIn("VKSViewer", products)
        self.assertIn("VKSPruefer", products)
        viewer = products["VKSViewer"]
        self.assertEqual(viewer["DisplayName"], "VKS Viewer")
        self.assertEqual(viewer["InstalledVersion"]["Version"], "0.0.0")
        self.assertIn("1.1.0", [v["Version"] for v in viewer["Versions"]])
        self.assertNotIn("PANIC from INIT", self.run_.log())
        self.run_.stop()

    def test_request_refresh_twice_with_a_rebuild_between(self):
        self.assertIsNotNone(self.run_.events.wait_for_event(LIST_EVENT))
        processing = "The requested refresh is now Processing"
        for attempt in (1, 2):
            self.assertEqual(self.run_.rpc.XmlRpc_RequestRefresh(), [{"success": True}])
            self.run_.wait_log(processing, attempt)
        self.run_.stop()

    def test_changed_product_record_rebuilds_the_list(self):
        self.assertIsNotNone(self.run_.events.wait_for_event(LIST_EVENT))
        key = INSTALLED_KEY + "\\VKSViewer"
        self.run_.box.set_string(key, "OsteroName", "VKSViewer")
        self.run_.box.set_string(key, "InstallLocation", "/opt/Veskaro/VKSViewer/")
        self.run_.box.set_string(key, "installVersion", "1.1.0.0")
        installed = wait_for(lambda: self.run_.products()["VKSViewer"]["InstalledVersion"]
                             ["Version"] == "1.1.0")
        self.assertTrue(installed, self.run_.log()[-2000:])
        self.assertIn("onRegistryKeyChange(): reg change occured", self.run_.log())
        self.run_.stop()

    def test_vksupdatectl_lists_the_products(self):
        self.assertIsNotNone(self.run_.events.wait_for_event(LIST_EVENT))
        import json
        text = self.run_.ctl("list")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("VKSViewer", text.stdout)
        self.assertIn("VKS Prüfer", text.stdout)
        answer = self.run_.ctl("list", "--json")
        self.assertEqual(answer.returncode, 0, answer.stderr)
        products = {p["name"]: p for p in json.loads(answer.stdout)["products"]}
        self.assertIsNone(products["VKSViewer"]["installed"])
        self.assertEqual(products["VKSViewer"]["newest"], "1.1.0")
        status = self.run_.ctl("status", "--json")
        self.assertEqual(json.loads(status.stdout), {"jobs": []})
        self.run_.stop()
        gone = self.run_.ctl("list")
        # A service that is not running is not reached.
        self.assertEqual(gone.returncode, 3)
        self.assertIn("is it running?", gone.stderr)


class PanicTest(unittest.TestCase):
    """An unreachable server at start, then retries every five minutes of the scheduler's
    clock until it answers."""

    def test_panic_from_init_and_retries_every_300_s(self):
        run = Run(self, server=False)
        run.start()
        run.wait_log("PANIC from INIT")
        self.assertEqual(run.products(), {})
        # Not yet due: the loop keeps beating without an attempt.
        run.set_clock(250000)
        for _ in range(2):
            self.assertIsNotNone(run.events.wait_for_event(HEARTBEAT))
        self.assertNotIn("LongUpdate [Trigger: 1]", run.log())
        # Five minutes later: one attempt, which fails.
        run.set_clock(300000)
        run.wait_log("LongUpdate [Trigger: 1]")
        run.wait_log("LongUpdate(): all retrys failed")
        # The server comes back; the next retry five minutes later builds the list.
        server = UpdateServer(run.box.env)
        self.addCleanup(server.stop)
        run.box.point_at_server(server.port)
        run.set_clock(600000)
        run.wait_log("LongUpdate [Trigger: 1]", 2)
        self.assertIsNotNone(run.events.wait_for_event(LIST_EVENT))
        self.assertIn("VKSViewer", wait_for(run.products))
        self.assertEqual(run.log().count("LongUpdate(): all retrys failed"), 1)
        run.stop()


if __name__ == "__main__":
    unittest.main()
