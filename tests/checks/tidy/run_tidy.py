#!/usr/bin/env python3
"""Runs clang-tidy over the product's own sources and fails on a finding.

    run_tidy.py SOURCE_DIR BUILD_DIR [--jobs N] [--baseline FILE] [FILE_REGEX]

The checks are the root .clang-tidy's. Every translation unit of the
compilation database under src/, rtc/ and context/ (each batch the build
compiles as one standing for its sources) is analysed, as many at
once as --jobs says (default: every core); a finding in one of our own
headers (not in the build tree's generated ones) is reported once, however
many units include it. FILE_REGEX limits the run to the units whose path
(relative to SOURCE_DIR) it matches, for a quick look at one folder.

A function longer than the size check's threshold fails the run unless the
baseline (long_functions.txt beside this script) names it; a named one fails
only when it grew past the length written there. One that shrank, or is no
longer over the threshold, is reported so that its line can be lowered or
removed.

A unit's findings are kept in a cache (TAVIX_TIDY_CACHE, else
~/.cache/tavix/tidy) under a key made of clang-tidy's version, the checks'
configuration, the unit's compile command and the content of every file the
build's dependency record says the unit reads. A unit whose key is kept is
not analysed again, so a run after a change analyses only the units it
reaches. A unit without a valid dependency record (not built, or changed
since) is always analysed. Keys not used for 30 days are removed.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

OWN_FOLDERS = ("src", "rtc", "context", "web")
HERE = Path(__file__).resolve().parent
COMPAT_HEADER = HERE / "clang14_compat.hpp"
SIZE_CHECK = "readability-function-size"

# path:line:col: warning|error: message [check]
DIAGNOSTIC = re.compile(r"^(?P<path>/[^:]+):(?P<line>\d+):(?P<col>\d+): (?P<level>warning|error): "
                        r"(?P<message>.*?) \[(?P<check>[^\]]+)\]$")
# The size check's note under its warning.
LINES_NOTE = re.compile(r"^[^:]+:\d+:\d+: note: (?P<lines>\d+) lines including whitespace and comments")
SIZE_MESSAGE = re.compile(r"^function '(?P<name>.+)' exceeds recommended size/complexity thresholds$")


@dataclass(frozen=True)
class Finding:
    path: str  # relative to the source tree
    line: int
    column: int
    level: str
    check: str
    message: str
    text: str  # the whole diagnostic as clang-tidy printed it, notes included


def parse_args() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("source_dir", type=Path)
    parser.add_argument("build_dir", type=Path)
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("TAVIX_TIDY_JOBS", "0")) or os.cpu_count())
    parser.add_argument("--baseline", type=Path, default=HERE / "long_functions.txt")
    parser.add_argument("--clang-tidy", default=os.environ.get("TAVIX_CLANG_TIDY", "clang-tidy"))
    default_cache = os.environ.get("TAVIX_TIDY_CACHE") or str(Path.home() / ".cache" / "tavix" / "tidy")
    parser.add_argument("--cache", type=Path, default=Path(default_cache),
                        help="where findings are kept between runs; an empty string turns the cache off")
    parser.add_argument("file_regex", nargs="?", default="")
    return parser.parse_args()


# A batch of sources the build compiles as one (cmake/TavixUnity.cmake) is
# one entry of the compilation database; it includes its sources by their
# paths relative to it.
BATCH_INCLUDE = re.compile(r'^#include "(?P<path>[^"]+)"$')
# Where the database with each batch's sources in its place is written, in
# the build tree: clang-tidy finds each unit's command there.
TIDY_DATABASE = "tidy"


def database_entries(build_dir: Path) -> list[dict]:
    """The build's compilation database, each batch standing for its sources.

    A batched source is analysed alone with its batch's command (the same
    flags and definitions), so one that compiles only after a neighbour's
    includes fails to parse here. Its dependency record is the batch's
    object, which reads everything each of its sources reads.
    """
    database = build_dir / "compile_commands.json"
    if not database.is_file():
        sys.exit(f"{database} is missing: configure first (cmake --preset release)")
    entries: list[dict] = []
    for entry in json.loads(database.read_text()):
        batch = Path(entry["directory"], entry["file"])
        if not batch.parent.name.endswith("_batches") or not batch.is_file():
            entries.append(entry)
            continue
        for line in batch.read_text().splitlines():
            match = BATCH_INCLUDE.match(line)
            if not match:
                continue
            source = str((batch.parent / match["path"]).resolve())
            words = shlex.split(entry["command"])
            words[words.index("-c") + 1] = source
            entries.append({**entry, "file": source, "command": shlex.join(words)})
    return entries


def write_tidy_database(build_dir: Path, entries: list[dict]) -> None:
    folder = build_dir / TIDY_DATABASE
    folder.mkdir(exist_ok=True)
    partial = folder / f"compile_commands.json.{os.getpid()}"
    partial.write_text(json.dumps(entries, indent=1))
    partial.replace(folder / "compile_commands.json")


def units(source_dir: Path, build_dir: Path, entries: list[dict], file_regex: str) -> list[Path]:
    # Generated sources the build writes (protocol code, embedded assets) are
    # not analysed, but their presence says the build has run: without the
    # generated headers every unit that includes one fails to parse.
    missing = sorted({e["file"] for e in entries if Path(e["file"]).is_relative_to(build_dir)
                      and not Path(e["file"]).exists() and "_batches" not in e["file"]})
    if missing:
        sys.exit(f"{missing[0]} and {len(missing) - 1} more generated file(s) are missing: build first "
                 "(cmake --build --preset release --target tavix_suites)")
    wanted = re.compile(file_regex) if file_regex else None
    found: set[Path] = set()
    for entry in entries:
        path = Path(entry["directory"], entry["file"]).resolve()
        if path.is_relative_to(build_dir) or not path.is_relative_to(source_dir):
            continue
        relative = path.relative_to(source_dir)
        if relative.parts[0] not in OWN_FOLDERS:
            continue
        if wanted and not wanted.search(str(relative)):
            continue
        found.add(path)
    return sorted(found)


def tidy_arguments(build_dir: Path, header_filter: str) -> list[str]:
    return [f"-p={build_dir / TIDY_DATABASE}", f"--header-filter={header_filter}",
            # The build's -Werror would turn clang's own warnings (not GCC's,
            # which the build is held to) into errors here.
            "--extra-arg=-Wno-error", "--extra-arg=-Wno-unknown-warning-option",
            f"--extra-arg=-include{COMPAT_HEADER}"]


def run_one(clang_tidy: str, build_dir: Path, header_filter: str, unit: Path) -> tuple[Path, int, str, float]:
    start = time.monotonic()
    result = subprocess.run([clang_tidy, "--quiet", *tidy_arguments(build_dir, header_filter), str(unit)],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=False)
    return unit, result.returncode, result.stdout, time.monotonic() - start


class FindingsCache:
    """Each unit's clang-tidy output, kept under a key of everything it read.

    The key's parts that name the tree are written relative to it, and so is
    the output, so a clone at another path finds what an earlier clone kept.
    """

    KEEP_DAYS = 30

    def __init__(self, folder: Path, clang_tidy: str, source_dir: Path, build_dir: Path, header_filter: str,
                 entries: list[dict]):
        self.folder = folder
        self.source_dir = str(source_dir)
        self.build_dir = str(build_dir)
        self.file_hashes: dict[str, str] = {}
        version = subprocess.run([clang_tidy, "--version"], stdout=subprocess.PIPE, text=True, check=False).stdout
        checks = source_dir / ".clang-tidy"
        config = checks.read_bytes() if checks.exists() else b""
        common = hashlib.sha256()
        for part in (version.encode(), config, COMPAT_HEADER.read_bytes(), Path(__file__).read_bytes(),
                     # The header filter holds the tree's path as a pattern,
                     # escaped, which may or may not read as the path itself:
                     # the plain paths go first, the build's inside the tree's.
                     self.relative(" ".join(tidy_arguments(build_dir, header_filter)))
                     .replace(re.escape(self.source_dir), "<source>").encode()):
            common.update(hashlib.sha256(part).digest())
        self.common = common.hexdigest()
        self.commands = {Path(e["directory"], e["file"]).resolve(): e
                         for e in entries}
        self.deps = self.read_deps(build_dir)

    def relative(self, text: str) -> str:
        return text.replace(self.build_dir, "<build>").replace(self.source_dir, "<source>")

    @staticmethod
    def read_deps(build_dir: Path) -> dict[str, list[str]]:
        """Object (as the build names it) to the files it read, for valid records only."""
        result = subprocess.run(["ninja", "-C", str(build_dir), "-t", "deps"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, check=False)
        deps: dict[str, list[str]] = {}
        current: list[str] | None = None
        for line in result.stdout.splitlines():
            if line.startswith("    ") and current is not None:
                current.append(line.strip())
            elif line and not line.startswith(" "):
                target, _, state = line.partition(": #deps ")
                current = [] if state.endswith("(VALID)") else None
                if current is not None:
                    deps[target] = current
            else:
                current = None
        return deps

    def file_hash(self, path: str) -> str | None:
        known = self.file_hashes.get(path)
        if known is None:
            try:
                known = hashlib.sha256(Path(path).read_bytes()).hexdigest()
            except OSError:
                return None
            self.file_hashes[path] = known
        return known

    def files_read(self, unit: Path) -> list[str]:
        """What the build recorded the unit reads (none when it has no record)."""
        entry = self.commands.get(unit)
        if entry is None:
            return []
        words = shlex.split(entry["command"])
        if "-o" not in words:
            return []
        return self.deps.get(words[words.index("-o") + 1], [])

    def key(self, unit: Path) -> str | None:
        entry = self.commands.get(unit)
        read = self.files_read(unit)
        if entry is None or not read:
            return None
        digest = hashlib.sha256(self.common.encode())
        digest.update(self.relative(entry["command"]).encode())
        for name in sorted(read):
            path = os.path.normpath(os.path.join(entry["directory"], name))
            content = self.file_hash(path)
            if content is None:
                return None
            digest.update(f"{self.relative(path)}\0{content}\0".encode())
        return digest.hexdigest()

    def get(self, key: str) -> tuple[int, str] | None:
        path = self.folder / key[:2] / key
        try:
            kept = json.loads(path.read_text())
            os.utime(path)
        except (OSError, ValueError):
            return None
        output = kept["output"].replace("<build>", self.build_dir).replace("<source>", self.source_dir)
        return kept["status"], output

    def put(self, key: str, status: int, output: str) -> None:
        path = self.folder / key[:2] / key
        try:
            path.parent.mkdir(parents=True, exist_ok=True)
            partial = path.with_suffix(f".{os.getpid()}")
            partial.write_text(json.dumps({"status": status, "output": self.relative(output)}))
            partial.replace(path)
        except OSError:
            pass  # a cache that cannot be written costs time, not a result

    def prune(self) -> None:
        limit = time.time() - self.KEEP_DAYS * 86400
        for path in self.folder.glob("*/*"):
            try:
                if path.stat().st_mtime < limit:
                    path.unlink()
            except OSError:
                pass


def findings_of(output: str, source_dir: Path) -> list[Finding]:
    findings: list[Finding] = []
    current: list[str] | None = None
    head = None

    def close() -> None:
        if head is not None and current is not None:
            path = Path(head["path"]).resolve()
            relative = str(path.relative_to(source_dir)) if path.is_relative_to(source_dir) else str(path)
            findings.append(Finding(relative, int(head["line"]), int(head["col"]), head["level"], head["check"],
                                    head["message"], "\n".join(current)))

    for line in output.splitlines():
        match = DIAGNOSTIC.match(line)
        if match:
            close()
            head, current = match, [line]
        elif current is not None:
            current.append(line)
    close()
    return findings


def lines_of(finding: Finding) -> int:
    for line in finding.text.splitlines():
        match = LINES_NOTE.match(line)
        if match:
            return int(match["lines"])
    return 0


def read_baseline(path: Path) -> dict[tuple[str, str], list[int]]:
    """Each line: FILE FUNCTION LINES (FUNCTION may hold spaces)."""
    baseline: dict[tuple[str, str], list[int]] = collections.defaultdict(list)
    if not path.exists():
        return baseline
    for number, raw in enumerate(path.read_text().splitlines(), 1):
        text = raw.strip()
        if not text or text.startswith("#"):
            continue
        parts = text.split()
        if len(parts) < 3 or not parts[-1].isdigit():
            sys.exit(f"{path}:{number}: expected FILE FUNCTION LINES, got {raw!r}")
        baseline[(parts[0], " ".join(parts[1:-1]))].append(int(parts[-1]))
    return baseline


def compare_sizes(sizes: list[Finding], baseline: dict[tuple[str, str], list[int]]) -> tuple[list[str], list[str]]:
    """The failures (new or grown functions) and the notes (shrunk or gone)."""
    failures: list[str] = []
    notes: list[str] = []
    measured: dict[tuple[str, str], list[tuple[int, Finding]]] = collections.defaultdict(list)
    for finding in sizes:
        match = SIZE_MESSAGE.match(finding.message)
        name = match["name"] if match else finding.message
        measured[(finding.path, name)].append((lines_of(finding), finding))
    for key in sorted(set(measured) | set(baseline)):
        path, name = key
        now = sorted(measured.get(key, []), key=lambda item: -item[0])
        allowed = sorted(baseline.get(key, []), reverse=True)
        # Several functions of one name in one file (lambdas, overloads) are
        # paired longest with longest.
        for index, (lines, finding) in enumerate(now):
            where = f"{path}:{finding.line}: {name}"
            if index >= len(allowed):
                failures.append(f"{where} is {lines} lines long: a new function over the threshold "
                                f"(split it up; {SIZE_CHECK})")
            elif lines > allowed[index]:
                failures.append(f"{where} grew from {allowed[index]} to {lines} lines: a listed function "
                                "may only shrink")
            elif lines < allowed[index]:
                notes.append(f"{where} shrank from {allowed[index]} to {lines} lines: lower its figure in the "
                             "baseline")
        for lines in allowed[len(now):]:
            notes.append(f"{path}: {name} (listed at {lines} lines) is no longer over the threshold: "
                         "remove its line from the baseline")
    return failures, notes


def main() -> int:
    args = parse_args()
    source_dir = args.source_dir.resolve()
    build_dir = args.build_dir.resolve()
    if shutil.which(args.clang_tidy) is None:
        sys.exit(f"{args.clang_tidy} is not installed (Debian package clang-tidy)")
    entries = database_entries(build_dir)
    todo = units(source_dir, build_dir, entries, args.file_regex)
    if not todo:
        sys.exit("no translation unit of the product in the compilation database")
    write_tidy_database(build_dir, entries)
    # Our own headers, not the ones the build generates under build/.
    header_filter = "^" + re.escape(str(source_dir)) + "/(" + "|".join(OWN_FOLDERS) + ")/"
    start = time.monotonic()
    cache = (FindingsCache(args.cache, args.clang_tidy, source_dir, build_dir, header_filter, entries)
             if str(args.cache) not in ("", ".") else None)
    outputs: list[tuple[Path, int, str, float]] = []
    keys: dict[Path, str] = {}
    analyse: list[Path] = []
    for unit in todo:
        key = cache.key(unit) if cache else None
        kept = cache.get(key) if cache and key else None
        if kept is not None:
            outputs.append((unit, kept[0], kept[1], 0.0))
            continue
        if key:
            keys[unit] = key
        analyse.append(unit)
    # The units that read the most go first (clang-tidy's time follows what
    # it parses), so that the run does not end on one long unit.
    if cache:
        analyse.sort(key=lambda unit: -len(cache.files_read(unit)))
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_one, args.clang_tidy, build_dir, header_filter, unit) for unit in analyse]
        for future in concurrent.futures.as_completed(futures):
            unit, status, output, took = future.result()
            outputs.append((unit, status, output, took))
            # Only a run that clang-tidy finished is kept: one that could not
            # parse the unit says nothing of the next, and one a signal ended
            # (the run beside the builds is ended so) may have printed part
            # of its findings.
            if cache and unit in keys and status >= 0 and (
                    status == 0 or any(DIAGNOSTIC.match(line) for line in output.splitlines())):
                cache.put(keys[unit], status, output)
    if cache:
        cache.prune()
    wall = time.monotonic() - start

    unparsed: list[str] = []
    seen: set[tuple[str, int, int, str, str]] = set()
    findings: list[Finding] = []
    for unit, status, output, _ in outputs:
        for finding in findings_of(output, source_dir):
            key = (finding.path, finding.line, finding.column, finding.check, finding.message)
            if key not in seen:
                seen.add(key)
                findings.append(finding)
        if status != 0 and not any(f.level == "error" for f in findings_of(output, source_dir)):
            unparsed.append(f"{unit.relative_to(source_dir)}: clang-tidy exited with {status}\n{output}")
    findings.sort(key=lambda f: (f.path, f.line, f.column, f.check))

    sizes = [f for f in findings if f.check == SIZE_CHECK]
    others = [f for f in findings if f.check != SIZE_CHECK]
    size_failures, size_notes = compare_sizes(sizes, read_baseline(args.baseline))
    # A partial run (FILE_REGEX) sees only some of the listed functions.
    if args.file_regex:
        size_notes = [n for n in size_notes if "no longer over" not in n]

    for finding in others:
        print(finding.text)
    for text in unparsed:
        print(text)
    for text in size_failures + size_notes:
        print(text)

    slowest = sorted(outputs, key=lambda item: -item[3])[:5]
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    print(f"\n{len(todo)} translation unit(s), {len(todo) - len(analyse)} of them from the cache, in {wall:.0f} s "
          f"at {args.jobs} at once "
          f"({(used.ru_utime + used.ru_stime) / 60:.1f} min of processor time); slowest: " +
          ", ".join(f"{unit.relative_to(source_dir)} {took:.0f} s" for unit, _, _, took in slowest))
    by_check = collections.Counter(f.check for f in others)
    if others or unparsed or size_failures:
        summary = ", ".join(f"{count} {check}" for check, count in sorted(by_check.items()))
        print(f"FAILED: {len(others)} finding(s){': ' + summary if summary else ''}; "
              f"{len(size_failures)} function(s) over the size threshold beyond the baseline; "
              f"{len(unparsed)} unit(s) clang-tidy could not run on")
        return 1
    print("no finding")
    return 0


if __name__ == "__main__":
    sys.exit(main())
