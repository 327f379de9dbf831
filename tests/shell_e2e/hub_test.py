#!/usr/bin/env python3
"""Tests of the reference hub against a scripted engine (fake_engine.py): its
page, its engine calls and their failures, the level meter stream and the
shutdown request. Each test runs its own hub; the whole run uses a network
namespace of its own when it may (the hub's port 8444 is fixed).

Usage: hub_test.py [unittest arguments]
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HUB = os.path.join(HERE, "..", "..", "hub", "dist", "audio", "index.js")
PORT = 8444


def port_open():
    import socket
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.5):
            return True
    except OSError:
        return False


def wait_for(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class HubTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvane-hub-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.script({})
        env = dict(os.environ, ORVANE_AUDIO_ENGINE_BIN=os.path.join(HERE, "fake_engine.py"),
                   FAKE_ENGINE_DIR=self.dir, ORVANE_HUB_ENGINE_TIMEOUT_MS="1000", ORVANE_HUB_READY_TIMEOUT_MS="1000")
        self.hub_log = open(os.path.join(self.dir, "hub.log"), "w")
        self.addCleanup(self.hub_log.close)
        self.hub = subprocess.Popen(["node", HUB], env=env, stdout=self.hub_log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_hub)
        wait_for(port_open, 10, "the hub to listen")

    def stop_hub(self):
        if self.hub.poll() is None:
            self.hub.kill()
        self.hub.wait(timeout=5)

    def script(self, behaviours):
        with open(os.path.join(self.dir, "script.json"), "w") as f:
            json.dump(behaviours, f)

    def runs(self):
        try:
            with open(os.path.join(self.dir, "runs.jsonl")) as f:
                return [json.loads(line) for line in f]
        except OSError:
            return []

    def request(self, method, path, body=None, timeout=10):
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def api(self, method, path, body=None, timeout=10):
        status, data = self.request(method, path, body, timeout)
        self.assertEqual(status, 200, data)
        return json.loads(data)

    # ---- page ----

    def test_serves_its_page_and_nothing_outside_it(self):
        status, page = self.request("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("Ombrel 控制台".encode(), page)
        self.assertIn(b"openAboutAuthorModal", self.request("GET", "/app.js")[1])
        self.assertEqual(self.request("GET", "/..%2f..%2f..%2f..%2fetc%2fpasswd")[0], 404)
        self.assertEqual(self.request("GET", "/api/nothing")[0], 404)

    # ---- engine calls ----

    def test_device_list_and_default_input(self):
        devices = [{"id": 2, "uid": "mic", "name": "麦克风", "inputChannels": 1, "outputChannels": 0,
                    "sampleRate": 48000, "isDefaultInput": True, "isDefaultOutput": False}]
        self.script({"list-devices": {"stdout": json.dumps(devices, indent=2) + "\n"},
                     "get-default-input": {"stdout": "mic\n"},
                     "set-default-input": {"stdout": "OK mic\n"}})
        result = self.api("GET", "/api/devices")
        self.assertEqual((result["ok"], result["devices"], result["defaultInput"]), (True, devices, "mic"))
        self.assertTrue(self.api("POST", "/api/default-input", {"uid": "mic"})["ok"])
        self.assertEqual(self.runs()[-1]["argv"], ["set-default-input", "--device-uid", "mic"])

    def test_engine_failures_become_messages(self):
        self.script({"set-default-input": {"stderr": "setDefaultInputDevice failed: 560227702\n", "code": 1},
                     "type-text": {"read_stdin": True, "stderr": "ACCESSIBILITY_DENIED\n", "code": 3},
                     "list-devices": {"stdout": "not json"}})
        cases = [
            ("POST", "/api/default-input", {"uid": "gone"}, "setDefaultInputDevice failed: 560227702"),
            ("POST", "/api/type-text", {"text": "你好"}, "没有辅助功能权限"),
            ("GET", "/api/devices", None, "无法解析"),
            ("POST", "/api/pause-media", None, "尚未提供"),  # a command this engine build lacks
        ]
        for method, path, body, message in cases:
            result = self.api(method, path, body)
            self.assertFalse(result["ok"], path)
            self.assertIn(message, result["message"], path)

    def test_type_text_passes_text_and_mode(self):
        self.script({"type-text": {"read_stdin": True, "stdout": "OK\n"}})
        self.assertTrue(self.api("POST", "/api/type-text", {"text": "第一行\n第二行", "sendMode": "none"})["ok"])
        run = self.runs()[-1]
        self.assertEqual(run["argv"], ["type-text", "--send-mode", "none"])
        self.assertEqual(run["stdin"], "第一行\n第二行")

    def test_hung_engine_is_killed_and_reported(self):
        self.script({"pause-media": {"sleep": 60}})
        start = time.monotonic()
        result = self.api("POST", "/api/pause-media", timeout=20)
        self.assertFalse(result["ok"])
        self.assertIn("已终止", result["message"])
        self.assertLess(time.monotonic() - start, 15)

    def test_tone_goes_to_the_virtual_microphone(self):
        self.script({"play-mic": {"ready": True, "read_stdin": True}})
        result = self.api("POST", "/api/test-tone", {"seconds": 0.5, "frequency": 440})
        self.assertTrue(result["ok"], result)
        run = self.runs()[-1]
        self.assertEqual(run["argv"], ["play-mic", "--device-uid", "com.orvaneworks.virtualmic",
                                       "--rate", "48000", "--channels", "1"])
        self.assertEqual(run["stdin_bytes"], 48000 * 2 // 2)

    def test_tone_engine_that_never_gets_ready(self):
        self.script({"play-mic": {"sleep": 60}})
        result = self.api("POST", "/api/test-tone", {"seconds": 0.5}, timeout=20)
        self.assertFalse(result["ok"])
        self.assertIn("就绪", result["message"])

    def test_meter_streams_levels_and_failures(self):
        self.script({"capture-device": {"ready": True, "pcm": 16384}})
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        connection.request("GET", "/api/meter?source=device&uid=mic")
        response = connection.getresponse()
        events = []
        while not any(e[0] == "level" for e in events):
            event = response.readline().decode().strip()
            if event.startswith("event: "):
                data = json.loads(response.readline().decode()[len("data: "):])
                events.append((event[len("event: "):], data))
        connection.close()
        self.assertEqual(events[0][0], "ready")
        level = [d for name, d in events if name == "level"][0]
        self.assertAlmostEqual(level["rms"], 0.5, places=3)
        self.assertEqual(self.runs()[-1]["argv"][:1] + self.runs()[-1]["argv"][-2:], ["capture-device", "--device-uid", "mic"])

        # A command missing from the engine ends the stream with a message.
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
        connection.request("GET", "/api/meter?source=system")
        body = connection.getresponse().read().decode()
        connection.close()
        self.assertIn("event: failure", body)
        self.assertIn("尚未提供", body)

    # ---- shutdown ----

    def test_shutdown_request_ends_the_hub(self):
        status, _ = self.request("POST", "/api/shutdown")
        self.assertEqual(status, 200)
        self.hub.wait(timeout=5)
        self.assertEqual(self.hub.returncode, 0)
        self.assertFalse(port_open())


def main():
    if "--inner" not in sys.argv:
        inner = [sys.executable, os.path.abspath(__file__), "--inner", *sys.argv[1:]]
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode == 0:
            os.execvp("unshare", ["unshare", "-n", *inner])
        os.execv(inner[0], inner)
    sys.argv.remove("--inner")
    subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True)
    if port_open():
        sys.exit("port %d is taken by someone else" % PORT)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
