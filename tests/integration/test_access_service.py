"""Who may change what on the control port of the real VKSUpdateService program: with the
registry value AdminGroup set, only root and members of that group may make changing calls,
which the service tells apart by the uid the kernel reports for the client's socket; reading
stays open to every local user. Without the value every local user may change, as before.

The clients are real local users: root (this process) and uid 65534 ("nobody") or users made
for the test, each in a child process that switched to that user and calls over 127.0.0.1.
"""

import json
import os
import pwd
import socket
import subprocess
import unittest
import uuid
import xmlrpc.client

from vkstest import MAIN_KEY, PATIENCE, Sandbox, Service, UpdateServer, wait_for

NOBODY = 65534


def run_as(uid, gid, port, calls, user=None):
    """Makes the XML-RPC calls [(method, args), ...] in a child process that runs as uid/gid
    (with the user's groups when `user` is given, none otherwise); the answers in order, each
    ("ok", value) or ("error", text)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            if user is not None:
                os.initgroups(user, gid)
            else:
                os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            proxy = xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % port)
            answers = []
            for method, args in calls:
                try:
                    answers.append(["ok", getattr(proxy, method)(*args)])
                except Exception as e:  # the answer is what the test looks at
                    answers.append(["error", repr(e)])
            proxy("close")()
            data = json.dumps([os.getuid(), answers]).encode()
            while data:
                data = data[os.write(write_end, data):]
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    os.close(write_end)
    chunks = []
    while True:
        chunk = os.read(read_end, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    os.close(read_end)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError("the client as uid %d failed (status %d)" % (uid, status))
    ran_as, answers = json.loads(b"".join(chunks))
    if ran_as != uid:
        raise AssertionError("the client ran as uid %d, not %d" % (ran_as, uid))
    return [tuple(a) for a in answers]


def send_and_close_as(uid, gid, port, body):
    """Posts an XML-RPC call as uid/gid and closes the socket at once, without waiting for the
    answer: by then the client's end is an orphaned socket, which the kernel may report as
    root's."""
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"POST /RPC2 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                      b"Content-length: %d\r\n\r\n" % len(body) + body)
            s.close()
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError("the client as uid %d failed (status %d)" % (uid, status))


def ok(answer):
    kind, value = answer
    if kind != "ok":
        raise AssertionError("the call failed: " + value)
    return value


def admin(command, *args):
    r = subprocess.run([command, *args], capture_output=True, text=True, timeout=PATIENCE)
    if r.returncode != 0:
        raise AssertionError("%s %s failed: %s" % (command, " ".join(args), r.stderr))


@unittest.skipUnless(os.geteuid() == 0, "switching to other users and adding a group needs root")
class AdminGroupTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        tag = uuid.uuid4().hex[:8]
        cls.group = "vksadm" + tag
        cls.primary = "vksp" + tag      # the group is its primary group
        cls.member = "vksm" + tag       # the group is one of its supplementary groups
        cls.created = []
        try:
            admin("groupadd", cls.group)
            cls.created.append(("groupdel", cls.group))
            admin("useradd", "-M", "-N", "-g", cls.group, "-s", "/usr/sbin/nologin", cls.primary)
            cls.created.insert(0, ("userdel", cls.primary))
            admin("useradd", "-M", "-N", "-G", cls.group, "-s", "/usr/sbin/nologin", cls.member)
            cls.created.insert(0, ("userdel", cls.member))
            cls.box = Sandbox("vks-access-")
            cls.server = UpdateServer(cls.box.env)
            cls.box.prepare(1, cls.server.port)
            cls.service = Service(cls.box)
            cls.port = cls.service.wait_running()
            cls.rpc = cls.service.proxy(cls.port)
            if not wait_for(lambda: cls.products(), PATIENCE):
                raise AssertionError("no software list: " + cls.service.err(2000))
            # Downloads fail at once from now on: no job gets as far as an installer.
            cls.server.stop()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "rpc"):
            cls.rpc("close")()
        if hasattr(cls, "service"):
            cls.service.stop()
            cls.service.close()
        if hasattr(cls, "server"):
            try:
                cls.server.stop()
            except AssertionError:
                pass
        if hasattr(cls, "box"):
            cls.box.cleanup()
        for command, name in cls.created:
            subprocess.run([command, name], capture_output=True, timeout=PATIENCE)

    @classmethod
    def products(cls):
        try:
            answer = cls.rpc.XmlRpc_GetSoftwareList()
        except OSError:
            return {}
        return {} if answer == "" else {p["OsteroName"]: p for p in answer}

    def setUp(self):
        self.box.set_string(MAIN_KEY, "AdminGroup", self.group)
        self.addCleanup(self.box.delete, MAIN_KEY, "AdminGroup")
        self.name = sorted(self.products())[0]

    def log(self):
        return "".join(self.box.log_text(n) for n in self.box.log_files())

    def start_args(self):
        return [{"Name": self.name, "Version": "1.0"}]

    def job_count(self):
        answer = self.rpc.XmlRpc_GetDownloadStates()
        return 0 if answer == "" else len(answer)

    def developer_mode(self):
        return self.rpc.XmlRpc_GetDeveloperMode()[0]

    def test_nobody_is_refused_every_change_but_may_read(self):
        job = self.rpc.XmlRpc_StartDownload(*self.start_args())["ID"]
        self.assertGreaterEqual(job, 0)
        jobs = self.job_count()
        mode = self.developer_mode()
        changes = [
            ("XmlRpc_StartDownload", self.start_args()),
            ("XmlRpc_StopDownload", [{"ID": job}]),
            ("XmlRpc_SetDeveloperMode", [{"DeveloperMode": not mode["DeveloperMode"],
                                          "CheckInternal": True}]),
            ("XmlRpc_RequestRefresh", []),
            ("XmlRpc_SetSoftwareAutoUpate", [{"Name": self.name, "State": False}]),
            ("XmlRpc_SetProxy", [{"Adress": "proxy.local", "Port": 3128, "Active": True}]),
            ("XmlRpc_setEulaAccepted", [{"accepted": True}]),
            ("XmlRpc_setGUILanguageIso", [{"iso": "de"}]),
            ("XmlRpc_StartSelfUpdate", []),
        ]
        answers = [ok(a) for a in run_as(NOBODY, NOBODY, self.port, changes)]
        # Each answers as its failed call does.
        self.assertEqual(answers, [{"ID": -1}, False, {"success": False}, [{"success": False}],
                                   "", True, "", "", ""])
        # Inside a multicall too.
        answers = run_as(NOBODY, NOBODY, self.port, [("system.multicall", [[
            {"methodName": "XmlRpc_StartDownload", "params": self.start_args()},
            {"methodName": "XmlRpc_GetDeveloperMode", "params": []}]])])
        self.assertEqual(ok(answers[0]), [[{"ID": -1}], [[mode]]])
        # Nothing changed: no new job, the same developer mode.
        self.assertEqual(self.job_count(), jobs)
        self.assertEqual(self.developer_mode(), mode)
        log = self.log()
        self.assertNotIn("Proxy set to: ProxyInfo: proxy.local", log)
        for method, _ in changes:
            line = "%s refused for uid %d: not in group %s" % (method, NOBODY, self.group)
            self.assertTrue(wait_for(lambda: line in self.log()), line + "\n" + log[-3000:])

        reads = [("XmlRpc_GetSoftwareList", []), ("XmlRpc_GetDownloadStates", []),
                 ("XmlRpc_GetDownloadState", [{"ID": job}]), ("XmlRpc_GetDeveloperMode", []),
                 ("XmlRpc_getEulaShowRequest", []), ("XmlRpc_GetNotifications", []),
                 ("XmlRpc_GuiOpened", []), ("XmlRpc_GuiClosed", [])]
        answers = [ok(a) for a in run_as(NOBODY, NOBODY, self.port, reads)]
        self.assertIn(self.name, [p["OsteroName"] for p in answers[0]])
        self.assertEqual(len(answers[1]), jobs)
        self.assertEqual(answers[2]["ID"], job)
        self.assertEqual(answers[3], [mode])
        self.assertEqual(answers[4], {"Text": "", "Title": ""})
        self.assertEqual(answers[6:], [True, False])

    def test_a_client_flooding_refused_calls_is_logged_once_a_minute(self):
        # A uid without a user record (a container's, say) is refused for that reason; no
        # other test uses it, so every line with it comes from here.
        uid = 4000123
        calls = [("XmlRpc_SetDeveloperMode", [{"DeveloperMode": False, "CheckInternal": False}])]
        for _ in range(3):
            answers = run_as(uid, NOBODY, self.port, calls * 20)
            self.assertEqual([ok(a) for a in answers], [{"success": False}] * 20)
        line = "XmlRpc_SetDeveloperMode refused for uid %d: no user with this uid" % uid
        self.assertTrue(wait_for(lambda: line in self.log()))
        self.assertEqual(self.log().count(line), 1)

    def test_a_client_that_hangs_up_before_the_answer_is_not_taken_for_root(self):
        jobs = self.job_count()
        body = xmlrpc.client.dumps(tuple(self.start_args()), "XmlRpc_StartDownload").encode()
        for _ in range(5):
            send_and_close_as(NOBODY, NOBODY, self.port, body)
        refused = ("XmlRpc_StartDownload refused for an unknown uid: the peer closed its socket",
                   "XmlRpc_StartDownload refused for uid %d" % NOBODY)
        self.assertTrue(wait_for(lambda: any(line in self.log() for line in refused)),
                        self.log()[-3000:])
        # Served after the last call: every one of them has been decided.
        self.rpc.XmlRpc_GetDeveloperMode()
        self.assertEqual(self.job_count(), jobs)

    def test_root_may_change(self):
        jobs = self.job_count()
        job = self.rpc.XmlRpc_StartDownload(*self.start_args())["ID"]
        self.assertGreaterEqual(job, 0)
        self.assertEqual(self.job_count(), jobs + 1)
        self.assertTrue(self.rpc.XmlRpc_StopDownload({"ID": job}))
        self.toggle_developer_mode(lambda calls: [ok(a) for a in self.as_root(calls)])

    def as_root(self, calls):
        return [("ok", getattr(self.rpc, m)(*a)) for m, a in calls]

    def toggle_developer_mode(self, call):
        mode = self.developer_mode()
        flip = [("XmlRpc_SetDeveloperMode", [{"DeveloperMode": not mode["DeveloperMode"],
                                              "CheckInternal": mode["IsInternal"]}])]
        back = [("XmlRpc_SetDeveloperMode", [{"DeveloperMode": mode["DeveloperMode"],
                                              "CheckInternal": mode["IsInternal"]}])]
        self.assertEqual(call(flip), [{"changed": True, "success": True}])
        self.assertEqual(self.developer_mode()["DeveloperMode"], not mode["DeveloperMode"])
        self.assertEqual(call(back)[0]["success"], True)
        self.assertEqual(self.developer_mode()["DeveloperMode"], mode["DeveloperMode"])

    def test_members_of_the_group_may_change(self):
        for user in (self.primary, self.member):
            with self.subTest(user=user):
                entry = pwd.getpwnam(user)

                def call(calls):
                    return [ok(a) for a in run_as(entry.pw_uid, entry.pw_gid, self.port, calls,
                                                   user=user)]
                jobs = self.job_count()
                job = call([("XmlRpc_StartDownload", self.start_args())])[0]["ID"]
                self.assertGreaterEqual(job, 0)
                self.assertEqual(self.job_count(), jobs + 1)
                self.assertEqual(call([("XmlRpc_StopDownload", [{"ID": job}])]), [True])
                self.toggle_developer_mode(call)
                self.assertNotIn("refused for uid %d" % entry.pw_uid, self.log())

    def test_without_the_setting_nobody_may_change_as_before(self):
        for setting in (None, ""):
            with self.subTest(setting=setting):
                if setting is None:
                    self.box.delete(MAIN_KEY, "AdminGroup")
                else:
                    self.box.set_string(MAIN_KEY, "AdminGroup", setting)

                def call(calls):
                    return [ok(a) for a in run_as(NOBODY, NOBODY, self.port, calls)]
                jobs = self.job_count()
                job = call([("XmlRpc_StartDownload", self.start_args())])[0]["ID"]
                self.assertGreaterEqual(job, 0)
                self.assertEqual(self.job_count(), jobs + 1)
                self.assertEqual(call([("XmlRpc_StopDownload", [{"ID": job}])]), [True])
                self.toggle_developer_mode(call)
                # A refresh that root or the list update left pending answers false; nobody's
                # own request is taken once none is.
                self.assertTrue(wait_for(
                    lambda: call([("XmlRpc_RequestRefresh", [])]) == [[{"success": True}]]))


if __name__ == "__main__":
    unittest.main()
