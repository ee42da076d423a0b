#!/usr/bin/env bash
# Sets up a fresh machine, builds the gateway and starts the desktop launcher. The launcher keeps its
# state (database, keys, images) in $OV_IMAGE_GATEWAY_DIR, or else in
# ${LOCALAPPDATA:-~/AppData/Local}/Orvessa/OVPlotweaveImageGateway, serves on
# 127.0.0.1:${OV_IMAGE_GATEWAY_PORT:-5506} and opens the dashboard in the default browser.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# build/ holds only this build (scripts/test.sh builds elsewhere); every option is still set, so a
# tree someone configured by hand is brought back to this form.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUEN_MARK_BUILD_TESTS=OFF -DQUEN_MARK_BUILD_BENCH=OFF \
  -DQUEN_MARK_SANITIZE= -DQUEN_MARK_WERROR=OFF -DQUEN_MARK_FUZZ=OFF
cmake --build build -j "$(nproc)" --target launcher image_gateway_cli dashboard_files
exec ./build/OVPlotweaveImageGateway
