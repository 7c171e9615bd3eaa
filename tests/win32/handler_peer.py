#!/usr/bin/env python3
"""The handler machine's end of the TCP link, for the UI test: listens on a
loopback port, takes the program's connection and plays a session.

handler_peer.py PORT_FILE TRANSCRIPT MASK
Writes the port it listens on to PORT_FILE, then: expects the program's
announcement, tests the link, starts a test with MASK, waits for the
end-of-run report and closes the program. Every line received and sent goes
to TRANSCRIPT ("<" from the program, ">" to it)."""
import socket
import sys
import time

port_file, transcript, mask = sys.argv[1], sys.argv[2], sys.argv[3]
log = open(transcript, "w")


def note(direction, text):
    log.write(direction + " " + text + "\n")
    log.flush()


srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", 0))
srv.listen(1)
with open(port_file, "w") as f:
    f.write(str(srv.getsockname()[1]))
srv.settimeout(120)
conn, _ = srv.accept()
conn.settimeout(1)
pending = b""


def receive(until, seconds):
    """The next message ending in '+' (or the end of the time)."""
    global pending
    end = time.time() + seconds
    while time.time() < end:
        cut = pending.find(b"+")
        if cut >= 0:
            msg, pending = pending[: cut + 1], pending[cut + 1:]
            note("<", msg.decode("latin-1"))
            if until in msg.decode("latin-1"):
                return msg.decode("latin-1")
            continue
        try:
            data = conn.recv(256)
        except socket.timeout:
            continue
        if not data:
            break
        pending += data
    note("!", "no " + until)
    return ""


def send(text):
    note(">", text)
    conn.sendall(text.encode("latin-1"))


receive("@OPEN_AP", 60)
send("@OPEN_AP_OK+")
send("@LANTest+")
receive("@LANTestOK", 20)
send("@START_TEST " + mask + "+")
receive("@TEST_DONE", 400)
send("@CLOSE_AP+")
time.sleep(2)
conn.close()
