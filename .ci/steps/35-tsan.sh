#!/bin/bash
# The engine's worker pool and the streaming interface's threaded tests
# (labels engine and host) under ThreadSanitizer (g++, which links its runtime into the shared library too).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan
ctest --preset tsan
