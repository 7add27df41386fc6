"""The VKSUpdateService program as a whole: start and stop in a terminal and under a stand-in
for systemd, the control port search, the machine identifier and the log switch.

Every test runs the real program with a registry, event, log and temporary folder of its own
and talks to it only through signals, its registry values, its log file and 127.0.0.1.
"""

import os
import re
import signal
import socket
import subprocess
import unittest

from vkstest import (FIRST_PORT_SETTING, MAIN_KEY, PATIENCE, SERVICE, XMLRPC_KEY, EventWaiter,
                     Sandbox, Service, wait_for)

LOG_LINE = re.compile(
    r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[\d\dh\d\dm\d\ds\d{3}ms\]\[TID \d+ *\] "
    r"\[(Error|Warning|Info|DebugRaw|DebugMiddle|DebugFine) *\] - .*$")

SEARCH_FAILED = re.compile(r"StartDispatching\( Verbosity=<255>, Port=<(\d+)>\) failed - wait "
                           r"some time and try Port=<(\d+)>")


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
        return True


def accepts_connections(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


class ServiceTestCase(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox("vks-spine-")
        self.addCleanup(self.box.cleanup)

    def start(self, *args, **kwargs):
        service = Service(self.box, *args, **kwargs)
        self.addCleanup(service.close)
        return service

    def assert_clean_exit(self, service, port=None):
        self.assertEqual(service.wait(), 0, service.err())
        self.assertTrue(wait_for(service.group_gone, timeout=10),
                        "processes of the service's group are still running")
        if port is not None:
            # The port lies in this test's own range: nobody else takes it.
            self.assertTrue(port_is_free(port), "port %d still bound" % port)


class ConsoleRunTest(ServiceTestCase):
    SHUTDOWN_ORDER = [
        "ServiceStopEvent received... Stopping",
        "start deconstructing",
        "freeing UpdateManager",
        "freeing ServiceMessageSender",
        "freeing DataProvider",
        "freeing InstalledSoftwareSearcher",
        "freeing XmlRpcHandler terminateThread",
        "freeing XmlRpcHandler ReleaseInstance",
        "done deconstructing",
        "Exiting now",
    ]

    def test_stop_signals_end_the_service_and_two_quick_starts_work(self):
        self.box.prepare(dev_options=1)
        runs = [signal.SIGTERM, signal.SIGINT, signal.SIGTERM]
        for number, sig in enumerate(runs):
            with self.subTest(run=number, signal=sig.name):
                self.box.delete(XMLRPC_KEY, "Port")
                service = self.start()
                port = service.wait_running()
                self.assertTrue(accepts_connections(port))
                service.send(sig)
                self.assert_clean_exit(service, port)

                text = self.box.log_text("%06d_VKSUpdateService.VKLog" % number)
                self.assertIn("received stop command", text)
                positions = [text.find(line) for line in self.SHUTDOWN_ORDER]
                self.assertNotIn(-1, positions, "missing shutdown lines in:\n" + text)
                self.assertEqual(positions, sorted(positions), "shutdown out of order")
        self.assertEqual(self.box.log_files(),
                         ["%06d_VKSUpdateService.VKLog" % n for n in range(len(runs))])

    def test_started_without_manager_logs_two_errors_hints_and_exits_0(self):
        self.box.prepare(dev_options=1)
        service = self.start(args=())
        self.assert_clean_exit(service)
        self.assertIn("not started by the service manager", service.err())
        self.assertIn("--console", service.err())
        self.assertEqual(len(service.err().strip().splitlines()), 1, service.err())
        text = self.box.log_text()
        self.assertRegex(
            text, r"\[Error *\] - L:\d+_AbstractWindowsService::registerService\(\): "
                  r"StartServiceCtrlDispatcher - call failed with Error: "
                  r"ERROR_FAILED_SERVICE_CONTROLLER_CONNECT\r\n")
        self.assertRegex(
            text, r"\[Error *\] - L:\d+_AbstractWindowsService::registerService\(\): "
                  r"StartServiceCtrlDispatcher - Please start this Program via the "
                  r"\"sc start\" command\r\n")
        # No service ran: no control port was published.
        self.assertIsNone(self.box.get(XMLRPC_KEY, "Port"))

    def test_command_line(self):
        cases = [
            (["--help"], 0, "SYNOPSIS", ""),
            (["-h"], 0, "--console", ""),
            (["--version"], 0, "VKSUpdateService", ""),
            (["--bogus"], 2, "", "unknown option '--bogus'"),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = subprocess.run([SERVICE, *args], env=self.box.env, capture_output=True,
                                   text=True, timeout=PATIENCE)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(out, r.stdout)
                self.assertIn(err, r.stderr)
        # None of these touched the registry or wrote a log.
        self.assertFalse(os.path.exists(self.box.registry))
        self.assertEqual(self.box.log_files(), [])


class DownloadFolderTest(ServiceTestCase):
    def test_unusable_download_folder_skips_the_clean_up(self):
        self.box.prepare(dev_options=1)
        # TMPDIR/VKUS is a plain file: the download folder cannot be used, and cleaning up
        # must not fall back to any other folder.
        with open(os.path.join(self.box.tmp, "VKUS"), "w") as f:
            f.write("not a folder")
        service = self.start()
        port = service.wait_running()
        self.assertTrue(wait_for(lambda: "Dispatching Started" in self.box.log_text()))
        service.send(signal.SIGTERM)
        self.assert_clean_exit(service, port)
        text = self.box.log_text()
        self.assertIn("done deconstructing", text)
        self.assertNotIn("FolderHandler::removeFinishedFolders()", text)
        self.assertNotIn("FolderHandler::removeOldFolders()", text)
        with open(os.path.join(self.box.tmp, "VKUS")) as f:
            self.assertEqual(f.read(), "not a folder")


class NotifySocketTest(ServiceTestCase):
    def test_ready_and_stopping_are_sent_around_the_run(self):
        self.box.prepare(dev_options=0)
        path = os.path.join(self.box.root, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(PATIENCE)

        service = self.start(args=(), extra_env={"NOTIFY_SOCKET": path})
        messages = []

        def receive_until(needle):
            while not any(needle in m for m in messages):
                messages.append(sock.recv(4096).decode())

        receive_until("READY=1")
        port = service.wait_running()
        service.send(signal.SIGTERM)
        receive_until("STOPPING=1")
        self.assert_clean_exit(service, port)
        # The service has ended: whatever it sent is queued already.
        sock.setblocking(False)
        try:
            while True:
                messages.append(sock.recv(4096).decode())
        except BlockingIOError:
            pass
        ready = [i for i, m in enumerate(messages) if "READY=1" in m]
        stopping = [i for i, m in enumerate(messages) if "STOPPING=1" in m]
        self.assertEqual(len(ready), 1, messages)
        self.assertEqual(len(stopping), 1, messages)
        self.assertLess(ready[0], stopping[0], messages)
        self.assertEqual(messages[-1], "STATUS=Stopped", messages)
        self.assertEqual(service.err(), "")


class PortSearchTest(ServiceTestCase):
    def hold(self, port):
        """Keeps `port` taken (bound and listening) until the test ends. A port that served
        another run's service a moment ago is still in TIME_WAIT, which only SO_REUSEADDR
        binds past (as the service itself does); a listening socket keeps it taken even so."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(1)

    def test_taken_ports_are_skipped_and_the_port_is_published(self):
        self.box.prepare(dev_options=1)
        # The search starts in this test's own port range; its first two ports are taken.
        first = self.box.ports.first
        self.hold(first)
        self.hold(first + 1)

        service = self.start()
        self.assertEqual(service.wait_running(), first + 2)
        self.assertTrue(accepts_connections(first + 2))
        service.send(signal.SIGTERM)
        self.assert_clean_exit(service, first + 2)
        text = self.box.log_text()
        self.assertIn("the control port search starts at %d (set by %s)"
                      % (first, FIRST_PORT_SETTING), text)
        tried = [(int(a), int(b)) for a, b in SEARCH_FAILED.findall(text)]
        self.assertEqual(tried, [(first, first + 1), (first + 1, first + 2)], text)
        self.assertEqual(text.count("StartDispatching() success, Xml-Rpc server running"), 1)

    def test_an_unusable_first_port_setting_is_named_and_the_default_used(self):
        self.box.prepare(dev_options=1)
        for value in ("80", "port"):
            with self.subTest(value=value):
                self.box.delete(XMLRPC_KEY, "Port")
                service = self.start(extra_env={FIRST_PORT_SETTING: value})
                port = service.wait_running()
                service.send(signal.SIGTERM)
                self.assertEqual(service.wait(), 0, service.err())
                text = self.box.log_text(self.box.log_files()[-1])
                self.assertIn('%s="%s" is not a port from 1024 to 65535; the control port search '
                              'starts at 49152' % (FIRST_PORT_SETTING, value), text)
                # The search began at 49152, wherever it ended.
                tried = SEARCH_FAILED.findall(text)
                self.assertEqual(int(tried[0][0]) if tried else port, 49152, text)

    def test_port_that_cannot_be_published_stops_the_service(self):
        self.box.prepare(dev_options=1)
        # A plain file where the XmlRpc key's folder belongs: the key cannot be created.
        main_key = os.path.join(self.box.registry, "HKLM", "SOFTWARE", "Veskaro",
                                "VKSUpdateService")
        with open(os.path.join(main_key, "XmlRpc"), "w"):
            pass
        service = self.start()
        self.assert_clean_exit(service)
        text = self.box.log_text()
        self.assertIn("StartDispatching() success, Xml-Rpc server running", text)
        self.assertRegex(text, r"L:\d+_VKUpdateWindowsService::startupXmlRpcHandler\(\): "
                               r"VKRegistry::create\(\) failed")
        self.assertNotIn("Attempting to Start Worker", text)
        self.assertIn("START_PENDING -> RUNNING", text)
        self.assertIn("RUNNING -> STOPPED", text)


class MachineIdTest(ServiceTestCase):
    def test_written_upper_case_only_when_the_key_exists(self):
        # Clean machine: no service key, so no identifier is written.
        self.assert_clean_exit(self.start(args=()))
        self.assertIsNone(self.box.get(MAIN_KEY, "MUUID"))

        self.box.prepare(dev_options=0)
        self.assert_clean_exit(self.start(args=()))
        first = self.box.get(MAIN_KEY, "MUUID")
        self.assertIsNotNone(first)
        self.assertRegex(first, r"^(0|[1-9A-F][0-9A-F]{0,15})$")

        self.box.delete(MAIN_KEY, "MUUID")
        self.assert_clean_exit(self.start(args=()))
        self.assertEqual(self.box.get(MAIN_KEY, "MUUID"), first)


class LogSwitchTest(ServiceTestCase):
    def test_no_log_file_at_all_when_off(self):
        self.box.prepare(dev_options=0)
        service = self.start()
        port = service.wait_running()
        service.send(signal.SIGUSR1)
        service.send(signal.SIGTERM)
        self.assert_clean_exit(service, port)
        self.assertEqual(self.box.log_files(), [])

    def test_switching_at_run_time(self):
        self.box.prepare(dev_options=1)
        heartbeats = EventWaiter(self.box.events, ["VKUS_event_Heartbeat"])
        self.addCleanup(heartbeats.close)
        service = self.start()
        port = service.wait_running()
        name = "000000_VKSUpdateService.VKLog"
        self.assertTrue(wait_for(lambda: "Dispatching Started" in self.box.log_text()))
        self.assertEqual(self.box.log_files(), [name])
        text = self.box.log_text()
        self.assertIn("VKUS STARTING | Name: ", text)
        lines = text.split("\r\n")
        self.assertEqual(lines[-1], "")
        for line in lines[:-1]:
            self.assertRegex(line, LOG_LINE)

        # An interrogate control is logged: the test's way to make the service write a line.
        marker = "called event: 4"
        service.send(signal.SIGUSR1)
        self.assertTrue(wait_for(lambda: marker in self.box.log_text()))

        # Off: once the change notification has been handled no further line is written.
        # Nothing announces that moment, so a probe (an interrogate control) is sent per
        # heartbeat of the service until one leaves the log as it was; from then on two
        # more probes, each given a full heartbeat period, must leave it so too.
        self.box.set_dword(MAIN_KEY, "devOptions", 0)

        def probe_leaves_log_alone():
            size = len(self.box.log_text())
            service.send(signal.SIGUSR1)
            self.assertIsNotNone(heartbeats.wait_for_event("VKUS_event_Heartbeat"))
            self.assertIsNotNone(heartbeats.wait_for_event("VKUS_event_Heartbeat"))
            return len(self.box.log_text()) == size

        self.assertTrue(wait_for(probe_leaves_log_alone, step=0))
        size = len(self.box.log_text())
        for _ in range(2):
            self.assertTrue(probe_leaves_log_alone(), "lines written while logging is off")
        self.assertEqual(len(self.box.log_text()), size)

        # On again: lines are written again.
        count = self.box.log_text().count(marker)
        self.box.set_dword(MAIN_KEY, "devOptions", 1)

        def logged_again():
            service.send(signal.SIGUSR1)
            return self.box.log_text().count(marker) > count

        self.assertTrue(wait_for(logged_again, step=0.2))
        service.send(signal.SIGTERM)
        self.assert_clean_exit(service, port)
        self.assertEqual(self.box.log_files(), [name])


if __name__ == "__main__":
    unittest.main()
