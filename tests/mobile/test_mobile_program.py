"""The companion server in the real program: Python clients over loopback TCP, frames written
and read with plistlib, and the program under lumigrade-host (with --simulated-camera where
the camera matters)."""

import os
import plistlib
import shutil
import socket
import struct
import subprocess
import time
import unittest

from mobile_support import Client, Server, bound_port_before_a_free_one, free_port, frame, encode


def avahi_daemon_running():
    if shutil.which("avahi-daemon") is None or shutil.which("avahi-browse") is None:
        return False, "avahi-daemon and avahi-browse are not installed"
    if subprocess.run(["avahi-daemon", "--check"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        # Starting one would announce on every network interface, not on loopback alone.
        return False, "no avahi-daemon runs on this machine (the test does not start one: it would announce on the network)"
    return True, ""


class ServerCase(unittest.TestCase):
    """One program per test; stopped and its folder removed afterwards."""

    servers = None

    def setUp(self):
        self.servers = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for s in self.servers:
            # A clean exit: a sanitizer's report or a crash in the server ends it otherwise.
            status = s.stop()
            self.assertEqual(status, 0, s.final_log[-4000:])

    def start(self, defaults=None, camera=False):
        defaults = dict(defaults or {})
        defaults.setdefault("MobilePort", free_port())
        server = Server(defaults, camera=camera)
        self.servers.append(server)
        self.assertIsNotNone(server.listening_port(), server.log()[-2000:])
        return server

    def connect(self, server):
        client = Client(server.port)
        self.clients.append(client)
        return client


class ListenerTest(ServerCase):
    def test_a_taken_port_gives_the_next_one(self):
        blocker, taken = bound_port_before_a_free_one()
        try:
            server = self.start({"MobilePort": taken})
            self.assertEqual(server.port, taken + 1)
            self.assertIsNotNone(self.connect(server).login())
        finally:
            blocker.close()

    def test_nothing_listens_while_remote_connections_are_refused(self):
        port = free_port()
        server = Server({"MobilePort": port, "AllowRemote": False})
        self.servers.append(server)
        self.assertTrue(server.wait_log("allowRemote 0"), server.log()[-2000:])
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        self.assertNotIn("listening on port", server.log())

    def test_without_a_daemon_the_server_runs_unannounced(self):
        running, _ = avahi_daemon_running()
        if running:
            self.skipTest("a DNS-SD daemon runs here: the announcement test covers this machine")
        server = self.start()
        self.assertTrue(server.wait_log("no DNS-SD daemon"))
        self.assertEqual(server.log().count("no DNS-SD daemon"), 1)
        self.assertIsNotNone(self.connect(server).login())

    def test_the_daemon_sees_the_port_and_a_second_publisher_gets_another_name(self):
        running, why = avahi_daemon_running()
        if not running:
            self.skipTest(why)
        first = self.start()
        second = self.start()
        self.assertTrue(second.wait_log("_1\" announced"), second.log()[-2000:])
        browse = subprocess.run(["avahi-browse", "-rpt", "_lgRemote._tcp"], capture_output=True, text=True, timeout=30)
        ports = [line.split(";")[8] for line in browse.stdout.splitlines() if line.startswith("=") and len(line.split(";")) > 8]
        self.assertIn(str(first.port), ports, browse.stdout)
        self.assertIn(str(second.port), ports, browse.stdout)

    def test_at_most_eight_clients(self):
        server = self.start()
        for _ in range(8):
            self.assertIsNotNone(self.connect(server).login(Name="Tab"))
        ninth = self.connect(server)
        self.assertTrue(ninth.closed_by_server())


class FrameTest(ServerCase):
    def test_a_length_out_of_range_is_logged_and_closes_the_connection(self):
        server = self.start()
        for length in (0, 4194304):
            with self.subTest(length=length):
                client = self.connect(server)
                client.send_raw(struct.pack("<I", length) + b"x" * 16)
                self.assertTrue(client.closed_by_server())
                self.assertTrue(server.wait_log("Invalid command size: %d" % length))
        # The server itself is unharmed.
        self.assertIsNotNone(self.connect(server).login())

    def test_a_large_frame_before_the_login_closes_the_connection(self):
        server = self.start({"mpw": "secret"})
        client = self.connect(server)
        client.send({"Command": 13, "Name": "x" * (70 * 1024)})
        self.assertTrue(client.closed_by_server())

    def test_hostile_bodies_are_dropped_and_the_connection_goes_on(self):
        server = self.start()
        client = self.connect(server)
        hostile = [
            b"not a property list",
            plistlib.dumps([1, 2, 3], fmt=plistlib.FMT_BINARY),
            encode({"Command": "13"}),
            encode({"Command": 2 ** 62}),
            encode({"Command": 7, "Aperture": "wide", "ISO": float("nan"), "EV": [1]}),
            encode({"Command": 16, "Latitude": float("inf"), "Longitude": 0.0}),
            encode({"Command": 17, "Width": -1.0, "Height": float("nan")}),
            encode({"Command": 99}),
        ]
        client.send_raw(b"".join(frame(body) for body in hostile))
        self.assertIsNotNone(client.login())

    def test_the_ping_comes_after_the_quiet_interval(self):
        server = self.start({"MobilePingInterval": 1})
        client = self.connect(server)
        client.login()
        ping, before = client.read_until(lambda c: c == {"Command": 15}, timeout=5)
        self.assertEqual(ping, {"Command": 15}, before)

    def test_a_connection_without_login_is_closed_after_the_timeout(self):
        server = self.start({"MobileLoginTimeout": 1})
        client = self.connect(server)
        self.assertTrue(client.closed_by_server(timeout=5))

    def test_command_14_closes_and_the_device_leaves_the_status(self):
        server = self.start()
        client = self.connect(server)
        client.login(Name="Tab", Version="2.0.2")
        self.assertTrue(server.wait_log('status "Tab connected'))
        client.send({"Command": 14})
        self.assertTrue(client.closed_by_server())
        self.assertTrue(server.wait_log("Close connection mbc"))


class LoginTest(ServerCase):
    def test_without_a_password_the_login_passes_and_the_camera_state_follows(self):
        server = self.start()
        client = self.connect(server)
        reply = client.login(Name="Tab", Version="2.0.2")
        self.assertEqual(reply, {"Command": 13, "Version": 2, "AllowCameraControl": True, "AllowRating": False,
                                 "AllowNavigation": False, "PW": ""})
        status = client.read_frame()
        self.assertEqual(status, {"Command": 7, "CanCapture": False, "LMMask": 204, "Name": "No device connected"})
        self.assertTrue(server.wait_log("camera control is open"))

    def test_a_clear_password_is_hashed_and_a_wrong_one_gets_only_the_reply(self):
        server = self.start({"mpw": "secret"})
        # Replaced as soon as the server starts, before any login.
        stored = server.read_defaults()["mpw"]
        self.assertTrue(stored.startswith("pbkdf2-sha256$"), stored)
        client = self.connect(server)
        self.assertEqual(client.login(PW="wrong", Name="Tab")["Command"], 13)
        client.send({"Command": 0, "Type": 3})
        self.assertEqual(client.read_all(0.5), [])
        stored = server.read_defaults()["mpw"]
        self.assertTrue(stored.startswith("pbkdf2-sha256$"), stored)
        self.assertNotIn("secret", stored)
        self.assertEqual(client.login(PW="secret", Name="Tab")["Command"], 13)
        self.assertEqual(client.read_frame()["Command"], 7)
        # A second login of a logged-in client gets no reply.
        client.send({"Command": 13, "PW": "secret"})
        self.assertEqual([c for c in client.read_all(0.5) if c.get("Command") == 13], [])

    def test_five_wrong_passwords_close_the_connection(self):
        server = self.start({"mpw": "secret"})
        client = self.connect(server)
        for _ in range(4):
            self.assertIsNotNone(client.login(PW="nope"))
        client.send({"Command": 13, "PW": "nope"})
        self.assertTrue(client.closed_by_server())

    def test_the_version_warning_comes_once_and_not_for_new_clients(self):
        server = self.start()
        self.connect(server).login(Version="2.0.2")
        time.sleep(0.3)
        self.assertNotIn("A Lumigrade Mobile upgrade is available", server.log())
        self.connect(server).login(Version="1.0")
        self.assertTrue(server.wait_log("A Lumigrade Mobile upgrade is available"))
        time.sleep(0.3)
        shown = server.log().count("A Lumigrade Mobile upgrade is available")
        self.connect(server).login()
        self.connect(server).login(Version="1.0")
        time.sleep(0.5)
        self.assertEqual(server.log().count("A Lumigrade Mobile upgrade is available"), shown)

    def test_the_status_names_the_first_device_and_counts_the_others(self):
        server = self.start({"mpw": "secret"})
        for name in ("Tab", None, "Cam"):
            fields = {"PW": "secret"}
            if name:
                fields["Name"] = name
            self.connect(server).login(**fields)
        self.assertTrue(server.wait_log('status "Tab connected and 2 other devices"'), server.log()[-2000:])


class CameraTest(ServerCase):
    """Against the simulated camera."""

    def start_with_camera(self, defaults=None):
        server = self.start(defaults, camera=True)
        server.request("wait deviceAdded")
        self.assertIsNotNone(server.wait_line("<- deviceAdded"))
        server.request('connectDevice device_id="1000"')
        return server

    def settings(self, server):
        server.request("getCameraSettings")
        server.request("wait ok 10000")
        line = server.wait_line('"aperture"')
        self.assertIsNotNone(line)
        return line

    def test_a_client_sets_aperture_and_iso_on_the_camera(self):
        server = self.start_with_camera()
        first, other = self.connect(server), self.connect(server)
        first.login(Name="Tab", Version="2.0.2")
        other.login(Name="Cam", Version="2.0.2")
        params = [c for c in first.read_all(1.0) if c.get("Command") == 7]
        self.assertEqual(sum(1 for c in params if "Aperture" in c), 1, params)
        full = [c for c in params if "Aperture" in c][0]
        self.assertEqual((full["Aperture"], full["Shutter"], full["ISO"]), (72, 84, 48))  # f/8, 1/125 s, ISO 200
        self.assertEqual(full["Name"], "Simulated S1")
        other.read_all(0.5)

        first.send({"Command": 7, "Aperture": 96, "ISO": 60})  # f/16, ISO 400
        forwarded, _ = other.read_until(lambda c: c.get("Command") == 7 and "Aperture" in c)
        self.assertEqual(forwarded, {"Command": 7, "Aperture": 96, "ISO": 60})
        line = self.settings(server)
        self.assertIn('"aperture" = "16"', line)
        self.assertIn('"isoSpeed" = 400', line)

    def test_values_outside_the_tables_and_the_lens_range_never_reach_the_camera(self):
        server = self.start_with_camera()
        first, other = self.connect(server), self.connect(server)
        first.login(Version="2.0.2")
        other.login(Version="2.0.2")
        first.read_all(0.5)
        other.read_all(0.5)
        for bad in ({"Aperture": 999}, {"Aperture": 0}, {"Aperture": "16"}, {"ISO": -5}, {"ISO": 5000},
                    {"Shutter": 253}, {"EV": 10000}, {"FocusMode": 99}):
            first.send(dict({"Command": 7}, **bad))
        # Nothing refused is passed on to the other clients either.
        forwarded = [c for c in other.read_all(1.0) if c.get("Command") == 7]
        self.assertEqual(forwarded, [])
        line = self.settings(server)
        self.assertIn('"aperture" = "8"', line)
        self.assertIn('"isoSpeed" = 200', line)

    def test_a_capture_request_takes_a_picture_and_is_echoed(self):
        server = self.start_with_camera()
        first, other = self.connect(server), self.connect(server)
        first.login(Version="2.0.2")
        other.login(Version="2.0.2")
        first.send({"Command": 16, "Latitude": -33.8568, "Longitude": 151.2153, "Altitude": 58.0})
        first.send({"Command": 0, "Type": 3, "Latitude": -33.8568, "Longitude": 151.2153, "Altitude": 58.0})
        server.request("wait fileDownloadComplete 60000")
        line = server.wait_line("fileDownloadComplete", timeout=90)
        self.assertIsNotNone(line, server.log()[-3000:])
        for client in (first, other):
            echo, _ = client.read_until(lambda c: c.get("Command") == 0)
            self.assertEqual(echo, {"Command": 0, "Type": 3})
        path = line.split('"file_path" = "')[1].split('"')[0]
        # The position reaches the raw file, as exiftool reads it.
        out = subprocess.run(["exiftool", "-n", "-s3", "-GPSLatitude", "-GPSLatitudeRef", "-GPSLongitude", path],
                             capture_output=True, text=True).stdout.split()
        self.assertEqual(len(out), 3, out)
        self.assertAlmostEqual(float(out[0]), -33.8568, places=4)
        self.assertEqual(out[1], "S")
        self.assertAlmostEqual(float(out[2]), 151.2153, places=4)

    def test_without_camera_control_a_capture_is_ignored(self):
        server = self.start({"MobileCameraControl": False}, camera=True)
        server.request("wait deviceAdded")
        self.assertIsNotNone(server.wait_line("<- deviceAdded"))
        client = self.connect(server)
        self.assertFalse(client.login()["AllowCameraControl"])
        client.send({"Command": 0, "Type": 3})
        self.assertEqual([c for c in client.read_all(1.0) if c.get("Command") == 0], [])


if __name__ == "__main__":
    unittest.main()
