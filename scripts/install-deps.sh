#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests, the benchmarks and the fuzz targets need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
  build-essential cmake ninja-build git ca-certificates \
  libboost1.81-dev \
  libspdlog-dev libfmt-dev libzstd-dev libtbb-dev libtomlplusplus-dev \
  libpython3.11-dev python3.11 libpython3.11-stdlib \
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libgtest-dev libgmock-dev libbenchmark-dev ghdl \
  python3 python3-websockets clang-format \
  clang-14 libclang-rt-14-dev
