"""The service keeps systemd's watchdog fed from its worker loop: WATCHDOG=1 on NOTIFY_SOCKET
while it runs, at most once a second.
"""

import os
import signal
import socket
import time
import unittest

from vkstest import PATIENCE, Sandbox, Service


class WatchdogTest(unittest.TestCase):
    def test_worker_loop_sends_watchdog_while_running(self):
        box = Sandbox("vks-watchdog-")
        self.addCleanup(box.cleanup)
        box.prepare(dev_options=0)
        path = os.path.join(box.root, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(sock.close)
        sock.bind(path)
        sock.settimeout(PATIENCE)

        started = time.monotonic()
        service = Service(box, args=(), extra_env={"NOTIFY_SOCKET": path})
        self.addCleanup(service.close)
        messages = []  # (arrival, text)
        deadline = time.monotonic() + PATIENCE
        while sum(m == "WATCHDOG=1" for _, m in messages) < 4:
            self.assertLess(time.monotonic(), deadline, messages)
            messages.append((time.monotonic(), sock.recv(4096).decode()))
        service.wait_running()
        service.send(signal.SIGTERM)
        self.assertEqual(service.wait(), 0, service.err())
        elapsed = time.monotonic() - started
        sock.setblocking(False)
        try:
            while True:
                messages.append((time.monotonic(), sock.recv(4096).decode()))
        except BlockingIOError:
            pass

        texts = [m for _, m in messages]
        # At most one a second, though the loop passes far more often.
        self.assertLessEqual(texts.count("WATCHDOG=1"), elapsed + 2, texts)
        # The loop runs once the service is ready; it is what keeps sending.
        ready = next(i for i, m in enumerate(texts) if "READY=1" in m)
        self.assertGreaterEqual(texts[ready:].count("WATCHDOG=1"), 2, texts)


if __name__ == "__main__":
    unittest.main()
