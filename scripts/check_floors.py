#!/usr/bin/env python3
"""The floor check: which library may use which.

Every library stands on a floor and uses only libraries of lower floors;
libraries on one floor never use each other. Checked here:
  - every library's DEPS (tq_subsystem, tq_trace_probe_library, and
    target_link_libraries of the other libraries) in the CMakeLists.txt files;
  - every #include "..." of a source that is not test code.
A violation prints the file, what it uses and the rule, and the check fails.

Usage: scripts/check_floors.py [TREE]    (TREE: the source tree, default this one)

Test code may include anything: *_test.cpp, *_fuzz.cpp, test helper headers
(*_test_util.h, *_test_server.h, test_ports.h, test_wait.h) and the testing/
and testdata/ folders. The programs (control/tqd/, tools/) stand on top and
may use everything; benchmarks (bench/) and fuzz drivers (fuzz/) are not
checked.
"""

import os
import re
import sys

# ---------------------------------------------------------------- the table
#
# floor  library           folder
#   1    tq_runtime        runtime/
#   1    tq_trace          trace/ (the mechanism: values, claims, the
#                          probe-library recipe; the providers below)
#   2    tq_messaging      messaging/ (wire formats, message objects, ZMTP)
#   3    tq_engine         control/engine/ (cluster model, options, storage
#                          configuration, ClusterInterface, repl::Context,
#                          EnginePart, Notifier, statistics, node transport)
#   4    tq_messenger      messaging/messenger/
#   4    tq_coordinator    coordinator/
#   4    tq_target         target/
#   5    tq_fsstore        fsstore/       on tq_target
#   5    tq_vud            vud/           on tq_target
#   5    tq_repair         repair/        on tq_coordinator and tq_target
#   6    tq_control        control/ (service, conversion, callback client,
#                          block API, system monitor, start-up)
#   top  the programs      control/tqd/, tools/
FLOORS = [
    (1, "tq_runtime", "runtime/"),
    (1, "tq_trace", "trace/"),
    (2, "tq_messaging", "messaging/"),
    (3, "tq_engine", "control/engine/"),
    (4, "tq_messenger", "messaging/messenger/"),
    (4, "tq_coordinator", "coordinator/"),
    (4, "tq_target", "target/"),
    (5, "tq_fsstore", "fsstore/"),
    (5, "tq_vud", "vud/"),
    (5, "tq_repair", "repair/"),
    (6, "tq_control", "control/"),
]
TOP = 7
PROGRAMS = [("tqd", "control/tqd/"), ("tq_tools", "tools/")]

# Floor 1 is one room: the runtime emits through the trace mechanism, and
# the runtime's own providers read the runtime's types.
ONE_ROOM_FLOORS = {1}

# Floor-5 libraries stand on these floor-4 libraries only.
STANDS_ON = {
    "tq_fsstore": {"tq_target"},
    "tq_vud": {"tq_target"},
    "tq_repair": {"tq_coordinator", "tq_target"},
}

# Only the programs use the top library.
ONLY_PROGRAMS_USE = {"tq_control"}

# A tracepoint provider stands on the floor of the subsystem whose types its
# fields read: its header and its probe unit belong to that library.
# Providers not listed read no types above the runtime's (floor 1).
PROVIDERS = {
    "trace/log_wb_tp.h": "tq_messaging",
    "trace/tq_ts_tp.h": "tq_messaging",
    "trace/tq_device_store_tp.h": "tq_messaging",
    "trace/probes/tq_storage_probes.cpp": "tq_messaging",
    "trace/tq_request_tp.h": "tq_messaging",
    "trace/probes/tq_request_probes.cpp": "tq_coordinator",
    "trace/tq_request_records.h": "tq_coordinator",
    "trace/probes/tq_request_define.cpp": "tq_messaging",
    "trace/tq_tp.h": "tq_engine",
    "trace/tq_node_tp.h": "tq_engine",
    "trace/tp_records.h": "tq_engine",
    "trace/probes/tq_control_probes.cpp": "tq_engine",
    "trace/probes/tq_control_define.cpp": "tq_engine",
    "trace/tq_messenger_tp.h": "tq_messenger",
    "trace/probes/tq_messenger_probes.cpp": "tq_messenger",
    "trace/tq_device_tp.h": "tq_coordinator",
    "trace/probes/tq_device_probes.cpp": "tq_coordinator",
}

# Libraries that are no subsystem's own: the library whose floor they share.
OTHER_LIBRARIES = {
    "tq_trace_probes": "tq_trace",
    "tq_trace_probes_storage": "tq_messaging",
    "tq_trace_probes_request": "tq_coordinator",
    "tq_trace_define_request": "tq_messaging",
    "tq_trace_probes_control": "tq_engine",
    "tq_trace_define_control": "tq_engine",
    "tq_trace_probes_messenger": "tq_messenger",
    "tq_trace_probes_device": "tq_coordinator",
    "tq_control_proto": "tq_control",
}

# Headers generated from the control plane's schema (control/ builds them).
GENERATED = {"common/": "tq_control", "service/": "tq_control", "callback/": "tq_control"}

TEST_CODE = re.compile(
    r"(_test\.cpp|_fuzz\.cpp|_test_util\.h|_test_server\.h|(^|/)test_ports\.h|(^|/)test_wait\.h)$"
    r"|(^|/)(testing|testdata)/")
UNCHECKED = ("bench", "fuzz")
SOURCE = re.compile(r"\.(h|hpp|c|cc|cpp)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

FLOOR_OF = {lib: floor for floor, lib, _ in FLOORS}
FLOOR_OF.update({lib: TOP for lib, _ in PROGRAMS})
for _lib, _like in OTHER_LIBRARIES.items():
    FLOOR_OF[_lib] = FLOOR_OF[_like]


def unchecked(rel_folder):
    """Folders outside the check: benchmarks, fuzz drivers, build trees."""
    top = rel_folder.split(os.sep)[0]
    return top in UNCHECKED or top.startswith("build")


def library_of_library(lib):
    """The table's library a CMake library counts as (None: not in the table)."""
    if lib in OTHER_LIBRARIES:
        return OTHER_LIBRARIES[lib]
    return lib if lib in FLOOR_OF else None


def library_of_file(path):
    """The library a source file belongs to, by the longest folder prefix."""
    if path in PROVIDERS:
        return PROVIDERS[path]
    for prefix, lib in GENERATED.items():
        if path.startswith(prefix):
            return lib
    best, best_len = None, -1
    for lib, folder in [(lib, folder) for _, lib, folder in FLOORS] + PROGRAMS:
        if path.startswith(folder) and len(folder) > best_len:
            best, best_len = lib, len(folder)
    return best


def describe(lib):
    floor = FLOOR_OF[lib]
    return f"{lib} (floor {'top' if floor == TOP else floor})"


def rule_broken(user, used):
    """None when `user` may use `used`, else the rule it breaks."""
    if user == used:
        return None
    fu, fd = FLOOR_OF[user], FLOOR_OF[used]
    if used in ONLY_PROGRAMS_USE and fu != TOP:
        return f"only the programs use {used}"
    if fu == TOP:
        return None
    if fd == TOP:
        return "nothing uses a program"
    if fu == fd:
        if fu in ONE_ROOM_FLOORS:
            return None
        return f"libraries on one floor never use each other ({describe(user)}, {describe(used)})"
    if fd > fu:
        return f"a library uses only lower floors ({describe(user)} may not use {describe(used)})"
    if user in STANDS_ON and fd == fu - 1 and used not in STANDS_ON[user]:
        names = " and ".join(sorted(STANDS_ON[user]))
        return f"{user} stands on {names} only of floor {fd} (not {used})"
    return None


# ---------------------------------------------------------------- CMake

def cmake_commands(text):
    """(name, [arguments]) of each command, with the stack of if() conditions."""
    text = re.sub(r"#[^\n]*", "", text)
    out, conds = [], []
    for m in re.finditer(r"([A-Za-z_][A-Za-z0-9_]*)\s*\(", text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        args = re.findall(r'"[^"]*"|[^\s"]+', text[m.end():i - 1])
        args = [a.strip('"') for a in args]
        name = m.group(1).lower()
        if name in ("if", "function", "macro"):
            conds.append([name] + args)
        elif name in ("endif", "endfunction", "endmacro") and conds:
            conds.pop()
        out.append((name, args, [c for c in conds]))
    return out


def link_names(args):
    """The tq_* libraries named in a list of link arguments."""
    names = []
    for a in args:
        names += re.findall(r"\btq_[A-Za-z0-9_]+", a)
    return names


def keyword_list(args, key, keywords):
    out, on = [], False
    for a in args:
        if a in keywords:
            on = a == key
        elif on:
            out.append(a)
    return out


def skipped(conds):
    """Inside a function's body or a block for tests only."""
    return any(c[0] in ("function", "macro") or any(a.endswith("_tests") for a in c) for c in conds)


def check_deps(tree, report):
    defined, links = set(), []
    for folder, dirs, files in os.walk(tree):
        dirs.sort()
        rel_folder = os.path.relpath(folder, tree)
        if unchecked(rel_folder) or "CMakeLists.txt" not in files:
            continue
        path = os.path.join(folder, "CMakeLists.txt")
        rel = os.path.relpath(path, tree)
        with open(path, encoding="utf-8") as f:
            commands = cmake_commands(f.read())
        for name, args, conds in commands:
            if not args or skipped(conds):
                continue
            if name == "tq_subsystem":
                lib = "tq_" + args[0]
                defined.add(lib)
                deps = keyword_list(args[1:], "DEPS", {"DIRS", "DEPS", "TEST_DEPS"})
                links.append((rel, lib, link_names(deps)))
            elif name == "tq_trace_probe_library":
                lib = "tq_trace_probes_" + args[0]
                defined.add(lib)
                deps = keyword_list(args[1:], "DEPS", {"SOURCES", "DEPS"})
                links.append((rel, lib, link_names(deps)))
            elif name == "add_library" and args[0].startswith("tq_"):
                defined.add(args[0])
            elif name == "target_link_libraries" and args[0].startswith("tq_"):
                links.append((rel, args[0], link_names(args[1:])))
    checked = 0
    for rel, lib, deps in links:
        if lib not in defined:
            continue  # an executable's or a test's link line
        user = library_of_library(lib)
        if user is None:
            report(rel, lib, f"library {lib} is not in the floor table (scripts/check_floors.py)")
            continue
        for dep in deps:
            used = library_of_library(dep)
            if used is None:
                if dep in defined:
                    report(rel, f"{lib} DEPS {dep}", f"library {dep} is not in the floor table")
                continue
            broken = rule_broken(user, used)
            if broken:
                report(rel, f"{lib} DEPS {dep}", broken)
        checked += 1
    return checked


# ---------------------------------------------------------------- includes

def check_includes(tree, report):
    checked = 0
    for folder, dirs, files in os.walk(tree):
        rel_folder = os.path.relpath(folder, tree)
        dirs[:] = sorted(d for d in dirs if not d.startswith("."))
        if unchecked(rel_folder):
            dirs[:] = []
            continue
        for name in sorted(files):
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if not SOURCE.search(name) or TEST_CODE.search(rel):
                continue
            user = library_of_file(rel)
            if user is None:
                continue
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                text = f.read()
            checked += 1
            for inc in INCLUDE.findall(text):
                used = library_of_file(inc)
                if used is None:
                    continue  # not one of ours (or relative to the file)
                broken = rule_broken(user, used)
                if broken:
                    report(rel, f'#include "{inc}"', broken)
    return checked


def main(argv):
    tree = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    tree = os.path.abspath(tree)
    violations = []

    def report(where, what, rule):
        violations.append(f"{where}: {what}: {rule}")

    libs = check_deps(tree, report)
    files = check_includes(tree, report)
    for v in violations:
        print(v)
    if violations:
        print(f"floor check: {len(violations)} violation(s)", file=sys.stderr)
        return 1
    print(f"floor check: {libs} link lines and {files} sources respect the floors")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
