"""vksupdatectl server-check against the reference update server.

Each test starts update-server on a free port of 127.0.0.1 with the sample catalogue, points
the connection values of a registry of its own at it with vksreg, and runs vksupdatectl.
"""

import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from scripted_update_server import ScriptedServer
from vkstest import BIN_DIR as BIN
from vkstest import UPDATE_SERVER, VKSREG, VKSUPDATECTL, UpdateServer, require_programs

CONNECTION_KEY = r"SOFTWARE\Veskaro\VKSUpdateService\Connection"
# Generous: only a hung program would take this long.
TIMEOUT = 120


class ServerCheckTest(unittest.TestCase):
    def setUp(self):
        require_programs(UPDATE_SERVER, VKSREG, VKSUPDATECTL)
        self.work = tempfile.mkdtemp(prefix="vks-server-check-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ)
        self.env["VKS_REGISTRY_ROOT"] = os.path.join(self.work, "registry")
        self.env["VKS_LOG_DIR"] = os.path.join(self.work, "log")
        self.env["TMPDIR"] = os.path.join(self.work, "tmp")
        os.makedirs(self.env["VKS_LOG_DIR"])
        os.makedirs(self.env["TMPDIR"])

    def start_server(self, *options):
        server = UpdateServer(self.env, *options)
        self.addCleanup(server.stop)
        self.assertIsNotNone(server.port, "update-server did not report its port")
        return server

    def vksreg(self, *args):
        subprocess.run([os.path.join(BIN, "vksreg"), *args], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, timeout=TIMEOUT)

    def point_at(self, port):
        self.vksreg("set", CONNECTION_KEY, "Adress", "--string", "127.0.0.1")
        self.vksreg("set", CONNECTION_KEY, "Port", "--dword", str(port))

    def server_check(self, *options):
        return subprocess.run([os.path.join(BIN, "vksupdatectl"), *options, "server-check"],
                              env=self.env, capture_output=True, text=True, timeout=TIMEOUT)

    @staticmethod
    def rows(stdout):
        """The table as (product, display name, version, flags) with product names filled in."""
        lines = stdout.splitlines()
        header = next(i for i, line in enumerate(lines) if line.startswith("PRODUCT"))
        columns = [lines[header].index(name) for name in ("PRODUCT", "DISPLAY NAME", "VERSION", "FLAGS")]
        result = []
        product = display = ""
        for line in lines[header + 1:]:
            if not line.strip() or line.endswith(("product", "products")) and line[0].isdigit():
                continue
            cells = [line[a:b].strip() if a < len(line) else ""
                     for a, b in zip(columns, columns[1:] + [None])]
            product = cells[0] or product
            display = cells[1] or display
            result.append((product, display, cells[2], cells[3]))
        return result

    def test_listing_shows_products_and_versions(self):
        server = self.start_server()
        self.point_at(server.port)
        run = self.server_check()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"127.0.0.1:{server.port}", run.stdout)
        self.assertEqual(self.rows(run.stdout), [
            ("VKSPruefer", "VKS Prüfer", "2.0.0.0", ""),
            ("VKSPruefer", "VKS Prüfer", "2.1.5.0", "newest"),
            ("VKSViewer", "VKS Viewer", "1.0.0.0", ""),
            ("VKSViewer", "VKS Viewer", "1.1.0.0", "newest"),
        ])
        self.assertIn("2 products", run.stdout)

        dev = self.server_check("--dev")
        self.assertEqual(dev.returncode, 0, dev.stderr)
        self.assertIn(("VKSViewer", "VKS Viewer", "1.2.0.3", "newest,dev"), self.rows(dev.stdout))

    def test_server_down_fails_with_the_reason(self):
        server = self.start_server()
        port = server.port
        server.stop()
        self.point_at(port)
        run = self.server_check()
        # Not reached has an exit status of its own.
        self.assertEqual(run.returncode, 3, run.stderr)
        self.assertIn("Cannot connect", run.stderr)
        self.assertNotIn("PRODUCT", run.stdout)

    def test_json_listing(self):
        server = self.start_server()
        self.point_at(server.port)
        for args in (("--json",), ("--dev", "--json")):
            with self.subTest(args=args):
                run = self.server_check(*args)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(len(run.stdout.splitlines()), 1, run.stdout)
                answer = json.loads(run.stdout)
                self.assertEqual(list(answer), ["server", "products"])
                self.assertEqual(answer["server"],
                                 {"address": "127.0.0.1", "port": server.port, "proxy": None})
                viewer = {"name": "VKSViewer", "displayName": "VKS Viewer", "internal": False,
                          "versions": [{"version": "1.0.0.0", "newest": False, "dev": False},
                                       {"version": "1.1.0.0", "newest": True, "dev": False}]}
                if "--dev" in args:
                    viewer["versions"][1]["newest"] = False
                    viewer["versions"].append({"version": "1.2.0.3", "newest": True,
                                               "dev": True})
                self.assertIn(viewer, answer["products"])
                self.assertEqual(sorted(p["name"] for p in answer["products"]),
                                 ["VKSPruefer", "VKSViewer"])
        # The option may also follow the command.
        run = subprocess.run([os.path.join(BIN, "vksupdatectl"), "server-check", "--json"],
                             env=self.env, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(json.loads(run.stdout)["products"]), 2)

    def test_json_failures_say_whether_the_server_was_reached(self):
        server = self.start_server()
        dead = server.port
        server.stop()
        refusing = self.start_server("--refuse-login", "6")
        for port, code, reached, reason in ((dead, 3, False, "Cannot connect"),
                                            (refusing.port, 1, True,
                                             "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS")):
            with self.subTest(port=port):
                self.point_at(port)
                run = self.server_check("--json")
                self.assertEqual(run.returncode, code, run.stderr)
                answer = json.loads(run.stdout)
                self.assertEqual(answer["server"],
                                 {"address": "127.0.0.1", "port": port, "proxy": None})
                self.assertIs(answer["reachable"], reached)
                self.assertIn(reason, answer["error"])
                self.assertIn(reason, run.stderr)

    def test_refused_login_names_the_code(self):
        cases = [("6", "PELCOMMAPP_ERRORCODE_LOGIN_NO_ACCESS"),
                 ("5", "PELCOMMAPP_ERRORCODE_LOGIN_DATA_ERROR"),
                 ("77", "login refused (77)")]
        for code, expected in cases:
            with self.subTest(code=code):
                server = self.start_server("--refuse-login", code)
                self.point_at(server.port)
                run = self.server_check()
                self.assertNotEqual(run.returncode, 0)
                self.assertIn(expected, run.stderr)
                self.assertNotIn("PRODUCT", run.stdout)

    def test_web_service_error_is_reported(self):
        server = self.start_server("--webservice-error", "Wartung\r\nbis  morgen",
                                   "--webservice-error-number", "42")
        self.point_at(server.port)
        run = self.server_check()
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("SoftwareWebservice error(42): Wartung bis morgen", run.stderr)

    def start_scripted_server(self, answer):
        server = ScriptedServer(answer)
        self.addCleanup(server.stop)
        return server

    def run_measured(self, *options, timeout=TIMEOUT):
        """Runs server-check and returns (exit status, stdout, stderr, peak resident KiB).

        The peak is the kernel's high-water mark of the child's resident set (the VmHWM of
        /proc/PID/status), as wait4 reports it when the child ends."""
        with tempfile.TemporaryFile(dir=self.work) as out, \
                tempfile.TemporaryFile(dir=self.work) as err:
            process = subprocess.Popen(
                [os.path.join(BIN, "vksupdatectl"), *options, "server-check"], env=self.env,
                stdout=out, stderr=err)
            killer = threading.Timer(timeout, process.kill)
            killer.start()
            try:
                _, status, usage = os.wait4(process.pid, 0)
            finally:
                killer.cancel()
            process.returncode = os.waitstatus_to_exitcode(status)
            out.seek(0)
            err.seek(0)
            return (process.returncode, out.read().decode("utf-8", "replace"),
                    err.read().decode("utf-8", "replace"), usage.ru_maxrss)

    def test_too_long_host_name_fails_at_once_with_the_reason(self):
        # A valid DNS name (labels of at most 63 characters) of 129 characters: with its port
        # it is longer than a connection text may be.
        host = ".".join(["a" * 63, "b" * 63]) + ".c"
        self.assertEqual(len(host), 129)
        self.vksreg("set", CONNECTION_KEY, "Adress", "--string", host)
        self.vksreg("set", CONNECTION_KEY, "Port", "--dword", "8097")
        run = subprocess.run([os.path.join(BIN, "vksupdatectl"), "server-check"], env=self.env,
                             capture_output=True, text=True, timeout=5)
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("connection text is too long (134 characters, at most 128)", run.stderr)
        self.assertNotIn("PRODUCT", run.stdout)

    def test_outsize_announced_answer_is_refused_without_taking_the_memory(self):
        # The server announces 1.5 GB and has nothing behind it.
        server = self.start_scripted_server(lambda request: (1_500_000_000, b""))
        self.point_at(server.port)
        status, stdout, stderr, peak_kib = self.run_measured()
        self.assertLess(peak_kib, 64 * 1024, "peak resident set %d KiB" % peak_kib)
        self.assertEqual(status, 1, stderr)
        self.assertIn("the update server announced 1500000000 bytes, more than the 16777216 "
                      "accepted", stderr)
        self.assertNotIn("PRODUCT", stdout)
        self.assertEqual(server.range_requests, 0)
        self.assertEqual(server.failures, [])

    def test_windows_1252_server_texts_are_shown_right(self):
        declaration = b'<?xml version="1.0" encoding="windows-1252"?>'
        envelope = (b'<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
                    b"<soap:Body>%s</soap:Body></soap:Envelope>")
        product_list = declaration + envelope % (
            b"<getProduktListeResponse><getProduktListeResult><Produkt>"
            b"<osteroanmeldename>G\xe4mma</osteroanmeldename>"
            b"<public_name>G\xe4mma Werkzeug</public_name>"
            b"</Produkt></getProduktListeResult></getProduktListeResponse>")
        versions = declaration + envelope % (
            b"<getVersionDetailsResponse><getVersionDetailsResult>"
            b"<VersionDetail><version>3.1.0.0</version></VersionDetail>"
            b"</getVersionDetailsResult></getVersionDetailsResponse>")
        unknown = declaration + envelope % (
            b"<getVersionDetailsResponse><error>5</error>"
            b"<errorInfo>unknown product</errorInfo></getVersionDetailsResponse>")
        # The name goes back in the bytes the server wrote it in.
        answers = {
            b"vkssoftwareupdate|getProduktListe|isdev=False": product_list,
            b"vkssoftwareupdate|getVersionDetails|osteroanmeldename=G\xe4mma|isDev=False": versions,
        }

        def answer(request):
            body = answers.get(request, unknown)
            return len(body), body

        server = self.start_scripted_server(answer)
        self.point_at(server.port)
        run = subprocess.run([os.path.join(BIN, "vksupdatectl"), "server-check"], env=self.env,
                             capture_output=True, timeout=TIMEOUT)
        stdout = run.stdout.decode("utf-8")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(self.rows(stdout), [("Gämma", "Gämma Werkzeug", "3.1.0.0", "newest")])
        self.assertEqual(server.requests, list(answers))
        self.assertEqual(server.failures, [])

    def test_library_lines_reach_the_log(self):
        server = self.start_server()
        port = server.port
        server.stop()
        self.point_at(port)
        run = self.server_check("--log")
        self.assertNotEqual(run.returncode, 0)
        logs = [os.path.join(self.env["VKS_LOG_DIR"], name)
                for name in os.listdir(self.env["VKS_LOG_DIR"])]
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0], "rb") as log:
            text = log.read().decode("utf-8", "replace")
        self.assertIn("PEL report 37/5: connect: Connection refused", text)

    def test_usage(self):
        help_run = subprocess.run([os.path.join(BIN, "vksupdatectl"), "--help"], env=self.env,
                                  capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual(help_run.returncode, 0)
        for section in ("SYNOPSIS", "server-check", "EXIT STATUS"):
            self.assertIn(section, help_run.stdout)
        for args in ([], ["frobnicate"], ["--bogus", "server-check"]):
            with self.subTest(args=args):
                run = subprocess.run([os.path.join(BIN, "vksupdatectl"), *args], env=self.env,
                                     capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 2)
                self.assertIn("vksupdatectl:", run.stderr)


if __name__ == "__main__":
    unittest.main()
