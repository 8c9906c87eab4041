# shellcheck shell=bash
# What the gateway needs of its systemd unit, checked in the build tree's
# unit (check_package_preset.sh) and in the installed one
# (check_packages.sh). Sourced; the caller defines fail.

# check_unit FILE
check_unit() {
  local families
  families=$(sed -n -E 's/^RestrictAddressFamilies=//p' "$1")
  # Hot-plug hears udev through a netlink socket.
  grep -qw AF_NETLINK <<<"$families" ||
    fail "$1: RestrictAddressFamilies=$families leaves out AF_NETLINK, so hot-plug is off under systemd"
  for family in AF_INET AF_INET6 AF_UNIX; do
    grep -qw "$family" <<<"$families" || fail "$1: RestrictAddressFamilies=$families leaves out $family"
  done
  grep -qx 'LimitNOFILE=8192' "$1" || fail "$1: no LimitNOFILE=8192 (the room max_connections is checked against)"
}
