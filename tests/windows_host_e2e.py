#!/usr/bin/python3
"""lumora.exe end to end under Wine: the Windows build's program on the engine
stand-in, driven through the engine's control channel (a loopback TCP port)
as the Flutter application would, with its window reached through X.

Usage: windows_host_e2e.py DIST_DIR [unittest arguments, e.g. a test name]

Needs DISPLAY (an X server such as Xvfb), wine, xdotool and libX11. The
program runs in a Wine prefix of its own (LUMORA_WINE_PREFIX, by default
wine-e2e beside DIST_DIR), made on first use: Wine's desktop belongs to the
first program of a prefix and keeps that program's display, so a prefix
shared with other runs may have none or another one.
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

DIST = ""  # set from the command line
PREFIX = ""  # the Wine prefix, set from the environment or DIST

# Making a prefix runs Wine's set-up, which takes a while.
PREFIX_TIMEOUT_S = 180

# The first start of a Wine program in a prefix takes a few seconds.
START_TIMEOUT_S = 30
EXIT_TIMEOUT_S = 30
COMMAND_TIMEOUT_S = 30

WINDOW_TITLE = "Loading.."
WINDOW_SIZE = (512, 768)
CLOSING_LINE = "deskhost: closing application"
ICON_ERROR = re.compile(
    r"^getting images from icon provider: failed to open assets/icon\.png: "
    r"open (?P<path>.+): No such file or directory$")

# Files of the Windows build the program's folder gets.
PROGRAM = "lumora.exe"
LIBRARIES = ("flutter_engine.dll", "voicebridge.dll", "agora_rtc_sdk.dll")
ASSETS = ("flutter_assets", "icudtl.dat")


def win_path(unix_path):
    """The path as a Windows program under Wine names it (drive Z: is /)."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def same_file(windows_path, unix_path):
    """Whether a path printed by the Windows program names `unix_path`."""
    p = windows_path.replace("\\", "/")
    if re.match(r"^[A-Za-z]:", p):
        if p[0].upper() != "Z":
            return False
        p = p[2:]
    return os.path.normpath(p) == os.path.normpath(unix_path)


def wine_env():
    env = dict(os.environ)
    env.update({"WINEPREFIX": PREFIX, "WINEDEBUG": "-all",
                # No installers of Wine's optional parts on a new prefix.
                "WINEDLLOVERRIDES": "mscoree=;mshtml="})
    return env


def ensure_prefix():
    if os.path.exists(os.path.join(PREFIX, "system.reg")):
        return
    subprocess.run(["wineboot", "--init"], env=wine_env(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=PREFIX_TIMEOUT_S, check=True)
    wait_for_wineserver()


def wait_for_wineserver():
    """Waits until the prefix's Wine session has ended, so the next program
    starts a desktop of its own on the current display."""
    subprocess.run(["wineserver", "--wait"], env=wine_env(), timeout=EXIT_TIMEOUT_S)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


class X11:
    """Just enough of Xlib to ask a window to close as a window manager does:
    a WM_DELETE_WINDOW client message."""

    CLIENT_MESSAGE = 33
    NO_EVENT_MASK = 0

    def __init__(self):
        name = ctypes.util.find_library("X11") or "libX11.so.6"
        self.lib = ctypes.CDLL(name)
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XInternAtom.restype = ctypes.c_ulong
        self.lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                        ctypes.c_long, ctypes.c_void_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XCloseDisplay.argtypes = [ctypes.c_void_p]

    def close_window(self, window):
        display = self.lib.XOpenDisplay(None)
        if not display:
            raise RuntimeError("cannot open the X display")
        try:
            event = XEvent()
            event.xclient.type = X11.CLIENT_MESSAGE
            event.xclient.window = window
            event.xclient.message_type = self.lib.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.xclient.format = 32
            event.xclient.data[0] = self.lib.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.xclient.data[1] = 0  # CurrentTime
            sent = self.lib.XSendEvent(display, window, 0, X11.NO_EVENT_MASK,
                                       ctypes.byref(event))
            self.lib.XSync(display, 0)
            return sent != 0
        finally:
            self.lib.XCloseDisplay(display)


class Control:
    """One connection to the engine's control channel: JSON lines."""

    def __init__(self, address):
        m = re.match(r"^tcp:127\.0\.0\.1:(\d+)$", address)
        if not m:
            raise AssertionError("unexpected control address %r" % address)
        self.sock = socket.create_connection(("127.0.0.1", int(m.group(1))),
                                             timeout=COMMAND_TIMEOUT_S)
        self.pending = b""

    def call(self, command):
        self.sock.sendall(json.dumps(command).encode() + b"\n")
        while b"\n" not in self.pending:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("control channel closed during %r" % command)
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        self.sock.close()


class HostProcess:
    """lumora.exe in a private copy of the program's folder, under Wine."""

    def __init__(self, icon=True):
        self.root = tempfile.mkdtemp(prefix="lumora_win_e2e_")
        self.folder = os.path.join(self.root, "dist")
        self.appdata = os.path.join(self.root, "appdata")
        self.address_file = os.path.join(self.root, "control.address")
        self.output_path = os.path.join(self.root, "output.txt")
        os.makedirs(os.path.join(self.folder, "assets"))
        os.makedirs(self.appdata)
        # The program is copied so that its own folder is this one; the rest
        # is linked.
        shutil.copy(os.path.join(DIST, PROGRAM), self.folder)
        for name in LIBRARIES + ASSETS:
            src = os.path.join(DIST, name)
            if os.path.exists(src):
                os.symlink(src, os.path.join(self.folder, name))
        if icon:
            shutil.copy(os.path.join(DIST, "assets", "icon.png"),
                        os.path.join(self.folder, "assets", "icon.png"))
        self.proc = None
        self.output = None
        self.control = None

    def start(self, env=None):
        full = wine_env()
        full.update({
            "APPDATA": win_path(self.appdata),
            "LUMORA_ENGINE_CONTROL": "tcp:127.0.0.1:0",
            "LUMORA_ENGINE_CONTROL_ADDRESS_FILE": win_path(self.address_file),
        })
        full.update(env or {})
        self.output = open(self.output_path, "wb")
        self.proc = subprocess.Popen(["wine", os.path.join(self.folder, PROGRAM)],
                                     cwd=self.folder, env=full, stdin=subprocess.DEVNULL,
                                     stdout=self.output, stderr=subprocess.STDOUT)

    def wait_exit(self, timeout=EXIT_TIMEOUT_S):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def output_lines(self):
        with open(self.output_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return [line.rstrip("\r") for line in text.split("\n") if line.strip()]

    def connect(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while not os.path.exists(self.address_file):
            if self.proc.poll() is not None:
                raise AssertionError("lumora.exe ended with %s before the engine listened:\n%s"
                                     % (self.proc.returncode, "\n".join(self.output_lines())))
            if time.monotonic() > deadline:
                raise AssertionError("the engine did not listen within %d s" % START_TIMEOUT_S)
            time.sleep(0.1)
        with open(self.address_file) as f:
            self.control = Control(f.read().strip())
        return self.control

    def command(self, command):
        if self.control is None:
            self.connect()
        return self.control.call(command)

    def frame_with_ui(self):
        """The first frame drawn with the application's screen, waiting."""
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            for frame in self.command({"cmd": "transcript", "type": "frame"})["entries"]:
                if frame.get("ui"):
                    return frame
            time.sleep(0.1)
        raise AssertionError("no frame showed the application's screen")

    def window(self):
        """The program's visible window titled WINDOW_TITLE, waiting for it."""
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            found = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid),
                 "--name", "^%s$" % re.escape(WINDOW_TITLE)],
                capture_output=True, text=True).stdout.split()
            if found:
                return int(found[0])
            time.sleep(0.2)
        raise AssertionError("no window titled %r appeared" % WINDOW_TITLE)

    def cleanup(self):
        if self.control is not None:
            self.control.close()
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.output is not None:
            self.output.close()
        if self.proc is not None:
            wait_for_wineserver()
        shutil.rmtree(self.root, ignore_errors=True)


def window_size(window):
    text = subprocess.run(["xdotool", "getwindowgeometry", str(window)],
                          capture_output=True, text=True).stdout
    m = re.search(r"Geometry: (\d+)x(\d+)", text)
    return (int(m.group(1)), int(m.group(2))) if m else None


class HostUnderWine(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        ensure_prefix()

    def host(self, **kwargs):
        h = HostProcess(**kwargs)
        self.addCleanup(h.cleanup)
        return h

    def test_starts_answers_a_channel_and_closes_cleanly(self):
        h = self.host()
        schedule = os.path.join(h.root, "schedule.json")
        with open(schedule, "w") as f:
            json.dump({"events": [{"at_ms": 100, "event": "join", "uid": 4242, "volume": 200}]},
                      f)
        h.start({"LUMORA_RTC_SCHEDULE": win_path(schedule)})

        # The window, with its first metrics sent to the engine.
        window = h.window()
        reply = h.command({"cmd": "wait", "type": "metrics", "count": 1,
                           "timeout_ms": START_TIMEOUT_S * 1000})
        self.assertTrue(reply["ok"], reply)
        metrics = h.command({"cmd": "transcript", "type": "metrics"})["entries"]
        self.assertEqual((metrics[0]["width"], metrics[0]["height"]), WINDOW_SIZE)
        self.assertEqual(window_size(window), WINDOW_SIZE)
        start = h.command({"cmd": "transcript", "type": "start"})["entries"]
        self.assertEqual(start[0]["argv"], ["", "--disable-dart-asserts", "--disable-observatory"])

        # The application's screen, drawn with FreeType through the host's
        # OpenGL callbacks; its font comes from drive Z:.
        self.assertTrue(h.command({"cmd": "ui", "set": {"user": "ann",
                                                        "status": "connected"}})["ok"])
        frame = h.frame_with_ui()
        self.assertTrue(frame["presented"], frame)
        self.assertEqual((frame["width"], frame["height"]), WINDOW_SIZE)
        self.assertTrue(frame["text"], frame)

        # The voice room plugin answers through voicebridge.dll and the RTC
        # stand-in, and an event of the SDK's thread comes back as a call.
        def send(method, args):
            r = h.command({"cmd": "send", "channel": "agora_rtc_engine", "method": method,
                           "args": args})
            self.assertTrue(r["ok"], r)
            return r["reply"]

        self.assertEqual(send("create", {"appId": "e2e-app"}), {"result": True})
        self.assertEqual(send("joinChannel", {"token": "", "channelId": "room-1", "uid": 7,
                                              "info": ""}), {"result": True})
        reply = h.command({"cmd": "wait", "type": "message", "channel": "agora_rtc_engine",
                           "method": "onUserJoined", "count": 1, "timeout_ms": 10000})
        self.assertTrue(reply["ok"], reply)
        joined = h.command({"cmd": "transcript", "type": "message",
                            "channel": "agora_rtc_engine", "method": "onUserJoined"})["entries"]
        self.assertEqual(joined[0]["decoded"]["args"]["uid"], 4242)
        self.assertEqual(send("leaveChannel", None), {"result": True})
        self.assertEqual(send("destroy", None), {"result": True})

        # Closed as a window manager closes it: status 0, the closing line last.
        self.assertTrue(X11().close_window(window))
        status = h.wait_exit()
        lines = h.output_lines()
        self.assertEqual(status, 0, "\n".join(lines))
        self.assertEqual(lines[-1], CLOSING_LINE, "\n".join(lines))

    def test_missing_icon_ends_start_up_with_the_wrapped_error(self):
        h = self.host(icon=False)
        h.start()
        status = h.wait_exit()
        lines = h.output_lines()
        self.assertEqual(status, 1, "\n".join(lines))
        host_lines = [l for l in lines if ICON_ERROR.match(l) or l.startswith("deskhost:")]
        self.assertEqual(len(host_lines), 1, "\n".join(lines))
        m = ICON_ERROR.match(host_lines[0])
        self.assertIsNotNone(m, host_lines[0])
        self.assertTrue(same_file(m.group("path"), os.path.join(h.folder, "assets", "icon.png")),
                        m.group("path"))
        # The engine never started, so it never listened.
        self.assertFalse(os.path.exists(h.address_file))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    DIST = os.path.abspath(sys.argv[1])
    PREFIX = os.path.abspath(os.environ.get("LUMORA_WINE_PREFIX") or
                             os.path.join(os.path.dirname(DIST), "wine-e2e"))
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
