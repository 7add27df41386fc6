"""vksupdatectl fetch against the reference update server.

Each test writes a catalogue of its own, starts update-server on a free port of 127.0.0.1 with
it, points the connection values of a registry of its own at it with vksreg, and runs
vksupdatectl fetch into a folder of its own.
"""

import json
import os
import pty
import random
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ.get("VKS_BIN_DIR", "")
CONNECTION_KEY = r"SOFTWARE\Veskaro\VKSUpdateService\Connection"
# Generous: only a hung program would take this long.
TIMEOUT = 180
# The update module's own files that stay in the folder after a run that ended well.
WORKING_FILES = {"UPDATE.LST", "ULDATA.LST", "ULDIFF.LST", "ULDDEF.LST", "ULDMIN.LST"}


class UpdateServer:
    """update-server as a child process; port is the one it reports, log its standard error."""

    def __init__(self, env, catalogue, folder, *options):
        os.makedirs(os.path.join(folder, "uploads"))
        os.makedirs(os.path.join(folder, "packets"))
        args = [os.path.join(BIN, "update-server"), "--port", "0", "--catalogue", catalogue,
                "--upload-dir", os.path.join(folder, "uploads"),
                "--packet-dir", os.path.join(folder, "packets"), *options]
        self.log_path = os.path.join(folder, "server.log")
        self.log_file = open(self.log_path, "wb")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log_file, env=env)
        self.port = None
        line = b""
        while b"\n" not in line:
            ready, _, _ = select.select([self.process.stdout], [], [], 30)
            if not ready:
                break
            chunk = os.read(self.process.stdout.fileno(), 256)
            if not chunk:
                break
            line += chunk
        text = line.decode("utf-8", "replace").strip()
        prefix = "listening on 127.0.0.1:"
        if text.startswith(prefix):
            self.port = int(text[len(prefix):])

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process.stdout.closed:
            return
        self.process.stdout.close()
        self.log_file.close()
        if self.process.returncode != 0:
            raise AssertionError("update-server exited with status %s:\n%s"
                                 % (self.process.returncode, self.log()[-4000:]))


def files_below(root):
    """Relative path -> bytes of every regular file below root."""
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = f.read()
    return out


def ini_value(path, key):
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith(key + "="):
                return line.strip().split("=", 1)[1]
    return None


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BIN, "VKS_BIN_DIR is set by ctest")
        self.work = tempfile.mkdtemp(prefix="vks-fetch-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ)
        self.env["VKS_REGISTRY_ROOT"] = os.path.join(self.work, "registry")
        self.env["VKS_LOG_DIR"] = os.path.join(self.work, "log")
        self.env["TMPDIR"] = os.path.join(self.work, "tmp")
        os.makedirs(self.env["VKS_LOG_DIR"])
        os.makedirs(self.env["TMPDIR"])
        self.catalogue = os.path.join(self.work, "catalogue")
        self.target = os.path.join(self.work, "target")

    def make_version(self, files, version="1.2.0.0", product="FetchProd"):
        folder = os.path.join(self.catalogue, product, version)
        for name, content in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        with open(os.path.join(self.catalogue, product, "product.ini"), "w") as f:
            f.write("name=Fetch product\n")
        return folder

    def standard_files(self, big=0):
        rng = random.Random(7)
        files = {
            "FetchProd_INIT.cmd": b"echo init\r\n",
            "FetchProd_SETUP.msi": bytes(rng.getrandbits(8) for _ in range(200_000)),
            "readme.txt": ("Zeile mit Text\n" * 20_000).encode(),
            "de/EULA.txt": "Lizenzvertrag für Grüße\n".encode(),
            "deep/er/folder/data.bin": bytes(rng.getrandbits(8) for _ in range(5_000)),
            "a_file_whose_name_is_longer_than_forty_five_characters.txt": b"long name\n",
            "Grüße.txt": "Umlaute im Namen\n".encode(),
        }
        if big:
            files["big.bin"] = bytes(rng.getrandbits(8) for _ in range(big))
        return files

    def start_server(self, *options):
        server = UpdateServer(self.env, self.catalogue, os.path.join(self.work, "server"), *options)
        self.addCleanup(server.stop)
        self.assertIsNotNone(server.port, "update-server did not report its port")
        for name, value, kind in (("Adress", "127.0.0.1", "--string"),
                                  ("Port", str(server.port), "--dword")):
            subprocess.run([os.path.join(BIN, "vksreg"), "set", CONNECTION_KEY, name, kind, value],
                           env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        return server

    def fetch(self, *args, version="1.2.0", product="FetchProd"):
        return subprocess.run([os.path.join(BIN, "vksupdatectl"), "fetch", *args, product, version,
                               self.target], env=self.env, capture_output=True, text=True,
                              timeout=TIMEOUT)

    @staticmethod
    def events(stdout):
        return [json.loads(line) for line in stdout.splitlines()]

    def assert_target_holds(self, files):
        found = files_below(self.target)
        for name, content in files.items():
            self.assertIn(name, found)
            self.assertTrue(found[name] == content, name + " differs")
        extra = set(found) - set(files)
        self.assertTrue(extra <= WORKING_FILES, "unexpected files: %s" % sorted(extra - WORKING_FILES))

    def test_empty_folder_is_brought_to_the_version_byte_for_byte(self):
        files = self.standard_files()
        self.make_version(files)
        server = self.start_server()
        run = self.fetch()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertTrue(run.stdout.strip().endswith("FetchProd 1.2.0.0: updated"), run.stdout)
        self.assert_target_holds(files)
        self.assertFalse(os.path.exists(os.path.join(self.target, "UPDATE.PCK")))
        self.assertFalse(os.path.exists(os.path.join(self.target, "UPDATE.INI")))
        # The compressible text travelled compressed, the random data as it is.
        with open(os.path.join(self.target, "UPDATE.LST"), encoding="utf-8") as f:
            listing = f.read()
        flags = {line.split(",")[0]: line.split(",")[4] for line in listing.splitlines()}
        self.assertEqual(flags["readme.txt"], "Z")
        self.assertEqual(flags["FetchProd_SETUP.msi"], "")
        self.assertEqual(server.log().count("difference list received"), 1)

    def test_second_run_is_up_to_date_without_a_packet(self):
        files = self.standard_files()
        self.make_version(files)
        server = self.start_server()
        self.assertEqual(self.fetch().returncode, 0)
        announced = server.log().count("packet announced")
        uploads = server.log().count("difference list received")
        run = self.fetch("--json")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        events = self.events(run.stdout)
        self.assertEqual(events[-1]["event"], "result")
        self.assertEqual(events[-1]["result"], "up to date")
        self.assertEqual(events[-1]["run_result"], 2)
        phases = [e["phase"] for e in events if e["event"] == "phase"]
        self.assertEqual(phases, ["starting", "file list", "comparing"])
        self.assertEqual(server.log().count("packet announced"), announced)
        self.assertEqual(server.log().count("difference list received"), uploads)
        self.assert_target_holds(files)

    def test_broken_download_completes_on_the_next_run_without_starting_again(self):
        files = self.standard_files(big=4 << 20)
        self.make_version(files)
        server = self.start_server("--compress", "never", "--drop-packet-after", "1500000")
        first = self.fetch("--json", "--retries", "0")
        self.assertEqual(first.returncode, 1, first.stdout + first.stderr)
        result = self.events(first.stdout)[-1]
        self.assertFalse(result["up_to_date"])
        self.assertIn("run fetch again to continue", result["result"])
        ini = os.path.join(self.target, "UPDATE.INI")
        self.assertEqual(ini_value(ini, "STEP"), "DOWNLOAD_PACKET")
        address = int(ini_value(ini, "ADDRESS"))
        self.assertGreater(address, 0)
        self.assertLessEqual(address, 1500000)

        second = self.fetch("--json")
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr)
        events = self.events(second.stdout)
        phases = [e["phase"] for e in events if e["event"] == "phase"]
        self.assertEqual(phases[:3], ["starting", "preparing the download", "downloading"])
        started = [e["bytes"] for e in events
                   if e["event"] == "progress" and e["phase"] == "downloading" and e["bytes"] > 0]
        self.assertEqual(started[0], address, "the download continues where the first run stopped")
        self.assertEqual(events[-1]["result"], "updated")
        self.assert_target_holds(files)
        log = server.log()
        self.assertEqual(log.count("building a packet"), 1)
        self.assertEqual(log.count("dropping the connection in the packet download"), 1)

    def test_deadline_ends_a_run_the_server_keeps_waiting(self):
        self.make_version({"a.txt": b"a" * 1000})
        server = self.start_server("--packet-not-ready", "1000000")
        started = time.monotonic()
        run = self.fetch("--json", "--deadline", "2")
        elapsed = time.monotonic() - started
        # The time limit has an exit status of its own.
        self.assertEqual(run.returncode, 4, run.stdout + run.stderr)
        result = self.events(run.stdout)[-1]
        self.assertEqual(result["event"], "result")
        self.assertEqual(result["result"],
                         "broken off: the deadline of 2 s passed; run fetch again to continue")
        self.assertFalse(result["up_to_date"])
        # Only a hung program would take this long; the deadline itself is 2 s.
        self.assertLess(elapsed, 60)
        self.assertIn("difference list received", server.log())
        self.assertFalse(os.path.exists(os.path.join(self.target, "a.txt")))

    def test_progress_bar_on_a_terminal(self):
        files = self.standard_files(big=2 << 20)
        self.make_version(files)
        self.start_server("--compress", "never")
        leader, follower = pty.openpty()
        process = subprocess.Popen([os.path.join(BIN, "vksupdatectl"), "fetch", "FetchProd",
                                    "1.2.0", self.target], env=self.env, stdin=subprocess.DEVNULL,
                                   stdout=follower, stderr=follower)
        os.close(follower)
        output = b""
        while True:
            ready, _, _ = select.select([leader], [], [], TIMEOUT)
            if not ready:
                break
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
        os.close(leader)
        self.assertEqual(process.wait(timeout=TIMEOUT), 0, output)
        text = output.decode("utf-8", "replace")
        # One redrawn line with a bar, bytes and the phase; the result in words at the end.
        self.assertIn("\r\x1b[K", text)
        self.assertRegex(text, r"downloading  \[[#.]{24}\] [0-9.]+ [KMG]?i?B / [0-9.]+ MiB")
        self.assertRegex(text, r"extracting .*files [0-9]+ / 8")
        self.assertTrue(text.rstrip().endswith("FetchProd 1.2.0.0: updated"), text[-300:])

    def test_failures_are_told_in_words(self):
        self.make_version({"a.txt": b"a"})
        self.start_server()
        run = self.fetch(version="9.9.9")
        self.assertEqual(run.returncode, 1)
        self.assertIn("FetchProd 9.9.9.0: failed: the server refused access to this product version",
                      run.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.target, "a.txt")))

    def test_unreachable_server_has_its_own_exit_status(self):
        self.make_version({"a.txt": b"a"})
        server = self.start_server()
        server.stop()
        run = self.fetch("--json", "--retries", "0")
        self.assertEqual(run.returncode, 3, run.stdout + run.stderr)
        result = self.events(run.stdout)[-1]
        self.assertEqual(result["result"], "failed: the update server cannot be reached")
        self.assertFalse(result["up_to_date"])

    def test_usage(self):
        helped = subprocess.run([os.path.join(BIN, "vksupdatectl"), "fetch", "--help"],
                                env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(helped.returncode, 0)
        for section in ("SYNOPSIS", "OPTIONS", "--json", "--retries", "EXIT STATUS", "FILES"):
            self.assertIn(section, helped.stdout)
        self.assertIn("--deadline SECONDS", helped.stdout)
        for args in ([], ["P"], ["P", "notaversion", "dir"], ["--retries", "x", "P", "1.0", "d"],
                     ["--deadline", "soon", "P", "1.0", "d"], ["--bogus", "P", "1.0", "d"]):
            run = subprocess.run([os.path.join(BIN, "vksupdatectl"), "fetch", *args],
                                 env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(run.returncode, 2, args)
            self.assertIn("vksupdatectl fetch --help", run.stderr)


if __name__ == "__main__":
    unittest.main()
