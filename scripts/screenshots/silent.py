#!/usr/bin/python3
"""A control port that accepts every connection and never answers: a hung service.

Usage: silent.py PORTFILE
Writes the port it listens on (127.0.0.1) to PORTFILE and holds every connection open.
"""
import os
import socket
import sys


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    with open(sys.argv[1] + ".tmp", "w", encoding="ascii") as f:
        f.write("%d\n" % server.getsockname()[1])
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    held = []
    while True:
        connection, _ = server.accept()
        held.append(connection)


if __name__ == "__main__":
    main()
