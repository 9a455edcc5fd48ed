#!/bin/bash
# Debian package: builds it with CPack from a release build for /usr, checks
# its contents and lintian's verdict, installs it, uses the installed command
# and library, and removes it again.
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

apt-get install -y -qq --no-install-recommends pkg-config lintian dpkg-dev file man-db make >/dev/null

build=build/package
rm -rf "$build"
# The compiler and linker flags Debian builds its packages with (hardening).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEX_WERROR=ON \
          -DCMAKE_INSTALL_PREFIX=/usr -DQUORVEX_BUILD_BENCH=OFF >/dev/null
# What gets installed, and the install tests (the other suites ran already).
cmake --build "$build" --target quorvex quorvex_cli quorvex_install_files install_docs_tests
# The install-tree tests, now with pkg-config present.
ctest --test-dir "$build" -L install --output-on-failure

(cd "$build" && cpack -G DEB)
deb=$(cd "$build" && ls quorvex_*_"$(dpkg --print-architecture)".deb)
version=$(dpkg-deb --field "$build/$deb" Version)
upstream=${version%-*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

echo "---- dpkg-deb --info $deb"
dpkg-deb --info "$build/$deb"
echo "---- dpkg-deb --contents $deb"
dpkg-deb --contents "$build/$deb" | tee "$build/contents.txt"
files=$(awk '{print $6}' "$build/contents.txt" | sed 's|^\./|/|')
for f in /usr/bin/quorvex \
         "/usr/lib/$multiarch/libquorvex.so.$upstream" "/usr/lib/$multiarch/libquorvex.so.1" \
         "/usr/lib/$multiarch/libquorvex.so" /usr/include/quorvex/quorvex.h \
         "/usr/lib/$multiarch/pkgconfig/quorvex.pc" \
         "/usr/lib/$multiarch/cmake/Quorvex/QuorvexConfig.cmake" \
         "/usr/lib/$multiarch/cmake/Quorvex/QuorvexConfigVersion.cmake" \
         "/usr/lib/$multiarch/cmake/Quorvex/QuorvexTargets.cmake" \
         /usr/share/man/man1/quorvex.1.gz /usr/share/doc/quorvex/README.md /usr/share/doc/quorvex/LICENSE \
         /usr/share/doc/quorvex/copyright /usr/share/doc/quorvex/changelog.Debian.gz \
         /usr/share/lintian/overrides/quorvex; do
    grep -Fxq -- "$f" <<<"$files" || { echo "missing from the package: $f"; exit 1; }
done
if grep -E '/src/|quorvex_core|\.a$|/(splitter|context|bit_writer|dispatcher)\.h$' <<<"$files"; then
    echo "the package holds internal files"
    exit 1
fi
dpkg-deb --ctrl-tarfile "$build/$deb" | tar -t | grep -qx './triggers' || { echo "no triggers file"; exit 1; }
depends=$(dpkg-deb --field "$build/$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || { echo "no dependencies from dpkg-shlibdeps: '$depends'"; exit 1; }

echo "---- lintian $deb"
lintian --fail-on error,warning "$build/$deb"
echo "lintian: no errors or warnings; overridden tags (reasons in cmake/debian/lintian-overrides):"
lintian --fail-on none --show-overrides "$build/$deb"

(cd "$build" && apt-get install -y -qq "./$deb" >/dev/null)
trap 'apt-get remove -y -qq --purge quorvex >/dev/null 2>&1 || true' EXIT
command -v quorvex
quorvex --version
quorvex --version | grep -q "^quorvex $upstream\$"
test -f /usr/share/man/man1/quorvex.1.gz
test -f /usr/share/doc/quorvex/copyright
test "$(pkg-config --modversion quorvex)" = "$upstream"

# The installed command and a program built against the installed package
# (CMake finds it with no hint; the Makefile through pkg-config) write the
# expected output.
work=$(mktemp -d)
input=tests/data/m2_qcif_closedgop.m2v
expected=tests/data/expected/m2_qcif_closedgop.m2v.out
quorvex -o "$work/command.out" "$input"
cmp "$work/command.out" "$expected"
cmake -S tests/install/consumer -B "$work/consumer" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/host" "$input" "$work/host.out"
cmp "$work/host.out" "$expected"
make -s -C "$work" -f "$PWD/tests/install/consumer/Makefile" SRC="$PWD/tests/install/consumer"
mv "$work/host" "$work/host-pc"
"$work/host-pc" "$input" "$work/host-pc.out"
cmp "$work/host-pc.out" "$expected"
rm -rf "$work"
echo "installed package: command, CMake and pkg-config hosts give the expected output"

apt-get remove -y -qq --purge quorvex >/dev/null
trap - EXIT
if [[ -e /usr/bin/quorvex || -e "/usr/lib/$multiarch/libquorvex.so.1" ]]; then
    echo "files left after removing the package"
    exit 1
fi
echo "package removed cleanly"
