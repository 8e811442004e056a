#!/usr/bin/python3
"""The installed packages end to end, driven through the engine stand-in's
control channel as the Flutter application would (the helpers of
tests/windows_host_e2e.py).

Usage:
  package_e2e.py installed          `lumora` from PATH (the installed .deb):
                                    window, one platform-channel call, closed
                                    by the window manager, status 0
  package_e2e.py windows PREFIX SETUP_1 SETUP_2 SETUP_3 V1 V2 V3
                                    the installers under Wine, in a fresh
                                    prefix: silent install of SETUP_1, a run
                                    of the installed lumora.exe, SETUP_2 over
                                    it, SETUP_3 through the app's "installEXE",
                                    then the silent uninstall

Needs DISPLAY (Xvfb), xdotool and libX11; the Windows part needs wine.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import windows_host_e2e as e2e  # noqa: E402

UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\lumora"
INSTALL_FOLDER = r"C:\Program Files\lumora"
SHORTCUT = r"C:\ProgramData\Microsoft\Windows\Start Menu\Programs\lumora.lnk"
INSTALLED = ("lumora.exe", "chatcore.dll", "chatbridge.dll", "voicebridge.dll",
             "flutter_engine.dll", "agora_rtc_sdk.dll", "icudtl.dat", "assets/icon.png",
             "uninstall.exe")
# An installer or uninstaller under Wine, from start to exit.
SETUP_TIMEOUT_S = 180
# A first start in a fresh Wine prefix on a busy machine is slow.
START_TIMEOUT_S = 90
EXIT_TIMEOUT_S = 60


def fail(message):
    raise SystemExit("package_e2e: " + message)


def check(condition, message):
    if not condition:
        fail(message)


class Session:
    """One run of an installed program: started with a control channel on a
    loopback port the engine chooses, its address read from a file."""

    def __init__(self, argv, env, wine_paths=False):
        self.root = tempfile.mkdtemp(prefix="lumora_package_e2e_")
        self.address_file = os.path.join(self.root, "control.address")
        self.output_path = os.path.join(self.root, "output.txt")
        full = dict(env)
        full.update({
            "LUMORA_ENGINE_CONTROL": "tcp:127.0.0.1:0",
            "LUMORA_ENGINE_CONTROL_ADDRESS_FILE":
                e2e.win_path(self.address_file) if wine_paths else self.address_file,
        })
        self.output = open(self.output_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=self.root, env=full, stdin=subprocess.DEVNULL,
                                     stdout=self.output, stderr=subprocess.STDOUT)
        self.control = None

    def lines(self):
        with open(self.output_path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        return [line.rstrip("\r") for line in text.split("\n") if line.strip()]

    def command(self, command):
        if self.control is None:
            deadline = time.monotonic() + START_TIMEOUT_S
            while not os.path.exists(self.address_file):
                check(self.proc.poll() is None, "the program ended with %s before its engine "
                      "listened:\n%s" % (self.proc.returncode, "\n".join(self.lines())))
                check(time.monotonic() < deadline, "the engine did not listen")
                time.sleep(0.1)
            with open(self.address_file) as f:
                self.control = e2e.Control(f.read().strip())
        return self.control.call(command)

    def window(self):
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            found = subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(self.proc.pid), "--name",
                 "^%s$" % re.escape(e2e.WINDOW_TITLE)],
                capture_output=True, text=True).stdout.split()
            if found:
                return int(found[0])
            check(self.proc.poll() is None, "the program ended before its window showed:\n%s"
                  % "\n".join(self.lines()))
            time.sleep(0.2)
        fail("no window titled %r appeared" % e2e.WINDOW_TITLE)

    def wait_exit(self):
        try:
            return self.proc.wait(timeout=EXIT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return None

    def close(self):
        if self.control is not None:
            self.control.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.output.close()
        shutil.rmtree(self.root, ignore_errors=True)


def shows_window_answers_and_closes(session):
    """The 512x768 window, a platform-channel call answered, a close by the
    window manager ending with status 0 and the closing line."""
    window = session.window()
    reply = session.command({"cmd": "wait", "type": "metrics", "count": 1,
                             "timeout_ms": 20000})
    check(reply["ok"], "no window metrics: %r" % reply)
    metrics = session.command({"cmd": "transcript", "type": "metrics"})["entries"]
    check((metrics[0]["width"], metrics[0]["height"]) == e2e.WINDOW_SIZE,
          "window metrics %r" % metrics[0])
    check(e2e.window_size(window) == e2e.WINDOW_SIZE,
          "window size %r" % (e2e.window_size(window),))
    reply = session.command({"cmd": "send", "channel": "default_plugin_method_channel",
                             "method": "getSystemInfo", "args": None})
    check(reply["ok"] and isinstance(reply["reply"].get("result"), dict)
          and reply["reply"]["result"].get("version"), "getSystemInfo answered %r" % reply)
    check(e2e.X11().close_window(window), "the close request was not sent")
    status = session.wait_exit()
    lines = session.lines()
    check(status == 0, "exit status %r:\n%s" % (status, "\n".join(lines)))
    check(lines and lines[-1] == e2e.CLOSING_LINE, "last lines:\n%s" % "\n".join(lines[-5:]))


def run_installed():
    program = shutil.which("lumora")
    check(program == "/usr/bin/lumora", "lumora on PATH is %r" % program)
    data = tempfile.mkdtemp(prefix="lumora_package_data_")
    env = dict(os.environ)
    env["APPDATA"] = data
    session = Session([program], env)
    try:
        shows_window_answers_and_closes(session)
    finally:
        session.close()
        shutil.rmtree(data, ignore_errors=True)
    print("package_e2e: the installed lumora showed its window, answered and closed with 0")


class Prefix:
    def __init__(self, path):
        self.path = os.path.abspath(path)
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": self.path, "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree=;mshtml="})

    def run(self, argv, timeout=SETUP_TIMEOUT_S, env=None):
        return subprocess.run(argv, env=env or self.env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, errors="replace",
                              timeout=timeout)

    def create(self):
        shutil.rmtree(self.path, ignore_errors=True)
        os.makedirs(self.path)
        r = self.run(["wineboot", "--init"])
        check(r.returncode == 0, "wineboot: %s" % r.stderr)
        self.wait_idle()

    def wait_idle(self):
        """Until every program of the prefix has ended (an uninstaller runs
        on from a copy of itself; a setup started by the app runs on after
        it)."""
        self.run(["wineserver", "--wait"])

    def unix(self, windows_path):
        r = self.run(["winepath", "-u", windows_path])
        return r.stdout.strip()

    def key_version(self):
        r = self.run(["wine", "reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion"])
        if r.returncode != 0:
            return None
        m = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", r.stdout)
        return m.group(1) if m else None

    def key_values(self):
        r = self.run(["wine", "reg", "query", UNINSTALL_KEY])
        if r.returncode != 0:
            return None
        return dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*?)\s*$", r.stdout, re.M))

    def setup(self, program, *args):
        r = self.run(["wine", program] + list(args))
        check(r.returncode == 0, "%s %s: status %d\n%s" % (program, " ".join(args),
                                                          r.returncode, r.stderr))

    def kill(self):
        self.run(["wineserver", "-k"])


def run_windows(prefix_path, setups, versions):
    prefix = Prefix(prefix_path)
    prefix.create()
    try:
        folder = prefix.unix(INSTALL_FOLDER)
        shortcut = prefix.unix(SHORTCUT)
        appdata = prefix.unix(prefix.run(["wine", "cmd", "/c", "echo %APPDATA%"])
                              .stdout.strip())
        check(appdata and not os.path.exists(folder), "fresh prefix: appdata %r" % appdata)

        # A silent install: files, shortcut, uninstall key.
        prefix.setup(setups[0], "/S")
        for name in INSTALLED:
            check(os.path.isfile(os.path.join(folder, name)), "not installed: %s" % name)
        check(os.path.isfile(shortcut), "no Start-menu shortcut")
        values = prefix.key_values()
        check(values is not None, "no uninstall key")
        for name, want in (("DisplayName", "lumora"), ("Publisher", "lumora"),
                           ("DisplayVersion", versions[0])):
            check(values.get(name) == want, "%s is %r" % (name, values.get(name)))
        print("package_e2e: %s installed silently" % os.path.basename(setups[0]))

        # The installed program, with the prefix's own user data folder.
        program = os.path.join(folder, "lumora.exe")
        session = Session(["wine", program], prefix.env, wine_paths=True)
        try:
            shows_window_answers_and_closes(session)
        finally:
            session.close()
        prefix.wait_idle()
        print("package_e2e: the installed lumora.exe answered and closed with 0")

        # The user's data, which no setup or uninstall may touch.
        markers = [os.path.join(appdata, "VeskCloud", "user.marker"),
                   os.path.join(appdata, "lumora", "user.marker")]
        for m in markers:
            os.makedirs(os.path.dirname(m), exist_ok=True)
            with open(m, "w") as f:
                f.write("user data\n")

        # A newer installer over the older install.
        prefix.setup(setups[1], "/S")
        check(prefix.key_version() == versions[1], "version after the upgrade: %r"
              % prefix.key_version())
        check(all(os.path.isfile(m) for m in markers), "user data lost in the upgrade")
        print("package_e2e: %s upgraded in place" % os.path.basename(setups[1]))

        # The update path: the app starts the next setup and exits with 1;
        # that setup waits for it, then installs (its version is its mark).
        env = dict(prefix.env)
        env["LUMORA_SETUP_SILENT"] = "1"
        session = Session(["wine", program], env, wine_paths=True)
        try:
            session.window()
            reply = session.command({"cmd": "send", "channel": "default_plugin_method_channel",
                                     "method": "installEXE",
                                     "args": e2e.win_path(setups[2]), "reply": False})
            check(reply["ok"], "installEXE not sent: %r" % reply)
            status = session.wait_exit()
            check(status == 1, "exit status after installEXE: %r\n%s"
                  % (status, "\n".join(session.lines())))
        finally:
            session.close()
        prefix.wait_idle()
        check(prefix.key_version() == versions[2], "version after installEXE's setup: %r"
              % prefix.key_version())
        check(os.path.isfile(program), "the program is gone after the update")
        print("package_e2e: installEXE started %s, the host exited 1, the setup installed"
              % os.path.basename(setups[2]))

        # The silent uninstall removes all it installed, and only that.
        prefix.setup(os.path.join(folder, "uninstall.exe"), "/S")
        prefix.wait_idle()
        check(not os.path.exists(folder), "install folder left: %r"
              % (os.listdir(folder) if os.path.isdir(folder) else folder))
        check(not os.path.exists(shortcut), "shortcut left")
        check(prefix.key_values() is None, "uninstall key left")
        check(all(os.path.isfile(m) for m in markers), "user data removed by the uninstall")
        print("package_e2e: the silent uninstall removed the program, shortcut and key, "
              "and kept the user's data")
    finally:
        prefix.kill()
        shutil.rmtree(prefix.path, ignore_errors=True)


def main(argv):
    if len(argv) == 2 and argv[1] == "installed":
        run_installed()
    elif len(argv) == 9 and argv[1] == "windows":
        run_windows(argv[2], [os.path.abspath(p) for p in argv[3:6]], argv[6:9])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
