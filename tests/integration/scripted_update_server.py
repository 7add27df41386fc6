"""A scripted update server for the integration tests.

It speaks the binary frame protocol on 127.0.0.1 with a login that always succeeds and answers
each web-service call from a function the test gives, so that a test can play a server the
reference one is not: one that writes Windows-1252, or one that announces an outsize answer.
Written from the protocol alone; it shares no code with the client or the reference server.
"""

import socket
import struct
import threading

FRAME_START = 0x01
FRAME_END = 0x03
HEADER_SIZE = 31
FRAME_OVERHEAD = 32
MAX_PAYLOAD = 1 << 20

MSG_LOGIN_JSON = 4
MSG_CAPABILITIES = 17
MSG_WEBSERVICE = 29
MSG_RANGE = 86
MSG_RANGE_SHORT = 88
MSG_LOGIN_START = 224
MSG_LOGOUT = 250


def checksum(frame):
    """Sum of the bytes 1..22 and of the bytes from offset 27 to the end of the payload."""
    length = struct.unpack_from("<I", frame, 27)[0]
    return (sum(frame[1:23]) + sum(frame[27:HEADER_SIZE + length])) & 0xFFFFFFFF


def encode(channel, request_id, code, param, payload):
    """An answer frame (version 1, answer flag clear)."""
    frame = bytearray(FRAME_OVERHEAD + len(payload))
    frame[0] = FRAME_START
    struct.pack_into("<HHH", frame, 1, 1, channel, request_id)
    struct.pack_into("<II", frame, 15, code, param)
    struct.pack_into("<I", frame, 27, len(payload))
    frame[HEADER_SIZE:HEADER_SIZE + len(payload)] = payload
    frame[-1] = FRAME_END
    struct.pack_into("<I", frame, 23, checksum(frame))
    return bytes(frame)


class Frame:
    def __init__(self, channel, request_id, code, param, payload):
        self.channel = channel
        self.request_id = request_id
        self.code = code
        self.param = param
        self.payload = payload


def take_frame(buffer):
    """The next complete frame cut from the front of buffer (a bytearray), or None."""
    while buffer and buffer[0] != FRAME_START:
        del buffer[0]
    if len(buffer) < FRAME_OVERHEAD:
        return None
    length = struct.unpack_from("<I", buffer, 27)[0]
    if length > MAX_PAYLOAD:
        raise ValueError("payload of %d bytes" % length)
    total = FRAME_OVERHEAD + length
    if len(buffer) < total:
        return None
    raw = bytes(buffer[:total])
    del buffer[:total]
    if raw[-1] != FRAME_END or checksum(raw) != struct.unpack_from("<I", raw, 23)[0]:
        raise ValueError("malformed frame")
    _, channel, request_id = struct.unpack_from("<HHH", raw, 1)
    code, param = struct.unpack_from("<II", raw, 15)
    return Frame(channel, request_id, code, param, raw[HEADER_SIZE:HEADER_SIZE + length])


class ScriptedServer:
    """Serves every connection on a thread of its own until stop().

    answer(request) gets the web-service request text (bytes) and returns (announced length,
    body bytes): the length goes into the answer to message 29, the body is served to the range
    requests that follow (a request past its end gets an empty block).
    """

    def __init__(self, answer):
        self._answer = answer
        self._lock = threading.Lock()
        self._requests = []
        self._range_requests = 0
        self.failures = []
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        self._connections = []
        self._threads = [threading.Thread(target=self._accept, daemon=True)]
        self._threads[0].start()

    @property
    def requests(self):
        with self._lock:
            return list(self._requests)

    @property
    def range_requests(self):
        with self._lock:
            return self._range_requests

    def stop(self):
        try:
            self._listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._listener.close()
        with self._lock:
            connections = list(self._connections)
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for thread in list(self._threads):
            thread.join(30)

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                self._connections.append(connection)
            thread = threading.Thread(target=self._serve, args=(connection,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _fail(self, text):
        with self._lock:
            self.failures.append(text)

    def _serve(self, connection):
        buffer = bytearray()
        body = b""
        with connection:
            while True:
                try:
                    chunk = connection.recv(65536)
                except OSError:
                    return
                if not chunk:
                    return
                buffer += chunk
                while True:
                    try:
                        frame = take_frame(buffer)
                    except ValueError as error:
                        self._fail(str(error))
                        return
                    if frame is None:
                        break
                    reply, body = self._reply(frame, body)
                    if reply is not None:
                        connection.sendall(reply)

    def _reply(self, frame, body):
        def answer(code, param, payload):
            return encode(frame.channel, frame.request_id, code, param, payload)

        if frame.code == MSG_LOGIN_START:
            return answer(MSG_LOGIN_START, 0, b""), body
        if frame.code == MSG_LOGIN_JSON and frame.param == 1:
            return answer(MSG_LOGIN_JSON, 1, b'{"Success":true}'), body
        if frame.code == MSG_WEBSERVICE:
            with self._lock:
                self._requests.append(frame.payload)
            announced, body = self._answer(frame.payload)
            return answer(MSG_WEBSERVICE, 0, struct.pack("<I", announced)), body
        if frame.code == MSG_RANGE and len(frame.payload) >= 8:
            with self._lock:
                self._range_requests += 1
            offset, length = struct.unpack_from("<II", frame.payload, 0)
            data = body[offset:offset + min(length, MAX_PAYLOAD - 8)]
            if 0 < len(data) <= 0xFFFF:
                return answer(MSG_RANGE_SHORT, 0, struct.pack("<IH", offset, len(data)) + data), body
            return answer(MSG_RANGE, 0, struct.pack("<II", offset, len(data)) + data), body
        if frame.code == MSG_LOGOUT:
            return answer(MSG_LOGOUT, 0, b""), body
        self._fail("unexpected message %d" % frame.code)
        return None, body
