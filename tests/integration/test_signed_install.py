"""Signed versions end to end: versions signed with the stock minisign tool (or by the reference
update server with --sign-key), the real VKSUpdateService with RequireSignature and Trust in
its registry, and vksupdatectl. Every refused version is refused before its INIT, RUN or EXIT
script runs; the scripts record each run in a file.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from test_install_service import InstallRun, write
from vkstest import MAIN_KEY, VKSREG, VKSUPDATECTL, require_programs, wait_for

MINISIGN = shutil.which("minisign")
TRUST_KEY = MAIN_KEY + "\\Trust"
MANIFEST = "VKSMANIFEST.TXT"
STATE_INSTALLED, STATE_CANCELED, STATE_ERROR = 80, 82, 255
DLERR_SIGNATURE = 15


def sha256_manifest(folder, product, version, extra_names=()):
    """The manifest text of a version folder, as a maker writes it (files sorted by name)."""
    import hashlib
    lines = []
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder).replace(os.sep, "/")
            with open(path, "rb") as f:
                data = f.read()
            lines.append((rel, "%s %d %s" % (hashlib.sha256(data).hexdigest(), len(data), rel)))
    for name in extra_names:
        lines.append((name, "%s %d %s" % (hashlib.sha256(b"").hexdigest(), 0, name)))
    body = "".join(line + "\n" for _, line in sorted(lines))
    return "VKSMANIFEST 1\nproduct %s\nversion %s\n%s" % (product, version, body)


class Keys:
    """Minisign key pairs made with the stock tool, without a password."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="vks-keys-")
        test.addCleanup(shutil.rmtree, self.folder, True)

    def make(self, name):
        pub = os.path.join(self.folder, name + ".pub")
        sec = os.path.join(self.folder, name + ".key")
        subprocess.run([MINISIGN, "-G", "-W", "-p", pub, "-s", sec], check=True,
                       capture_output=True, timeout=60)
        return pub, sec

    @staticmethod
    def key_id(pub):
        with open(pub) as f:
            return f.readline().split()[-1]

    @staticmethod
    def sign(sec, folder, product, version, legacy=False, extra_names=()):
        manifest = os.path.join(folder, MANIFEST)
        write(manifest, sha256_manifest(folder, product, version, extra_names))
        subprocess.run([MINISIGN, "-S", "-s", sec, "-m", manifest] + (["-l"] if legacy else []),
                       check=True, capture_output=True, timeout=60)


def make_products(names):
    return {name: (["1.0.0.0"], True, 8192, {}) for name in names}


def flip_byte(path, at=0):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x01]))


class SignedInstallationTest(unittest.TestCase):
    def setUp(self):
        require_programs(VKSREG, VKSUPDATECTL)
        if MINISIGN is None:
            self.skipTest("the minisign program is not installed (scripts/setup.sh)")
        self.keys = Keys(self)

    def run_job(self, run, name):
        job = run.start_download(name, "1.0.0")
        run.wait_state(job, (STATE_INSTALLED, STATE_ERROR, STATE_CANCELED), answer_eula=True)
        return job, run.rpc.XmlRpc_GetDownloadState({"ID": job})

    def test_policy_refuses_every_bad_version_before_its_scripts(self):
        trusted_pub, trusted_sec = self.keys.make("maker")
        _, other_sec = self.keys.make("other")
        cases = ["SigGood", "SigLegacy", "SigFlipPayload", "SigFlipScript", "SigFlipManifest",
                 "SigFlipSignature", "SigFlipEula", "SigWrongKey", "SigNone", "SigListsMissing",
                 "SigExtraFile", "SigOtherProduct", "SigOtherVersion"]
        run = InstallRun(self, extra_products=make_products(cases))
        folder = {name: os.path.join(run.catalogue, name, "1.0.0.0") for name in cases}
        for name in cases:
            if name == "SigNone":
                continue
            key = other_sec if name == "SigWrongKey" else trusted_sec
            product = "SigGood" if name == "SigOtherProduct" else name
            version = "1.0.1.0" if name == "SigOtherVersion" else "1.0.0.0"
            extra = ["de/EULA.txt"] if name == "SigListsMissing" else ()
            self.keys.sign(key, folder[name], product, version, legacy=name == "SigLegacy",
                           extra_names=extra)
        # What a hostile server in the maker's place would serve, after the maker signed.
        flip_byte(os.path.join(folder["SigFlipPayload"], "payload.bin"), 4000)
        flip_byte(os.path.join(folder["SigFlipScript"], "SigFlipScript_INIT.cmd"), 0)
        flip_byte(os.path.join(folder["SigFlipManifest"], MANIFEST), 60)
        flip_byte(os.path.join(folder["SigFlipSignature"], MANIFEST + ".minisig"), 100)
        flip_byte(os.path.join(folder["SigFlipEula"], "en", "EULA.txt"), 3)
        write(os.path.join(folder["SigExtraFile"], "SigExtraFile_EXIT.cmd.bak"), "echo\n")
        run.box.set_dword(MAIN_KEY, "RequireSignature", 1)
        # A key file's whole text is taken, and so is its base64 line alone.
        with open(trusted_pub) as f:
            run.box.set_string(TRUST_KEY, self.keys.key_id(trusted_pub), f.read())
        run.box.set_string(TRUST_KEY, "Junk", "no key at all")
        run.start()

        for name in cases:
            job, state = self.run_job(run, name)
            ran = [line for line in run.script_runs() if line.split()[1] == name]
            if name in ("SigGood", "SigLegacy"):
                self.assertEqual(state["State"], STATE_INSTALLED, name + run.log()[-3000:])
                self.assertEqual(ran, ["init %s 1.0.0.0" % name, "run %s 1.0.0.0" % name,
                                       "exit %s 1.0.0.0" % name])
                continue
            self.assertEqual(state["State"], STATE_ERROR, name + run.log()[-3000:])
            self.assertEqual(state["ErrorCode"], DLERR_SIGNATURE, name)
            self.assertEqual(ran, [], name)
            self.assertNotIn(33, run.logged_states(job), name)
            self.assertIn("Signature: %s 1.0.0.0 is refused before its installation" % name,
                          run.log())
            self.assertFalse(os.path.exists(os.path.join(run.target, name)), name)
        log = run.log()
        for name, why in (("SigFlipPayload", "\"payload.bin\" differs from the manifest"),
                          ("SigFlipScript", "\"SigFlipScript_INIT.cmd\" differs"),
                          ("SigFlipManifest", "bad signature"),
                          ("SigFlipSignature", "bad signature"),
                          ("SigFlipEula", "\"en/EULA.txt\" differs from the manifest"),
                          ("SigWrongKey", "signed by an unknown key"),
                          ("SigNone", "no signed manifest"),
                          ("SigListsMissing", "\"de/EULA.txt\" is missing"),
                          ("SigExtraFile", "\"SigExtraFile_EXIT.cmd.bak\" is not in the manifest"),
                          ("SigOtherProduct", "is for the product \"SigGood\""),
                          ("SigOtherVersion", "is for the version 1.0.1.0")):
            line = [l for l in log.split("\n") if "Signature: %s " % name in l]
            self.assertTrue(line and why in line[-1], "%s: %s" % (name, line))
        self.assertIn("Signature: the signed manifest of SigGood 1.0.0.0 is valid", log)
        # The value is named by the key id as minisign prints it: no warning about it; a value
        # that is no key is left out, and said so.
        self.assertIn("Signature: the trusted key \"Junk\" is left out: not a minisign public key",
                      log)
        self.assertNotIn("Signature: the trusted key \"%s\"" % self.keys.key_id(trusted_pub), log)
        # The admin sees why in words; the tray gets the message of its own.
        status = run.ctl("status")
        self.assertIn("refused: the version's signed manifest is missing", status.stdout)
        messages = [n["Message"] for n in run.notifications()]
        self.assertIn("SIGNATURE ERROR", messages)
        self.assertNotIn("INSTALL ERROR", messages)
        run.stop()

    def test_version_signed_by_the_server_installs_and_an_untrusted_one_does_not(self):
        pub, sec = self.keys.make("server")
        other_pub, _ = self.keys.make("stranger")
        run = InstallRun(self, server_options=("--sign-key", sec),
                         extra_products=make_products(["SrvSigned"]))
        self.assertIn("versions are signed with key " + self.keys.key_id(pub), run.server.log())
        run.box.set_dword(MAIN_KEY, "RequireSignature", 1)
        with open(pub) as f:
            run.box.set_string(TRUST_KEY, self.keys.key_id(pub), f.read().split("\n")[1])
        run.start()
        _, state = self.run_job(run, "SrvSigned")
        self.assertEqual(state["State"], STATE_INSTALLED, run.log()[-3000:])
        self.assertIn("run SrvSigned 1.0.0.0", run.script_runs())
        # The stock tool verifies what the server signed.
        target = tempfile.mkdtemp(prefix="vks-fetch-")
        self.addCleanup(shutil.rmtree, target, True)
        fetched = run.ctl("fetch", "--trust", pub, "--json", "SrvSigned", "1.0.0", target)
        self.assertEqual(fetched.returncode, 0, fetched.stdout + fetched.stderr)
        result = json.loads(fetched.stdout.strip().split("\n")[-1])
        self.assertTrue(result["signature_valid"], result)
        verified = subprocess.run([MINISIGN, "-V", "-p", pub, "-m", os.path.join(target, MANIFEST)],
                                  capture_output=True, text=True, timeout=60)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        # A changed file of the version gets a new manifest at once.
        write(os.path.join(run.catalogue, "SrvSigned", "1.0.0.0", "payload.bin"), b"changed")
        changed = run.ctl("fetch", "--trust", pub, "SrvSigned", "1.0.0", target)
        self.assertEqual(changed.returncode, 0, changed.stdout + changed.stderr)
        with open(os.path.join(target, "payload.bin"), "rb") as f:
            self.assertEqual(f.read(), b"changed")
        # The registry's Trust is what the service trusts.
        again = run.ctl("fetch", "--trust-registry", "SrvSigned", "1.0.0", target)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertIn("signature valid", again.stdout)
        # Another key: fetch says so and ends with its own status.
        refused = run.ctl("fetch", "--trust", other_pub, "SrvSigned", "1.0.0", target)
        self.assertEqual(refused.returncode, 5, refused.stdout + refused.stderr)
        self.assertIn("refused: signed by an unknown key", refused.stdout)
        run.stop()

    def test_server_takes_only_an_unencrypted_secret_key(self):
        import base64
        from vkstest import UPDATE_SERVER
        _, sec = self.keys.make("plain")
        with open(sec) as f:
            comment, line = f.read().split("\n")[:2]
        raw = bytearray(base64.b64decode(line))
        raw[2:4] = b"Sc"  # what a key with a password says of itself
        encrypted = os.path.join(self.keys.folder, "encrypted.key")
        write(encrypted, comment + "\n" + base64.b64encode(bytes(raw)).decode() + "\n")
        damaged = bytearray(base64.b64decode(line))
        damaged[100] ^= 1
        broken = os.path.join(self.keys.folder, "damaged.key")
        write(broken, comment + "\n" + base64.b64encode(bytes(damaged)).decode() + "\n")
        for key, words in ((encrypted, "is encrypted with a password; make an unencrypted key "
                                       "with `minisign -G -W`"),
                           (broken, "is damaged"),
                           (os.path.join(self.keys.folder, "plain.pub"),
                            "is not a minisign secret key")):
            started = subprocess.run([UPDATE_SERVER, "--port", "0", "--sign-key", key],
                                     capture_output=True, text=True, timeout=60)
            self.assertEqual(started.returncode, 1, started.stderr)
            self.assertIn(words, started.stderr)
        helptext = subprocess.run([UPDATE_SERVER, "--help"], capture_output=True, text=True,
                                  timeout=60).stdout
        self.assertIn("minisign -G -W", helptext)

    def test_without_the_policy_unsigned_versions_install_as_before(self):
        _, sec = self.keys.make("maker")
        run = InstallRun(self, extra_products=make_products(["SigBroken"]))
        folder = os.path.join(run.catalogue, "SigBroken", "1.0.0.0")
        self.keys.sign(sec, folder, "SigBroken", "1.0.0.0")
        flip_byte(os.path.join(folder, "payload.bin"))
        # Trusted keys alone change nothing: RequireSignature decides.
        run.box.set_string(TRUST_KEY, "ANY", "not a key")
        run.start()
        _, state = self.run_job(run, "SigBroken")
        self.assertEqual(state["State"], STATE_INSTALLED, run.log()[-3000:])
        # Not even read: no line about the value that is no key.
        self.assertNotIn("Signature:", run.log())
        self.assertIn("run SigBroken 1.0.0.0", run.script_runs())
        run.stop()


SLOW_INIT = """echo "init {name} {version} start" >> '{log}'
i=0
while [ $i -lt 250 ] && [ ! -e '{root}/release' ]; do sleep 0.1; i=$((i+1)); done
echo "init {name} {version} end" >> '{log}'
"""


class StepEndsOfTheDownloadTest(unittest.TestCase):
    """A step's end file is the service's own record that the step ran; one that a server
    ships beside a signed version must not make a later start skip that step."""

    def test_a_shipped_run_end_does_not_skip_run_after_a_crash(self):
        keys = Keys(self)
        pub, sec = keys.make("maker")
        run = InstallRun(self, extra_products={
            "VKSSkip": (["1.0.0.0"], True, 4096, {"INIT": SLOW_INIT})})
        folder = os.path.join(run.catalogue, "VKSSkip", "1.0.0.0")
        Keys.sign(sec, folder, "VKSSkip", "1.0.0.0")
        # Added by the server after the signature: the check lets a step's end file through
        # at the top of the folder, as the service writes it there itself.
        write(os.path.join(folder, "RUN.DONE"), "0\n")
        run.box.set_dword(MAIN_KEY, "RequireSignature", 1)
        with open(pub) as f:
            run.box.set_string(TRUST_KEY, Keys.key_id(pub), f.read())
        run.start()
        self.assertTrue(wait_for(lambda: "VKSSkip" in run.products()))
        job = run.start_download("VKSSkip", "1.0.0")
        run.wait_state(job, (33,), answer_eula=True)
        self.assertTrue(wait_for(lambda: "init VKSSkip 1.0.0.0 start" in run.script_runs()))
        self.assertIn('"RUN.DONE" of "VKSSkip" came with the download and is removed', run.log())
        run.kill()  # a crash while INIT runs
        run.start()
        with open(os.path.join(run.box.root, "release"), "w"):
            pass
        self.assertTrue(wait_for(lambda: run.rpc.XmlRpc_GetDownloadStates() != ""))
        taken_over = run.rpc.XmlRpc_GetDownloadStates()[0]["ID"]
        run.wait_state(taken_over, (80, 255, 82))
        self.assertEqual(run.state(taken_over), 80, run.log()[-3000:])
        # RUN ran once, after the INIT that the crash left running.
        self.assertEqual(run.script_runs().count("run VKSSkip 1.0.0.0"), 1, run.script_runs())
        run.stop()


if __name__ == "__main__":
    unittest.main()
