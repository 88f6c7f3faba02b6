#!/usr/bin/env python3
"""The tidy check's cache, on a one-unit tree built for real.

    tidy_cache_test.py SOURCE_DIR

A kept result must be used only while everything the unit reads is the same:
a second run takes it from the cache, a clone of the tree at another path
does too, and a header the unit includes that gains a finding is analysed
again and fails the run.
"""

from __future__ import annotations

import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
RUN_TIDY = HERE / "run_tidy.py"

CMAKE_LISTS = """cmake_minimum_required(VERSION 3.20)
project(tidy_cache_fixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(unit STATIC src/unit.cpp)
"""
UNIT = '#include "unit.hpp"\nint twice(int value) { return value + value; }\n'
HEADER = "#pragma once\nint twice(int value);\n"
# bugprone-suspicious-semicolon: the if's body is the empty statement.
HEADER_WITH_FINDING = "#pragma once\nint twice(int value);\ninline int once(int value) {\n  if (value > 1);\n  return value;\n}\n"

# The build compiles some sources as one batch (cmake/TavixUnity.cmake): the
# database names the batch, and each of its sources is analysed.
BATCHED_CMAKE_LISTS = """cmake_minimum_required(VERSION 3.20)
project(tidy_batch_fixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(batch ${CMAKE_BINARY_DIR}/unit_batches/batch_0.cpp)
file(WRITE ${batch} "#undef kTarget\\n#include \\"../../src/unit.cpp\\"\\n#include \\"../../src/other.cpp\\"\\n")
add_library(unit STATIC ${batch})
"""
OTHER_WITH_FINDING = '#include "unit.hpp"\nint thrice(int value) {\n  if (value > 1);\n  return value + twice(value);\n}\n'


def fixture(tree: Path, source_dir: Path, cmake_lists: str, files: dict[str, str]) -> Path:
    """A tree with the repository's checks, CMAKE_LISTS and FILES (under src/), built."""
    (tree / "src").mkdir(parents=True)
    shutil.copy(source_dir / ".clang-tidy", tree / ".clang-tidy")
    (tree / "CMakeLists.txt").write_text(cmake_lists)
    for name, text in files.items():
        (tree / "src" / name).write_text(text)
    return build(tree)


def build(tree: Path) -> Path:
    build_dir = tree / "build"
    subprocess.run(["cmake", "-S", str(tree), "-B", str(build_dir), "-G", "Ninja"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(build_dir)], check=True, stdout=subprocess.DEVNULL)
    return build_dir


def tidy(tree: Path, build_dir: Path, cache: Path) -> tuple[int, str]:
    empty_baseline = tree / "baseline.txt"
    empty_baseline.write_text("")
    result = subprocess.run([sys.executable, str(RUN_TIDY), str(tree), str(build_dir), "--jobs", "1",
                             "--cache", str(cache), "--baseline", str(empty_baseline)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return result.returncode, result.stdout


def from_cache(output: str) -> int:
    match = re.search(r"(\d+) of them from the cache", output)
    if not match:
        sys.exit(f"the run did not say how many units came from the cache:\n{output}")
    return int(match[1])


def expect(condition: bool, what: str, output: str) -> None:
    if not condition:
        sys.exit(f"FAILED: {what}\n{output}")


def main() -> int:
    source_dir = Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="tidycache") as scratch:
        root = Path(scratch)
        cache = root / "cache"
        tree = root / "first"
        build_dir = fixture(tree, source_dir, CMAKE_LISTS, {"unit.cpp": UNIT, "unit.hpp": HEADER})

        status, output = tidy(tree, build_dir, cache)
        expect(status == 0 and from_cache(output) == 0, "the first run analyses the unit and passes", output)
        status, output = tidy(tree, build_dir, cache)
        expect(status == 0 and from_cache(output) == 1, "the second run takes the unit from the cache", output)

        # Another clone, at another path: the same sources, the same result.
        # Its name holds a character a pattern escapes and the first's holds
        # none, so the header filter's path reads differently in the two.
        clone = root / "second-clone"
        shutil.copytree(tree, clone, ignore=shutil.ignore_patterns("build"))
        clone_build = build(clone)
        status, output = tidy(clone, clone_build, cache)
        expect(status == 0 and from_cache(output) == 1, "a clone at another path takes the kept result", output)

        # A header of the unit changes: the unit is analysed again and its new
        # finding, in the header, is reported with this clone's path.
        (clone / "src" / "unit.hpp").write_text(HEADER_WITH_FINDING)
        subprocess.run(["ninja", "-C", str(clone_build)], check=True, stdout=subprocess.DEVNULL)
        status, output = tidy(clone, clone_build, cache)
        expect(status != 0 and from_cache(output) == 0 and "bugprone-suspicious-semicolon" in output
               and f"{clone}/src/unit.hpp" in output,
               "a changed header is analysed again and its finding fails the run", output)
        # The failing result is kept too, and reported again from the cache.
        status, output = tidy(clone, clone_build, cache)
        expect(status != 0 and from_cache(output) == 1 and f"{clone}/src/unit.hpp" in output,
               "a kept finding still fails the run", output)

        # A batch's sources are analysed one by one, each reported by its path.
        batched = root / "batched"
        batched_build = fixture(batched, source_dir, BATCHED_CMAKE_LISTS,
                                {"unit.cpp": UNIT, "unit.hpp": HEADER, "other.cpp": OTHER_WITH_FINDING})
        status, output = tidy(batched, batched_build, root / "batched-cache")
        expect(status != 0 and "2 translation unit(s)" in output and f"{batched}/src/other.cpp:3" in output
               and "bugprone-suspicious-semicolon" in output,
               "each source of a batch is analysed and a finding in one fails the run", output)

    print("the cache answers only for unchanged units, and a batch's sources are each analysed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
