"""Support for the integration tests: the programs under test, a sandbox of folders and ports
for each run, the service runner, the reference update server, wait_for and the event waiter.

Every run gets its own registry, event, log and temporary folder and a range of local ports of
its own, so that test modules can run side by side. A program that is not built is a failure,
never a skip.
"""

import os
import random
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import xmlrpc.client

BIN_DIR = os.environ.get("VKS_BIN_DIR", "")
SOURCE_DIR = os.environ.get("VKS_SOURCE_DIR", "")
SERVICE = os.path.join(BIN_DIR, "VKSUpdateService")
VKSREG = os.path.join(BIN_DIR, "vksreg")
VKSUPDATECTL = os.path.join(BIN_DIR, "vksupdatectl")
UPDATE_SERVER = os.path.join(BIN_DIR, "update-server")

MAIN_KEY = "SOFTWARE\\Veskaro\\VKSUpdateService"
XMLRPC_KEY = MAIN_KEY + "\\XmlRpc"
CONNECTION_KEY = MAIN_KEY + "\\Connection"
PROXY_KEY = CONNECTION_KEY + "\\Proxy"

# Generous bounds for what must happen; nothing here measures speed.
PATIENCE = 60.0

EVENT_NAMES = [
    "VKUS_event_newSoftwareListAvailable", "VKUS_event_updateDownloadState",
    "VKUS_event_newNotification", "VKUS_event_requestSelfUpdate",
    "VKUS_event_downloadFinished", "VKUS_event_GuiCloseRequest", "VKUS_event_showRequest",
    "VKUS_event_Error", "VKUS_event_DeveloperModeChanged", "VKUS_event_Heartbeat",
    "VKUS_event_showEula", "VKUS_event_serviceInit",
]

# The service reads the first port of its control port search from here.
FIRST_PORT_SETTING = "VKS_XMLRPC_FIRST_PORT"


def require_programs(*paths):
    """Fails (AssertionError) unless every program is built: a missing program of ours is a
    fault of the build, and a skipped test would hide it."""
    if not BIN_DIR:
        raise AssertionError("VKS_BIN_DIR is not set (ctest sets it to <build>/bin)")
    missing = [p for p in paths if not os.access(p, os.X_OK)]
    if missing:
        raise AssertionError("not built: " + ", ".join(missing))


def wait_for(predicate, timeout=PATIENCE, step=0.05):
    """Calls `predicate` until it returns something true, at most `timeout` seconds; returns
    that value, or the last false one."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def evening_offset_ms(now=None):
    """A scheduler clock offset (VKS_CLOCK_OFFSET_FILE) that puts the service's local time at
    17:00 or later. The scheduled update then always falls on the following day, from 08:00;
    before 17:00 it falls later the same day, at 16:50 within the next ten minutes, in the
    middle of a test that moves the clock by minutes."""
    now = time.time() if now is None else now
    local = time.localtime(now)
    if local.tm_hour >= 17:
        return 0
    evening = time.mktime((local.tm_year, local.tm_mon, local.tm_mday, 17, 1, 0, 0, 0, -1))
    return int((evening - now) * 1000)


class SchedulerClock:
    """The file the service's scheduler reads its clock offset from. Offsets given to set()
    count from an evening hour (evening_offset_ms), so that no scheduled update falls into a
    test unless the test moves the clock a day on."""

    def __init__(self, path):
        self.path = path
        self.base_ms = evening_offset_ms()
        self.set(0)

    def set(self, offset_ms):
        with open(self.path, "w") as f:
            f.write("%d\n" % (self.base_ms + offset_ms))


def _ephemeral_range():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


class PortRange:
    """A block of local ports for one run, outside the kernel's ephemeral range (so that no
    outgoing connection takes one of them). The block's first port stays bound and listening
    while the range is held: other runs that use this class see the block as taken. The
    service's search starts at `first`; `dead` is a port nothing listens on."""

    SIZE = 8

    def __init__(self):
        low, high = _ephemeral_range()
        candidates = []
        if low - 20000 >= 4 * self.SIZE:
            candidates.append((20000, low))
        if 65535 - high >= 4 * self.SIZE:
            candidates.append((high + 1, 65536))
        if not candidates:
            candidates.append((1024, 65536))
        blocks = [b for lo, hi in candidates for b in range(lo, hi - self.SIZE, self.SIZE)]
        start = random.Random(os.getpid() ^ int(time.monotonic() * 1000)).randrange(len(blocks))
        self._lock = None
        for i in range(len(blocks)):
            base = blocks[(start + i) % len(blocks)]
            lock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            try:
                lock.bind(("0.0.0.0", base))
                lock.listen(1)
            except OSError:
                lock.close()
                continue
            self._lock = lock
            self.base = base
            break
        if self._lock is None:
            raise AssertionError("no free block of %d local ports" % self.SIZE)
        self.first = self.base + 1
        self.dead = self.base + self.SIZE - 1

    def close(self):
        if self._lock is not None:
            self._lock.close()
            self._lock = None


class EventWaiter:
    """The GUI's side of the named events: opens (creating when missing) the FIFOs and waits
    on them the way every waiter does: poll, then drain; a drained FIFO was set once."""

    def __init__(self, folder, names=EVENT_NAMES):
        if not os.path.isdir(folder):
            os.makedirs(folder, exist_ok=True)
            os.chmod(folder, 0o1777)
        self.fds = {}
        for name in names:
            path = os.path.join(folder, name)
            try:
                os.mkfifo(path, 0o666)
            except FileExistsError:
                pass
            fd = os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_NOFOLLOW)
            if not stat.S_ISFIFO(os.fstat(fd).st_mode):
                os.close(fd)
                raise RuntimeError("not a FIFO: " + path)
            self.fds[fd] = name
        self.poller = select.poll()
        for fd in self.fds:
            self.poller.register(fd, select.POLLIN)

    def close(self):
        for fd in self.fds:
            os.close(fd)
        self.fds = {}

    def fd_of(self, name):
        return next(fd for fd, n in self.fds.items() if n == name)

    def wait(self, timeout):
        """Names of the events set, consumed by this call; empty after the time-out."""
        fired = []
        for fd, _ in self.poller.poll(int(timeout * 1000)):
            drained = False
            while True:
                try:
                    chunk = os.read(fd, 4096)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                drained = True
            if drained:
                fired.append(self.fds[fd])
        return fired

    def wait_for_event(self, name, timeout=PATIENCE):
        """Waits until `name` fires; returns the other names seen meanwhile, or None."""
        others = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            fired = self.wait(max(0.0, deadline - time.monotonic()))
            if name in fired:
                return others + [n for n in fired if n != name]
            others.extend(fired)
        return None


class Sandbox:
    """Folders, ports and environment of one service run; the registry through vksreg."""

    def __init__(self, prefix="vks-test-"):
        require_programs(SERVICE, VKSREG)
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.registry = os.path.join(self.root, "registry")
        self.events = os.path.join(self.root, "events")
        self.logs = os.path.join(self.root, "log")
        self.tmp = os.path.join(self.root, "tmp")
        for d in (self.logs, self.tmp):
            os.makedirs(d)
        self.ports = PortRange()
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("NOTIFY_SOCKET", "LISTEN_FDS", "LISTEN_PID")}
        self.env.update({
            "VKS_REGISTRY_ROOT": self.registry,
            "VKS_EVENT_DIR": self.events,
            "VKS_LOG_DIR": self.logs,
            "TMPDIR": self.tmp,
            FIRST_PORT_SETTING: str(self.ports.first),
            # Never the machine's own system bus: a test that wants one starts its own.
            "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-system-bus"),
        })

    def cleanup(self):
        self.ports.close()
        shutil.rmtree(self.root, ignore_errors=True)

    def reg(self, *args):
        return subprocess.run([VKSREG, *args], env=self.env, capture_output=True, text=True,
                              timeout=PATIENCE)

    def get(self, key, name):
        """A value as vksreg prints it; None when it does not exist."""
        r = self.reg("get", key, name)
        if r.returncode == 1:
            return None
        if r.returncode != 0:
            raise AssertionError("vksreg get %s %s failed: %s" % (key, name, r.stderr))
        return r.stdout.rstrip("\n")

    def set_dword(self, key, name, value):
        r = self.reg("set", key, name, "--dword", str(value))
        if r.returncode != 0:
            raise AssertionError("vksreg set failed: %s" % r.stderr)

    def set_string(self, key, name, text):
        r = self.reg("set", key, name, "--string", text)
        if r.returncode != 0:
            raise AssertionError("vksreg set failed: %s" % r.stderr)

    def delete(self, key, name=None):
        self.reg("delete", key, *([name] if name is not None else []))

    def point_at_server(self, port=None):
        """The update server's address; without a port, one of ours where nothing listens."""
        self.set_string(CONNECTION_KEY, "Adress", "127.0.0.1")
        self.set_dword(CONNECTION_KEY, "Port", port if port is not None else self.ports.dead)

    def prepare(self, dev_options, server_port=None):
        """Main key with the log switch, and the update server's address."""
        self.set_dword(MAIN_KEY, "devOptions", dev_options)
        self.point_at_server(server_port)

    def log_files(self):
        return sorted(os.listdir(self.logs))

    def log_text(self, name="000000_VKSUpdateService.VKLog"):
        path = os.path.join(self.logs, name)
        if not os.path.exists(path):
            return ""
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")


class Service:
    """One run of VKSUpdateService in a sandbox, in a process group of its own."""

    def __init__(self, sandbox, args=("--console",), extra_env=None, wrapper=()):
        """`wrapper`: a command that the service's command line is appended to (it must exec
        the service, so that signals reach it)."""
        self.sandbox = sandbox
        env = dict(sandbox.env)
        env.update(extra_env or {})
        self.stderr_path = os.path.join(sandbox.root, "stderr.txt")
        self.stdout = open(os.path.join(sandbox.root, "stdout.txt"), "w")
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([*wrapper, SERVICE, *args], env=env, cwd=sandbox.root,
                                     stdout=self.stdout, stderr=self.stderr,
                                     start_new_session=True)

    @property
    def pid(self):
        return self.proc.pid

    def port(self):
        value = self.sandbox.get(XMLRPC_KEY, "Port")
        return int(value) if value is not None else None

    def wait_running(self):
        """The port is published from the RUNNING state, just before the worker starts."""
        port = wait_for(lambda: self.port() or self.proc.poll() is not None)
        if self.proc.poll() is not None:
            raise AssertionError("service ended early with %s: %s"
                                 % (self.proc.returncode, self.err()))
        if not port:
            raise AssertionError("the service published no control port: " + self.err())
        return port

    def proxy(self, port=None):
        return xmlrpc.client.ServerProxy("http://127.0.0.1:%d/RPC2" % (port or self.port()))

    def answers(self, port=None):
        proxy = self.proxy(port)
        try:
            return proxy.XmlRpc_GetDeveloperMode() is not None
        except (OSError, xmlrpc.client.Error):
            return False
        finally:
            proxy("close")()

    def send(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=PATIENCE):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("service did not end within %s s" % timeout)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.send(sig)
        return self.wait()

    def group_gone(self):
        try:
            os.killpg(self.proc.pid, 0)
        except ProcessLookupError:
            return True
        return False

    def err(self, limit=None):
        """What the program wrote on stderr (sanitizer reports land there), also after
        close()."""
        with open(self.stderr_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return text[-limit:] if limit else text

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def fd_count(self, kind=""):
        """Open descriptors; with `kind` ("socket", "pipe") only those of that kind."""
        count = 0
        folder = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(folder):
            try:
                target = os.readlink(os.path.join(folder, fd))
            except OSError:
                continue  # closed meanwhile
            count += target.startswith(kind + ":") if kind else 1
        return count

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.stdout.close()
        self.stderr.close()


class ServiceRun:
    """A sandbox and one service run in it, started and stopped as a unit."""

    def __init__(self, prefix):
        self.box = Sandbox(prefix)
        self.root = self.box.root
        self.events = self.box.events
        self.env = self.box.env
        self.service = None
        self.port = None

    @property
    def proc(self):
        return self.service.proc if self.service is not None else None

    def reg(self, *args):
        return self.box.reg(*args)

    def reg_get(self, key, name):
        return self.box.get(key, name)

    def start(self, server_port=None):
        """Starts the service and waits until its control interface answers. Without a server
        port the update server is unreachable: no product list."""
        self.box.point_at_server(server_port)
        self.service = Service(self.box)
        self.port = self.service.wait_running()
        # Published means bound; the handler answers once the worker has started its thread.
        if not wait_for(lambda: self.service.answers(self.port)):
            raise AssertionError("the control interface does not answer: " + self.stderr_tail())

    def proxy(self):
        return self.service.proxy(self.port)

    def stop(self):
        """SIGTERM and the exit status (None when it never started)."""
        if self.service is None:
            return None
        code = self.service.stop()
        self.service.close()
        return code

    def stderr_tail(self, limit=4000):
        return self.service.err(limit) if self.service is not None else ""

    def cleanup(self):
        if self.service is not None:
            self.service.close()
        self.box.cleanup()

    def rss_kib(self):
        return self.service.rss_kib()

    def fd_count(self, kind=""):
        return self.service.fd_count(kind)


class UpdateServer:
    """The reference update server as a child process on a port the kernel picks; `port` is
    the one it reports, `log()` its standard error so far."""

    def __init__(self, env, *options, catalogue=None):
        require_programs(UPDATE_SERVER)
        if catalogue is None and SOURCE_DIR:
            catalogue = os.path.join(SOURCE_DIR, "share", "catalogue")
        args = [UPDATE_SERVER, "--port", "0"]
        if catalogue:
            args += ["--catalogue", catalogue]
        self.log_file = tempfile.TemporaryFile()
        self.process = subprocess.Popen([*args, *options], stdout=subprocess.PIPE,
                                        stderr=self.log_file, env=env)
        self.port = None
        line = b""
        deadline = time.monotonic() + PATIENCE
        while b"\n" not in line and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [],
                                        max(0.0, deadline - time.monotonic()))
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
        else:
            self.stop()
            raise AssertionError("update-server did not start: %r %s" % (text, self.log()))

    def log(self):
        self.log_file.flush()
        self.log_file.seek(0)
        return self.log_file.read().decode("utf-8", "replace")

    def stop(self):
        """SIGTERM; the exit status. A server that does not exit with 0 on its stop signal
        (a sanitizer report, a crash, a hang) fails the test that started it, once."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if not self.process.stdout.closed:
            self.process.stdout.close()
        code = self.process.returncode
        if code != 0 and not getattr(self, "exit_reported", False):
            self.exit_reported = True
            raise AssertionError("update-server exited with status %s:\n%s"
                                 % (code, self.log()[-4000:]))
        return code


class CtlEvents:
    """`vksupdatectl events` as a child process: its lines are read as they come, and it is
    ended with a signal like an admin's Ctrl-C."""

    def __init__(self, env, *args, user=None):
        """`user`: the uid (and gid) to run as, for a run as root."""
        require_programs(VKSUPDATECTL)
        ids = {} if user is None else {"user": user, "group": user, "extra_groups": []}
        self.process = subprocess.Popen([VKSUPDATECTL, "events", *args], env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, **ids)
        self.lines = []
        self.stderr = ""
        self._buffer = b""
        self._err_buffer = b""

    def _read(self, timeout):
        """Reads what the child wrote within `timeout` seconds; False once both streams ended."""
        streams = [s for s in (self.process.stdout, self.process.stderr) if not s.closed]
        if not streams:
            return False
        ready, _, _ = select.select(streams, [], [], max(0.0, timeout))
        for stream in ready:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                stream.close()
            elif stream is self.process.stdout:
                self._buffer += chunk
                *complete, self._buffer = self._buffer.split(b"\n")
                self.lines.extend(line.decode("utf-8") for line in complete)
            else:
                self._err_buffer += chunk
                self.stderr = self._err_buffer.decode("utf-8", "replace")
        return True

    def wait_started(self, timeout=PATIENCE):
        """Waits for the message that the watch has begun (what is set later is reported)."""
        deadline = time.monotonic() + timeout
        while "events in " not in self.stderr:
            if time.monotonic() >= deadline or not self._read(deadline - time.monotonic()):
                raise AssertionError("vksupdatectl events did not start: %r" % self.stderr)

    def wait_line(self, predicate, timeout=PATIENCE, start=0):
        """The first line from index `start` on for which `predicate` holds, or None."""
        deadline = time.monotonic() + timeout
        while True:
            for line in self.lines[start:]:
                if predicate(line):
                    return line
            start = len(self.lines)
            if time.monotonic() >= deadline or not self._read(deadline - time.monotonic()):
                return None

    def finish(self, timeout=PATIENCE):
        """Reads to the end and returns the exit status (the child is killed after
        `timeout`, which fails the caller's expectations)."""
        deadline = time.monotonic() + timeout
        while self._read(deadline - time.monotonic()):
            if time.monotonic() >= deadline:
                self.process.kill()
                break
        return self.process.wait()

    def stop(self, sig=signal.SIGTERM, timeout=PATIENCE):
        if self.process.poll() is None:
            self.process.send_signal(sig)
        return self.finish(timeout)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdout, self.process.stderr):
            if not stream.closed:
                stream.close()


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def dbus_python():
    """An interpreter that has the dbus and gi modules: this one, else the system's."""
    for candidate in (sys.executable, "/usr/bin/python3"):
        if candidate and subprocess.run([candidate, "-c", "import dbus, gi"],
                                        capture_output=True).returncode == 0:
            return candidate
    raise AssertionError("no python3 with the dbus and gi modules (python3-dbus, python3-gi)")


class PrivateBus:
    """A dbus-daemon of the sandbox's own, with stand-ins of the network and power services
    on it; the sandbox's DBUS_SYSTEM_BUS_ADDRESS names it, so the service takes it for the
    system bus. `command()` drives the stand-ins (see bus_standins.py)."""

    def __init__(self, sandbox, metered=0, on_battery=False, standins=True):
        require_programs(shutil.which("dbus-daemon") or "dbus-daemon")
        socket_path = os.path.join(sandbox.root, "system-bus")
        config = os.path.join(sandbox.root, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG % socket_path)
        self.daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file", config,
                                        "--print-address"], stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL, text=True)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.daemon.kill()
            raise AssertionError("dbus-daemon gave no address")
        sandbox.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.address
        self.env = dict(sandbox.env)
        self.standins = None
        if standins:
            self.start_standins(metered, on_battery)

    def start_standins(self, metered=0, on_battery=False):
        env = dict(self.env, STANDIN_METERED=str(metered),
                   STANDIN_BATTERY="1" if on_battery else "0")
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bus_standins.py")
        self.standins = subprocess.Popen([dbus_python(), script], env=env, text=True,
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if self.standins.stdout.readline().strip() != "ready":
            self.close()
            raise AssertionError("the bus stand-ins did not start")

    def command(self, line):
        self.standins.stdin.write(line + "\n")
        self.standins.stdin.flush()
        if self.standins.stdout.readline().strip() != "ok":
            raise AssertionError("the bus stand-ins did not take %r" % line)

    def close(self):
        for proc in (self.standins, self.daemon):
            if proc is None or proc.poll() is not None:
                continue
            if proc is self.standins:
                proc.stdin.close()
                try:
                    proc.wait(timeout=PATIENCE)
                    continue
                except subprocess.TimeoutExpired:
                    pass
            proc.terminate()
            proc.wait(timeout=PATIENCE)
        for proc in (self.standins, self.daemon):
            if proc is not None and proc.stdout and not proc.stdout.closed:
                proc.stdout.close()
