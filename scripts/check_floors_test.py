#!/usr/bin/env python3
"""Tests of scripts/check_floors.py: small fixture trees, each with one
thing that breaks (or keeps) the floors, and this source tree itself."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_floors.py")
TREE = os.path.dirname(HERE)

# A tree that keeps the floors: each case adds or replaces files in it.
BASE = {
    "runtime/CMakeLists.txt": "tq_subsystem(runtime DEPS tq_trace Threads::Threads)\n",
    "runtime/status.h": "#pragma once\n",
    "runtime/clock.cpp": '#include "runtime/status.h"\n#include "trace/tq_sm_tp.h"\n#include <vector>\n',
    "trace/CMakeLists.txt": (
        "add_library(tq_trace_probes STATIC probes/tq_probes.cpp)\n"
        'tq_subsystem(trace DEPS "$<LINK_LIBRARY:WHOLE_ARCHIVE,tq_trace_probes>")\n'
        "function(tq_trace_probe_library name)\n"
        "  add_library(tq_trace_probes_${name} STATIC x.cpp)\n"
        "endfunction()\n"
        "tq_trace_probe_library(control SOURCES probes/tq_control_probes.cpp DEPS tq_engine)\n"),
    "trace/tq_sm_tp.h": '#include "runtime/status.h"\n',
    "trace/tq_tp.h": '#include "control/engine/cluster_state.h"\n',
    "trace/probes/tq_control_probes.cpp": '#include "trace/tq_tp.h"\n',
    "messaging/CMakeLists.txt": "tq_subsystem(messaging DIRS zmq DEPS tq_runtime)\n",
    "messaging/wire.h": '#include "runtime/status.h"\n',
    "control/engine/CMakeLists.txt": "tq_subsystem(engine DEPS tq_runtime tq_messaging)\n",
    "control/engine/cluster_state.h": '#include "messaging/wire.h"\n',
    "target/CMakeLists.txt": "tq_subsystem(target DEPS tq_runtime tq_messaging tq_engine)\n",
    "target/device.h": '#include "control/engine/cluster_state.h"\n',
    "coordinator/CMakeLists.txt": "tq_subsystem(coordinator DEPS tq_engine)\n",
    "fsstore/CMakeLists.txt": "tq_subsystem(fsstore DEPS tq_runtime tq_target)\n",
    "fsstore/store.cpp": '#include "target/device.h"\n',
    "control/CMakeLists.txt": (
        'tq_subsystem(control DEPS tq_engine tq_target "$<LINK_LIBRARY:WHOLE_ARCHIVE,tq_control_proto>")\n'
        "add_executable(tqd tqd/main.cpp)\n"
        "target_link_libraries(tqd PRIVATE tq_control)\n"
        "if(TARGET tq_control_tests)\n"
        "  target_link_libraries(tq_control_tests PRIVATE tq_fsstore)\n"
        "endif()\n"),
    "control/block.cpp": '#include "common/common.pb.h"\n#include "target/device.h"\n',
    "control/tqd/main.cpp": '#include "control/block_api.h"\n#include "fsstore/store.h"\n',
    "tools/CMakeLists.txt": "tq_subsystem(tools DEPS tq_control)\n",
    "tools/cp/main.cpp": '#include "control/block_api.h"\n',
}

# name, files added or replaced, the violation's text (None: passes).
CASES = [
    ("the base tree keeps the floors", {}, None),
    ("an upward include",
     {"runtime/clock.cpp": '#include "runtime/status.h"\n#include "messaging/wire.h"\n'},
     'runtime/clock.cpp: #include "messaging/wire.h": a library uses only lower floors '
     "(tq_runtime (floor 1) may not use tq_messaging (floor 2))"),
    ("tests may include anything",
     {"runtime/clock_test.cpp": '#include "control/block_api.h"\n',
      "runtime/clock_test_util.h": '#include "messaging/wire.h"\n',
      "trace/testing/app.cpp": '#include "trace/tq_tp.h"\n'},
     None),
    ("a neighbour on the same floor",
     {"target/device.h": '#include "coordinator/request.h"\n'},
     'target/device.h: #include "coordinator/request.h": libraries on one floor never use each other '
     "(tq_target (floor 4), tq_coordinator (floor 4))"),
    ("a library's DEPS on a neighbour",
     {"target/CMakeLists.txt": "tq_subsystem(target\n  DEPS tq_runtime tq_messenger)\n"},
     "target/CMakeLists.txt: tq_target DEPS tq_messenger: libraries on one floor never use each other "
     "(tq_target (floor 4), tq_messenger (floor 4))"),
    ("the file-system store stands on the target only",
     {"fsstore/CMakeLists.txt": "tq_subsystem(fsstore DEPS tq_target tq_coordinator)\n"},
     "fsstore/CMakeLists.txt: tq_fsstore DEPS tq_coordinator: tq_fsstore stands on tq_target only of floor 4 "
     "(not tq_coordinator)"),
    ("a library on the control plane",
     {"coordinator/CMakeLists.txt": "tq_subsystem(coordinator DEPS tq_engine tq_control)\n"},
     "coordinator/CMakeLists.txt: tq_coordinator DEPS tq_control: only the programs use tq_control"),
    ("the schema is the control plane's",
     {"control/engine/cluster_state.h": '#include "common/common.pb.h"\n'},
     'control/engine/cluster_state.h: #include "common/common.pb.h": only the programs use tq_control'),
    ("a provider stands on the floor of the types it reads",
     {"runtime/clock.cpp": '#include "trace/tq_tp.h"\n'},
     'runtime/clock.cpp: #include "trace/tq_tp.h": a library uses only lower floors '
     "(tq_runtime (floor 1) may not use tq_engine (floor 3))"),
    ("a probe library's DEPS",
     {"trace/CMakeLists.txt": "tq_trace_probe_library(control SOURCES probes/x.cpp DEPS tq_control)\n"},
     "trace/CMakeLists.txt: tq_trace_probes_control DEPS tq_control: only the programs use tq_control"),
    ("a library missing from the table",
     {"cache/CMakeLists.txt": "tq_subsystem(cache DEPS tq_runtime)\n"},
     "cache/CMakeLists.txt: tq_cache: library tq_cache is not in the floor table (scripts/check_floors.py)"),
]


def run(tree):
    return subprocess.run([sys.executable, CHECK, tree], capture_output=True, text=True)


class CheckFloors(unittest.TestCase):
    def test_fixture_trees(self):
        for name, files, violation in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tree:
                for rel, text in {**BASE, **files}.items():
                    path = os.path.join(tree, rel)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                r = run(tree)
                if violation is None:
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                    self.assertEqual(r.stdout.count("\n"), 1, r.stdout)
                else:
                    self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                    self.assertEqual(r.stdout.splitlines(), [violation])

    def test_this_tree_keeps_the_floors(self):
        r = run(TREE)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
