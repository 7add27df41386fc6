"""Jobs over the life of the service: many jobs started and ended through the real service keep
its descriptors and memory flat, one product never has two jobs, and vksupdatectl reads the
long answers that many products and jobs make.
"""

import json
import os
import socket
import subprocess
import threading
import time
import unittest
import xmlrpc.server

from test_install_service import InstallRun
from vkstest import (PATIENCE, SERVICE, VKSREG, VKSUPDATECTL, Sandbox, Service, UpdateServer,
                     require_programs, wait_for)

FINAL_STATES = (80, 82, 255)


class FakeControl:
    """A control interface on 127.0.0.1 that answers the list and the job calls with what the
    test gives it."""

    def __init__(self, products=(), jobs=()):
        self.server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False,
                                                       allow_none=False)
        self.server.register_function(lambda *a: list(products), "XmlRpc_GetSoftwareList")
        self.server.register_function(lambda *a: list(jobs), "XmlRpc_GetDownloadStates")
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


def product(i):
    version = {"Version": "1.%d.0" % (i % 7), "isDev": False, "isOfficial": True}
    return {"OsteroName": "Product%05d" % i, "DisplayName": "Product number %d" % i,
            "isInternal": False, "AutoUpdateEnabled": True,
            "InstalledVersion": {"Version": "0.0.0.0", "isDev": False, "isOfficial": True},
            "Versions": [version, {"Version": "2.0.0", "isDev": True, "isOfficial": True}]}


def job(i):
    return {"Name": "Product%05d" % (i % 300), "ID": i, "Pos": i * 10, "State": 255,
            "Speed": 0, "Size": 100000, "ErrorCode": 5}


class CtlLongAnswersTest(unittest.TestCase):
    """vksupdatectl and the tray application share one bound for answers; the XML codec's own
    default (512 KiB) is far below what many products or jobs make."""

    def setUp(self):
        require_programs(VKSUPDATECTL)
        self.box = Sandbox("vks-ctl-long-")
        self.addCleanup(self.box.cleanup)

    def ctl(self, port, *args):
        return subprocess.run([VKSUPDATECTL, *args, "--port", str(port)], env=self.box.env,
                              capture_output=True, text=True, timeout=PATIENCE)

    def test_list_json_with_10000_products(self):
        fake = FakeControl(products=[product(i) for i in range(10000)])
        self.addCleanup(fake.close)
        r = self.ctl(fake.port, "list", "--json")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        out = json.loads(r.stdout)
        rows = out if isinstance(out, list) else next(v for v in out.values()
                                                       if isinstance(v, list))
        self.assertEqual(len(rows), 10000)
        self.assertEqual(rows[9999]["name"], "Product09999")

    def test_status_json_with_5000_jobs(self):
        fake = FakeControl(jobs=[job(i) for i in range(5000)])
        self.addCleanup(fake.close)
        r = self.ctl(fake.port, "status", "--json")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        jobs = json.loads(r.stdout)["jobs"]
        self.assertEqual(len(jobs), 5000)
        self.assertEqual(jobs[4999]["id"], 4999)
        self.assertEqual(jobs[4999]["errorCode"], 5)

    def test_status_names_the_error_of_every_failed_job(self):
        fake = FakeControl(jobs=[job(1), dict(job(2), ErrorCode=0)])
        self.addCleanup(fake.close)
        r = self.ctl(fake.port, "status")
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        lines = [line for line in r.stdout.splitlines() if line.split()[:1] in (["1"], ["2"])]
        self.assertEqual(len(lines), 2, r.stdout)
        self.assertIn("the update server could not be reached", lines[0])
        # A failure that came without its reason says so instead of "-".
        self.assertFalse(lines[1].rstrip().endswith(" -"), lines[1])
        self.assertIn("the service gave no reason", lines[1])


def sanitized_build():
    """Whether the service under test carries a sanitizer runtime."""
    with open(SERVICE, "rb") as f:
        image = f.read()
    return b"__asan_init" in image or b"__tsan_init" in image


def vptr_checked_build():
    """Whether the service under test checks virtual calls with UndefinedBehaviorSanitizer."""
    with open(SERVICE, "rb") as f:
        return b"__ubsan_handle_dynamic_type_cache_miss" in f.read()


class ManyJobsTest(unittest.TestCase):
    """Jobs started and ended one after another through the real service."""

    JOBS = 2000

    def setUp(self):
        require_programs(VKSUPDATECTL)
        self.box = Sandbox("vks-many-jobs-")
        self.addCleanup(self.box.cleanup)
        self.server = UpdateServer(self.box.env)
        self.addCleanup(self.server.stop)
        self.box.prepare(1, self.server.port)
        # AddressSanitizer holds freed memory back (its quarantine) and would hide what this
        # test looks for; the option means nothing to other builds.
        asan = os.environ.get("ASAN_OPTIONS", "")
        self.service = Service(self.box, extra_env={
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0"})
        self.addCleanup(self.service.close)
        self.port = self.service.wait_running()
        self.rpc = self.service.proxy(self.port)
        self.addCleanup(lambda: self.rpc("close")())
        self.assertTrue(wait_for(lambda: self.products(), PATIENCE), self.service.err(2000))

    def products(self):
        try:
            answer = self.rpc.XmlRpc_GetSoftwareList()
        except OSError:
            return {}
        return {} if answer == "" else {p["OsteroName"]: p for p in answer}

    def run_job(self, name, version):
        """Starts a job and waits until it has ended; its identifier and final state."""
        job = self.rpc.XmlRpc_StartDownload({"Name": name, "Version": version})["ID"]
        self.assertGreaterEqual(job, 0)
        state = None

        def ended():
            nonlocal state
            answer = self.rpc.XmlRpc_GetDownloadState({"ID": job})
            state = answer["State"] if answer != "" else None
            return state in FINAL_STATES
        self.assertTrue(wait_for(ended, PATIENCE, step=0.005), "job %d stays in %s" % (job, state))
        return job, state

    def test_2000_jobs_leave_descriptors_and_memory_flat(self):
        products = self.products()
        names = sorted(products)
        versions = {n: products[n]["Versions"][0]["Version"] for n in names}
        # Without the server every download fails at once, after its thread has run.
        self.server.stop()
        fds = rss = None
        last = None
        started = time.monotonic()
        for i in range(self.JOBS):
            name = names[i % len(names)]
            job, state = self.run_job(name, versions[name])
            self.assertNotEqual(job, last)
            last = job
            self.assertEqual(state, 255)
            if i == 200:
                fds = self.service.fd_count()
                rss = self.service.rss_kib()
        elapsed = time.monotonic() - started
        # The ended jobs' threads and descriptors are gone: as many descriptors as after the
        # first 200 (a few may be open for a moment), memory within a small margin.
        self.assertTrue(wait_for(lambda: self.service.fd_count() <= fds + 3, 10),
                        "descriptors %d -> %d" % (fds, self.service.fd_count()))
        # A sanitizer runtime keeps a record of every thread that ended (about 1.5 KiB each
        # here): a build with one gets that much more room.
        margin = 2048 + (4096 if sanitized_build() else 0)
        self.assertLess(self.service.rss_kib() - rss, margin,
                        "VmRSS %d KiB -> %d KiB" % (rss, self.service.rss_kib()))
        # It still answers, with a bounded history in which every failure has its code.
        # The last job leaves the running ones at the worker's next pass.
        self.assertTrue(wait_for(lambda: len(self.rpc.XmlRpc_GetDownloadStates()) == 1000, 10))
        states = self.rpc.XmlRpc_GetDownloadStates()
        self.assertEqual(states[-1]["ID"], last)
        self.assertTrue(all(s["State"] == 255 and s["ErrorCode"] != 0 for s in states))
        self.assertTrue(self.products())
        r = subprocess.run([VKSUPDATECTL, "status", "--json"], env=self.box.env,
                           capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(json.loads(r.stdout)["jobs"]), 1000)
        print("%d jobs in %.1f s" % (self.JOBS, elapsed))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class DescriptorShortageTest(unittest.TestCase):
    """The control port of a service that has run out of descriptors."""

    LIMIT = 64

    def test_accept_failing_for_want_of_descriptors_is_logged_once_and_does_not_spin(self):
        require_programs("/usr/bin/prlimit")
        # That runtime reads the memory of every virtual call it has not seen yet through a
        # pipe of its own; with no descriptor left the probe fails, and it ends the service
        # for an "invalid vptr" of a sound object. The plain and thread-checked builds run it.
        if vptr_checked_build():
            self.skipTest("UndefinedBehaviorSanitizer's vptr check needs free descriptors")
        box = Sandbox("vks-nofile-")
        self.addCleanup(box.cleanup)
        box.prepare(1)
        service = Service(box, wrapper=("/usr/bin/prlimit", "--nofile=%d:%d"
                                        % (self.LIMIT, self.LIMIT)))
        self.addCleanup(service.close)
        port = service.wait_running()
        self.assertTrue(wait_for(lambda: service.answers(port)), service.err(2000))
        clients = []
        self.addCleanup(lambda: [c.close() for c in clients])
        # More connections than the service has descriptors left: the last ones wait in the
        # backlog, until it is full and a connect no longer completes.
        deadline = time.monotonic() + PATIENCE
        while len(clients) < self.LIMIT + 8 and time.monotonic() < deadline:
            try:
                clients.append(socket.create_connection(("127.0.0.1", port), timeout=2))
            except OSError:
                # A slow accept, or the backlog is full because descriptors ran out.
                if service.fd_count() >= self.LIMIT:
                    break
        self.assertTrue(wait_for(lambda: service.fd_count() >= self.LIMIT), service.err())
        before = cpu_seconds(service.pid)
        time.sleep(2)  # a measured interval: the CPU time the shortage costs
        used = cpu_seconds(service.pid) - before
        self.assertLess(used, 0.5, "CPU seconds in 2 s of shortage")
        for c in clients:
            c.close()
        clients.clear()
        # Free again: it answers, and the shortage was logged once (the log's file itself
        # can only be opened again now).
        self.assertTrue(wait_for(lambda: service.answers(port)), service.err(2000))
        line = "[Error      ] - XmlRpc: XmlRpcServer::acceptConnection: Could not accept connection (24)"
        self.assertTrue(wait_for(lambda: line in box.log_text()), box.log_text()[-2000:])
        service.answers(port)
        self.assertEqual(box.log_text().count(line), 1, box.log_text()[-2000:])
        self.assertEqual(service.stop(), 0, service.err(2000))


class CtlOneJobPerProductTest(unittest.TestCase):
    """vksupdatectl against the real service and a catalogue with two versions of a product."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        self.run_ = InstallRun(self)
        self.run_.start()

    def test_second_version_while_the_first_is_held_is_refused_with_the_running_job(self):
        run = self.run_
        os.mkfifo(run.hold)
        first = run.start_download("VKSDemo", "1.0.0")
        run.wait_state(first, (33, 80, 255, 82), answer_eula=True)
        self.assertTrue(wait_for(lambda: "init VKSDemo 1.0.0.0" in run.script_runs()))
        # The INIT script of 1.0.0 waits: a request for 1.1.0 would share its folder.
        r = run.ctl("install", "--accept-eula", "VKSDemo", "1.1.0")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("VKSDemo already has a job that has not ended (job %d: installing); no "
                      "second one was started ('vksupdatectl stop %d' stops it)"
                      % (first, first), r.stderr)
        self.assertNotIn("installed", r.stdout)
        line = ("VKSDemo already has a job (id %d, state 33): the request for version 1.1.0.0 is "
                "answered with that job" % first)
        self.assertTrue(wait_for(lambda: line in run.log()), run.log()[-2000:])
        with open(run.hold, "w") as f:
            f.write("go\n")
        os.unlink(run.hold)
        run.wait_state(first, (80, 255, 82))
        self.assertEqual(run.state(first), 80, run.log()[-3000:])
        # One installation of one version: INIT, RUN and EXIT of 1.0.0 only.
        self.assertEqual(run.script_runs(), ["init VKSDemo 1.0.0.0", "run VKSDemo 1.0.0.0",
                                             "exit VKSDemo 1.0.0.0"])
        # Once it has ended, the next version is a job of its own.
        r = run.ctl("install", "--accept-eula", "VKSDemo", "1.1.0")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("VKSDemo 1.1.0 installed", r.stdout)
        run.stop()

    def test_declined_licence_never_prints_installed(self):
        run = self.run_
        r = run.ctl("install", "VKSDemo", stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("VKSDemo was not installed: the licence agreement was declined", r.stderr)
        self.assertNotIn("installed", r.stdout.replace("not installed", ""))
        run.stop()

    def test_failed_installation_names_its_error(self):
        run = self.run_
        r = run.ctl("install", "--accept-eula", "VKSNoEula")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("VKSNoEula was not installed: a file or folder could not be created, "
                      "opened or found", r.stderr)
        status = json.loads(run.ctl("status", "--json").stdout)["jobs"]
        self.assertEqual([(j["product"], j["state"], j["errorCode"]) for j in status],
                         [("VKSNoEula", 255, 12)])
        run.stop()

    def test_help_says_what_signals_do_to_the_job(self):
        r = self.run_.ctl("install", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"SIGINT, SIGTERM\n\s+The first sends a stop request")
        self.assertRegex(r.stdout, r"SIGHUP\n\s+Ends this command at once .*the job is not "
                                   r"stopped")
        r = self.run_.ctl("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("SIGHUP ends the command and leaves the job running in the service", r.stdout)


if __name__ == "__main__":
    unittest.main()
