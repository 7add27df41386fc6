"""Downloads and installations end to end: the real VKSUpdateService, the reference update
server serving a catalogue made here, XML-RPC calls as the tray application makes them, the
named events, and vksupdatectl. The packages' scripts record what they did in a file and
install into a folder of the test; the RUN script also writes the product's record with vksreg,
as an installer does.
"""

import json
import os
import pty
import random
import re
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from vkstest import (MAIN_KEY, PATIENCE, VKSREG, VKSUPDATECTL, EventWaiter, Sandbox,
                     SchedulerClock, Service, UpdateServer, require_programs, wait_for)

INSTALLED_KEY = MAIN_KEY + "\\InstalledPrograms"
QUEUED_KEY = MAIN_KEY + "\\QueuedPrograms"
RECOVERY_KEY = MAIN_KEY + "\\RecoveryPrograms"
LIST_EVENT = "VKUS_event_newSoftwareListAvailable"
STATE_EVENT = "VKUS_event_updateDownloadState"
NOTIFY_EVENT = "VKUS_event_newNotification"
EULA_EVENT = "VKUS_event_showEula"

# The installers get a clean environment: everything a script needs is written into it.
INIT = """echo "init {name} {version}" >> '{log}'
env > '{root}/env-{name}-{version}'
if [ -p '{hold}' ]; then read x < '{hold}'; fi
"""
RUN = """echo "run {name} {version}" >> '{log}'
mkdir -p '{target}/{name}' && cp payload.bin '{target}/{name}/payload.bin' || exit 1
key='SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms\\{name}'
'{vksreg}' set "$key" OsteroName --string {name} &&
'{vksreg}' set "$key" InstallLocation --string '{target}/{name}/' &&
'{vksreg}' set "$key" installVersion --string {version}
"""
EXIT = """echo "exit {name} {version}" >> '{log}'
"""


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def make_catalogue(root, paths, extra=None):
    """VKSDemo 1.0.0.0 and 1.1.0.0 with a licence; VKSNoEula without one; VKSBig with a
    payload large enough that its download takes a while on a slowed server. `paths` names
    the folders and files the scripts use; `extra` maps a product name to (versions, licence,
    payload size, {script suffix: template}) for the products a test adds."""
    rng = random.Random(7)
    products = {"VKSDemo": (["1.0.0.0", "1.1.0.0"], True, 64 * 1024, {}),
                "VKSNoEula": (["1.0.0.0"], False, 4096, {}),
                "VKSBig": (["1.0.0.0"], True, 6 * 1024 * 1024, {})}
    products.update(extra or {})
    for name, (versions, eula, size, scripts) in products.items():
        write(os.path.join(root, name, "product.ini"), "name=%s Product\n" % name)
        for version in versions:
            folder = os.path.join(root, name, version)
            fields = dict(paths, name=name, version=version)
            templates = {"INIT": INIT, "RUN": RUN, "EXIT": EXIT}
            templates.update(scripts)
            for step, template in templates.items():
                write(os.path.join(folder, "%s_%s.cmd" % (name, step)), template.format(**fields))
            write(os.path.join(folder, "payload.bin"),
                  bytes(rng.getrandbits(8) for _ in range(size)))
            if eula:
                write(os.path.join(folder, "en", "EULA.txt"), "Licence of %s %s\n" % (name, version))


class HoldingProxy:
    """A TCP relay on 127.0.0.1 in front of the update server that holds back what the server
    sends on a connection once `hold_after` bytes of it were passed on, until release(): a
    download that stops at a known point for as long as the test needs."""

    def __init__(self, target_port, hold_after):
        self.target_port = target_port
        self.hold_after = hold_after
        self.released = threading.Event()
        self.holding = threading.Event()  # a connection waits at the hold point
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def release(self):
        self.released.set()

    def close(self):
        self.released.set()
        self.listener.close()
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            with self.lock:
                self.sockets += [client, server]
            threading.Thread(target=self._pump, args=(client, server, None), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, self.hold_after),
                             daemon=True).start()

    def _pump(self, source, sink, hold_after):
        passed = 0
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if hold_after is not None and not self.released.is_set() \
                        and passed + len(data) > hold_after:
                    head = max(0, hold_after - passed)
                    sink.sendall(data[:head])
                    passed += head
                    data = data[head:]
                    self.holding.set()
                    self.released.wait()
                sink.sendall(data)
                passed += len(data)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class InstallRun:
    """A sandbox with a catalogue of our own, the reference server and the service."""

    def __init__(self, test, server_options=(), extra_products=None, state_folder=False):
        """`state_folder`: the service gets STATE_DIRECTORY as under the unit."""
        self.test = test
        self.box = Sandbox("vks-install-")
        test.addCleanup(self.box.cleanup)
        self.catalogue = os.path.join(self.box.root, "catalogue")
        self.target = os.path.join(self.box.root, "installed")
        self.script_log = os.path.join(self.box.root, "scripts.log")
        self.hold = os.path.join(self.box.root, "hold")
        self.clock = os.path.join(self.box.root, "clock-offset")
        self.state_dir = os.path.join(self.box.root, "state") if state_folder else None
        make_catalogue(self.catalogue, {"root": self.box.root, "log": self.script_log,
                                        "hold": self.hold, "target": self.target,
                                        "vksreg": VKSREG}, extra_products)
        self.scheduler_clock = SchedulerClock(self.clock)
        self.server = UpdateServer(self.box.env, *server_options, catalogue=self.catalogue)
        test.addCleanup(self.server.stop)
        self.box.prepare(1, self.server.port)
        self.events = EventWaiter(self.box.events)
        test.addCleanup(self.events.close)
        self.extra_env = {"VKS_CLOCK_OFFSET_FILE": self.clock}
        if self.state_dir:
            os.makedirs(self.state_dir)
            self.extra_env["STATE_DIRECTORY"] = self.state_dir
        self.service = None

    def set_clock(self, offset_ms):
        self.scheduler_clock.set(offset_ms)

    def start(self, wait_list=True, wrapper=()):
        self.service = Service(self.box, extra_env=self.extra_env, wrapper=wrapper)
        self.test.addCleanup(self.service.close)
        self.port = self.service.wait_running()
        self.rpc = self.service.proxy(self.port)
        if wait_list:
            self.test.assertTrue(wait_for(lambda: "VKSDemo" in self.products()),
                                 self.log()[-3000:])

    def stop(self):
        code = self.service.stop()
        self.rpc("close")()
        self.test.assertEqual(code, 0, self.service.err(4000))

    def kill(self):
        self.service.send(signal.SIGKILL)
        self.service.wait()
        self.rpc("close")()

    def log(self):
        # Every run of the service writes a log file of its own.
        return "".join(self.box.log_text(n) for n in self.box.log_files())

    def products(self):
        try:
            answer = self.rpc.XmlRpc_GetSoftwareList()
        except OSError:
            return {}
        return {} if answer == "" else {p["OsteroName"]: p for p in answer}

    def start_download(self, name, version):
        job = self.rpc.XmlRpc_StartDownload({"Name": name, "Version": version,
                                             "checkInternal": False})["ID"]
        self.test.assertGreaterEqual(job, 0)
        return job

    def state(self, job):
        answer = self.rpc.XmlRpc_GetDownloadState({"ID": job})
        return None if answer == "" else answer["State"]

    def wait_state(self, job, states, timeout=PATIENCE, answer_eula=None):
        """Waits until the job is in one of `states`; answers a licence question meanwhile
        when `answer_eula` is not None. Returns the states seen, in order."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s = self.state(job)
            if not seen or seen[-1] != s:
                seen.append(s)
            if s in states:
                return seen
            if answer_eula is not None and self.rpc.XmlRpc_getEulaShowRequest()["Text"]:
                self.rpc.XmlRpc_setEulaAccepted({"accepted": answer_eula})
            time.sleep(0.01)
        raise AssertionError("job %d did not reach %s; seen %s\n%s"
                             % (job, states, seen, self.log()[-3000:]))

    def logged_states(self, job):
        return [int(b) for a, b in re.findall(r"Job %d \(\w+\): state (\d+) -> (\d+)" % job,
                                              self.log())]

    def script_runs(self):
        if not os.path.exists(self.script_log):
            return []
        with open(self.script_log) as f:
            return f.read().split("\n")[:-1]

    def job_folder(self, name):
        return os.path.join(self.state_dir or self.box.tmp, "VKUS", name)

    def child_environment(self, name, version):
        """The environment the INIT script of that version saw, as a dict."""
        with open(os.path.join(self.box.root, "env-%s-%s" % (name, version))) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def notifications(self):
        answer = self.rpc.XmlRpc_GetNotifications()
        return [] if answer == "" else answer

    def ctl(self, *args, **kw):
        return subprocess.run([VKSUPDATECTL, *args], env=self.box.env, capture_output=True,
                              text=True, timeout=PATIENCE * 2, **kw)


def is_subsequence(wanted, seen):
    it = iter(seen)
    return all(any(s == w for s in it) for w in wanted)


class UserInstallationTest(unittest.TestCase):
    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        self.run_ = InstallRun(self)
        self.run_.start()

    def test_download_eula_install_notification_and_cleanup(self):
        run = self.run_
        job = run.start_download("VKSDemo", "1.1.0")
        # The licence question comes through its event.
        self.assertIsNotNone(run.events.wait_for_event(EULA_EVENT), run.log()[-4000:])
        question = run.rpc.XmlRpc_getEulaShowRequest()
        self.assertEqual(question["Title"], "VKSDemo Product")
        self.assertIn("Licence of VKSDemo 1.1.0.0", question["Text"])
        run.rpc.XmlRpc_setEulaAccepted({"accepted": True})
        run.wait_state(job, (80, 255, 82))
        self.assertEqual(run.state(job), 80, run.log()[-3000:])
        # A state is set before its line is logged: the last line may follow the answer.
        self.assertTrue(wait_for(lambda: is_subsequence([16, 1, 17, 2, 31, 32, 33, 80],
                                                        run.logged_states(job))),
                        run.logged_states(job))
        self.assertIsNotNone(run.events.wait_for_event(NOTIFY_EVENT))
        messages = [(n["Title"], n["Message"]) for n in run.notifications()]
        self.assertEqual(messages, [("VKSDemo Product", "INSTALL SUCCESSFULL")])
        with open(os.path.join(run.target, "VKSDemo", "payload.bin"), "rb") as installed, \
                open(os.path.join(run.catalogue, "VKSDemo", "1.1.0.0", "payload.bin"), "rb") as sent:
            self.assertEqual(installed.read(), sent.read())
        self.assertEqual(run.script_runs(), ["init VKSDemo 1.1.0.0", "run VKSDemo 1.1.0.0",
                                             "exit VKSDemo 1.1.0.0"])
        self.assertTrue(wait_for(lambda: not os.path.exists(run.job_folder("VKSDemo"))))
        # The product's new record reaches the list through the registry watcher.
        self.assertTrue(wait_for(lambda: run.products()["VKSDemo"]["InstalledVersion"]["Version"]
                                 == "1.1.0"))
        self.assertIsNone(run.box.get(QUEUED_KEY + "\\VKSDemo", "OsteroName"))
        run.stop()

    def test_declined_eula_installs_nothing(self):
        run = self.run_
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (80, 255, 82), answer_eula=False)
        self.assertEqual(run.state(job), 80)
        self.assertNotIn(33, run.logged_states(job))
        self.assertEqual(run.script_runs(), ["exit VKSDemo 1.1.0.0"])
        self.assertFalse(os.path.exists(os.path.join(run.target, "VKSDemo")))
        self.assertEqual(run.notifications(), [])
        run.stop()

    def test_missing_eula_of_a_public_product_fails(self):
        run = self.run_
        job = run.start_download("VKSNoEula", "1.0.0")
        run.wait_state(job, (80, 255, 82))
        self.assertEqual(run.state(job), 255)
        self.assertIsNotNone(run.events.wait_for_event(NOTIFY_EVENT))
        self.assertEqual([n["Message"] for n in run.notifications()], ["INSTALL ERROR"])
        self.assertIn("Aborting: Eula was empty", run.log())
        self.assertEqual(run.script_runs(), [])
        run.stop()

    def test_download_state_is_signalled_while_active_and_3000_ms_after(self):
        run = self.run_
        os.mkfifo(run.hold)
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (33,), answer_eula=True)
        self.assertTrue(wait_for(lambda: run.script_runs() == ["init VKSDemo 1.1.0.0"]))
        # While the installation runs, the event is set again on every pass of the loop:
        # each time it is taken, it comes back at once.
        arrivals = 0
        for _ in range(20):
            if run.events.wait_for_event(STATE_EVENT, timeout=1.0) is not None:
                arrivals += 1
        self.assertEqual(arrivals, 20)
        with open(run.hold, "w") as f:
            f.write("go\n")
        run.wait_state(job, (80,))
        ended = time.monotonic()
        last = ended
        while run.events.wait_for_event(STATE_EVENT, timeout=2.0) is not None:
            last = time.monotonic()
            self.assertLess(last - ended, 10.0)
        # It went on for about 3000 ms after the job ended, then stopped.
        self.assertGreater(last - ended, 2.0)
        run.stop()


class StopTest(unittest.TestCase):
    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        # Every answer of the server waits, so that VKSBig's download takes its time.
        self.run_ = InstallRun(self, server_options=("--delay-ms", "150"))
        self.run_.start()

    def test_stop_while_queued_and_while_downloading(self):
        run = self.run_
        big = run.start_download("VKSBig", "1.0.0")
        demo = run.start_download("VKSDemo", "1.1.0")
        self.assertEqual(run.state(demo), 16)
        self.assertIs(run.rpc.XmlRpc_StopDownload({"ID": demo}), True)
        self.assertEqual(run.state(demo), 82)
        run.wait_state(big, (17, 2, 48))
        self.assertIs(run.rpc.XmlRpc_StopDownload({"ID": big}), True)
        self.assertIn(run.state(big), (81, 82))
        run.wait_state(big, (82,))
        self.assertTrue(wait_for(lambda: os.path.exists(
            os.path.join(run.job_folder("VKSBig"), "DELETE_FOLDER"))))
        # The queue takes the stopped download off as cancelled, not as one to install.
        self.assertTrue(wait_for(lambda: "UpdateManager::startNextInstall(): DOWNLOAD CANCELED"
                                 in run.log()), run.log()[-3000:])
        self.assertNotIn("Name:VKSDemo", run.log())  # its download never started
        self.assertEqual(run.script_runs(), [])
        run.stop()
        # The next start removes the stopped download's folder.
        run.start(wait_list=False)
        self.assertTrue(wait_for(lambda: not os.path.exists(run.job_folder("VKSBig"))))
        run.stop()

    def test_stop_while_installing(self):
        run = self.run_
        os.mkfifo(run.hold)
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (33,), answer_eula=True)
        self.assertTrue(wait_for(lambda: run.script_runs() == ["init VKSDemo 1.1.0.0"]))
        self.assertIs(run.rpc.XmlRpc_StopDownload({"ID": job}), True)
        self.assertEqual(run.state(job), 81)
        with open(run.hold, "w") as f:
            f.write("go\n")
        run.wait_state(job, (82, 80, 255))
        self.assertEqual(run.state(job), 82)
        self.assertEqual(run.script_runs(), ["init VKSDemo 1.1.0.0", "exit VKSDemo 1.1.0.0"])
        self.assertFalse(os.path.exists(os.path.join(run.target, "VKSDemo")))
        run.stop()


class RestartTest(unittest.TestCase):
    """Postponed installations, and a service killed in the middle of its work."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)

    def test_unattended_update_is_installed_after_a_restart(self):
        run = InstallRun(self)
        key = INSTALLED_KEY + "\\VKSDemo"
        run.box.set_string(key, "OsteroName", "VKSDemo")
        run.box.set_string(key, "installVersion", "1.0.0.0")
        run.box.set_string(key, "InstallLocation", os.path.join(run.target, "VKSDemo") + "/")
        run.start()
        self.assertEqual(run.products()["VKSDemo"]["InstalledVersion"]["Version"], "1.0.0")
        # The next day's scheduled update finds the newer version.
        run.set_clock(24 * 3600 * 1000)
        self.assertTrue(wait_for(lambda: "Unattended update added VKSDemo" in run.log()),
                        run.log()[-3000:])
        self.assertTrue(wait_for(lambda: run.box.get(QUEUED_KEY + "\\VKSDemo", "Version")
                                 == "1.1.0"), run.log()[-3000:])
        self.assertEqual(run.box.get(QUEUED_KEY + "\\VKSDemo", "OsteroName"), "VKSDemo")
        jobs = run.rpc.XmlRpc_GetDownloadStates()
        self.assertEqual([(j["Name"], j["State"]) for j in jobs], [("VKSDemo", 32)])
        self.assertEqual(run.script_runs(), [])
        self.assertTrue(os.path.exists(os.path.join(run.job_folder("VKSDemo"), "WAIT_INSTALL")))
        run.stop()
        # The next start installs it, without a licence question and without a notification.
        run.set_clock(0)
        run.start()
        self.assertTrue(wait_for(lambda: "run VKSDemo 1.1.0.0" in run.script_runs()),
                        run.log()[-3000:])
        jobs = run.rpc.XmlRpc_GetDownloadStates()
        self.assertEqual(len(jobs), 1)
        run.wait_state(jobs[0]["ID"], (80,))
        self.assertIsNone(run.box.get(QUEUED_KEY + "\\VKSDemo", "Version"))
        self.assertEqual(run.notifications(), [])
        run.stop()
        # And never again.
        run.start()
        self.assertEqual(run.rpc.XmlRpc_GetDownloadStates(), "")
        self.assertEqual(run.script_runs().count("run VKSDemo 1.1.0.0"), 1)
        run.stop()

    def test_killed_during_a_download(self):
        run = InstallRun(self, server_options=("--delay-ms", "150"))
        run.start()
        job = run.start_download("VKSBig", "1.0.0")
        run.wait_state(job, (17, 2, 48))
        run.kill()
        folder = run.job_folder("VKSBig")
        self.assertTrue(os.path.exists(os.path.join(folder, "DOWNLOADING")))
        self.assertTrue(os.path.exists(os.path.join(folder, "UPDATE.INI")))
        # The interrupted folder is kept for the next download, which completes it.
        run.start()
        self.assertTrue(os.path.exists(os.path.join(folder, "DOWNLOADING")))
        self.assertEqual(run.rpc.XmlRpc_GetDownloadStates(), "")
        job = run.start_download("VKSBig", "1.0.0")
        run.wait_state(job, (80, 82, 255), timeout=PATIENCE * 3, answer_eula=True)
        self.assertEqual(run.state(job), 80, run.log()[-3000:])
        self.assertEqual(run.script_runs().count("run VKSBig 1.0.0.0"), 1)
        run.stop()

    def test_killed_during_an_installation(self):
        run = InstallRun(self)
        os.mkfifo(run.hold)
        run.start()
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (33,), answer_eula=True)
        self.assertTrue(wait_for(lambda: run.script_runs() == ["init VKSDemo 1.1.0.0"]))
        run.kill()
        # The INIT script outlives the service; let it end.
        with open(run.hold, "w") as f:
            f.write("go\n")
        os.unlink(run.hold)
        self.assertEqual(run.box.get(RECOVERY_KEY + "\\VKSDemo", "Version"), "1.1.0")
        # The next start finishes the installation once and forgets it.
        run.start()
        self.assertTrue(wait_for(lambda: "exit VKSDemo 1.1.0.0" in run.script_runs()),
                        run.log()[-3000:])
        jobs = run.rpc.XmlRpc_GetDownloadStates()
        run.wait_state(jobs[0]["ID"], (80,))
        self.assertIsNone(run.box.get(RECOVERY_KEY + "\\VKSDemo", "Version"))
        run.stop()
        run.start()
        self.assertEqual(run.rpc.XmlRpc_GetDownloadStates(), "")
        self.assertEqual(run.script_runs().count("run VKSDemo 1.1.0.0"), 1)
        # The INIT script ended after the crash: its end was recorded and it is not run again.
        self.assertEqual(run.script_runs().count("init VKSDemo 1.1.0.0"), 1)
        with open(os.path.join(run.target, "VKSDemo", "payload.bin"), "rb") as f:
            self.assertEqual(len(f.read()), 64 * 1024)
        run.stop()


# Runs the service in a mount namespace of its own with a 1 MiB file system over its download
# folders: VKSBig's packet (6 MiB) cannot be written there, the others fit.
SMALL_DISK = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
              'mount -t tmpfs -o size=1m,mode=0700 vks-small "$VKS_SMALL_DISK" && exec "$0" "$@"']


class DiskFullTest(unittest.TestCase):
    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        probe = subprocess.run(SMALL_DISK[:-1] + ['mount -t tmpfs -o size=1m vks-probe /mnt'],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            # Creating mount namespaces needs a privilege this machine does not grant.
            self.skipTest("no mount namespace for a small file system: " + probe.stderr.strip())
        self.run_ = InstallRun(self)
        self.disk = os.path.join(self.run_.box.tmp, "VKUS")
        os.makedirs(self.disk)
        self.run_.extra_env["VKS_SMALL_DISK"] = self.disk

    def test_full_disk_during_the_packet_download_stops_the_job_cleanly(self):
        run = self.run_
        run.start(wrapper=SMALL_DISK)
        # The service's own view of its folders.
        folder = "/proc/%d/root%s" % (run.service.pid, run.job_folder("VKSBig"))
        job = run.start_download("VKSBig", "1.0.0")
        run.wait_state(job, (80, 82, 255), answer_eula=True)
        state = run.rpc.XmlRpc_GetDownloadState({"ID": job})
        self.assertEqual((state["State"], state["ErrorCode"]), (255, 12), run.log()[-3000:])
        self.assertIn("Download of VKSBig stopped: not enough disk space (stop code 2)", run.log())
        self.assertTrue(os.path.exists(os.path.join(folder, "DELETE_FOLDER")))
        self.assertFalse(os.path.exists(os.path.join(folder, "UPDATE.PCK")))
        self.assertEqual(run.script_runs(), [])
        # The space is free again: a smaller product downloads and installs.
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (80, 82, 255), answer_eula=True)
        self.assertEqual(run.state(job), 80, run.log()[-3000:])
        self.assertIn("run VKSDemo 1.1.0.0", run.script_runs())
        run.stop()


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        self.run_ = InstallRun(self)
        self.run_.start()

    def test_install_with_json_output(self):
        run = self.run_
        r = run.ctl("install", "--accept-eula", "--json", "VKSDemo")
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(lines[-1]["event"], "result")
        self.assertEqual(lines[-1]["result"], "installed")
        self.assertEqual(lines[-1]["version"], "1.1.0")
        self.assertEqual(lines[-1]["stateName"], "STATE_INSTALLED")
        self.assertIn({"event": "eula", "title": "VKSDemo Product", "accepted": True,
                       "answeredBy": "option"}, lines)
        self.assertIn("run VKSDemo 1.1.0.0", run.script_runs())
        status = json.loads(run.ctl("status", "--json").stdout)
        self.assertEqual([(j["product"], j["stateName"]) for j in status["jobs"]],
                         [("VKSDemo", "STATE_INSTALLED")])
        # Without a terminal and without --accept-eula the licence is declined.
        r = run.ctl("install", "VKSBig", stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1)
        self.assertIn("licence agreement was declined", r.stderr)
        run.stop()

    def test_install_on_a_terminal_with_progress_bar_and_licence_question(self):
        run = self.run_
        # The packet stops arriving after 3 MiB of its 6 MiB until the terminal has shown the
        # bar at that filling: the frame does not depend on how fast the server sends.
        proxy = HoldingProxy(run.server.port, 3 * 1024 * 1024)
        self.addCleanup(proxy.close)
        run.box.point_at_server(proxy.port)
        partial = re.compile(r"\[#+-+\] +(\d+)%  [0-9.]+ [KMG]?i?B / 6\.0 MiB")
        master, slave = pty.openpty()
        proc = subprocess.Popen([VKSUPDATECTL, "install", "VKSBig"], env=run.box.env,
                                stdin=slave, stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        output = b""
        answered = False
        fillings = []
        deadline = time.monotonic() + PATIENCE * 2
        while time.monotonic() < deadline:
            if not proxy.released.is_set() and proxy.holding.is_set():
                fillings = [int(m.group(1)) for m in
                            partial.finditer(output.decode("utf-8", "replace"))]
                if any(0 < f < 100 for f in fillings):
                    proxy.release()
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                output += chunk
                if not answered and b"[y/N]" in output:
                    os.write(master, b"y\n")
                    answered = True
            elif proc.poll() is not None:
                break
        proxy.release()
        proc.wait(timeout=PATIENCE)
        os.close(master)
        text = output.decode("utf-8", "replace")
        self.assertEqual(proc.returncode, 0, text)
        self.assertTrue(proxy.holding.is_set(), "the download never reached the hold point")
        self.assertTrue(any(0 < f < 100 for f in fillings),
                        "no frame with a partial bar while the download was held:\n" + text)
        self.assertIn("Licence of VKSBig 1.0.0.0", text)
        self.assertIn("VKSBig 1.0.0 installed", text)
        run.stop()


if __name__ == "__main__":
    unittest.main()
