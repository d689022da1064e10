#!/usr/bin/env bash
# Installs the Debian packages of the given lists (files beside this script; by default
# debian-packages.txt, what building and running the viewer needs) that are missing.
# Installing needs root: run as root, or with sudo.
# No service is left running or enabled: a package that comes with one (orthanc) is installed
# without starting it, and its units are disabled afterwards.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
if [ ${#lists[@]} -eq 0 ]; then lists=(debian-packages.txt); fi
pkgs=()
for list in "${lists[@]}"; do
  mapfile -t -O "${#pkgs[@]}" pkgs < <(grep -vE '^\s*(#|$)' "$here/$list")
done
# One dpkg-query for the whole list: each call reads dpkg's whole database (about half a second).
declare -A installed=()
while read -r name status; do
  if [ "$status" = "install ok installed" ]; then installed[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${pkgs[@]}" 2>/dev/null || true)
missing=()
for p in "${pkgs[@]}"; do
  if [ -z "${installed[$p]:-}" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "Installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# invoke-rc.d asks policy-rc.d whether a package may start its service; 101 says no. Only while
# these packages install, and only when the machine has no policy of its own.
policy=/usr/sbin/policy-rc.d
own_policy=0
restore_policy() { if [ "$own_policy" -eq 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
trap restore_policy EXIT
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
restore_policy
own_policy=0

# The packages just installed enable their services for the next boot: disable them, and stop
# any that started anyway.
for p in "${missing[@]}"; do
  while read -r path; do
    case "$path" in
      /lib/systemd/system/*.service | /usr/lib/systemd/system/*.service)
        unit=$(basename "$path")
        if command -v systemctl >/dev/null; then
          if [ -d /run/systemd/system ]; then
            "${sudo_cmd[@]}" systemctl disable --now "$unit" >/dev/null 2>&1 || true
          else
            "${sudo_cmd[@]}" systemctl disable "$unit" >/dev/null 2>&1 || true
          fi
        fi
        echo "Left $unit disabled and stopped (from $p)"
        ;;
      /etc/init.d/*)
        "${sudo_cmd[@]}" update-rc.d "$(basename "$path")" disable >/dev/null 2>&1 || true
        ;;
    esac
  done < <(dpkg -L "$p" 2>/dev/null | grep -E '^(/usr)?/lib/systemd/system/[^/]+\.service$|^/etc/init\.d/[^/]+$' || true)
done
