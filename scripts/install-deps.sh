#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-thread-dev libboost-filesystem-dev libboost-date-time-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev liblzma-dev
  libexpat1-dev libpcre3-dev protobuf-compiler libprotobuf-dev uuid-dev
  libcairo2-dev libpango1.0-dev libx11-dev
  xvfb x11-apps xdotool libxtst-dev fonts-noto-cjk
  libcpp-httplib-dev
  curl
  libunwind-dev
  zip unzip
  locales
  # What the program starts by default (its settings FolderChooser,
  # UrlOpener and ElevationHelper): the install form's folder chooser, the
  # links of the form and of the error screen, the elevated restart (pkexec,
  # and polkit, which it asks over the system bus; the elevation test runs
  # them on a private bus).
  zenity xdg-utils pkexec polkitd dbus-daemon dbus-bin
  # The big-integer tests check against Python's integers and make their
  # RSA keys with the openssl command.
  python3 openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The JSON and log tests check number output under a comma-decimal locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf8$'; then
  echo "install-deps: generating de_DE.UTF-8"
  if [ -f /etc/locale.gen ]; then
    $SUDO sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
    $SUDO locale-gen >/dev/null
  else
    $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
  fi
fi
