"""The named events of the real VKSUpdateService program, seen by another process that waits on
them the way the GUI does (FIFOs in the events folder: poll, then drain).
"""

import array
import fcntl
import os
import stat
import termios
import time
import unittest

from vkstest import EVENT_NAMES, PATIENCE, EventWaiter, ServiceRun, wait_for


def pending_bytes(fd):
    """Bytes waiting in a FIFO: one per setting not consumed yet."""
    buf = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, buf, True)
    return buf[0]


def collect_heartbeats(waiter, count):
    """(time, name) of every wake-up until `count` heartbeats were seen."""
    seen = []
    deadline = time.monotonic() + PATIENCE
    while sum(1 for _, n in seen if n == "VKUS_event_Heartbeat") < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError("fewer than %d heartbeats: %s" % (count, seen))
        for name in waiter.wait(left):
            seen.append((time.monotonic(), name))
    return seen


class ServiceEventsTest(unittest.TestCase):

    def setUp(self):
        self.run_ = ServiceRun("vks-events-")
        # The GUI's side starts first and creates the events itself.
        self.waiter = EventWaiter(self.run_.events)
        self.inodes = {n: os.stat(os.path.join(self.run_.events, n)).st_ino for n in EVENT_NAMES}

    def tearDown(self):
        self.waiter.close()
        code = self.run_.stop()
        report = self.run_.stderr_tail()
        self.run_.cleanup()
        self.assertEqual(code, 0, report)

    def test_events_created_first_by_a_waiter_are_the_ones_the_service_sets(self):
        self.run_.start()
        self.assertIsNotNone(self.waiter.wait_for_event("VKUS_event_serviceInit"))
        for name in EVENT_NAMES:
            path = os.path.join(self.run_.events, name)
            st = os.lstat(path)
            self.assertTrue(stat.S_ISFIFO(st.st_mode), name)
            self.assertEqual(st.st_ino, self.inodes[name], name)

    def test_service_init_once_then_heartbeats(self):
        self.run_.start()
        seen = collect_heartbeats(self.waiter, 4)
        names = [n for _, n in seen]
        self.assertEqual(names.count("VKUS_event_serviceInit"), 1, names)
        self.assertIn("VKUS_event_DeveloperModeChanged", names)
        self.assertIn("VKUS_event_newSoftwareListAvailable", names)
        beats = [t for t, n in seen if n == "VKUS_event_Heartbeat"]
        # About every 2 s, never two close together.
        for earlier, later in zip(beats, beats[1:]):
            self.assertGreater(later - earlier, 1.0, beats)
        # Events the service never sets stay quiet.
        for quiet in ("VKUS_event_requestSelfUpdate", "VKUS_event_downloadFinished",
                      "VKUS_event_GuiCloseRequest", "VKUS_event_showRequest", "VKUS_event_Error",
                      "VKUS_event_showEula", "VKUS_event_updateDownloadState"):
            self.assertNotIn(quiet, names)

    def test_settings_before_a_wait_are_seen_as_one(self):
        self.run_.start()
        self.assertIsNotNone(self.waiter.wait_for_event("VKUS_event_Heartbeat"))
        # Not waiting for a while: at least two heartbeats are set meanwhile.
        path = os.path.join(self.run_.events, "VKUS_event_Heartbeat")
        fd = self.waiter.fd_of("VKUS_event_Heartbeat")
        self.assertTrue(wait_for(lambda: pending_bytes(fd) >= 2), path)
        first = self.waiter.wait(0)
        self.assertIn("VKUS_event_Heartbeat", first)
        # They were consumed as one: nothing is left for an immediate second wait.
        self.assertNotIn("VKUS_event_Heartbeat", self.waiter.wait(0))

    def test_settings_stay_until_a_waiter_comes(self):
        # A second process holds the events open while no one waits, as a GUI does.
        self.run_.start()
        holder = EventWaiter(self.run_.events, ["VKUS_event_serviceInit"])
        try:
            # A heartbeat comes from the worker loop, which runs only after serviceInit was
            # set: once one is pending, serviceInit has waited for a while.
            heartbeat = self.waiter.fd_of("VKUS_event_Heartbeat")
            self.assertTrue(wait_for(lambda: pending_bytes(heartbeat) >= 1))
            # serviceInit was set once, before that; whoever waits first still gets it.
            got = self.waiter.wait(0) + holder.wait(0)
            self.assertEqual(got.count("VKUS_event_serviceInit"), 1, got)
        finally:
            holder.close()

    def test_another_process_can_set_the_events_the_service_never_sets(self):
        self.run_.start()
        path = os.path.join(self.run_.events, "VKUS_event_showRequest")
        self.waiter.wait(0)
        fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"x")
        os.close(fd)
        self.assertIsNotNone(self.waiter.wait_for_event("VKUS_event_showRequest", PATIENCE))


if __name__ == "__main__":
    unittest.main()
