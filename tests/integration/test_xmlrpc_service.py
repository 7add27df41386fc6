"""The control interface of the real VKSUpdateService program: every method of the catalogue
over XML-RPC, the HTTP framing rules, and bad input on the control port.

Each test class starts the program with its own registry, event, log and temporary folders and
talks to it only through 127.0.0.1, its registry values and its event FIFOs. The update-server
connection points at a port nothing listens on, so the software list stays empty.
"""

import http.client
import shutil
import signal
import socket
import subprocess
import time
import unittest
import xmlrpc.client

from vkstest import (MAIN_KEY, PATIENCE, PROXY_KEY, SERVICE, UPDATE_SERVER, EventWaiter,
                     ServiceRun, require_programs, wait_for)

CATALOGUE = [
    "XmlRpc_GuiOpened", "XmlRpc_GuiClosed", "XmlRpc_GetFinishedDownloads",
    "XmlRpc_StartSelfUpdate", "XmlRpc_GetNotifications", "XmlRpc_GetDownloadState",
    "XmlRpc_GetDownloadStates", "XmlRpc_GetSoftwareList", "XmlRpc_StopDownload",
    "XmlRpc_StartDownload", "XmlRpc_SetProxy", "XmlRpc_GetDeveloperMode",
    "XmlRpc_SetDeveloperMode", "XmlRpc_SetSoftwareAutoUpate", "XmlRpc_RequestRefresh",
    "XmlRpc_setEulaAccepted", "XmlRpc_getEulaShowRequest", "XmlRpc_setGUILanguageIso",
]


def raw_exchange(port, data, timeout=PATIENCE):
    """Sends bytes and returns (everything received, closed by the server)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        received = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            s.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return received, False
            except ConnectionResetError:
                return received, True
            if not chunk:
                return received, True
            received += chunk
        return received, False


def call_body(method, params_xml=""):
    return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName><params>%s</params>'
            '</methodCall>' % (method, params_xml)).encode()


def post(body, extra_headers=b""):
    return (b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n" + extra_headers +
            b"Connection: close\r\nContent-length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


class ControlInterfaceTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.run_ = ServiceRun("vks-xmlrpc-")
        cls.waiter = EventWaiter(cls.run_.events)
        try:
            cls.run_.start()
        except Exception:
            cls.waiter.close()
            cls.run_.cleanup()
            raise
        cls.rpc = cls.run_.proxy()

    @classmethod
    def tearDownClass(cls):
        cls.rpc("close")()
        cls.waiter.close()
        code = cls.run_.stop()
        report = cls.run_.stderr_tail()
        cls.run_.cleanup()
        if code != 0:
            raise AssertionError("the service ended with %r\n%s" % (code, report))

    def test_gui_opened_and_closed_reach_two_methods(self):
        self.assertIs(self.rpc.XmlRpc_GuiOpened(), True)
        self.assertIs(self.rpc.XmlRpc_GuiClosed(), False)
        self.assertIs(self.rpc.XmlRpc_GuiOpened({}), True)

    def test_methods_without_result_answer_an_empty_string(self):
        self.assertEqual(self.rpc.XmlRpc_GetFinishedDownloads(), "")
        self.assertEqual(self.rpc.XmlRpc_StartSelfUpdate(), "")
        self.assertEqual(self.rpc.XmlRpc_setGUILanguageIso({"iso": "de"}), "")
        self.assertEqual(self.rpc.XmlRpc_SetSoftwareAutoUpate({"Name": "unknown", "State": False}), "")

    def test_empty_lists_are_empty_strings(self):
        # Twice in a row: the second call has nothing new either.
        self.assertEqual(self.rpc.XmlRpc_GetNotifications(), "")
        self.assertEqual(self.rpc.XmlRpc_GetNotifications(), "")
        self.assertEqual(self.rpc.XmlRpc_GetDownloadStates(), "")
        self.assertEqual(self.rpc.XmlRpc_GetSoftwareList(), "")

    def test_unknown_identifiers_and_names(self):
        self.assertEqual(self.rpc.XmlRpc_GetDownloadState({"ID": 0}), "")
        self.assertIs(self.rpc.XmlRpc_StopDownload({"ID": 7}), False)
        self.assertIs(self.rpc.XmlRpc_StopDownload({"ID": 7}), False)
        self.assertEqual(self.rpc.XmlRpc_StartDownload(
            {"Name": "NoSuchProduct", "Version": "1.0.0", "checkInternal": False}), {"ID": -1})
        self.assertEqual(self.rpc.XmlRpc_GetDownloadStates(), "")

    def test_developer_mode_unchanged_sends_no_event(self):
        self.assertEqual(self.rpc.XmlRpc_GetDeveloperMode(),
                         [{"DeveloperMode": False, "IsInternal": False}])
        self.waiter.wait(0)  # drop what came before
        self.assertEqual(self.rpc.XmlRpc_SetDeveloperMode(
            {"DeveloperMode": False, "CheckInternal": True}), {"changed": False, "success": True})
        # A change sets the event before the call answers (see the test below), so it would
        # be pending by now.
        self.assertNotIn("VKUS_event_DeveloperModeChanged", self.waiter.wait(0))

    def test_developer_mode_change_is_signalled(self):
        self.waiter.wait(0)
        self.assertEqual(self.rpc.XmlRpc_SetDeveloperMode(
            {"DeveloperMode": True, "CheckInternal": False}), {"changed": True, "success": True})
        # Set before the answer: pending at once, no waiting.
        self.assertIn("VKUS_event_DeveloperModeChanged", self.waiter.wait(0))
        self.assertEqual(self.rpc.XmlRpc_GetDeveloperMode(),
                         [{"DeveloperMode": True, "IsInternal": False}])
        self.assertEqual(self.rpc.XmlRpc_SetDeveloperMode(
            {"DeveloperMode": False, "CheckInternal": True}), {"changed": True, "success": True})

    def test_eula_calls(self):
        self.assertEqual(self.rpc.XmlRpc_getEulaShowRequest(), {"Text": "", "Title": ""})
        self.assertIs(self.rpc.XmlRpc_setEulaAccepted({"accepted": True}), True)
        # Without the member the EULA counts as declined; the answer is the same.
        self.assertIs(self.rpc.XmlRpc_setEulaAccepted({}), True)
        self.assertIs(self.rpc.XmlRpc_setEulaAccepted(), True)

    def test_set_proxy_leaves_the_registry_alone(self):
        before = self.run_.reg("export", PROXY_KEY).stdout
        self.assertIs(self.rpc.XmlRpc_SetProxy({"Adress": "proxy.local", "Port": 3128,
                                                "Active": True}), True)
        self.assertEqual(self.run_.reg("export", PROXY_KEY).stdout, before)

    def test_wrong_member_types_never_fault(self):
        self.assertEqual(self.rpc.XmlRpc_GetDownloadState({"ID": "zero"}), "")
        self.assertEqual(self.rpc.XmlRpc_StopDownload({"ID": "x"}), "")
        self.assertEqual(self.rpc.XmlRpc_StartDownload({"Name": 5}), "")
        self.assertEqual(self.rpc.XmlRpc_SetDeveloperMode({"DeveloperMode": "yes"}), "")
        self.assertEqual(self.rpc.XmlRpc_GetDownloadState(), "")
        self.assertEqual(self.rpc.XmlRpc_GetDeveloperMode(),
                         [{"DeveloperMode": False, "IsInternal": False}])

    def test_unknown_method_is_a_fault(self):
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.XmlRpc_GetLastError()
        with self.assertRaises(xmlrpc.client.Fault):
            self.rpc.xmlrpc_guiopened()

    def test_introspection(self):
        names = self.rpc.system.listMethods()
        for name in CATALOGUE + ["system.listMethods", "system.methodHelp", "system.multicall"]:
            self.assertIn(name, names)
        self.assertNotIn("XmlRpc_GetLastError", names)
        self.assertIsInstance(self.rpc.system.methodHelp("XmlRpc_GuiOpened"), str)

    def test_answer_headers_and_xml(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.run_.port, timeout=PATIENCE)
        body = call_body("XmlRpc_GetDeveloperMode")
        conn.request("POST", "/RPC2", body, {"Content-Type": "text/xml"})
        resp = conn.getresponse()
        data = resp.read()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.version, 11)
        self.assertEqual(resp.getheader("Server"), "XMLRPC++ 0.7")
        self.assertEqual(resp.getheader("Content-Type"), "text/xml")
        self.assertEqual(int(resp.getheader("Content-length")), len(data))
        self.assertTrue(data.startswith(b'<?xml version="1.0"?>'), data[:60])
        self.assertNotIn(b"encoding", data)
        # HTTP/1.1 keeps the connection: a second request on it is answered.
        conn.request("POST", "/RPC2", call_body("XmlRpc_GuiClosed"), {"Content-Type": "text/xml"})
        self.assertIn(b"<boolean>0</boolean>", conn.getresponse().read())
        conn.close()

    def test_text_is_utf8_and_escaped(self):
        self.assertEqual(self.rpc.XmlRpc_setGUILanguageIso({"iso": "\u00e9<&>'\""}), "")
        self.assertEqual(self.rpc.XmlRpc_setGUILanguageIso({"iso": "en"}), "")

    def test_request_without_content_length_gets_no_answer(self):
        body = call_body("XmlRpc_GuiOpened")
        data, closed = raw_exchange(
            self.run_.port, b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + body)
        self.assertEqual(data, b"")
        self.assertTrue(closed)


class ExportsTest(unittest.TestCase):

    @unittest.skipUnless(shutil.which("nm"), "nm is not installed")
    def test_host_functions_are_exported_by_name(self):
        out = subprocess.run(["nm", "-D", "--defined-only", SERVICE], capture_output=True,
                             text=True, timeout=PATIENCE).stdout
        exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
        for name in ("I_InitXmlRpc", "I_DeInitXmlRpc", "I_AddMethodToServer",
                     "I_RemoveMethodFromServer", "I_ServerWork"):
            self.assertIn(name, exported)


class ProductJobsTest(unittest.TestCase):
    """Jobs of real products from the reference update server's sample catalogue."""

    def setUp(self):
        require_programs(UPDATE_SERVER)
        self.run_ = ServiceRun("vks-xmlrpc-jobs-")
        self.server = subprocess.Popen([UPDATE_SERVER, "--port", "0"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        line = self.server.stdout.readline()
        self.assertIn("listening on", line)
        port = int(line.strip().rsplit(":", 1)[1])
        self.waiter = EventWaiter(self.run_.events)
        self.run_.start(server_port=port)
        self.rpc = self.run_.proxy()

    def tearDown(self):
        self.rpc("close")()
        self.waiter.close()
        code = self.run_.stop()
        self.run_.cleanup()
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=PATIENCE)
        self.server.stdout.close()
        self.assertEqual(code, 0)
        self.assertEqual(self.server.returncode, 0, "update-server's exit status")

    def software_list(self):
        # The first list is complete when the worker loop announces it.
        self.assertIsNotNone(self.waiter.wait_for_event("VKUS_event_newSoftwareListAvailable"))
        products = self.rpc.XmlRpc_GetSoftwareList()
        # The reference server runs, so an empty list is a fault of the service, not a reason
        # to skip.
        self.assertNotEqual(products, "", "the service built no software list from the server")
        self.assertTrue(products)
        return products

    def test_start_and_stop_a_download(self):
        products = self.software_list()
        product = next(p for p in products if p.get("Versions"))
        for member in ("OsteroName", "DisplayName", "isInternal", "AutoUpdateEnabled",
                       "InstalledVersion"):
            self.assertIn(member, product)
        version = product["Versions"][-1]["Version"]
        job = self.rpc.XmlRpc_StartDownload({"Name": product["OsteroName"], "Version": version,
                                             "checkInternal": False})["ID"]
        self.assertGreaterEqual(job, 0)
        state = self.rpc.XmlRpc_GetDownloadState({"ID": job})
        self.assertEqual(state["Name"], product["OsteroName"])
        self.assertIn(job, [s["ID"] for s in self.rpc.XmlRpc_GetDownloadStates()])
        # First stop: a queued job is stopped (82), a running one asked to stop (81);
        # the second stop makes it 82 either way, and a third changes nothing.
        self.assertIs(self.rpc.XmlRpc_StopDownload({"ID": job}), True)
        self.assertIn(self.rpc.XmlRpc_GetDownloadState({"ID": job})["State"], (81, 82))
        self.assertIs(self.rpc.XmlRpc_StopDownload({"ID": job}), True)
        self.assertEqual(self.rpc.XmlRpc_GetDownloadState({"ID": job})["State"], 82)
        self.assertIs(self.rpc.XmlRpc_StopDownload({"ID": job}), True)
        self.assertEqual(self.rpc.XmlRpc_GetDownloadState({"ID": job})["State"], 82)


class WebPageTest(unittest.TestCase):
    """A service of its own with its log: the refusals of requests a browser can send."""

    def setUp(self):
        self.run_ = ServiceRun("vks-xmlrpc-web-")
        self.run_.box.set_dword(MAIN_KEY, "devOptions", 1)  # the log
        self.waiter = EventWaiter(self.run_.events)
        self.run_.start()
        self.rpc = self.run_.proxy()

    def tearDown(self):
        self.rpc("close")()
        self.waiter.close()
        code = self.run_.stop()
        self.run_.cleanup()
        self.assertEqual(code, 0)

    def log(self):
        return "".join(self.run_.box.log_text(n) for n in self.run_.box.log_files())

    def test_a_web_page_cannot_drive_the_service(self):
        """What any page in a browser on this PC may send to the loopback address unasked, and
        what a page reached through DNS rebinding sends under its own name: refused without
        executing; Python's and the service's own clients keep working, by address and by
        name."""
        self.assertEqual(self.rpc.XmlRpc_GetDeveloperMode(),
                         [{"DeveloperMode": False, "IsInternal": False}])
        self.waiter.wait(0)
        body = call_body("XmlRpc_SetDeveloperMode",
                         "<param><value><struct><member><name>DeveloperMode</name><value>"
                         "<boolean>1</boolean></value></member><member><name>CheckInternal"
                         "</name><value><boolean>0</boolean></value></member></struct></value>"
                         "</param>")
        port = str(self.run_.port).encode()
        shapes = [
            b"Host: evil.example\r\nOrigin: http://evil.example\r\nContent-Type: text/plain\r\n",
            b"Host: evil.example:" + port + b"\r\nContent-Type: text/xml\r\n",
            b"Host: 127.0.0.1:" + port + b"\r\nContent-Type: text/plain\r\n",
            b"Host: 127.0.0.1:" + port + b"\r\nOrigin: null\r\nContent-Type: text/xml\r\n",
        ]
        for headers in shapes:
            with self.subTest(headers=headers):
                data, closed = raw_exchange(
                    self.run_.port, b"POST /RPC2 HTTP/1.1\r\n" + headers + b"Content-length: " +
                    str(len(body)).encode() + b"\r\n\r\n" + body)
                self.assertTrue(data.startswith(b"HTTP/1.1 403 Forbidden\r\n"), data[:200])
                self.assertNotIn(b"methodResponse", data)
                self.assertTrue(closed)
        self.assertEqual(self.rpc.XmlRpc_GetDeveloperMode(),
                         [{"DeveloperMode": False, "IsInternal": False}])
        self.assertNotIn("VKUS_event_DeveloperModeChanged", self.waiter.wait(0))
        self.assertTrue(wait_for(lambda: self.log().count(
            "XmlRpcServer: request from 127.0.0.1 refused") == 1), self.log()[-2000:])
        by_name = xmlrpc.client.ServerProxy("http://localhost:%d/RPC2" % self.run_.port)
        self.assertEqual(by_name.XmlRpc_GetDeveloperMode(),
                         [{"DeveloperMode": False, "IsInternal": False}])
        by_name("close")()


class RefreshTest(unittest.TestCase):
    """A service of its own: other calls (a mode change) also ask for a refresh."""

    def setUp(self):
        self.run_ = ServiceRun("vks-xmlrpc-refresh-")
        self.run_.box.set_dword(MAIN_KEY, "devOptions", 1)  # the log
        self.waiter = EventWaiter(self.run_.events)
        self.run_.start()
        self.rpc = self.run_.proxy()

    def tearDown(self):
        self.rpc("close")()
        self.waiter.close()
        code = self.run_.stop()
        report = self.run_.stderr_tail()
        self.run_.cleanup()
        self.assertEqual(code, 0, report)

    def test_request_refresh_twice(self):
        # The worker loop takes a request on its next pass and clears the flag, so a second
        # request after that pass is accepted too; the flag is never left set for ever.
        processing = "The requested refresh is now Processing"
        for attempt in (1, 2):
            self.assertEqual(self.rpc.XmlRpc_RequestRefresh(), [{"success": True}])
            self.assertTrue(wait_for(lambda: self.log().count(processing) >= attempt),
                            self.run_.stderr_tail())

    def log(self):
        return "".join(self.run_.box.log_text(n) for n in self.run_.box.log_files())


class BadInputTest(unittest.TestCase):

    def setUp(self):
        self.run_ = ServiceRun("vks-xmlrpc-bad-")
        self.run_.start()
        self.rpc = self.run_.proxy()

    def tearDown(self):
        self.rpc("close")()
        code = self.run_.stop()
        report = self.run_.stderr_tail()
        self.run_.cleanup()
        self.assertEqual(code, 0, report)

    def assert_still_answers(self):
        self.assertIs(self.rpc.XmlRpc_GuiOpened(), True)

    def test_bad_requests_are_dropped_and_the_service_goes_on(self):
        deep = "<value><array><data>" * 400 + "</data></array></value>" * 400
        cases = [
            ("garbage", b"\x00\xffGARBAGE\r\n\r\n", None),
            ("no request line", b"\r\n\r\nhello: world\r\n\r\n", None),
            ("zero length", b"POST /RPC2 HTTP/1.1\r\nContent-length: 0\r\n\r\n", None),
            ("negative length", b"POST /RPC2 HTTP/1.1\r\nContent-length: -1\r\n\r\n", None),
            ("100 MB length", b"POST /RPC2 HTTP/1.1\r\nContent-length: 104857600\r\n\r\n<x>", None),
            ("endless header", b"POST /RPC2 HTTP/1.1\r\nX: " + b"a" * 70000, None),
            ("malformed XML", post(b"<methodCall><methodName>XmlRpc_GuiOpened</methodN"), b"<fault>"),
            ("not XML-RPC", post(b"<html><body/></html>"), b"<fault>"),
            ("deep nesting", post(call_body("XmlRpc_GuiOpened", "<param>%s</param>" % deep)), b"<fault>"),
            ("entity", post(b'<!DOCTYPE m [<!ENTITY a "aaaaaaaaaa">]>' + call_body("XmlRpc_GuiOpened")), b"<fault>"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                received, closed = raw_exchange(self.run_.port, data)
                if expected is None:
                    self.assertEqual(received, b"")
                    self.assertTrue(closed)
                else:
                    self.assertIn(b"HTTP/1.1 200 OK", received)
                    self.assertIn(expected, received)
                self.assert_still_answers()

    def test_huge_content_length_is_not_allocated(self):
        rss_before = self.run_.rss_kib()
        for _ in range(20):
            received, closed = raw_exchange(
                self.run_.port, b"POST /RPC2 HTTP/1.1\r\nContent-length: 104857600\r\n\r\n")
            self.assertTrue(closed)
        self.assert_still_answers()
        self.assertLess(self.run_.rss_kib() - rss_before, 50 * 1024)

    def test_many_idle_connections_opened_and_dropped(self):
        self.assert_still_answers()
        # Sockets only: the worker's event FIFOs and child pipes come and go meanwhile.
        fds_before = self.run_.fd_count("socket")
        rss_before = self.run_.rss_kib()
        for _round in range(2):
            sockets = []
            for i in range(1000):
                sockets.append(socket.create_connection(("127.0.0.1", self.run_.port),
                                                        timeout=PATIENCE))
                # The listen backlog is small: pacing keeps handshakes from being dropped and
                # retried, which would only make the test slow.
                if i % 4 == 3:
                    time.sleep(0.002)
            # While they are all open, a new client is still served.
            self.assert_still_answers()
            for s in sockets:
                s.close()
        self.assert_still_answers()
        # The connections are closed again on the service's side: the descriptors come back.
        self.assertTrue(wait_for(lambda: self.run_.fd_count("socket") <= fds_before + 2),
                        "sockets before %d, now %d" % (fds_before, self.run_.fd_count("socket")))
        self.assertLess(self.run_.rss_kib() - rss_before, 50 * 1024)


if __name__ == "__main__":
    unittest.main()
