"""Shared fixtures.

tests/cpp is built once per session: `probe` drives the plain C++ helpers bit for bit without the
Python extension, and `native_driver(module)` drives the internals of src/<module>.cpp.
"""

import os
import pathlib
import shutil
import subprocess

import pytest

TESTS = pathlib.Path(__file__).resolve().parent


def probe_env():
    # ln_fact is asked for tables that cannot be allocated; under AddressSanitizer (built in, or
    # preloaded into the interpreter and inherited) such a request must fail like malloc does.
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = ":".join(
        filter(None, [env.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1"])
    )
    env.setdefault("UBSAN_OPTIONS", "halt_on_error=1:print_stacktrace=1")
    return env


class Probe:
    """Sends a batch of command lines to one driver process and returns its answer lines."""

    def __init__(self, exe):
        self.exe = exe

    def run(self, lines):
        """Returns (answers, stderr text) for the batch."""
        lines = list(lines)
        for line in lines:
            assert "\n" not in line, line
        done = subprocess.run(
            [self.exe],
            input="".join(line + "\n" for line in lines),
            capture_output=True,
            text=True,
            check=True,
            env=probe_env(),
        )
        answers = done.stdout.split("\n")
        assert answers[-1] == ""
        answers = answers[:-1]
        assert len(answers) == len(lines), done.stderr
        return answers, done.stderr

    def __call__(self, lines):
        return self.run(lines)[0]

    def one(self, line):
        return self([line])[0]


@pytest.fixture(scope="session")
def cpp_build(tmp_path_factory):
    """The build folder of tests/cpp, with the probe and every <module>_driver in it."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed")
    build = tmp_path_factory.mktemp("cpp-build")
    configure = [cmake, "-S", str(TESTS / "cpp"), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release"]
    sanitize = os.environ.get("OMBREL_SANITIZE")
    if sanitize:  # the same switch as the extension's build, e.g. address,undefined
        flags = f"-fsanitize={sanitize} -fno-omit-frame-pointer -fno-sanitize-recover=all"
        configure += [
            f"-DCMAKE_CXX_FLAGS={flags}",
            f"-DCMAKE_EXE_LINKER_FLAGS=-fsanitize={sanitize}",
        ]
    for step in (
        configure,
        # A bare --parallel lets make start every compile at once (dozens of g++ at 0.5 GB each).
        [cmake, "--build", str(build), "--parallel", str(len(os.sched_getaffinity(0)))],
    ):
        done = subprocess.run(step, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"building the C++ drivers failed:\n{done.stdout}\n{done.stderr}")
    return build


@pytest.fixture(scope="session")
def probe(cpp_build):
    return Probe(str(cpp_build / "probe"))


@pytest.fixture(scope="session")
def native_driver(cpp_build):
    """native_driver("herm") is a Probe on the executable built from tests/cpp/herm_driver.cpp."""

    def driver(module):
        return Probe(str(cpp_build / f"{module}_driver"))

    return driver


@pytest.fixture(scope="session")
def herm_native(native_driver):
    """herm_native("eig", ...) sends one line to the Hermitian driver and returns its answer words."""
    driver = native_driver("herm")

    def call(*parts):
        return driver.one(" ".join(str(p) for p in parts)).split()[1:]

    return call
