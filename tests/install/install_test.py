#!/usr/bin/env python3
"""The installation: `cmake --install` of the build tree into a staging folder
(DESTDIR, prefix /usr/local), run from there; its removal; and the Debian
package, inspected and installed into a scratch root with dpkg.

  install_test.py --build BUILD_DIR [unittest arguments]

The shell's test runs on its own virtual display and session bus, in network
and mount namespaces of its own when it may (the shell end-to-end tests'
helpers).
"""
import argparse
import glob
import gzip
import json
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import shell_e2e  # tests/shell_e2e and tests/media_remote, on the path from CMake
from media_world import MediaWorld

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))

BUILD = None  # set from the command line
PREFIX = "/usr/local"
APP = "lib/ombrel/apps/OrvaneAudio.app"
RESOURCES = APP + "/Contents/Resources"
ICON = "com.orvaneworks.OrvaneAudio"
UNITS = ("ombrel-audio-server.service", "ombrel-desktop-services.service", "ombrel-audio-server.socket")
# The desktop services' login autostart, for sessions without graphical-session.target.
AUTOSTART = "/etc/xdg/autostart/ombrel-desktop-services.desktop"
HELPERS = ("audio-server", "audio-ctl", "audio-run", "desktop-services", "desktop-ctl")

# Shared objects (libraries, the plug-in, the media-remote library) are not
# executable, as Debian's policy has it.
EXECUTABLE, DATA, LIBRARY = 0o755, 0o644, 0o644
# Files that must be there (relative to the prefix), with their modes.
EXPECTED = {
    **{"lib/ombrel/" + helper: EXECUTABLE for helper in HELPERS},
    "lib/ombrel/libOrvaneCoreFoundation.so": LIBRARY,
    "lib/ombrel/libOrvaneDispatch.so": LIBRARY,
    "lib/ombrel/libOrvaneCoreAudio.so": LIBRARY,
    "lib/ombrel/libOrvaneDesktopServices.so": LIBRARY,
    "lib/ombrel/plugins/OrvaneAudioMic.driver/Contents/Info.plist": DATA,
    "lib/ombrel/plugins/OrvaneAudioMic.driver/Contents/MacOS/OrvaneAudioMic": LIBRARY,
    APP + "/Contents/MacOS/OrvaneAudio": EXECUTABLE,
    RESOURCES + "/bin/orvane-audio-engine": EXECUTABLE,
    RESOURCES + "/Frameworks/MediaRemote.framework/MediaRemote": LIBRARY,
    RESOURCES + "/runtime/node": EXECUTABLE,
    RESOURCES + "/hub/dist/audio/index.js": DATA,
    RESOURCES + "/hub/web/index.html": DATA,
    RESOURCES + "/StatusBarIcon.png": DATA,
    RESOURCES + "/AppIcon-48.png": DATA,
    RESOURCES + "/AppIcon-256.png": DATA,
    "share/man/man1/OrvaneAudio.1.gz": DATA,
    "share/applications/%s.desktop" % ICON: DATA,
    "share/icons/hicolor/scalable/apps/%s.svg" % ICON: DATA,
    "share/icons/hicolor/48x48/apps/%s.png" % ICON: DATA,
    "share/icons/hicolor/256x256/apps/%s.png" % ICON: DATA,
    **{"share/systemd/user/" + unit: DATA for unit in UNITS},
    "share/doc/ombrel/copyright": DATA,
    "share/doc/ombrel/changelog.gz": DATA,
}


def run(argv, **kwargs):
    kwargs.setdefault("timeout", 300)
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def install(stage):
    """Installs the build tree under stage (DESTDIR) with PREFIX; returns the
    manifest's lines. The tree's own manifest (a user's install) is kept."""
    manifest = os.path.join(BUILD, "install_manifest.txt")
    saved = manifest + ".before-test"
    had = os.path.exists(manifest)
    if had:
        shutil.copy2(manifest, saved)
    try:
        result = run(["cmake", "--install", BUILD, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=stage))
        if result.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + result.stdout + result.stderr)
        with open(manifest) as f:
            return f.read().split()
    finally:
        if had:
            os.replace(saved, manifest)
        elif os.path.exists(manifest):
            os.remove(manifest)


def elf_files(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    found.append(path)
    return found


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24])


class StagedInstall:
    """One install shared by a test class."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ombrel-install-")
        self.stage = os.path.join(self.dir, "stage")
        self.manifest = install(self.stage)
        self.root = self.stage + PREFIX

    def path(self, relative):
        return os.path.join(self.root, relative)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class InstalledTreeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.install = StagedInstall()

    @classmethod
    def tearDownClass(cls):
        cls.install.close()

    def test_files_modes_and_layout(self):
        listed = set(self.install.manifest)
        for relative, mode in EXPECTED.items():
            with self.subTest(file=relative):
                path = self.install.path(relative)
                self.assertIn(PREFIX + "/" + relative, listed)
                st = os.lstat(path)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        for entry in listed:
            with self.subTest(listed=entry):
                path = self.install.stage + entry
                self.assertTrue(os.path.lexists(path))
                if not os.path.islink(path):
                    self.assertEqual(os.stat(path).st_mode & 0o022, 0, "writable by others")
        # The application's own command is the only one on the PATH.
        self.assertEqual(os.listdir(self.install.path("bin")), ["OrvaneAudio"])
        link = self.install.path("bin/OrvaneAudio")
        self.assertTrue(os.path.islink(link))
        self.assertFalse(os.path.isabs(os.readlink(link)))
        self.assertEqual(os.path.realpath(link), self.install.path(APP + "/Contents/MacOS/OrvaneAudio"))
        for size in (48, 256):
            self.assertEqual(png_size(self.install.path("share/icons/hicolor/%dx%d/apps/%s.png" % (size, size, ICON))),
                             (size, size))

    def test_nothing_points_into_the_build_or_source_tree(self):
        # Libraries are found through $ORIGIN only, and every one resolves
        # inside the installation.
        for path in elf_files(self.install.root):
            with self.subTest(file=os.path.relpath(path, self.install.root)):
                dynamic = run(["readelf", "-d", path]).stdout
                for runpath in re.findall(r"(?:RUNPATH|RPATH).*\[(.*)\]", dynamic):
                    for entry in runpath.split(":"):
                        self.assertTrue(entry.startswith("$ORIGIN"), runpath)
                for line in run(["ldd", path]).stdout.splitlines():
                    if "libOrvane" in line:
                        found = os.path.realpath(line.split("=>")[1].split()[0])
                        self.assertEqual(os.path.dirname(found), self.install.path("lib/ombrel"))
        # Nor does any text the installation carries (entries, units, scripts).
        elves = set(elf_files(self.install.root))
        for folder, _, names in os.walk(self.install.root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.isfile(path) and not os.path.islink(path) and path not in elves:
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertNotIn(os.fsencode(BUILD), data, path)
                    self.assertNotIn(os.fsencode(SOURCE + "/"), data, path)

    def test_desktop_entry(self):
        entry = self.install.path("share/applications/%s.desktop" % ICON)
        result = run(["desktop-file-validate", entry])
        # One main category: not even a hint.
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        with open(entry, encoding="utf-8") as f:
            lines = f.read().splitlines()
        for line in ("Name=Ombrel", "Name[zh_CN]=Ombrel 语音", "Icon=" + ICON, "Exec=%s/bin/OrvaneAudio" % PREFIX,
                     "Categories=AudioVideo;Audio;", "Type=Application",
                     "Keywords=voice;dictation;speech;microphone;transcription;"):
            self.assertIn(line, lines)

    def test_desktop_services_start_at_login_where_no_unit_starts_them(self):
        entry = self.install.path(AUTOSTART[1:])
        result = run(["desktop-file-validate", entry])
        self.assertEqual((result.returncode, result.stdout), (0, ""))
        with open(entry) as f:
            lines = f.read().splitlines()
        # Sessions whose user manager starts the unit skip the entry.
        for line in ("Exec=%s/lib/ombrel/desktop-services" % PREFIX, "X-GNOME-HiddenUnderSystemd=true",
                     "NoDisplay=true"):
            self.assertIn(line, lines)

    def test_user_units(self):
        # systemd-analyze cannot take a root folder for user units: it checks
        # copies whose programs point into the staging folder, offline.
        checked = os.path.join(self.install.dir, "units")
        os.makedirs(checked, exist_ok=True)
        for unit in UNITS:
            with open(self.install.path("share/systemd/user/" + unit)) as f:
                text = f.read()
            with open(os.path.join(checked, unit), "w") as f:
                f.write(text.replace("=" + PREFIX + "/", "=" + self.install.root + "/"))
        result = run(["systemd-analyze", "--user", "verify", *(os.path.join(checked, u) for u in UNITS)],
                     env=dict(os.environ, XDG_RUNTIME_DIR=self.install.dir))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        text = {}
        for unit in UNITS:
            with open(self.install.path("share/systemd/user/" + unit)) as f:
                text[unit] = f.read()
        self.assertIn("ExecStart=%s/lib/ombrel/audio-server --pipewire\n" % PREFIX, text[UNITS[0]])
        self.assertIn("WantedBy=default.target", text[UNITS[0]])
        self.assertRegex(text[UNITS[1]], r"ExecStart=%s/lib/ombrel/desktop-services\b" % PREFIX)
        self.assertIn("WantedBy=graphical-session.target", text[UNITS[1]])
        # The socket where the client library looks by default, of the
        # server's kind (sequenced packets), enabled with the sockets.
        self.assertIn("ListenSequentialPacket=%t/orvane-audio/server.sock\n", text[UNITS[2]])
        self.assertIn("WantedBy=sockets.target", text[UNITS[2]])
        for unit in UNITS[:2]:
            # Sockets at the client libraries' default paths: no --socket; and
            # never the test controls.
            self.assertNotIn("--socket", text[unit])
            self.assertNotIn("--test-controls", text[unit])

    def test_every_exec_line_names_an_installed_program(self):
        lines = []
        entries = ["share/applications/" + name for name in os.listdir(self.install.path("share/applications"))]
        entries.append(AUTOSTART[1:])
        for relative in entries + ["share/systemd/user/" + u for u in UNITS]:
            with open(self.install.path(relative)) as f:
                lines += [(relative, line) for line in f.read().splitlines()
                          if re.match(r"(Exec|ExecStart)=", line)]
        self.assertEqual(len(lines), len(entries) + 2)
        for relative, line in lines:
            with self.subTest(file=relative):
                program = line.split("=", 1)[1].split()[0]
                self.assertTrue(program.startswith(PREFIX + "/"), line)
                staged = self.install.stage + program
                self.assertTrue(os.path.isfile(staged) and os.access(staged, os.X_OK), line)

    def test_activated_socket_starts_a_server_for_the_first_client(self):
        # systemd-socket-activate stands in for the user manager: it listens
        # as the socket unit does and hands the socket over to the installed
        # server, which must serve it (with the installation's plug-ins).
        folder = tempfile.mkdtemp(prefix="ombrel-activation-", dir=self.install.dir)
        socket_path = os.path.join(folder, "server.sock")
        world = os.path.join(SOURCE, "platform", "audio", "worlds", "default.json")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AUDIO_SERVER", "LD_"))}
        # It listens at once and starts the server on the first connection.
        activator_log = os.path.join(folder, "activator.log")
        with open(activator_log, "w") as log:
            activator = subprocess.Popen(["systemd-socket-activate", "--seqpacket", "-l", socket_path,
                                          self.install.path("lib/ombrel/audio-server"), "--world", world],
                                         env=env, stdout=subprocess.DEVNULL, stderr=log)

        def stop():
            activator.terminate()
            try:
                activator.wait(10)
            except subprocess.TimeoutExpired:
                activator.kill()
                activator.wait(10)
        self.addCleanup(stop)
        deadline = time.monotonic() + 10
        while not os.path.exists(socket_path):
            if activator.poll() is not None or time.monotonic() > deadline:
                with open(activator_log) as log:
                    self.fail("the socket never appeared: " + log.read())
            time.sleep(0.05)
        result = run([self.install.path(RESOURCES + "/bin/orvane-audio-engine"), "list-devices"],
                     env=dict(env, AUDIO_SERVER_SOCKET=socket_path), timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        devices = {d["uid"]: d["name"] for d in json.loads(result.stdout)}
        self.assertEqual(devices.get("com.orvaneworks.virtualmic"), "Ombrel - 虚拟麦克风")
        # The server ends without taking the socket's file: it is the manager's.
        stop()
        self.assertTrue(os.path.exists(socket_path))

    def test_installed_engine_lists_devices_on_the_installed_server(self):
        # audio-run starts the audio-server beside it, which loads the
        # installation's plug-in folder by default.
        world = os.path.join(SOURCE, "platform", "audio", "worlds", "default.json")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("AUDIO_SERVER", "LD_"))}
        result = run([self.install.path("lib/ombrel/audio-run"), "--world", world, "--",
                      self.install.path(RESOURCES + "/bin/orvane-audio-engine"), "list-devices"], env=env, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        devices = {d["uid"]: d["name"] for d in json.loads(result.stdout)}
        self.assertEqual(devices.get("com.orvaneworks.virtualmic"), "Ombrel - 虚拟麦克风")

    def test_installed_engine_pauses_media_through_its_library(self):
        world = MediaWorld()
        self.addCleanup(world.close)
        world.add_player("player", "playing")
        result, _ = world.engine(self.install.path(RESOURCES + "/bin/orvane-audio-engine"), "pause-media")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"OK\n", b""))
        self.assertEqual([m for _, m, _ in world.calls()], ["GetAll", "Pause"])

    def test_runtime_runs_the_systems_node(self):
        result = run([self.install.path(RESOURCES + "/runtime/node"), "-e", "console.log(process.execPath)"],
                     env=dict(os.environ, PATH=os.path.dirname(self.install.path(RESOURCES + "/runtime/node")) +
                              ":" + os.environ.get("PATH", "")), timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.realpath(result.stdout.strip()).startswith("/usr/"))


class UninstallTest(unittest.TestCase):
    def test_uninstall_leaves_nothing(self):
        staged = StagedInstall()
        self.addCleanup(staged.close)
        manifest = os.path.join(staged.dir, "install_manifest.txt")
        with open(manifest, "w") as f:
            f.write("\n".join(staged.manifest) + "\n")
        result = run(["cmake", "-DMANIFEST=" + manifest, "-P", os.path.join(SOURCE, "packaging", "Uninstall.cmake")],
                     env=dict(os.environ, DESTDIR=staged.stage))
        self.assertEqual(result.returncode, 0, result.stderr)
        left = [os.path.join(folder, name) for folder, dirs, names in os.walk(staged.stage)
                for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]]
        self.assertEqual(left, [])
        self.assertFalse(os.path.exists(staged.path("lib/ombrel")))


class UpgradeTest(unittest.TestCase):
    """What an upgrade and a removal do to the daemons running from an
    installation: dpkg renames each new file over the old one, and removes
    the files on removal. systemd-socket-activate stands in for the user
    manager of the audio server's socket."""

    def setUp(self):
        self.install = StagedInstall()
        self.addCleanup(self.install.close)
        self.folder = tempfile.mkdtemp(prefix="ombrel-upgrade-", dir=self.install.dir)
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("AUDIO_SERVER", "DESKTOP_SERVICES", "LD_"))}

    def spawn(self, argv, name):
        log = open(os.path.join(self.folder, name + ".log"), "w")
        self.addCleanup(log.close)
        process = subprocess.Popen(argv, env=self.env, stdout=subprocess.PIPE, stderr=log)
        self.addCleanup(self.stop, process)
        return process

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.kill()
        process.wait(10)
        process.stdout.close()

    def log(self, name):
        with open(os.path.join(self.folder, name + ".log")) as f:
            return f.read()

    def replace(self, relative):
        """The upgrade of one file; answers its new inode."""
        path = self.install.path(relative)
        shutil.copy2(path, path + ".dpkg-new")
        os.rename(path + ".dpkg-new", path)
        return os.stat(path).st_ino

    def wait(self, condition, what, timeout=15):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.05)

    def test_daemons_follow_an_upgrade_and_end_on_removal(self):
        audio_socket = os.path.join(self.folder, "server.sock")
        desktop_socket = os.path.join(self.folder, "desktop.sock")
        world = os.path.join(SOURCE, "platform", "audio", "worlds", "default.json")
        server = self.spawn(["systemd-socket-activate", "--seqpacket", "-l", audio_socket,
                             self.install.path("lib/ombrel/audio-server"), "--world", world], "audio-server")
        desktop = self.spawn([self.install.path("lib/ombrel/desktop-services"), "--stand-in", "--socket",
                              desktop_socket], "desktop-services")
        self.assertEqual(desktop.stdout.readline(), ("READY %s\n" % desktop_socket).encode())
        self.wait(lambda: os.path.exists(audio_socket), "the audio server's socket")
        engine = self.install.path(RESOURCES + "/bin/orvane-audio-engine")
        env = dict(self.env, AUDIO_SERVER_SOCKET=audio_socket, DESKTOP_SERVICES_SOCKET=desktop_socket)

        def serving():
            devices = run([engine, "list-devices"], env=env, timeout=60)
            self.assertEqual(devices.returncode, 0, devices.stderr)
            self.assertIn("com.orvaneworks.virtualmic", devices.stdout)
            trusted = run([engine, "check-accessibility"], env=env, timeout=60)
            self.assertEqual((trusted.returncode, trusted.stderr), (0, ""))

        serving()  # the first connection starts the server
        new_server = self.replace("lib/ombrel/audio-server")
        new_desktop = self.replace("lib/ombrel/desktop-services")
        # The same processes (the user manager's pids) now run the new files...
        for process, inode, name in ((server, new_server, "audio-server"), (desktop, new_desktop, "desktop-services")):
            self.wait(lambda: os.stat("/proc/%d/exe" % process.pid).st_ino == inode, name + "'s new version")
            self.assertIn("was replaced; starting the new version", self.log(name))
        # ...on the same sockets: the audio server's handed over, the desktop's made again.
        self.wait(lambda: run([engine, "check-accessibility"], env=env, timeout=60).stderr == "",
                  "the new desktop services to answer")
        serving()

        os.remove(self.install.path("lib/ombrel/audio-server"))
        os.remove(self.install.path("lib/ombrel/desktop-services"))
        for process, name in ((server, "audio-server"), (desktop, "desktop-services")):
            self.assertEqual(process.wait(15), 0, self.log(name))
            self.assertIn("was removed; ending", self.log(name))
        self.assertFalse(os.path.exists(desktop_socket), "the desktop services took their socket with them")


class InstalledShellTest(unittest.TestCase):
    """The installed OrvaneAudio, started through its link in bin/, starts the
    installed hub with the system's node and shows the page."""

    def setUp(self):
        self.install = StagedInstall()
        self.addCleanup(self.install.close)
        self.session = shell_e2e.Session()
        self.addCleanup(self.session.close)

    def test_installed_shell_shows_the_page(self):
        stderr = os.path.join(self.session.dir, "app-stderr.txt")
        self.session.spawn([self.install.path("bin/OrvaneAudio")], self.session.env(),
                           stdout=subprocess.DEVNULL, stderr=self.session.output_file("app-stderr.txt"))
        hub_log = os.path.join(self.session.home, ".local", "state", "Kalvun", "hub.log")

        def page_requested():
            try:
                with open(hub_log) as f:
                    return "request GET /" in f.read()
            except OSError:
                return False

        try:
            shell_e2e.wait_for(self.session.visible_windows, 60, what="a visible window")
            shell_e2e.wait_for(page_requested, 30, what="the page request in hub.log")
        except AssertionError as error:
            with open(stderr) as f:
                raise AssertionError("%s; application's standard error: %r" % (error, f.read()))
        # The hub ran from the installation, with the engine of the installation.
        hubs = [p for p in os.listdir("/proc") if p.isdigit()]
        found = False
        for pid in hubs:
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/environ" % pid, "rb") as f:
                    environ = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
            except OSError:
                continue
            if any(a.endswith(b"hub/dist/audio/index.js") for a in argv):
                if environ.get(b"ORVANE_AUDIO_ENGINE_BIN") == os.fsencode(
                        self.install.path(RESOURCES + "/bin/orvane-audio-engine")):
                    found = True
                    self.session.extra_pids.append(int(pid))
        self.assertTrue(found, "no hub from the installation is running")


class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ombrel-deb-")
        result = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", cls.dir],
                     cwd=BUILD, timeout=900)
        debs = glob.glob(os.path.join(cls.dir, "ombrel_*.deb"))
        if result.returncode != 0 or len(debs) != 1:
            shutil.rmtree(cls.dir, ignore_errors=True)
            raise AssertionError("cpack failed:\n" + result.stdout + result.stderr)
        cls.deb = debs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        info = run(["dpkg-deb", "-I", self.deb])
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertEqual(self.field("Package"), "ombrel")
        self.assertEqual(self.field("Architecture"), run(["dpkg", "--print-architecture"]).stdout.strip())
        self.assertRegex(self.field("Version"), r"^\d+\.\d+\.\d+$")
        self.assertTrue(self.field("Maintainer"))
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {re.split(r"[ (]", d)[0] for d in depends}
        # From the programs' own libraries, and what they run or talk to.
        for needed in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libglib2.0-0", "libsoxr0", "libplist3", "libc6",
                       "nodejs", "pipewire", "wireplumber", "dbus-user-session"):
            self.assertIn(needed, names)
        self.assertIn("gnome-themes-extra", self.field("Recommends"))
        self.assertIn("postinst", info.stdout)
        self.assertIn("prerm", info.stdout)
        self.assertIn("postrm", info.stdout)

    def test_file_list(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.splitlines()
        entries = {}
        for line in listing:
            parts = line.split()
            path = parts[5][1:].rstrip("/")
            entries[path] = (parts[0], parts[1], parts[6:])
        for relative, mode in EXPECTED.items():
            with self.subTest(file=relative):
                perms, owner, _ = entries["/usr/" + relative]
                self.assertEqual(owner, "root/root")
                self.assertEqual(perms, "-rwxr-xr-x" if mode == EXECUTABLE else "-rw-r--r--")
        perms, _, target = entries["/usr/bin/OrvaneAudio"]
        self.assertTrue(perms.startswith("l"))
        self.assertEqual(target, ["->", "../" + APP + "/Contents/MacOS/OrvaneAudio"])
        # Everything under /usr but the login autostart of the desktop services.
        self.assertEqual([p for p in entries if not p.startswith("/usr")],
                         ["/etc", "/etc/xdg", "/etc/xdg/autostart", AUTOSTART])
        self.assertEqual(self.field("Conffiles") or run(["dpkg-deb", "-I", self.deb, "conffiles"]).stdout.split(),
                         [AUTOSTART])
        self.assertEqual([p for p in entries if p.startswith("/usr/bin/")], ["/usr/bin/OrvaneAudio"])

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed (scripts/deps/install.txt)")
    def test_lintian_finds_nothing_but_the_tags_kept(self):
        # The tags the package keeps are overridden in the package itself,
        # each with its reason.
        result = run(["lintian", "--tag-display-limit", "0", "--show-overrides", "-I", self.deb], timeout=300)
        lines = [line for line in result.stdout.splitlines() if re.match(r"[EWIO]: ", line)]
        self.assertEqual([line for line in lines if line.startswith(("E:", "W:"))], [], result.stdout)
        kept = {line.split()[2] for line in lines if line.startswith("O:")}
        self.assertEqual(kept, {"maintainer-script-calls-systemctl"})
        # The distribution's hardening on every binary (a library without a
        # call to fortify may lack the fortified functions, nothing else).
        self.assertEqual([line for line in lines if re.search(r"hardening-no-(relro|bindnow|pie|stackprotector)", line)],
                         [])
        self.assertEqual(self.field("Maintainer"), "Ombrel developers <developers@orvaneworks.com>")

    def test_changelog_names_this_version(self):
        folder = os.path.join(self.dir, "contents")
        self.assertEqual(run(["dpkg-deb", "-x", self.deb, folder]).returncode, 0)
        with gzip.open(os.path.join(folder, "usr/share/doc/ombrel/changelog.gz"), "rt") as f:
            first = f.readline()
        self.assertEqual(first.split()[:2], ["ombrel", "(%s)" % self.field("Version")])

    def test_removal_stops_the_user_services_of_logged_in_users(self):
        # The maintainer scripts as dpkg runs them on the real root, against
        # a loginctl and a systemctl that record what they are asked; one
        # user's manager cannot be reached.
        folder = os.path.join(self.dir, "control")
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, folder]).returncode, 0)
        tools = os.path.join(self.dir, "tools")
        os.makedirs(tools, exist_ok=True)
        calls = os.path.join(self.dir, "calls.txt")
        with open(os.path.join(tools, "loginctl"), "w") as f:
            f.write("#!/bin/sh\nprintf '1000 alice\\n1001 bob\\n'\n")
        with open(os.path.join(tools, "systemctl"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> '%s'\n"
                    "case \"$*\" in *bob@*) exit 1;; esac\n" % calls)
        for tool in ("loginctl", "systemctl"):
            os.chmod(os.path.join(tools, tool), 0o755)
        env = dict(os.environ, PATH=tools + ":" + os.environ["PATH"])
        env.pop("DPKG_ROOT", None)
        result = run([os.path.join(folder, "prerm"), "remove"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(calls) as f:
            lines = f.read().splitlines()
        units = "ombrel-desktop-services.service ombrel-audio-server.service ombrel-audio-server.socket"
        self.assertEqual(lines, ["--user --machine=alice@ stop " + units, "--user --machine=bob@ stop " + units,
                                 "--global disable " + units])
        self.assertIn("bob", result.stderr)
        # No list of the users: said, and the units are still taken out of the logins.
        os.remove(calls)
        with open(os.path.join(tools, "loginctl"), "w") as f:
            f.write("#!/bin/sh\necho 'Failed to connect to bus' >&2\nexit 1\n")
        result = run([os.path.join(folder, "prerm"), "remove"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("could not list the users logged in", result.stderr)
        with open(calls) as f:
            self.assertEqual(f.read().splitlines(), ["--global disable " + units])
        # An upgrade stops nothing: the new version's postinst restarts what runs.
        os.remove(calls)
        self.assertEqual(run([os.path.join(folder, "prerm"), "upgrade", "0.1.0"], env=env).returncode, 0)
        self.assertFalse(os.path.exists(calls))

    def test_installs_and_purges_in_a_scratch_root(self):
        # dpkg into an empty root of its own; the maintainer scripts run
        # outside it with DPKG_ROOT set, so they touch only that root.
        root = os.path.join(self.dir, "root")
        for folder in ("var/lib/dpkg/updates", "var/lib/dpkg/info", "var/log"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends", "--force-not-root",
                "--log=" + os.path.join(root, "var/log/dpkg.log")]
        result = run(dpkg + ["-i", self.deb])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertTrue(os.path.isfile(os.path.join(root, "usr", RESOURCES, "bin", "orvane-audio-engine")))
        self.assertEqual(os.path.realpath(os.path.join(root, "usr/bin/OrvaneAudio")),
                         os.path.join(root, "usr", APP, "Contents/MacOS/OrvaneAudio"))
        # Enabled for every user's login.
        wants = {"default.target.wants/" + UNITS[0], "graphical-session.target.wants/" + UNITS[1],
                 "sockets.target.wants/" + UNITS[2]}
        for link in wants:
            self.assertTrue(os.path.islink(os.path.join(root, "etc/systemd/user", link)), link)

        result = run(dpkg + ["--purge", "ombrel"])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        left = [os.path.relpath(os.path.join(folder, name), root) for folder, dirs, names in os.walk(root)
                for name in names + [d for d in dirs if os.path.islink(os.path.join(folder, d))]]
        self.assertEqual([p for p in left if not p.startswith(("var/lib/dpkg/", "var/log/"))], [])

    def test_apt_would_install_it_here(self):
        # What `apt install ./ombrel_*.deb` would do, simulated: every
        # dependency resolves from Debian's archive.
        result = run(["apt-get", "-s", "-o", "Debug::NoLocking=1", "install", self.deb], timeout=120)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args, rest = parser.parse_known_args()
    BUILD = os.path.abspath(args.build)
    if any("InstalledShellTest" in a for a in rest):
        # A display, a bus and the hub's fixed port of our own.
        if not args.inner:
            shell_e2e.isolate([os.path.abspath(__file__), "--build", BUILD, *rest])
        shell_e2e.enter_isolation()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
