"""scripts/run.sh as a new user meets it: the commands it prints at the end are run exactly as
printed (list, install, watch), and afterwards `vksupdatectl list` shows both sample products
installed: VKSPruefer by its scripts, which write its record with vksreg, and VKSViewer by its
installer package, a real Debian package that vksinstaller hands to dpkg and whose maintainer
scripts write (and on removal delete) the record. Each product is first installed at an older
version, so that the printed commands update it.

dpkg works on a package database and root folder of this test's own (VKS_DPKG names a wrapper
that adds --admindir and --instdir), so the machine's own stays untouched.
"""

import json
import os
import queue
import re
import signal
import subprocess
import threading
import time
import unittest

from vkstest import (BIN_DIR, PATIENCE, SOURCE_DIR, UPDATE_SERVER, VKSUPDATECTL, Sandbox,
                     require_programs)

RUN_SH = os.path.join(SOURCE_DIR, "scripts", "run.sh")
VKSINSTALLER = os.path.join(BIN_DIR, "vksinstaller")
PRUEFER_KEY = "SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms\\VKSPruefer"
VIEWER_KEY = "SOFTWARE\\Veskaro\\VKSUpdateService\\InstalledPrograms\\VKSViewer"


class RunDemoTest(unittest.TestCase):
    def setUp(self):
        require_programs(VKSUPDATECTL, UPDATE_SERVER, VKSINSTALLER)
        catalogue = os.path.join(BIN_DIR, "..", "share", "catalogue")
        self.assertTrue(os.path.isdir(catalogue), "the sample catalogue is not built")
        self.box = Sandbox("vks-demo-test-")
        self.addCleanup(self.box.cleanup)
        # dpkg with a database and root folder of its own.
        self.dpkg_db = os.path.join(self.box.root, "dpkg-db")
        self.dpkg_root = os.path.join(self.box.root, "dpkg-root")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(self.dpkg_db, d))
        for f in ("status", "available"):
            open(os.path.join(self.dpkg_db, f), "w").close()
        os.makedirs(self.dpkg_root)
        self.dpkg = os.path.join(self.box.root, "dpkg")
        with open(self.dpkg, "w") as f:
            f.write("#!/bin/sh\nexec /usr/bin/dpkg --admindir='%s' --instdir='%s' "
                    "--force-script-chrootless \"$@\"\n" % (self.dpkg_db, self.dpkg_root))
        os.chmod(self.dpkg, 0o755)
        self.env = dict(self.box.env, VKS_RUN_NO_BUILD="1", VKS_BIN_DIR=BIN_DIR,
                        VKS_DPKG=self.dpkg)
        self.run_sh = None

    def tearDown(self):
        if self.run_sh is not None and self.run_sh.poll() is None:
            # As Ctrl-C would: run.sh stops the service and the update server on its way out.
            os.killpg(self.run_sh.pid, signal.SIGINT)
            try:
                self.run_sh.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                os.killpg(self.run_sh.pid, signal.SIGKILL)
                self.run_sh.wait()
        if self.run_sh is not None:
            # Everything that held the pipe has ended: the reader sees its end.
            self.reader.join(timeout=PATIENCE)
            self.run_sh.stdout.close()

    def start_demo(self):
        """Starts run.sh and reads its output up to the printed commands; returns the export
        line and the commands."""
        self.run_sh = subprocess.Popen(["bash", RUN_SH], env=self.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True,
                                       start_new_session=True, cwd=self.box.root)
        # A reader thread: run.sh keeps running after the commands, so its output never ends.
        output = queue.Queue()
        self.reader = threading.Thread(target=lambda: [output.put(l) for l in self.run_sh.stdout],
                                       daemon=True)
        self.reader.start()
        lines = []
        deadline = time.monotonic() + PATIENCE
        while not (lines and "vksupdatectl status --watch" in lines[-1]):
            self.assertLess(time.monotonic(), deadline,
                            "run.sh printed no commands:\n" + "".join(lines))
            try:
                lines.append(output.get(timeout=0.2))
            except queue.Empty:
                self.assertIsNone(self.run_sh.poll(), "run.sh ended:\n" + "".join(lines))
        start = next(i for i, l in enumerate(lines) if "list, install and watch" in l)
        printed = [l.strip() for l in lines[start + 1:]]
        self.assertTrue(printed[0].startswith("export "), printed)
        return printed[0], printed[1:], "".join(lines)

    def shell(self, export, command, timeout=PATIENCE):
        # A fresh shell with nothing of this test's settings: only what run.sh printed.
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.box.root,
               "LANG": "C.UTF-8"}
        return subprocess.run(["bash", "-c", export + "\n" + command], env=env, text=True,
                              capture_output=True, timeout=timeout)

    def installed(self, export):
        """Product name -> installed version (None when not installed), from the list."""
        r = self.shell(export, "vksupdatectl list --json")
        if r.returncode != 0:
            return {}
        return {p["name"]: p["installed"] for p in json.loads(r.stdout)["products"]}

    def test_printed_commands_list_install_and_watch_both_products(self):
        export, commands, output = self.start_demo()
        self.assertEqual(commands, [
            "vksupdatectl list",
            "vksupdatectl install --accept-eula VKSPruefer && "
            "vksupdatectl install --accept-eula VKSViewer",
            "vksupdatectl status --watch",
        ], output)
        self.assertTrue(re.search(r"VKS_REGISTRY_ROOT=\S+ VKS_EVENT_DIR=\S+ PATH=", export),
                        export)

        # The list fills once the service has reached the update server.
        def listed():
            r = self.shell(export, commands[0])
            self.assertEqual(r.returncode, 0, r.stderr)
            return "VKSPruefer" in r.stdout and "VKSViewer" in r.stdout and r.stdout
        self.assertTrue(wait_until(listed), self.shell(export, commands[0]).stdout)

        # Older versions first, so that the printed commands update both.
        for product, version in (("VKSPruefer", "2.0.0"), ("VKSViewer", "1.0.0")):
            r = self.shell(export, "vksupdatectl install --accept-eula %s %s" % (product, version))
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.registry_value(export, PRUEFER_KEY, "InstallVersion"), "2.0.0.0")
        self.assertEqual(self.registry_value(export, VIEWER_KEY, "InstallVersion"), "1.0.0.0")
        self.assertEqual(self.dpkg_state(), "ii 1.0.0.0")

        r = self.shell(export, commands[1])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.registry_value(export, PRUEFER_KEY, "InstallVersion"), "2.1.5.0")
        self.assertEqual(self.registry_value(export, VIEWER_KEY, "InstallVersion"), "1.1.0.0")
        self.assertEqual(self.dpkg_state(), "ii 1.1.0.0")
        self.assertTrue(os.path.isfile(
            os.path.join(self.dpkg_root, "opt", "Veskaro", "VKSViewer", "README")))

        # The list shows both as installed at their new versions (the service rebuilds it when
        # the records change).
        wanted = {"VKSPruefer": "2.1.5", "VKSViewer": "1.1.0"}
        self.assertTrue(wait_until(lambda: all(self.installed(export).get(k) == v
                                               for k, v in wanted.items())),
                        self.installed(export))

        # Watching runs until interrupted and reports the jobs.
        watch = subprocess.Popen(["bash", "-c", export + "\nexec " + commands[2]],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 env={"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"})
        try:
            out, err = watch.communicate(timeout=3)
            self.fail("status --watch ended by itself (%d): %s %s" % (watch.returncode, out, err))
        except subprocess.TimeoutExpired:
            watch.send_signal(signal.SIGINT)
            out, err = watch.communicate(timeout=PATIENCE)
        self.assertIn("VKSViewer", out + err)

        # Removing the Debian package removes the record, and the list follows.
        r = subprocess.run([VKSINSTALLER, "/x", "vksviewer", "/quiet", "/qn"], text=True,
                           capture_output=True, timeout=PATIENCE,
                           env=dict(self.env, VKS_REGISTRY_ROOT=self.registry_root(export)))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIsNone(self.registry_value(export, VIEWER_KEY, "InstallVersion"))
        self.assertFalse(self.dpkg_state().startswith("ii"), self.dpkg_state())
        self.assertTrue(wait_until(lambda: self.installed(export).get("VKSViewer", 1) is None),
                        self.installed(export))

    def registry_root(self, export):
        return re.search(r"VKS_REGISTRY_ROOT=(\S+)", export).group(1)

    def registry_value(self, export, key, name):
        r = self.shell(export, "vksreg get '%s' %s" % (key, name))
        return r.stdout.strip() if r.returncode == 0 else None

    def dpkg_state(self):
        """"ii VERSION" while vksviewer is installed in this test's package database."""
        r = subprocess.run(["dpkg-query", "--admindir=" + self.dpkg_db, "-W",
                            "-f=${db:Status-Abbrev}${Version}", "vksviewer"], text=True,
                           capture_output=True, timeout=PATIENCE)
        return re.sub(r"\s+", " ", r.stdout.strip())


def wait_until(predicate, timeout=PATIENCE):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.2)
    return predicate()


if __name__ == "__main__":
    unittest.main()
