"""The exit statuses of vksupdatectl: one table in its --help (and so in its manual page), and
the commands returning what the table says: not reached, failed, bad usage, a time limit.
"""

import json
import os
import re
import subprocess
import unittest

from vkstest import BIN_DIR, PATIENCE, VKSUPDATECTL, Sandbox, ServiceRun, require_programs

BUILD_DIR = os.path.dirname(os.path.abspath(BIN_DIR)) if BIN_DIR else ""
TABLE = {"0", "1", "2", "3", "4", "5", "130"}
COMMANDS = ["list", "install", "stop", "status", "events", "fetch"]


def exit_section(text):
    """The codes listed in the EXIT STATUS section of a help text."""
    section = text.split("\nEXIT STATUS\n", 1)[1]
    section = re.split(r"\n[A-Z][A-Z ]*\n", section, maxsplit=1)[0]
    return set(re.findall(r"^    (\d+) ", section, re.M))


def ctl(env, *args):
    return subprocess.run([VKSUPDATECTL, *args], env=env, capture_output=True, text=True,
                          timeout=PATIENCE, stdin=subprocess.DEVNULL)


class ExitStatusTableTest(unittest.TestCase):

    def test_one_table_in_the_help_and_the_manual_page(self):
        require_programs(VKSUPDATECTL)
        main = ctl(os.environ, "--help")
        self.assertEqual(main.returncode, 0)
        self.assertEqual(exit_section(main.stdout), TABLE)
        for code, words in (("3", "not reached"), ("4", "a time limit passed first"),
                            ("130", "install was left with a second Ctrl-C")):
            self.assertRegex(main.stdout, r"\n    %s +%s" % (code, words))
        # Each command lists the part of the table it uses.
        for command in COMMANDS:
            with self.subTest(command=command):
                helped = ctl(os.environ, command, "--help")
                self.assertEqual(helped.returncode, 0, helped.stderr)
                codes = exit_section(helped.stdout)
                self.assertTrue({"0", "2"} <= codes <= TABLE, codes)
        # The manual page is made from the help when the program is built.
        with open(os.path.join(BUILD_DIR, "man", "vksupdatectl.1")) as f:
            page = f.read()
        self.assertIn(".SH EXIT STATUS\n", page)
        for code, words in (("3", "not reached"), ("4", "a time limit passed first")):
            self.assertRegex(page, r"\n%s +%s" % (code, words))


class ExitStatusTest(unittest.TestCase):

    def setUp(self):
        require_programs(VKSUPDATECTL)

    def test_no_service_is_not_reached(self):
        box = Sandbox("vks-ctl-exit-")
        self.addCleanup(box.cleanup)
        cases = [("list",), ("status",), ("stop", "1"), ("install", "VKSViewer")]
        for args in cases:
            for port in ([], ["--port", str(box.ports.dead)]):
                with self.subTest(args=args, port=port):
                    r = ctl(box.env, *args, *port, "--json")
                    self.assertEqual(r.returncode, 3, r.stdout + r.stderr)
                    error = json.loads(r.stdout)["error"]
                    self.assertIn(error, r.stderr)
                    self.assertIn("does not answer on 127.0.0.1:%d" % box.ports.dead
                                  if port else "has not published its control port", error)

    def test_a_running_service_answers_failures_and_usage(self):
        run = ServiceRun("vks-ctl-exit-")
        self.addCleanup(run.cleanup)
        run.start()
        env = run.env
        for args, code, words in (
                (("list",), 0, ""),
                (("status", "--json"), 0, ""),
                (("stop", "4242"), 1, "there is no job 4242"),
                (("install", "--accept-eula", "NoSuchProduct"), 1,
                 "the service does not offer 'NoSuchProduct'"),
                (("list", "extra"), 2, "unexpected argument extra"),
                (("stop",), 2, "give the identifier of one job"),
                (("status", "--bogus"), 2, "unknown option --bogus"),
                (("install",), 2, "give a product"),
                (("events", "--count", "0"), 2, "--count needs a number above 0"),
                (("frobnicate",), 2, "unknown command 'frobnicate'")):
            with self.subTest(args=args):
                r = ctl(env, *args)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)
                self.assertIn(words, r.stderr)
        self.assertEqual(run.stop(), 0, run.stderr_tail())


if __name__ == "__main__":
    unittest.main()
