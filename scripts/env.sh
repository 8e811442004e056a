# Sourced by the scripts: shared environment for builds on this machine.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# start_xvfb: give the tests a display when none is set; stopped on exit.
start_xvfb() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n
  for n in $(seq 91 120); do
    if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then continue; fi
    # -noreset: with the default reset, a program started just as the last
    # client leaves finds the server resetting and cannot open its display.
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset -maxclients 1024 >/tmp/lumora-xvfb-$n.log 2>&1 &
    XVFB_PID=$!
    for _ in $(seq 1 50); do
      # Another Xvfb may have taken the number first: only ours counts.
      if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
      if [ -e "/tmp/.X11-unix/X$n" ] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
        trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
        export DISPLAY=":$n"
        return 0
      fi
      sleep 0.1
    done
    kill "$XVFB_PID" 2>/dev/null || true
  done
  echo "Xvfb did not start on any display from :91 to :120" >&2
  return 1
}
