# Sourced by the scripts: shared environment for builds on this machine.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"

# start_xvfb: give the tests a display when none is set; stopped on exit.
start_xvfb() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local ready n=""
  ready=$(mktemp)
  # -displayfd: the server takes a free display number itself and writes it
  # once it accepts connections. Probing numbers raced the other runs on the
  # machine: a server that lost a number was still alive for a moment while
  # the winner answered, and its tests were given a display that ended with
  # the other run. -noreset: with the default reset, a program started just
  # as the last client leaves finds the server resetting and cannot open its
  # display.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -maxclients 1024 \
    3>"$ready" >/tmp/lumora-xvfb-$$.log 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 1 100); do
    if ! kill -0 "$XVFB_PID" 2>/dev/null; then break; fi
    n=$(sed -n '1{/^[0-9][0-9]*$/p}' "$ready")
    if [ -n "$n" ] && xdpyinfo -display ":$n" >/dev/null 2>&1; then
      rm -f "$ready"
      trap 'kill $XVFB_PID 2>/dev/null || true' EXIT
      export DISPLAY=":$n"
      return 0
    fi
    sleep 0.1
  done
  rm -f "$ready"
  kill "$XVFB_PID" 2>/dev/null || true
  echo "Xvfb did not start (log: /tmp/lumora-xvfb-$$.log)" >&2
  return 1
}
