"""The VKSUpdateService program as a whole: start and stop in a terminal and under a stand-in
for systemd, the control port search, the machine identifier and the log switch.

Every test runs the real program with a registry, event, log and temporary folder of its own
and talks to it only through signals, its registry values, its log file and 127.0.0.1.
"""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN_DIR = os.environ.get("VKS_BIN_DIR", "")
SERVICE = os.path.join(BIN_DIR, "VKSUpdateService")
VKSREG = os.path.join(BIN_DIR, "vksreg")

MAIN_KEY = "SOFTWARE\\Veskaro\\VKSUpdateService"
XMLRPC_KEY = MAIN_KEY + "\\XmlRpc"
CONNECTION_KEY = MAIN_KEY + "\\Connection"

# Generous: these bound what must happen, they never measure speed.
PATIENCE = 60.0

LOG_LINE = re.compile(
    r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[\d\dh\d\dm\d\ds\d{3}ms\]\[TID \d+ *\] "
    r"\[(Error|Warning|Info|DebugRaw|DebugMiddle|DebugFine) *\] - .*$")


def wait_for(predicate, timeout=PATIENCE, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port_absent():
    """A local port nothing listens on (for the update server the service must not reach)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sandbox:
    """Folders and environment of one service run."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="vks-spine-")
        self.registry = os.path.join(self.root, "registry")
        self.events = os.path.join(self.root, "events")
        self.logs = os.path.join(self.root, "log")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.logs, self.tmp):
            os.makedirs(d)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID")}
        self.env.update({
            "VKS_REGISTRY_ROOT": self.registry,
            "VKS_EVENT_DIR": self.events,
            "VKS_LOG_DIR": self.logs,
            "TMPDIR": self.tmp,
        })

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def reg(self, *args):
        return subprocess.run([VKSREG, *args], env=self.env, capture_output=True, text=True,
                              timeout=PATIENCE)

    def get(self, key, name):
        r = self.reg("get", key, name)
        if r.returncode == 1:
            return None
        if r.returncode != 0:
            raise AssertionError("vksreg get %s %s failed: %s" % (key, name, r.stderr))
        return r.stdout.rstrip("\n")

    def set_dword(self, key, name, value):
        r = self.reg("set", key, name, "--dword", str(value))
        if r.returncode != 0:
            raise AssertionError("vksreg set failed: %s" % r.stderr)

    def set_string(self, key, name, text):
        r = self.reg("set", key, name, "--string", text)
        if r.returncode != 0:
            raise AssertionError("vksreg set failed: %s" % r.stderr)

    def delete(self, key, name=None):
        self.reg("delete", key, *([name] if name is not None else []))

    def prepare(self, dev_options):
        """Main key with the log switch, and an update server address where nothing listens."""
        self.set_dword(MAIN_KEY, "devOptions", dev_options)
        self.set_string(CONNECTION_KEY, "Adress", "127.0.0.1")
        self.set_dword(CONNECTION_KEY, "Port", free_port_absent())

    def log_files(self):
        return sorted(os.listdir(self.logs))

    def log_text(self, name="000000_VKSUpdateService.VKLog"):
        path = os.path.join(self.logs, name)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Service:
    """One run of the program in a process group of its own."""

    def __init__(self, sandbox, args=("--console",), extra_env=None):
        self.sandbox = sandbox
        env = dict(sandbox.env)
        env.update(extra_env or {})
        self.stdout = open(os.path.join(sandbox.root, "stdout.txt"), "w+")
        self.stderr = open(os.path.join(sandbox.root, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([SERVICE, *args], env=env, stdout=self.stdout,
                                     stderr=self.stderr, start_new_session=True)

    def port(self):
        value = self.sandbox.get(XMLRPC_KEY, "Port")
        return int(value) if value is not None else None

    def wait_running(self):
        """The port is published from the RUNNING state, just before the worker starts."""
        port = wait_for(lambda: self.port() or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise AssertionError("service ended early with %s: %s"
                                 % (self.proc.returncode, self.err()))
        return port

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=PATIENCE):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("service did not end within %s s" % timeout)

    def stop(self, sig=signal.SIGTERM):
        self.send(sig)
        return self.wait()

    def group_gone(self):
        try:
            os.killpg(self.proc.pid, 0)
        except ProcessLookupError:
            return True
        return False

    def err(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()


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
        if not os.access(SERVICE, os.X_OK) or not os.access(VKSREG, os.X_OK):
            self.fail("VKSUpdateService and vksreg must be built in VKS_BIN_DIR (%s)" % BIN_DIR)
        self.box = Sandbox()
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
            # Waits because services of other test runs on this machine may take the port
            # for a while as soon as it is free.
            self.assertTrue(wait_for(lambda: port_is_free(port)), "port %d still bound" % port)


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
        sock.settimeout(0.5)
        try:
            while True:
                messages.append(sock.recv(4096).decode())
        except (socket.timeout, BlockingIOError):
            pass
        ready = [i for i, m in enumerate(messages) if "READY=1" in m]
        stopping = [i for i, m in enumerate(messages) if "STOPPING=1" in m]
        self.assertEqual(len(ready), 1, messages)
        self.assertEqual(len(stopping), 1, messages)
        self.assertLess(ready[0], stopping[0], messages)
        self.assertEqual(messages[-1], "STATUS=Stopped", messages)
        self.assertEqual(service.err(), "")


class PortSearchTest(ServiceTestCase):
    def test_taken_ports_are_skipped_and_the_port_is_published(self):
        self.box.prepare(dev_options=1)
        # Hold 49152 and 49153 (waiting while another program on this machine has one of
        # them); the service must then run on the next free port, normally 49154.
        held = []
        self.addCleanup(lambda: [s.close() for s in held])

        def hold(port):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                s.bind(("127.0.0.1", port))
                s.listen(1)
            except OSError:
                s.close()
                return False
            held.append(s)
            return True

        for port in (49152, 49153):
            self.assertTrue(wait_for(lambda: hold(port), step=0.2), "port %d stays busy" % port)
        expected = 49154
        while not port_is_free(expected):
            expected += 1

        service = self.start()
        self.assertEqual(service.wait_running(), expected)
        self.assertTrue(accepts_connections(expected))
        service.send(signal.SIGTERM)
        self.assert_clean_exit(service, expected)
        text = self.box.log_text()
        for port in (49152, 49153):
            self.assertIn("StartDispatching( Verbosity=<255>, Port=<%d>) failed - wait some "
                          "time and try Port=<%d>" % (port, port + 1), text)
        self.assertIn("StartDispatching() success, Xml-Rpc server running", text)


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

        # Off: after the change notification no further line is written.
        self.box.set_dword(MAIN_KEY, "devOptions", 0)
        time.sleep(3)
        size = len(self.box.log_text())
        for _ in range(3):
            service.send(signal.SIGUSR1)
            time.sleep(0.5)
        time.sleep(3)
        self.assertEqual(len(self.box.log_text()), size, "lines written while logging is off")

        # On again: lines are written again.
        count = self.box.log_text().count(marker)
        self.box.set_dword(MAIN_KEY, "devOptions", 1)

        def logged_again():
            service.send(signal.SIGUSR1)
            return self.box.log_text().count(marker) > count

        self.assertTrue(wait_for(logged_again, step=0.5))
        service.send(signal.SIGTERM)
        self.assert_clean_exit(service, port)
        self.assertEqual(self.box.log_files(), [name])


if __name__ == "__main__":
    unittest.main()
