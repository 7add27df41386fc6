"""Installations and downloads across a stop, a crash and a restart of the service, the state
folder that outlives them, and the folders root runs installers from: the real VKSUpdateService
with the reference update server, as in test_install_service.
"""

import os
import re
import shutil
import signal
import time
import unittest

from test_install_service import (INSTALLED_KEY, QUEUED_KEY, InstallRun, write)
from vkstest import PATIENCE, VKSREG, VKSUPDATECTL, require_programs, wait_for

# A RUN script that takes up to 25 s: it ends early once the test creates the file "release".
# The folder run-lock is there only while one runs: a second one beside it says so in the log.
SLOW_RUN = """echo "run {name} {version} start" >> '{log}'
mkdir '{root}/run-lock' 2>/dev/null || echo "run {name} {version} overlap" >> '{log}'
i=0
while [ $i -lt 250 ] && [ ! -e '{root}/release' ]; do sleep 0.1; i=$((i+1)); done
rmdir '{root}/run-lock'
echo "run {name} {version} end" >> '{log}'
"""
SLOW = {"VKSSlow": (["1.0.0.0"], True, 4096, {"RUN": SLOW_RUN})}

# A self-update whose RUN script restarts the service the way "systemctl restart" does: it
# stops the running service (its process id is in the file service-pid) and waits for its end.
RESTARTING_RUN = """echo "run {name} {version} start" >> '{log}'
pid=$(cat '{root}/service-pid')
kill -TERM "$pid"
while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
echo "run {name} {version} end" >> '{log}'
"""
SELF_UPDATE = {"VKUS": (["2.0.0.0"], False, 4096, {"RUN": RESTARTING_RUN})}

# What a stop may take, whatever an installer does.
STOP_BOUND = 5.0


def ini_value(path, key):
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith(key + "="):
                return line.strip().split("=", 1)[1]
    return None


def timed_stop(test, run, sig=signal.SIGTERM):
    """Sends the signal and returns how long the service took to end; exit status 0."""
    began = time.monotonic()
    run.service.send(sig)
    code = run.service.wait()
    took = time.monotonic() - began
    run.rpc("close")()
    test.assertEqual(code, 0, run.service.err(4000))
    return took


class StopAndCrashTest(unittest.TestCase):
    """A stop or a crash of the service while installers and downloads run: the service ends
    in bounded time, and the next start neither loses nor repeats the job."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)

    def test_sigterm_while_an_installer_runs_leaves_it_to_finish_and_the_next_start_waits(self):
        self.installer_outlives_the_service(signal.SIGTERM)

    def test_sigkill_while_an_installer_runs_then_the_next_start_never_runs_it_twice(self):
        self.installer_outlives_the_service(signal.SIGKILL)

    def installer_outlives_the_service(self, sig):
        run = InstallRun(self, extra_products=SLOW)
        run.start()
        self.assertTrue(wait_for(lambda: "VKSSlow" in run.products()))
        job = run.start_download("VKSSlow", "1.0.0")
        run.wait_state(job, (33,), answer_eula=True)
        self.assertTrue(wait_for(lambda: "run VKSSlow 1.0.0.0 start" in run.script_runs()))
        if sig == signal.SIGKILL:
            run.kill()
        else:
            took = timed_stop(self, run)
            self.assertLess(took, STOP_BOUND, run.log()[-3000:])
            self.assertIn("it is left to finish", run.log())
        # The installer runs on beside no service, and the job is still recorded.
        self.assertTrue(os.path.isdir(os.path.join(run.box.root, "run-lock")))
        self.assertEqual(run.box.get(QUEUED_KEY + "\\VKSSlow", "Version"), "1.0.0")
        run.start()
        # The next start sees it still running and waits instead of starting it again.
        self.assertTrue(wait_for(lambda: "RUN of \"VKSSlow\" still runs from an earlier start"
                                 in run.log()), run.log()[-3000:])
        jobs = run.rpc.XmlRpc_GetDownloadStates()
        self.assertEqual([(j["Name"], j["State"]) for j in jobs], [("VKSSlow", 33)])
        with open(os.path.join(run.box.root, "release"), "w"):
            pass
        run.wait_state(jobs[0]["ID"], (80, 255, 82))
        self.assertEqual(run.state(jobs[0]["ID"]), 80, run.log()[-3000:])
        self.assertEqual(run.script_runs(), ["init VKSSlow 1.0.0.0", "run VKSSlow 1.0.0.0 start",
                                             "run VKSSlow 1.0.0.0 end", "exit VKSSlow 1.0.0.0"])
        self.assertIsNone(run.box.get(QUEUED_KEY + "\\VKSSlow", "Version"))
        self.assertTrue(wait_for(lambda: not os.path.exists(run.job_folder("VKSSlow"))))
        run.stop()
        # And never again.
        run.start()
        self.assertEqual(run.rpc.XmlRpc_GetDownloadStates(), "")
        run.stop()
        self.assertEqual(run.script_runs().count("run VKSSlow 1.0.0.0 start"), 1)

    def test_a_self_update_that_restarts_the_service_cannot_deadlock_it(self):
        run = InstallRun(self, extra_products=SELF_UPDATE)
        # An update of the installed service: no licence question.
        key = INSTALLED_KEY + "\\VKUS"
        run.box.set_string(key, "OsteroName", "VKUS")
        run.box.set_string(key, "installVersion", "1.0.0.0")
        run.box.set_string(key, "InstallLocation", os.path.join(run.target, "VKUS") + "/")
        run.start()
        self.assertTrue(wait_for(lambda: "VKUS" in run.products()))
        with open(os.path.join(run.box.root, "service-pid"), "w") as f:
            f.write("%d\n" % run.service.pid)
        began = time.monotonic()
        job = run.start_download("VKUS", "2.0.0")
        # The RUN script stops the service and waits for its end: the service must not wait
        # for the script in turn.
        code = run.service.wait()
        run.rpc("close")()
        self.assertEqual(code, 0, run.service.err(4000))
        self.assertTrue(wait_for(lambda: "run VKUS 2.0.0.0 end" in run.script_runs()),
                        run.log()[-3000:])
        self.assertLess(time.monotonic() - began, PATIENCE)
        self.assertGreaterEqual(job, 0)
        # What the restart's start half does: the new service finishes the update once.
        run.start()
        self.assertTrue(wait_for(lambda: "exit VKUS 2.0.0.0" in run.script_runs()),
                        run.log()[-3000:])
        self.assertIn("RUN of \"VKUS\" ended with exit status 0 before this start", run.log())
        self.assertEqual(run.script_runs(), ["init VKUS 2.0.0.0", "run VKUS 2.0.0.0 start",
                                             "run VKUS 2.0.0.0 end", "exit VKUS 2.0.0.0"])
        self.assertTrue(wait_for(lambda: run.box.get(QUEUED_KEY + "\\VKUS", "Version") is None))
        run.stop()

    def test_sigterm_while_downloading_ends_soon_and_the_next_download_goes_on(self):
        # Every answer waits, so that the packet (4 blocks a round) takes some seconds.
        run = InstallRun(self, server_options=("--delay-ms", "400"))
        run.start()
        job = run.start_download("VKSBig", "1.0.0")
        ini = os.path.join(run.job_folder("VKSBig"), "UPDATE.INI")
        # Part of the packet is in the folder.
        self.assertTrue(wait_for(lambda: run.rpc.XmlRpc_GetDownloadState({"ID": job})["Pos"]
                                 > 1 << 20, timeout=PATIENCE * 2), run.log()[-3000:])
        self.assertNotIn(run.state(job), (31, 32, 33, 80, 82, 255))
        took = timed_stop(self, run)
        self.assertLess(took, STOP_BOUND, run.log()[-3000:])
        self.resumes_where_it_stopped(run, ini)

    def test_sigkill_while_downloading_then_the_next_download_goes_on_at_the_saved_offset(self):
        run = InstallRun(self, server_options=("--delay-ms", "400"))
        run.start()
        job = run.start_download("VKSBig", "1.0.0")
        ini = os.path.join(run.job_folder("VKSBig"), "UPDATE.INI")
        self.assertTrue(wait_for(lambda: run.rpc.XmlRpc_GetDownloadState({"ID": job})["Pos"]
                                 > 1 << 20, timeout=PATIENCE * 2), run.log()[-3000:])
        run.kill()
        # The update module saves its offset every 30 s: a crash before the first save goes
        # on from the packet's start, one after it from the offset saved.
        self.resumes_where_it_stopped(run, ini, moved_on=False)

    def resumes_where_it_stopped(self, run, ini, moved_on=True):
        """The interrupted download's folder is kept with the packet's offset, and the next
        download goes on from there: the server builds no new packet and is asked for the
        rest only. `moved_on`: the saved offset must be past the start."""
        self.assertEqual(ini_value(ini, "STEP"), "DOWNLOAD_PACKET", run.log()[-3000:])
        address = int(ini_value(ini, "ADDRESS"))
        if moved_on:
            self.assertGreater(address, 0)
        self.assertTrue(os.path.exists(os.path.join(run.job_folder("VKSBig"), "DOWNLOADING")))
        self.assertEqual(run.server.log().count("packet download starts at offset 0"), 1)
        run.start()
        # Nothing runs by itself; the folder and its offset wait for the next request.
        self.assertEqual(run.rpc.XmlRpc_GetDownloadStates(), "")
        job = run.start_download("VKSBig", "1.0.0")
        run.wait_state(job, (80, 82, 255), timeout=PATIENCE * 3, answer_eula=True)
        self.assertEqual(run.state(job), 80, run.log()[-3000:])
        log = run.server.log()
        # The server built the packet once and was asked for the rest of it only.
        self.assertEqual(log.count("building a packet"), 1, log[-3000:])
        self.assertEqual(re.findall(r"packet download starts at offset (\d+)", log),
                         ["0", str(address)], log[-3000:])
        self.assertEqual(run.script_runs().count("run VKSBig 1.0.0.0"), 1)
        with open(os.path.join(run.target, "VKSBig", "payload.bin"), "rb") as installed, \
                open(os.path.join(run.catalogue, "VKSBig", "1.0.0.0", "payload.bin"), "rb") as sent:
            self.assertTrue(installed.read() == sent.read(), "the payload differs")
        run.stop()


class StateFolderTest(unittest.TestCase):
    """Under the unit the download folder lies in $STATE_DIRECTORY: its private /tmp is emptied
    at every stop (PrivateTmp=yes) and a reboot empties /tmp."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)

    def test_postponed_installation_is_installed_after_the_temporary_folder_was_emptied(self):
        run = InstallRun(self, state_folder=True)
        key = INSTALLED_KEY + "\\VKSDemo"
        run.box.set_string(key, "OsteroName", "VKSDemo")
        run.box.set_string(key, "installVersion", "1.0.0.0")
        run.box.set_string(key, "InstallLocation", os.path.join(run.target, "VKSDemo") + "/")
        run.start()
        run.set_clock(24 * 3600 * 1000)
        self.assertTrue(wait_for(lambda: run.box.get(QUEUED_KEY + "\\VKSDemo", "Version")
                                 == "1.1.0"), run.log()[-3000:])
        self.assertEqual(run.box.get(QUEUED_KEY + "\\VKSDemo", "Path"),
                         os.path.join(run.state_dir, "VKUS") + "/")
        self.assertTrue(os.path.exists(os.path.join(run.job_folder("VKSDemo"), "WAIT_INSTALL")))
        self.assertFalse(os.path.exists(os.path.join(run.box.tmp, "VKUS")))
        run.stop()
        # What systemd does to the private /tmp between two runs.
        shutil.rmtree(run.box.tmp)
        os.makedirs(run.box.tmp)
        run.set_clock(0)
        run.start()
        self.assertTrue(wait_for(lambda: "run VKSDemo 1.1.0.0" in run.script_runs()),
                        run.log()[-3000:])
        jobs = run.rpc.XmlRpc_GetDownloadStates()
        self.assertEqual(len(jobs), 1)
        run.wait_state(jobs[0]["ID"], (80, 255))
        self.assertEqual(run.state(jobs[0]["ID"]), 80, run.log()[-3000:])
        self.assertNotIn("NO INIT script NOR SETUP.msi found", run.log())
        self.assertIsNone(run.box.get(QUEUED_KEY + "\\VKSDemo", "Version"))
        run.stop()


class FolderSafetyTest(unittest.TestCase):
    """Root runs the package's scripts: nobody else may be able to change them."""

    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)

    def test_folders_that_others_can_change_are_refused(self):
        if os.geteuid() != 0:
            self.skipTest("handing folders to another user needs root")
        nobody = 65534
        cases = [
            # (what, mode of VKUS/, words of the refusal)
            ("base writable by all", 0o1777, "is writable by others (mode 1777)"),
            ("job folder of another user", 0o700, "is owned by another user (uid 65534)"),
        ]
        for what, mode, reason in cases:
            with self.subTest(what):
                run = InstallRun(self)
                base = os.path.join(run.box.tmp, "VKUS")
                os.makedirs(base)
                os.chmod(base, mode)
                # The other user's own job folder, with a script of theirs in it.
                folder = run.job_folder("VKSDemo")
                os.makedirs(folder)
                pwned = os.path.join(run.box.root, "pwned")
                write(os.path.join(folder, "VKSDemo_RUN.cmd"), "touch '%s'\n" % pwned)
                for path in (folder, os.path.join(folder, "VKSDemo_RUN.cmd")):
                    os.chown(path, nobody, nobody)
                os.chmod(folder, 0o777)
                run.start()
                job = run.start_download("VKSDemo", "1.1.0")
                run.wait_state(job, (80, 82, 255), answer_eula=True)
                self.assertEqual(run.state(job), 255, run.log()[-3000:])
                self.assertRegex(run.log(), r"refused: " + re.escape(reason))
                self.assertEqual(run.script_runs(), [])
                self.assertFalse(os.path.exists(pwned))
                run.stop()

    def test_installers_get_a_clean_environment(self):
        run = InstallRun(self)
        run.extra_env.update({"NOTIFY_SOCKET": os.path.join(run.box.root, "no-notify"),
                              "LANG": "C.UTF-8", "LC_TIME": "C", "SECRET_TOKEN": "s3cr3t",
                              "PATH": "/opt/elsewhere:" + os.environ.get("PATH", "")})
        run.start()
        job = run.start_download("VKSDemo", "1.1.0")
        run.wait_state(job, (80, 82, 255), answer_eula=True)
        self.assertEqual(run.state(job), 80, run.log()[-3000:])
        env = run.child_environment("VKSDemo", "1.1.0.0")
        self.assertEqual(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin")
        self.assertEqual((env.get("LANG"), env.get("LC_TIME")), ("C.UTF-8", "C"))
        # The registry the installer records its product in is the service's.
        self.assertEqual(env.get("VKS_REGISTRY_ROOT"), run.box.registry)
        for name in ("NOTIFY_SOCKET", "SECRET_TOKEN", "VKS_LOG_DIR", "VKS_EVENT_DIR", "TMPDIR",
                     "VKS_CLOCK_OFFSET_FILE", "VKS_XMLRPC_FIRST_PORT"):
            self.assertNotIn(name, env)
        run.stop()


if __name__ == "__main__":
    unittest.main()
