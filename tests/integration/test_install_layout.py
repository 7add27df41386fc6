"""The build tree's install rules: `cmake --install --prefix DIR` and DESTDIR lay out the
programs, unit, autostart entry, translations, licence texts, manual pages and completions as
the product's layout says; the manual pages are made from the programs' --help; the completions
offer the programs' commands; the sample catalogue's installer packages are Debian packages.
"""

import os
import subprocess
import tempfile
import unittest

from vkstest import BIN_DIR, PATIENCE, SOURCE_DIR

BUILD_DIR = os.path.dirname(os.path.abspath(BIN_DIR)) if BIN_DIR else ""
OPT = "opt/Veskaro/VKSUpdateService"
PROGRAMS = ["VKSUpdateService", "VKSUpdateServiceGUI", "vksreg", "vksupdatectl", "vksinstaller",
            "update-server"]
PAGES = ["man8/VKSUpdateService.8", "man1/VKSUpdateServiceGUI.1", "man1/vksupdatectl.1",
         "man1/vksreg.1", "man8/vksinstaller.8", "man1/update-server.1"]


class InstallLayoutTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(BUILD_DIR, "VKS_BIN_DIR is not set")
        self.dir = tempfile.TemporaryDirectory(prefix="vks-install-")
        self.addCleanup(self.dir.cleanup)

    def install(self, prefix=None, destdir=None):
        env = dict(os.environ)
        args = ["cmake", "--install", BUILD_DIR]
        if prefix:
            args += ["--prefix", prefix]
        if destdir:
            env["DESTDIR"] = destdir
        r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def check_tree(self, root):
        for p in PROGRAMS:
            self.assertTrue(os.access(os.path.join(root, OPT, p), os.X_OK), p)
        for path in ["lib/systemd/system/vksupdateservice.service",
                     "etc/xdg/autostart/vksupdateservicegui.desktop",
                     OPT + "/Language/de.qm", OPT + "/license/Qt.html",
                     OPT + "/catalogue/VKSViewer/product.ini",
                     "usr/share/bash-completion/completions/vksupdatectl",
                     "usr/share/bash-completion/completions/vksreg"] + \
                ["usr/share/man/" + page for page in PAGES]:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        for tool in ("vksupdatectl", "vksreg"):
            self.assertEqual(os.readlink(os.path.join(root, "usr/bin", tool)),
                             "/" + OPT + "/" + tool)

    def test_prefix_and_destdir_give_the_same_layout(self):
        prefix = os.path.join(self.dir.name, "prefix")
        destdir = os.path.join(self.dir.name, "destdir")
        self.install(prefix=prefix)
        self.check_tree(prefix)
        self.install(prefix="/", destdir=destdir)
        self.check_tree(destdir)

    def test_manual_pages_come_from_each_programs_help(self):
        for page in PAGES:
            path = os.path.join(BUILD_DIR, "man", os.path.basename(page))
            name = os.path.basename(page).rsplit(".", 1)[0]
            with open(path) as f:
                roff = f.read()
            help_text = subprocess.run(
                [os.path.join(BIN_DIR, name), "--help"], capture_output=True, text=True,
                timeout=PATIENCE, env=dict(os.environ, QT_QPA_PLATFORM="offscreen")).stdout
            # The summary line of NAME, in roff, and a page that man renders without a word.
            summary = next(l.strip() for l in help_text.splitlines()
                           if l.strip().startswith(name + " - "))
            self.assertIn(summary.replace("-", "\\-"), roff, page)
            rendered = subprocess.run(["man", "--warnings", "-l", path], capture_output=True,
                                      text=True, timeout=PATIENCE,
                                      env=dict(os.environ, MANWIDTH="100", MAN_KEEP_FORMATTING=""))
            self.assertEqual(rendered.returncode, 0, rendered.stderr)
            self.assertIn("SYNOPSIS", rendered.stdout, page)
            self.assertEqual(rendered.stderr, "", page)

    def complete(self, script, line):
        """The words the completion function offers for `line` (the cursor at its end)."""
        program = line.split()[0]
        probe = """
source "$1"
COMP_LINE=$2
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
_$3 "$4" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\\n' "${COMPREPLY[@]}"
"""
        r = subprocess.run(["bash", "-c", probe, "probe", script, line, program,
                            os.path.join(BIN_DIR, program)],
                           capture_output=True, text=True, timeout=PATIENCE)
        self.assertEqual(r.stderr, "")
        return sorted(w for w in r.stdout.split("\n") if w)

    def test_completions_offer_commands_and_options(self):
        completions = os.path.join(SOURCE_DIR, "packaging", "completions")
        ctl = os.path.join(completions, "vksupdatectl")
        commands = self.complete(ctl, "vksupdatectl ")
        for command in ("list", "install", "stop", "status", "server-check", "fetch"):
            self.assertIn(command, commands)
        self.assertIn("--accept-eula", self.complete(ctl, "vksupdatectl install --"))
        self.assertEqual(self.complete(ctl, "vksupdatectl status --w"), ["--watch"])
        self.assertEqual(self.complete(ctl, "vksupdatectl e"), ["events"])
        self.assertEqual(self.complete(ctl, "vksupdatectl --port 5 st"), ["status", "stop"])
        self.assertEqual(self.complete(ctl, "vksupdatectl events --t"), ["--take", "--timeout"])
        self.assertEqual(self.complete(ctl, "vksupdatectl events --ignore Heart"), ["Heartbeat"])
        self.assertEqual(self.complete(ctl, "vksupdatectl events --count 3 --event VKUS_event_sh"),
                         ["VKUS_event_showEula", "VKUS_event_showRequest"])
        self.assertEqual(self.complete(ctl, "vksupdatectl events --count "), [])
        self.assertEqual(self.complete(ctl, "vksupdatectl server-check --j"), ["--json"])
        self.assertEqual(self.complete(ctl, "vksupdatectl --j"), ["--json"])
        self.assertIn("--deadline", self.complete(ctl, "vksupdatectl fetch --"))
        reg = os.path.join(completions, "vksreg")
        self.assertEqual(self.complete(reg, "vksreg l"), ["list"])
        self.assertEqual(self.complete(reg, "vksreg set KEY NAME --"), ["--dword", "--string"])

    def test_sample_installer_packages_are_debian_packages(self):
        catalogue = os.path.join(BUILD_DIR, "share", "catalogue")
        for product, version in (("VKSViewer", "1.0.0.0"), ("VKSViewer", "1.1.0.0"),
                                 ("VKSServiceTool", "0.9.0.0")):
            package = os.path.join(catalogue, product, version, product + "_SETUP.msi")
            r = subprocess.run(["dpkg-deb", "--field", package, "Package", "Version"],
                               capture_output=True, text=True, timeout=PATIENCE)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, "Package: %s\nVersion: %s\n" % (product.lower(), version))
        # The scripts-only product keeps its scripts.
        self.assertTrue(os.path.isfile(os.path.join(catalogue, "VKSPruefer", "2.0.0.0",
                                                    "VKSPruefer_RUN.cmd")))


if __name__ == "__main__":
    unittest.main()
