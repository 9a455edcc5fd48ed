#!/bin/bash
# The engine's worker pool and the streaming interface's tests under
# ThreadSanitizer (g++, which links its runtime into the shared library too).
# Only the two test programs are built: g++ warns falsely in other tests
# when it instruments them.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target engine_tests host_tests
ctest --preset tsan
