#!/usr/bin/env bash
# Checks that a built wheel runs where the system has no oneTBB: every shared library the
# extension needs comes with the wheel, with one of its declared dependencies, or with the C and
# C++ runtimes that every Linux system has.
#
#   bash scripts/check_wheel.sh [WHEEL]     (run as root; default: builds one into dist/ first)
#
# It installs the wheel into a fresh virtual environment (no system site-packages) and then, in a
# private mount namespace (unshare -m; needs root) in which the system's libtbb is replaced by an
# empty file, lists how the extension's libraries resolve (ldd) and runs a worker-pool function.
# As a control it removes the `tbb` package and expects the import to fail in the same namespace,
# which shows that the system's copy really was out of reach. It then installs the wheel with
# `pip install --target DIR`, which pip fills without the `tbb` package's library (the files a
# wheel puts in <prefix>/lib), and expects the import from DIR to fail in the same namespace:
# that is why --target is not supported. Last it prints `auditwheel show`, whose platform tag is
# the wheel's floor. Everything but the wheel it built, which it adds to dist/ for use (leaving
# the rest of dist/ alone), lives in a temporary folder that is removed on exit.
set -euo pipefail
cd "$(dirname "$0")/.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

wheel="${1:-}"
if [ -z "$wheel" ]; then
    # Built alone in a folder of its own, then added to dist/: whatever else dist/ holds stays.
    python3 -m pip wheel -q --disable-pip-version-check --no-deps -w "$work/built" .
    built="$(ls "$work"/built/ombrel-*.whl)"
    mkdir -p dist
    cp "$built" dist/
    wheel="dist/$(basename "$built")"
fi
wheel="$(realpath "$wheel")"

python3 -m venv "$work/venv"
py="$work/venv/bin/python"
pip_install() { "$py" -m pip install -q --disable-pip-version-check "$@"; }
pip_install "$wheel"

# Every file the system's libtbb.so.12 resolves to, to be hidden inside the namespace.
hide="$(ldconfig -p | awk '/libtbb\.so\.12 /{print $NF}' | xargs -r realpath | sort -u)"
probe='
import sys
import numpy as np
from ombrel import _core
assert _core.__file__.startswith(sys.argv[1]), _core.__file__
n = 1 << 16
words = _core.cpu_words(7, 1, 0, n, 0)     # a worker-pool loop
assert words.shape == (4 * n,) and words.dtype == np.uint32
print("pool ok:", _core.__file__)
'
in_namespace() {
    # $1: what the probe must do (pass or fail); $2: the folder the module must come from, put
    # first on PYTHONPATH unless it is the virtual environment itself.
    local path=()
    [ "$2" = "$work/venv" ] || path=("PYTHONPATH=$2")
    env "${path[@]}" unshare -m bash -s "$1" "$py" "$probe" "$2" $hide <<'SCRIPT'
set -euo pipefail
want="$1"; py="$2"; probe="$3"; where="$4"; shift 4
for f in "$@"; do mount --bind /dev/null "$f"; done
so="$("$py" -c 'import importlib.util as u; print(u.find_spec("ombrel._core").origin)')"
echo "hidden: $*"
echo "ldd $so:"
ldd "$so" 2>&1 | sed "s/^/    /" || true
if "$py" -c "$probe" "$where"; then got=pass; else got=fail; fi
echo "expected $want, got $got"
[ "$got" = "$want" ]
SCRIPT
}
# A run that must fail prints its tail only (no traceback), or all of it when it passes.
expect_failure() {
    if ! in_namespace fail "$1" >"$work/control.log" 2>&1; then
        cat "$work/control.log"
        exit 1
    fi
    grep -v '^Traceback\|^  \|^    ' "$work/control.log"
}

echo "== with the wheel's dependencies"
in_namespace pass "$work/venv"
echo "== control: the tbb package removed"
"$py" -m pip uninstall -q -y tbb
expect_failure "$work/venv"
pip_install tbb

echo "== pip install --target: pip leaves the tbb package's library out, so the import fails"
pip_install --target "$work/target" "$wheel"
if find "$work/target" -name 'libtbb.so*' | grep -q .; then
    echo "pip install --target now installs libtbb: --target works, say so in README.md"
    exit 1
fi
expect_failure "$work/target"

echo "== auditwheel show"
pip_install auditwheel
"$work/venv/bin/auditwheel" show "$wheel"
