#!/usr/bin/env python3
"""Writes the seeds of the OPC UA message fuzzer into fuzz/seeds/opcua_message/.

It listens between node-opcua-client (tests/opcua-client/client.mjs) and a
running serve's OPC UA server, and keeps what the client sends: each
message body under mode 2 (the fuzzer sends it on a channel of its own),
the first bytes of the conversation under modes 0 and 1. Run it against a
serve whose station has [opcua] with security = ["None"] and anonymous =
true; the files are kept in the repository so the fuzz stage needs
nothing but the compiler.
  make_opcua_seeds.py SERVER_PORT
"""
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "opcua_message")
CLIENT = os.path.join(HERE, "..", "tests", "opcua-client", "client.mjs")


def messages(data):
    while len(data) >= 8:
        size = struct.unpack("<I", data[4:8])[0]
        if size < 8 or len(data) < size:
            break
        yield data[:size]
        data = data[size:]


def main():
    server_port = int(sys.argv[1])
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    sent = []  # what each connection's client sent

    def relay(a, b, keep):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                if keep is not None:
                    keep.append(data)
                b.sendall(data)
        except OSError:
            pass
        b.close()

    def accept():
        while True:
            client, _ = listener.accept()
            upstream = socket.create_connection(("127.0.0.1", server_port))
            kept = []
            sent.append(kept)
            threading.Thread(target=relay, args=(client, upstream, kept), daemon=True).start()
            threading.Thread(target=relay, args=(upstream, client, None), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    endpoint = "opc.tcp://127.0.0.1:%d" % port
    for action, options in (("browse", {}), ("read", {"nodes": ["unit-0/channel-0/Count", "unit-0/Answering"]}),
                            ("write", {"writes": [{"node": "unit-0/channel-0/multiplier", "type": "Byte",
                                                   "value": 1}]}),
                            ("subscribe", {"nodes": ["unit-0/channel-0/Count"], "sampling": 10, "publishing": 100,
                                           "seconds": 1}),
                            ("history", {"node": "unit-0/channel-0/Count", "start": "2026-01-01T00:00:00.000Z",
                                         "end": "2030-01-01T00:00:00.000Z", "max": 5})):
        options["endpoint"] = endpoint
        subprocess.run(["node", CLIENT, action], input=json.dumps(options), capture_output=True, text=True,
                       timeout=90)
    os.makedirs(OUT, exist_ok=True)
    # Two of each request type, and the conversation's first bytes.
    seeds, of_type = set(), {}
    for connection in sent:
        for m in messages(b"".join(connection)):
            if m[:3] == b"MSG":
                kind = m[24:28]
                if of_type.get(kind, 0) < 2:
                    of_type[kind] = of_type.get(kind, 0) + 1
                    seeds.add(b"\x02" + m[24:])
            elif m[:3] in (b"HEL", b"OPN") and len(seeds) < 400:
                seeds.add((b"\x00" if m[:3] == b"HEL" else b"\x01") + m)
    for seed in sorted(seeds):
        name = hashlib.sha1(seed).hexdigest()[:16]
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(seed)
    print("%d seeds in %s" % (len(seeds), OUT))


if __name__ == "__main__":
    main()
