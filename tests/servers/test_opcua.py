"""serve as an OPC UA server, against npm's node-opcua-client
(tests/opcua-client/client.mjs): the model browsed and read, a
subscription, writes accepted and refused, the security policies with
users and client certificates, and bad input that costs only the client
that sends it. Each assertion is named after the rule it checks.
"""

import json
import os
import re
import shutil
import socket
import struct
import subprocess
import threading
import time
import unittest

from test_mqtt_and_metrics import TOOL, ServerTest, free_port, history, wait_for

CLIENT_JS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "opcua-client", "client.mjs")
UINT32, BYTE, BOOLEAN, RANGE = "ns=0;i=7", "ns=0;i=3", "ns=0;i=1", "ns=0;i=884"
WRITE_BIT = 2


def client(action, endpoint, **options):
    """One run of client.mjs: its outcome (a dict with "error" for a refusal)."""
    options["endpoint"] = endpoint
    run = subprocess.run(["node", CLIENT_JS, action], input=json.dumps(options), capture_output=True, text=True,
                         timeout=options.get("timeout", 60) + 30)
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    if not lines:
        raise AssertionError("client.mjs %s said nothing: %s" % (action, run.stderr[-2000:]))
    return json.loads(lines[-1])


def client_certificate(folder, name="client", uri="urn:brivant:test-client"):
    """A self-signed client certificate and key, PEM, for application `uri`."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=brivant test " + name,
                    "-addext", "subjectAltName=URI:%s,DNS:localhost" % uri,
                    "-addext", "keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment",
                    "-addext", "extendedKeyUsage=clientAuth,serverAuth",
                    "-addext", "basicConstraints=critical,CA:FALSE"], check=True, capture_output=True)
    return cert, key


def iso(ms):
    """A time in milliseconds since 1970 as JavaScript's toISOString writes it."""
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(ms // 1000)) + ".%03dZ" % (ms % 1000)


def add_user(users_file, name, password, write, folder):
    secret = os.path.join(folder, name + ".password")
    with open(secret, "w") as f:
        f.write(password + "\n")
    subprocess.run([TOOL, "opcua", "add-user", users_file, name, "--password-file", secret]
                   + (["--write"] if write else []), check=True, capture_output=True)


class OpcuaTest(ServerTest):
    def opcua_serve(self, table, units=(0, 1), rate=50, place=None, args=()):
        port = free_port()
        serve = self.serve(None, place=place, extra="[opcua]\nport = %d\n%s\n" % (port, table), units=units,
                           rate=rate, args=args)
        endpoint = "opc.tcp://127.0.0.1:%d" % port
        wait_for(lambda: "serve's OPC UA server (%s)" % serve.log()[-2000:],
                 lambda: any(e.get("event") == "opcua" and "OPC UA on" in e.get("message", "")
                             for e in serve.events()))
        return serve, endpoint

    def users(self):
        users_file = os.path.join(self.sub("opcua"), "users")
        add_user(users_file, "alice", "alice's secret", True, self.sub("opcua"))
        add_user(users_file, "bob", "bob's secret", False, self.sub("opcua"))
        return users_file


class Model(OpcuaTest):
    def test_browse_gives_the_model_with_fixed_node_ids_types_ranges_and_the_counts_serve_read(self):
        place = self.sub("serve")
        serve, endpoint = self.opcua_serve('security = ["None"]\nanonymous = true', place=place)
        wait_for("unit 0 answering", lambda: serve.samples(0))
        browsed = client("browse", endpoint)
        self.assertNotIn("error", browsed)
        nodes = {n["nodeId"].split(";s=", 1)[1]: n for n in browsed["nodes"]}
        for unit in (0, 1):
            for node in ("unit-%d", "unit-%d/Answering", "unit-%d/Identification/SerialNumber",
                         "unit-%d/Identification/Manufacturer", "unit-%d/Identification/Model",
                         "unit-%d/Identification/SoftwareRevision"):
                self.assertIn(node % unit, nodes, "each unit is an object with its identification")
            self.assertEqual(nodes["unit-%d/Identification/SerialNumber" % unit]["value"], "unit-%d" % unit)
            for channel in range(3):
                base = "unit-%d/channel-%d/" % (unit, channel)
                self.assertEqual(nodes[base + "Count"]["dataType"], UINT32, "Count is UInt32")
                self.assertEqual(nodes[base + "Status"]["dataType"], BYTE, "Status is a Byte")
                self.assertEqual(nodes[base + "run"]["dataType"], BOOLEAN, "a switch is a Boolean")
                self.assertEqual(nodes[base + "multiplier/EURange"]["value"], {"low": 0, "high": 2},
                                 "a setting carries its range")
                self.assertEqual(nodes[base + "input_inversion_s3/EURange"]["value"], {"low": 0, "high": 1})
                self.assertEqual(nodes[base + "input_inversion_s3/EURange"]["dataType"], RANGE)
                for name in ("Count", "Status"):
                    self.assertFalse(nodes[base + name]["accessLevel"] & WRITE_BIT, "a reading is not writable")
                for name in ("run", "multiplier", "input_inversion_s1", "limiter_s2"):
                    self.assertTrue(nodes[base + name]["accessLevel"] & WRITE_BIT, "a setting is writable")
                    self.assertFalse(nodes[base + name]["userAccessLevel"] & WRITE_BIT,
                                     "but not by an anonymous session")
        ids = sorted(nodes)
        self.assertEqual([i.replace("unit-1", "unit-0") for i in ids if i.startswith("unit-1")],
                         [i for i in ids if i.startswith("unit-0")], "every unit has the same nodes")
        variables = [n for n in browsed["nodes"] if n["nodeClass"] == "Variable"]
        self.assertTrue(all(n["status"] == "Good" for n in variables),
                        [n for n in variables if n["status"] != "Good"][:3])

        # Each Count is the count serve read at the sample's own time, as
        # UInt32 (a negative count as its two's complement).
        read = client("read", endpoint, nodes=["unit-0/channel-%d/Count" % c for c in range(3)])["values"]
        samples = {s["time"]: s for s in serve.samples(0)}
        for channel, value in enumerate(read):
            stamp = value["sourceTimestamp"]
            self.assertTrue(stamp in samples, "the source timestamp %s is a sample's own time" % stamp)
            self.assertEqual(value["value"], samples[stamp]["counts"][channel] & 0xFFFFFFFF)

        # The same node IDs after a restart, and the same certificate.
        def certificate_made(serve):
            return any(e.get("event") == "opcua-certificate" for e in serve.events())

        self.assertTrue(certificate_made(serve), "the server's certificate is made at the first start")
        serve.stop()
        restarted, endpoint = self.opcua_serve('security = ["None"]\nanonymous = true', place=place)
        again = client("browse", endpoint)
        self.assertEqual(sorted(n["nodeId"] for n in again["nodes"]), sorted(n["nodeId"] for n in browsed["nodes"]),
                         "node IDs hold across restarts")
        self.assertFalse(certificate_made(restarted), "and kept")

    def test_a_subscription_sees_count_rise_with_the_revised_intervals(self):
        serve, endpoint = self.opcua_serve('security = ["None"]\nanonymous = true', rate=100)
        wait_for("unit 0 answering", lambda: serve.samples(0))
        got = client("subscribe", endpoint, nodes=["unit-0/channel-0/Count", "unit-1/channel-0/Count"],
                     sampling=10, publishing=100, seconds=10)
        self.assertNotIn("error", got)
        self.assertEqual(got["publishingInterval"], 100, "the publishing interval asked for is granted")
        self.assertEqual([i["samplingInterval"] for i in got["items"]], [10, 10], "so is the sampling interval")
        for node in ("unit-0/channel-0/Count", "unit-1/channel-0/Count"):
            seen = [n for n in got["notifications"] if n["node"] == node]
            self.assertTrue(all(n["status"] == "Good" for n in seen))
            values = [n["value"] for n in seen]
            self.assertGreater(len(set(values)), 300, "a 100 Hz count seen at 10 ms for 10 s")
            self.assertEqual(values, sorted(values), "Count rises")
            stamps = [n["sourceTimestamp"] for n in seen]
            self.assertEqual(stamps, sorted(stamps), "in the samples' own time order")


class Security(OpcuaTest):
    def test_policies_users_and_client_certificates(self):
        users_file = self.users()
        with open(users_file) as f:
            text = f.read()
        self.assertNotIn("secret", text, "no password is kept as written")
        self.assertEqual(os.stat(users_file).st_mode & 0o077, 0, "the users file is the owner's alone")
        trusted = self.sub("trusted")
        serve, endpoint = self.opcua_serve('users_file = "%s"\ntrust_dir = "%s"' % (users_file, trusted))
        cert, key = client_certificate(self.folder)
        alice = dict(user="alice", password="alice's secret", cert=cert, key=key)

        refused = client("connect", endpoint, policy="None", mode="None", user="alice", password="alice's secret")
        self.assertIn("error", refused, "no None endpoint unless it is listed")
        refused = client("connect", endpoint, policy="Basic256Sha256", mode="SignAndEncrypt", cert=cert, key=key)
        self.assertIn("error", refused, "no anonymous session by default")
        refused = client("connect", endpoint, policy="Basic256Sha256", mode="SignAndEncrypt", **alice)
        self.assertIn("error", refused, "an empty trust folder trusts nobody")
        wait_for("the untrusted certificate told", lambda: "BadCertificateUntrusted" in serve.log())

        shutil.copy(cert, trusted)
        wait_for("the certificate trusted", lambda: "error" not in client(
            "connect", endpoint, policy="Basic256Sha256", mode="Sign", **alice), timeout=15, every=0.5)
        for policy in ("Basic256Sha256", "Aes256_Sha256_RsaPss"):
            for mode in ("Sign", "SignAndEncrypt"):
                self.assertEqual(client("connect", endpoint, policy=policy, mode=mode, **alice), {"ok": True},
                                 "%s %s with a user and a trusted certificate" % (policy, mode))
        wrong = client("connect", endpoint, policy="Basic256Sha256", mode="SignAndEncrypt",
                       **dict(alice, password="guess"))
        self.assertIn("BadUserAccessDenied", wrong.get("error", ""), "a wrong password is refused")
        self.assertTrue('brivant_opcua_logins_refused_total{station="test"} 1' in serve.api("/metrics")[1].decode(),
                        "and counted")

        bob = dict(alice, user="bob", password="bob's secret")
        self.assertEqual(len(client("read", endpoint, policy="Basic256Sha256", mode="SignAndEncrypt",
                                    nodes=["unit-0/channel-0/Count"], **bob)["values"]), 1, "a reader reads")
        denied = client("write", endpoint, policy="Basic256Sha256", mode="SignAndEncrypt",
                        writes=[{"node": "unit-0/channel-0/multiplier", "type": "Byte", "value": 1}], **bob)
        self.assertEqual(denied["statuses"], ["BadUserAccessDenied"], "a reader does not write")

        other, other_key = client_certificate(self.folder, "other", "urn:brivant:other-client")
        refused = client("connect", endpoint, policy="Basic256Sha256", mode="Sign",
                         **dict(alice, cert=other, key=other_key, applicationUri="urn:brivant:other-client"))
        self.assertIn("error", refused, "trusting one certificate trusts no other")


class Writes(OpcuaTest):
    def test_writes_are_checked_run_on_the_unit_and_saved(self):
        users_file = self.users()
        serve, endpoint = self.opcua_serve('security = ["None"]\nusers_file = "%s"' % users_file, args=("--save",))
        wait_for("unit 0 answering", lambda: serve.samples(0))
        alice = dict(user="alice", password="alice's secret")
        statuses = client("write", endpoint, writes=[
            {"node": "unit-0/channel-0/multiplier", "type": "Byte", "value": 2},
            {"node": "unit-0/channel-0/multiplier", "type": "Byte", "value": 3},
            {"node": "unit-0/channel-0/multiplier", "type": "Int32", "value": 1},
            {"node": "unit-0/channel-1/input_inversion_s2", "type": "Byte", "value": 1},
            {"node": "unit-0/channel-2/run", "type": "Boolean", "value": False},
            {"node": "unit-0/channel-0/Count", "type": "UInt32", "value": 0},
        ], **alice)["statuses"]
        self.assertEqual(statuses, ["Good", "BadOutOfRange", "BadTypeMismatch", "Good", "Good", "BadNotWritable"])

        status, body = serve.api("/api/units")
        settings = [u for u in json.loads(body)["units"] if u["id"] == 0][0]["settings"]
        self.assertEqual(settings[0]["multiplier"], 2, "the live configuration took the write")
        self.assertEqual(settings[1]["input_inversion"], [0, 1, 0], "one value written, the others kept")
        self.assertFalse(settings[2]["run"])
        changes = os.path.join(serve.folder, "state", "brivant", "changes-test.toml")
        with open(changes) as f:
            self.assertIn("multiplier = 2", f.read(), "a change is saved as the API's are")
        # The unit itself stopped channel 2: its status says so.
        wait_for("channel 2 stopped", lambda: serve.samples(0)[-1]["status"][2] & 1 == 0)
        read = client("read", endpoint, nodes=["unit-0/channel-0/multiplier", "unit-0/channel-1/input_inversion_s1",
                                               "unit-0/channel-1/input_inversion_s2"], **alice)["values"]
        self.assertEqual([v["value"] for v in read], [2, 0, 1], "the settings read back as written")
        metrics = serve.api("/metrics")[1].decode()
        self.assertTrue('brivant_opcua_writes_total{station="test"} 3' in metrics, "the writes are counted")
        self.assertTrue(re.search(r'brivant_opcua_writes_refused_total\{station="test"\} [1-9]', metrics),
                        "and the refused ones")


class History(OpcuaTest):
    def test_history_read_gives_the_journal_row_by_row_through_continuation_points(self):
        serve, endpoint = self.opcua_serve('security = ["None"]\nanonymous = true', rate=50)
        time.sleep(4)
        journal = os.path.join(serve.folder, "state", "brivant", "journal-test.db")
        # A range the journal has committed (it commits every second).
        rows = [r for r in history(journal) if r["unit"] == 0]
        # The client speaks milliseconds; the journal keeps microseconds.
        start_ms, end_ms = rows[10]["time_us"] // 1000, rows[-20]["time_us"] // 1000
        start, end = iso(start_ms), iso(end_ms)

        def within(r):
            return start_ms * 1000 <= r["time_us"] < end_ms * 1000

        wanted = [r for r in rows if within(r)]
        self.assertGreater(len(wanted), 100)
        got = client("history", endpoint, node="unit-0/channel-2/Count", start=start, end=end, max=40)
        self.assertEqual(got["status"], "Good", got)
        self.assertGreater(got["calls"], 2, "bounded per call, the rest by continuation points")
        self.assertEqual([v["sourceTimestamp"] for v in got["values"]], [iso(r["time_us"] // 1000) for r in wanted],
                         "every journaled sample in the range, in order, at its own time")
        self.assertEqual([v["value"] for v in got["values"]], [r["counts"][2] & 0xFFFFFFFF for r in wanted],
                         "each the count the journal holds, as UInt32")
        status = client("history", endpoint, node="unit-1/channel-0/Status", start=start, end=end, max=1000)
        self.assertEqual([v["value"] for v in status["values"]],
                         [r["status"][0] for r in history(journal) if r["unit"] == 1 and within(r)])
        unsupported = client("history", endpoint, node="unit-0/channel-0/multiplier", start=start, end=end)
        self.assertEqual(unsupported["status"], "BadHistoryOperationUnsupported", "settings keep no history")
        forged = client("history", endpoint, node="unit-0/channel-0/Count", start=start, end=end,
                        continuationPoint="not one of ours")
        self.assertEqual(forged["status"], "BadContinuationPointInvalid")


class BadInput(OpcuaTest):
    def test_an_oversized_message_and_a_session_flood_cost_only_that_client(self):
        serve, endpoint = self.opcua_serve('security = ["None"]\nanonymous = true\nmax_sessions = 5\n'
                                           'max_message_bytes = 65536')
        port = int(endpoint.rsplit(":", 1)[1])
        watched = {}

        def watch():
            watched.update(client("subscribe", endpoint, nodes=["unit-0/channel-0/Count"], sampling=10,
                                  publishing=100, seconds=8))

        watcher = threading.Thread(target=watch)
        watcher.start()
        time.sleep(2.5)
        # A hello, then a message that claims to be 16 MiB, then garbage.
        hello = struct.pack("<IIIII", 0, 65536, 65536, 0, 0) + struct.pack("<i", len(endpoint)) + endpoint.encode()
        for claim in (16 << 20, 0xFFFFFFF0):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
                raw.sendall(b"HELF" + struct.pack("<I", 8 + len(hello)) + hello)
                raw.recv(4096)
                raw.sendall(b"MSGF" + struct.pack("<I", claim) + os.urandom(4096))
                try:
                    closed = raw.recv(4096) == b"" or raw.recv(4096) == b""
                except (ConnectionResetError, socket.timeout):
                    closed = True
                self.assertTrue(closed, "an oversized message ends that connection")
        # A request over max_message_bytes: refused, and that client alone.
        big = client("read", endpoint, nodes=["unit-0/channel-0/Count"] * 20000)
        self.assertIn("error", big, "a request over max_message_bytes is refused")
        # The subscriber holds one of the five sessions.
        flood = client("sessions", endpoint, count=12)
        self.assertEqual(flood["opened"], 4, "sessions stop at max_sessions")
        self.assertEqual(flood["refused"], 8)
        watcher.join()
        seen = [n for n in watched.get("notifications", []) if n["status"] == "Good"]
        self.assertGreater(len(seen), 100, watched.get("error", "the subscriber's notifications"))
        received = [n["received"] for n in seen]
        self.assertLess(max(b - a for a, b in zip(received, received[1:])), 2000,
                        "the subscriber was served throughout")
        self.assertEqual(client("connect", endpoint), {"ok": True}, "and a new client is served after")
        self.assertIsNone(serve.process.poll(), "serve goes on")


if __name__ == "__main__":
    unittest.main()
