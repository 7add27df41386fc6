"""vksupdatectl events against the real service: the named events it sets when the developer
mode changes, the list is rebuilt, a job moves on and a licence question waits, printed as they
arrive, in text and as JSON, without taking them from a tray application.
"""

import fcntl
import json
import os
import re
import signal
import time
import unittest

from test_events_service import pending_bytes
from test_install_service import InstallRun
from vkstest import (VKSUPDATECTL, CtlEvents, EventWaiter, Sandbox, ServiceRun,
                     require_programs, wait_for)

LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4})  (VKUS_event_\w+) +(.+)$")
NOBODY = 65534
F_GETPIPE_SZ = getattr(fcntl, "F_GETPIPE_SZ", 1032)
MEANINGS = {
    "VKUS_event_DeveloperModeChanged": "the developer mode or the internal check was set",
    "VKUS_event_newSoftwareListAvailable": "the software list was rebuilt",
    "VKUS_event_updateDownloadState":
        "downloads or installations are under way or have just ended",
    "VKUS_event_showEula": "an installation waits for its licence agreement",
    "VKUS_event_Heartbeat": "the service is alive (every 2 seconds)",
    "VKUS_event_showRequest": "a tray application is asked to come to the front",
}


def set_event(folder, name, times=1):
    """Sets an event the way another process does: one byte per setting."""
    fd = os.open(os.path.join(folder, name), os.O_WRONLY | os.O_NONBLOCK)
    try:
        os.write(fd, b"x" * times)
    finally:
        os.close(fd)


class EventsOfTheServiceTest(unittest.TestCase):
    """The service with the reference update server and a catalogue with a licence."""

    def setUp(self):
        require_programs(VKSUPDATECTL)
        self.run_ = InstallRun(self)
        self.run_.start()

    def events(self, *args):
        ctl = CtlEvents(self.run_.box.env, *args)
        self.addCleanup(ctl.close)
        ctl.wait_started()
        return ctl

    def test_json_lines_follow_mode_list_and_job_without_taking_them(self):
        run = self.run_
        ctl = self.events("--json", "--ignore", "Heartbeat")
        # What a tray application would have received so far is taken now; from here on it
        # must still get every setting that vksupdatectl reports.
        run.events.wait(0)

        def seen(name, start=0):
            return ctl.wait_line(lambda l: json.loads(l)["event"] == name, start=start)

        mode = run.rpc.XmlRpc_GetDeveloperMode()[0]["DeveloperMode"]
        mark = len(ctl.lines)
        self.assertEqual(run.rpc.XmlRpc_SetDeveloperMode(
            {"DeveloperMode": not mode, "CheckInternal": False})["changed"], True)
        self.assertIsNotNone(seen("VKUS_event_DeveloperModeChanged", mark), ctl.lines)
        # The changed mode asks for a rebuild of the list.
        self.assertIsNotNone(seen("VKUS_event_newSoftwareListAvailable", mark), ctl.lines)
        # Not taken: the tray application's wait still gets both.
        got = []
        self.assertTrue(wait_for(lambda: got.extend(run.events.wait(0)) or
                                 {"VKUS_event_DeveloperModeChanged",
                                  "VKUS_event_newSoftwareListAvailable"} <= set(got)), got)

        mark = len(ctl.lines)
        self.assertEqual(run.rpc.XmlRpc_RequestRefresh(), [{"success": True}])
        self.assertIsNotNone(seen("VKUS_event_newSoftwareListAvailable", mark), ctl.lines)

        # A job: its states move on, then it waits for the licence, which is declined.
        mark = len(ctl.lines)
        job = run.start_download("VKSDemo", "1.0.0")
        self.assertIsNotNone(seen("VKUS_event_updateDownloadState", mark), ctl.lines)
        self.assertIsNotNone(seen("VKUS_event_showEula", mark), ctl.lines)
        run.wait_state(job, (80, 82, 255), answer_eula=False)

        self.assertEqual(ctl.stop(signal.SIGTERM), 0, ctl.stderr)
        self.assertEqual(ctl.stderr.count("\n"), 1, ctl.stderr)
        for line in ctl.lines:
            event = json.loads(line)
            self.assertEqual(list(event), ["time", "event", "meaning", "settings"], line)
            self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4}$")
            self.assertNotEqual(event["event"], "VKUS_event_Heartbeat")
            self.assertGreaterEqual(event["settings"], 1)
            if event["event"] in MEANINGS:
                self.assertEqual(event["meaning"], MEANINGS[event["event"]])
        run.stop()

    def test_text_lines_until_the_count(self):
        ctl = self.events("--event", "heartbeat", "--count", "2")
        code = ctl.finish()
        self.assertEqual(code, 0, ctl.stderr)
        self.assertEqual(len(ctl.lines), 2, ctl.lines)
        stamps = []
        for line in ctl.lines:
            match = LINE.match(line)
            self.assertIsNotNone(match, line)
            self.assertEqual(match.group(2), "VKUS_event_Heartbeat")
            self.assertEqual(match.group(3), MEANINGS["VKUS_event_Heartbeat"])
            stamps.append(time.mktime(time.strptime(match.group(1)[:19], "%Y-%m-%dT%H:%M:%S")))
        # A heartbeat comes every 2 s: two of them cannot be seen in the same second.
        self.assertGreaterEqual(stamps[1] - stamps[0], 1, ctl.lines)
        self.run_.stop()


class EventsAsAnotherUserTest(unittest.TestCase):
    """The service (here root, as under its unit) creates the events; an admin without root's
    rights watches them."""

    def test_an_unprivileged_user_watches_and_takes_the_services_events(self):
        require_programs(VKSUPDATECTL)
        run = ServiceRun("vks-ctl-events-user-")
        self.addCleanup(run.cleanup)
        # Only the sandbox's own folder is closed to others; the events folder is not.
        os.chmod(run.root, 0o755)
        run.start()
        # As root, the run drops to nobody; anyone else is unprivileged already.
        user = NOBODY if os.geteuid() == 0 else None
        for args in ((), ("--take",)):
            with self.subTest(args=args):
                ctl = CtlEvents(run.env, "--json", "--event", "Heartbeat", "--count", "1", *args,
                                user=user)
                self.addCleanup(ctl.close)
                self.assertEqual(ctl.finish(), 0, ctl.stderr)
                self.assertEqual([json.loads(l)["event"] for l in ctl.lines],
                                 ["VKUS_event_Heartbeat"])
        self.assertEqual(run.stop(), 0, run.stderr_tail())


class EventsWithoutServiceTest(unittest.TestCase):
    """The events folder only: the settings come from the test, as from any other process."""

    def setUp(self):
        require_programs(VKSUPDATECTL)
        self.box = Sandbox("vks-ctl-events-")
        self.addCleanup(self.box.cleanup)
        # Holds the events open, so that settings stay while no one takes them.
        self.holder = EventWaiter(self.box.events)
        self.addCleanup(self.holder.close)

    def events(self, *args):
        ctl = CtlEvents(self.box.env, *args)
        self.addCleanup(ctl.close)
        ctl.wait_started()
        return ctl

    def test_watching_leaves_the_settings_and_take_takes_them(self):
        fd = self.holder.fd_of("VKUS_event_showRequest")
        ctl = self.events("--event", "VKUS_event_showRequest", "--count", "2")
        set_event(self.box.events, "VKUS_event_showRequest")
        self.assertIsNotNone(ctl.wait_line(lambda l: "VKUS_event_showRequest" in l), ctl.lines)
        # Three settings before the next look are one line that gives their number.
        set_event(self.box.events, "VKUS_event_showRequest", 3)
        self.assertEqual(ctl.finish(), 0, ctl.stderr)
        self.assertEqual(len(ctl.lines), 2, ctl.lines)
        self.assertTrue(ctl.lines[0].endswith(MEANINGS["VKUS_event_showRequest"]), ctl.lines)
        self.assertTrue(ctl.lines[1].endswith("(3 settings)"), ctl.lines)
        self.assertEqual(pending_bytes(fd), 4)

        taker = self.events("--take", "--json", "--event", "showRequest", "--count", "1")
        self.assertEqual(taker.finish(), 0, taker.stderr)
        self.assertEqual(json.loads(taker.lines[0])["event"], "VKUS_event_showRequest")
        self.assertEqual(pending_bytes(fd), 0)
        self.assertEqual(self.holder.wait(0), [])

    def test_an_event_nobody_takes_never_fills_up_and_stays_set(self):
        fd = self.holder.fd_of("VKUS_event_Heartbeat")
        # A service that has beaten for days with no tray application: the event is full,
        # and a further setting could not even be written.
        filled = 0
        while True:
            try:
                filled += os.write(fd, b"x" * 4096)
            except BlockingIOError:
                break
        capacity = fcntl.fcntl(fd, F_GETPIPE_SZ)
        self.assertEqual(pending_bytes(fd), capacity)
        ctl = self.events("--event", "Heartbeat", "--count", "2")
        # Room was made, and the event is still set.
        self.assertEqual(pending_bytes(fd), 1)
        set_event(self.box.events, "VKUS_event_Heartbeat")
        self.assertIsNotNone(ctl.wait_line(lambda l: "VKUS_event_Heartbeat" in l), ctl.lines)
        # Filled up to half while watched: reported, and room is made again.
        set_event(self.box.events, "VKUS_event_Heartbeat", capacity // 2)
        self.assertEqual(ctl.finish(), 0, ctl.stderr)
        self.assertTrue(ctl.lines[1].endswith("(%d settings)" % (capacity // 2)), ctl.lines)
        self.assertEqual(pending_bytes(fd), 1)
        self.assertEqual(self.holder.wait(0), ["VKUS_event_Heartbeat"])

    def test_timeout_and_signals_end_the_wait(self):
        cases = [(("--count", "1", "--timeout", "0.3"), None, 4),
                 (("--timeout", "0.3"), None, 0),
                 ((), signal.SIGINT, 0),
                 ((), signal.SIGTERM, 0),
                 (("--take",), signal.SIGINT, 0)]
        for args, sig, expected in cases:
            with self.subTest(args=args, signal=sig):
                ctl = self.events("--event", "GuiCloseRequest", *args)
                code = ctl.stop(sig) if sig else ctl.finish()
                self.assertEqual(code, expected, ctl.stderr)
                self.assertEqual(ctl.lines, [])

    def test_events_that_cannot_be_opened_fail(self):
        not_a_folder = os.path.join(self.box.root, "file")
        with open(not_a_folder, "w"):
            pass
        for args in ((), ("--take",), ("--json",)):
            with self.subTest(args=args):
                ctl = CtlEvents(dict(self.box.env, VKS_EVENT_DIR=not_a_folder), *args)
                self.addCleanup(ctl.close)
                self.assertEqual(ctl.finish(), 1, ctl.stderr)
                self.assertIn("the events in %s could not be opened" % not_a_folder, ctl.stderr)
                self.assertIn("Not a directory", ctl.stderr)
                if "--json" in args:
                    self.assertIn(json.loads(ctl.lines[0])["error"], ctl.stderr)
                else:
                    self.assertEqual(ctl.lines, [])

    def test_usage(self):
        for args in (["--event", "Heartbeats"], ["--count", "0"], ["--count", "x"],
                     ["--timeout", "-1"], ["--timeout"], ["--port", "1"], ["--bogus"],
                     ["extra"]):
            with self.subTest(args=args):
                ctl = CtlEvents(self.box.env, *args)
                self.addCleanup(ctl.close)
                self.assertEqual(ctl.finish(), 2, ctl.stderr)
                self.assertIn("vksupdatectl events --help", ctl.stderr)


if __name__ == "__main__":
    unittest.main()
