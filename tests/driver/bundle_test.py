#!/usr/bin/env python3
"""The built plug-in bundle as the audio server finds it: a well-formed
Info.plist that names the factory for the audio server plug-in type, and a
shared object that loads on its own and exports that factory and nothing else.

Usage: bundle_test.py BUNDLE_DIR CF_LIBRARY_DIR
"""
import ctypes
import os
import plistlib
import subprocess
import sys
import unittest

PLUGIN_TYPE = "443ABAB8-E7B3-491A-B985-BEB9187030DB"
BUNDLE = sys.argv[1] if len(sys.argv) > 1 else ""
CF_DIR = sys.argv[2] if len(sys.argv) > 2 else ""


class BundleTest(unittest.TestCase):
    def setUp(self):
        self.plist_path = os.path.join(BUNDLE, "Contents", "Info.plist")
        self.binary = os.path.join(BUNDLE, "Contents", "MacOS", "OrvaneAudioMic")

    def test_info_plist_registers_the_factory_for_the_plugin_type(self):
        with open(self.plist_path, "rb") as f:
            info = plistlib.load(f, fmt=plistlib.FMT_XML)
        self.assertEqual(info["CFBundleIdentifier"], "com.orvaneworks.driver.OrvaneAudioMic")
        self.assertEqual(info["CFBundleExecutable"], "OrvaneAudioMic")
        factories = info["CFPlugInFactories"]
        self.assertEqual(list(info["CFPlugInTypes"].keys()), [PLUGIN_TYPE])
        factory_ids = info["CFPlugInTypes"][PLUGIN_TYPE]
        self.assertEqual(len(factory_ids), 1)
        self.assertEqual(factories[factory_ids[0]], "OrvaneAudioMic_Create")
        self.assertNotEqual(factory_ids[0].upper(), PLUGIN_TYPE)

    def test_only_the_factory_is_exported(self):
        out = subprocess.run(["nm", "-D", "--defined-only", self.binary],
                             check=True, capture_output=True, text=True).stdout
        names = [line.split()[-1] for line in out.splitlines() if line.strip()]
        self.assertEqual(names, ["OrvaneAudioMic_Create"])

    def test_shared_object_loads_and_its_factory_answers(self):
        # The server has the shared value library loaded already; so do we.
        cf = ctypes.CDLL(os.path.join(CF_DIR, "libOrvaneCoreFoundation.so"), mode=os.RTLD_GLOBAL)
        lib = ctypes.CDLL(self.binary, mode=os.RTLD_NOW | os.RTLD_LOCAL)
        with self.assertRaises(AttributeError):
            lib.Orvane_GetPropertyData  # the table's functions stay inside

        cf.CFUUIDGetConstantUUIDWithBytes.restype = ctypes.c_void_p
        cf.CFUUIDGetConstantUUIDWithBytes.argtypes = [ctypes.c_void_p] + [ctypes.c_uint8] * 16
        create = lib.OrvaneAudioMic_Create
        create.restype = ctypes.c_void_p
        create.argtypes = [ctypes.c_void_p, ctypes.c_void_p]

        def uuid(text):
            return cf.CFUUIDGetConstantUUIDWithBytes(None, *bytes.fromhex(text.replace("-", "")))

        driver = create(None, uuid(PLUGIN_TYPE))
        self.assertTrue(driver)
        table = ctypes.c_void_p.from_address(driver).value
        self.assertTrue(table)
        self.assertIsNone(create(None, uuid("EEA5773D-CC43-49F1-8E00-8F96E7D23B17")))

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
