"""Times exec to first frame: the bare GLFW program against lumora.

first_frame.py DIST BARE [RUNS]: the bare program says "frame" once its frame
is drawn; lumora's first frame is the first one the engine's control socket
counts as presented. Prints each median in milliseconds, their ratio, and
lumora's resident memory once it has sat idle after its first frame.
"""
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

IDLE_S = 2.0
POLL_S = 0.0005
TIMEOUT_S = 30.0


def bare_once(bare):
    start = time.monotonic()
    p = subprocess.Popen([bare], stdout=subprocess.PIPE, text=True)
    line = p.stdout.readline().strip()
    took = time.monotonic() - start
    p.wait()
    if line != "frame":
        sys.exit(f"{bare} drew no frame")
    return took


def rss_kib(pid, field="VmRSS:"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return -1


def lumora_once(dist):
    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "control.sock")
        env = dict(os.environ, APPDATA=os.path.join(tmp, "appdata"),
                   LUMORA_ENGINE_CONTROL=control)
        os.makedirs(env["APPDATA"])
        start = time.monotonic()
        p = subprocess.Popen([os.path.join(dist, "lumora")], cwd=dist, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            conn = None
            while conn is None:
                if time.monotonic() - start > TIMEOUT_S or p.poll() is not None:
                    sys.exit("lumora's control socket never answered")
                try:
                    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    s.connect(control)
                    conn = s
                except OSError:
                    s.close()
                    time.sleep(POLL_S)
            reader = conn.makefile("r")
            while True:
                conn.sendall(b'{"cmd":"status"}\n')
                frames = json.loads(reader.readline()).get("frames", 0)
                if frames >= 1:
                    took = time.monotonic() - start
                    break
                if time.monotonic() - start > TIMEOUT_S:
                    sys.exit("lumora presented no frame")
                time.sleep(POLL_S)
            time.sleep(IDLE_S)
            idle = rss_kib(p.pid)
            conn.close()
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        return took, idle


def main():
    dist, bare = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    bare_ms, lumora_ms, idle_kib = [], [], []
    for _ in range(runs):
        bare_ms.append(bare_once(bare) * 1e3)
        took, idle = lumora_once(dist)
        lumora_ms.append(took * 1e3)
        idle_kib.append(idle)
    b, l = statistics.median(bare_ms), statistics.median(lumora_ms)
    print(f"bare GLFW first frame   median {b:8.1f} ms  runs {' '.join(f'{x:.1f}' for x in bare_ms)}")
    print(f"lumora first frame      median {l:8.1f} ms  runs {' '.join(f'{x:.1f}' for x in lumora_ms)}")
    print(f"lumora / bare           {l / b:.2f}")
    print(f"lumora idle RSS         median {statistics.median(idle_kib) / 1024:.1f} MiB "
          f"({IDLE_S:.0f} s after its first frame)")


main()
