#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
# Idempotent and non-interactive.
set -euo pipefail
packages=(cmake g++ make pkg-config openssl libssl-dev libgtest-dev libgmock-dev libbenchmark-dev
          libkrb5-dev krb5-kdc krb5-admin-server krb5-user libcrypt-dev libpq-dev postgresql-15
          python3 python3-dev python3-gssapi python3-psycopg2 python3-pytest procps
          python3-pip python3-setuptools python3-wheel python3-build valgrind)
missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
