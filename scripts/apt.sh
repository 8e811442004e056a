# Sourced by the scripts that install Debian packages.
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Waits for another apt or dpkg run to finish instead of failing on its lock.
APT_OPTS=(-o DPkg::Lock::Timeout=300)

# A run stopped part-way through an install (a killed job, a session that
# ended) leaves dpkg half done, and apt-get then refuses every install until
# that is finished; finish it first.
apt_ready() {
  if [ -n "$(dpkg --audit 2>/dev/null)" ]; then
    echo "$(basename "$0"): finishing an install that was cut off (dpkg --configure -a)"
    $SUDO dpkg --configure -a >/dev/null
  fi
}
