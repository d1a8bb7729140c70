#!/usr/bin/env python3
"""scripts/check-layers against small trees of its own, configured by CMake with the checkout's
cmake/ files and read by the compiler as the check reads the checkout.

A tree that keeps every rule passes. Each case adds a few files, its small tree, that break a
rule in one form and names what the check must say of it. The cases go into one tree, each in
files and targets of its own, so that one configuration and one run show each breach told apart;
the few whose links would hide another's go into trees of their own.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from typing import NamedTuple

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = CHECKOUT / "scripts" / "check-layers"
CMAKE = os.environ.get("CMAKE", "cmake")  # CTest passes the build's own
OUTSIDE = "{outside}"  # stands for a folder outside the tree, in names and texts


class Link(NamedTuple):
    """A symbolic link in a tree, to the path given."""
    to: str


# Four packages in their order, each with a public header, app and base with internal ones,
# base with test support (some of it for its own tests alone) and a test, the shared test support in tests/, a test and a program
# outside the packages, and an include of each allowed kind. The tree's folders take CMake
# files that cases add (cases/*.cmake at the top, tests/support/*.cmake in tests/).
TREE = {
    "docs/packages.md": """\
        | # | package | what it is for |
        |---|---|---|
        | 1 | `base` | what every package uses |
        | 2 | `store` | the data |
        | 3 | `relay` | the messages |
        | 4 | `app` | the program |
        """,
    "CMakeLists.txt": f"""\
        cmake_minimum_required(VERSION 3.25)
        project(layers_case CXX)
        find_package(Threads REQUIRED)
        find_package(GTest REQUIRED)
        include({CHECKOUT}/cmake/QuarnelPackage.cmake)
        include({CHECKOUT}/cmake/QuarnelLayers.cmake)
        quarnel_add_packages()
        add_subdirectory(tests)
        add_subdirectory(cmd)
        file(GLOB cases CONFIGURE_DEPENDS ${{PROJECT_SOURCE_DIR}}/cases/*.cmake)
        foreach(case IN LISTS cases)
          include(${{case}})
        endforeach()
        """,
    "src/base/CMakeLists.txt": "quarnel_package(base TEST_DEPS quarnel_test_support)\n",
    "src/base/text.h": "#pragma once\n#include <string>\n",
    "src/base/text.cpp": '#include "base/text.h"\n#include "internal/detail.h"\n',
    "src/base/internal/detail.h": '#pragma once\n#include "../text.h"\n',
    "src/base/testing/base.h": '#pragma once\n#include "support/temp_dir.h"\n',
    "src/base/testing/internal/raw.h": '#pragma once\n#include "base/internal/detail.h"\n',
    "src/base/text_test.cpp": '#include <base/testing/base.h>\n#include "support/temp_dir.h"\n'
                              '#include "base/testing/internal/raw.h"\n',
    "src/store/CMakeLists.txt": "quarnel_package(store DEPS quarnel::base)\n",
    "src/store/store.h": "#pragma once\n#include <base/text.h>\n",
    "src/store/store.cpp": '#include "store.h"\n#include "../base/text.h"\n#include "rows.inc"\n',
    "src/store/rows.inc": '#include "base/text.h"\n',
    "src/relay/CMakeLists.txt": "quarnel_package(relay DEPS quarnel::base)\n",
    "src/relay/relay.h": "#pragma once\n#include <base/text.h>\n",
    "src/relay/relay.cpp": '#include "relay/relay.h"\n',
    # The links the cases add to the earlier packages make no circle with this one's.
    "src/app/CMakeLists.txt": "quarnel_package(app DEPS quarnel::base)\n",
    "src/app/program.h": '#pragma once\n#include "store/store.h"\n#include "relay/relay.h"\n',
    "src/app/program.cpp": '#include "app/program.h"\n#include "internal/detail.h"\n',
    "src/app/internal/detail.h": "#pragma once\n",
    "tests/CMakeLists.txt": """\
        add_library(quarnel_test_support STATIC support/temp_dir.cpp)
        target_include_directories(quarnel_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
        target_link_libraries(quarnel_test_support PUBLIC quarnel::base)
        add_library(quarnel_test_main STATIC support/main.cpp)
        add_executable(app_tests app_test.cpp)
        target_link_libraries(app_tests PRIVATE quarnel::app quarnel_test_support)
        file(GLOB more CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cmake)
        foreach(file IN LISTS more)
          include(${file})
        endforeach()
        """,
    "tests/support/temp_dir.h": "#pragma once\n#include <base/text.h>\n",
    "tests/support/temp_dir.cpp": '#include "support/temp_dir.h"\n',
    "tests/support/main.cpp": "\n",
    "tests/app_test.cpp": '#include "app/program.h"\n#include "base/testing/base.h"\n',
    "cmd/CMakeLists.txt": """\
        add_library(program_parts STATIC parts/parts.cpp)
        target_link_libraries(program_parts PUBLIC quarnel::base)
        file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
        add_executable(program ${sources})
        target_link_libraries(program PRIVATE program_parts quarnel::app)
        """,
    "cmd/main.h": "#pragma once\n",
    "cmd/parts/parts.cpp": '#include "base/text.h"\n',
    "cmd/main.cpp": '#include "main.h"\n#include <app/program.h>\n',
}

BACK = "app/program.h: base includes it, but app comes after base in docs/packages.md"

# (what the case shows, files added to the tree, the breaches told of)
CASES = [
    ("an angled back edge",
     {"src/base/angled.cpp": "#include <app/program.h>\n"},
     [f"src/base/angled.cpp:1: {BACK}"]),
    ("an angled back edge without a space",
     {"src/base/close.cpp": "#  include<app/program.h>\n"},
     [f"src/base/close.cpp:1: {BACK}"]),
    ("a back edge by a relative path",
     {"src/base/relative.cpp": '#include "../app/program.h"\n'},
     ["src/base/relative.cpp:1: ../app/program.h (that is src/app/program.h): base includes it, "
      "but app comes after base"]),
    ("a back edge through a macro",
     {"src/base/by_macro.cpp": "#define HEADER <app/program.h>\n#include HEADER\n"},
     [f"src/base/by_macro.cpp:2: {BACK}"]),
    ("a back edge with a comment in the include",
     {"src/base/commented.cpp": "# /* the program */ include /* its header */ <app/program.h>\n"},
     [f"src/base/commented.cpp:1: {BACK}"]),
    ("a back edge over a line splice",
     {"src/base/spliced.cpp": "\n#include \\\n  <app/program.h>\n"},
     [f"src/base/spliced.cpp:2: {BACK}"]),
    ("an internal header by an angled include",
     {"src/store/angled.cpp": "#include <base/internal/detail.h>\n"},
     ["src/store/angled.cpp:1: base/internal/detail.h is internal to base"]),
    ("an internal header by a relative path",
     {"src/store/relative.cpp": '#include "../base/internal/detail.h"\n'},
     ["src/store/relative.cpp:1: ../base/internal/detail.h (that is src/base/internal/detail.h) "
      "is internal to base"]),
    ("an internal header from a program, by a relative path",
     {"cmd/relative.cpp": '#include "../src/app/internal/detail.h"\n'},
     ["cmd/relative.cpp:1: ../src/app/internal/detail.h (that is src/app/internal/detail.h) "
      "is internal to app"]),
    ("a .inc file carrying a back edge",
     {"src/base/table.cpp": '#include "table.inc"\n',
      "src/base/table.inc": '#include "app/program.h"\n'},
     [f"src/base/table.inc:1: {BACK}"]),
    ("a .inc file carrying an internal header",
     {"src/store/more.cpp": '#include "more.inc"\n',
      "src/store/more.inc": '\n#include "base/internal/detail.h"\n'},
     ["src/store/more.inc:2: base/internal/detail.h is internal to base"]),
    ("a file outside the packages carrying a back edge, checked as the includer's",
     {"src/base/carried.cpp": '#include "../../extra/carry.h"\n',
      "extra/carry.h": "#include <app/program.h>\n"},
     [f"extra/carry.h:1: {BACK}"]),
    ("a file outside the checkout carrying a back edge, found through an include folder",
     {"cases/outside.cmake": f"target_include_directories(quarnel_store PRIVATE {OUTSIDE})\n",
      "src/store/outside.cpp": '#include "far.h"\n',
      f"{OUTSIDE}/far.h": "#pragma once\n#include <app/program.h>\n"},
     [f"{OUTSIDE}/far.h:2: app/program.h: store includes it, but app comes after store"]),
    ("a symlinked source compiled by a package it is not of",
     {"src/store/linked.cpp": Link("../app/lent.cpp"),
      "src/app/lent.cpp": '#include "app/internal/detail.h"\n'},
     ["src/store/linked.cpp:1: app/internal/detail.h is internal to app",
      "src/store/CMakeLists.txt:1: quarnel_store compiles src/store/linked.cpp "
      "(that is src/app/lent.cpp), which is not a file of store"]),
    ("a symlinked source of a file outside the checkout",
     {"src/relay/far.cpp": Link(f"{OUTSIDE}/far.cpp"),
      f"{OUTSIDE}/far.cpp": '#include "relay/relay.h"\n'},
     ["src/relay/CMakeLists.txt:1: quarnel_relay compiles src/relay/far.cpp "
      f"(that is {OUTSIDE}/far.cpp), which is not a file of relay"]),
    ("a package's test support in a library, by a relative path",
     {"src/store/testing.cpp": '#include "../base/testing/base.h"\n'},
     ["src/store/testing.cpp:1: ../base/testing/base.h (that is src/base/testing/base.h) "
      "is test support, for tests only"]),
    ("a package's own test support in another package's test",
     {"src/store/raw_test.cpp": '#include "base/testing/internal/raw.h"\n'},
     ["src/store/raw_test.cpp:1: base/testing/internal/raw.h is internal to base"]),
    ("a package's own test support carried by its shared test support",
     {"src/base/testing/more.h": '#pragma once\n#include "internal/raw.h"\n',
      "src/store/more_test.cpp": '#include "base/testing/more.h"\n'},
     ["src/base/testing/more.h:2: internal/raw.h (that is src/base/testing/internal/raw.h) is "
      "for the tests of base alone, but base/testing/ holds what other packages' tests include"]),
    ("the shared test support in a library",
     {"src/store/support.cpp": '#include "../../tests/support/temp_dir.h"\n'},
     ["src/store/support.cpp:1: ../../tests/support/temp_dir.h "
      "(that is tests/support/temp_dir.h) is test support, for tests only"]),
    ("a program's header in a package",
     {"src/base/program.cpp": '#include "../../cmd/main.h"\n'},
     ["src/base/program.cpp:1: ../../cmd/main.h (that is cmd/main.h): base includes it, "
      "but cmd/ comes after every package"]),
    ("a lower package's test reaching an upper package through tests/support/",
     {"tests/support/program_view.cmake": """\
         add_library(quarnel_program_view STATIC ${CMAKE_CURRENT_SOURCE_DIR}/support/view.cpp)
         target_link_libraries(quarnel_program_view PUBLIC quarnel::app quarnel_test_support)
         target_link_libraries(base_test PRIVATE quarnel_program_view)
         """,
      "tests/support/view.h": "#pragma once\n#include <app/program.h>\n",
      "tests/support/view.cpp": '#include "support/view.h"\n',
      "src/base/view_test.cpp": '#include "support/view.h"\n'},
     ["tests/support/view.h:2: app/program.h: base's tests include it, "
      "but app comes after base in docs/packages.md",
      "tests/support/program_view.cmake:3: base_test links quarnel_app "
      "(through quarnel_program_view), but app comes after base in docs/packages.md"]),
    ("a back edge linked through a generator expression",
     {"cases/expression.cmake":
      "target_link_libraries(quarnel_store PRIVATE $<$<BOOL:1>:quarnel::app>)\n"},
     ["cases/expression.cmake:1: quarnel_store links quarnel_app, but app comes after store "
      "in docs/packages.md"]),
    ("a back edge linked through an INTERFACE library defined outside src/",
     {"cases/interface.cmake": """\
         add_library(quarnel_glue INTERFACE)
         target_link_libraries(quarnel_glue INTERFACE quarnel::app)
         target_link_libraries(quarnel_relay PRIVATE quarnel_glue)
         """},
     ["cases/interface.cmake:3: quarnel_relay links quarnel_app, but app comes after relay "
      "in docs/packages.md"]),
    ("target_sources taking another package's file",
     {"cases/sources.cmake":
      "target_sources(quarnel_base PRIVATE ${PROJECT_SOURCE_DIR}/src/relay/taken.cpp)\n",
      "src/relay/taken.cpp": '#include "relay/relay.h"\n'},
     ["cases/sources.cmake:1: quarnel_base compiles src/relay/taken.cpp, which is not a file of "
      "base",
      "src/relay/taken.cpp:1: relay/relay.h: base includes it, but relay comes after base"]),
    ("a library linking a program's part",
     {"cases/program.cmake": "target_link_libraries(quarnel_relay PRIVATE program_parts)\n"},
     ["cases/program.cmake:1: quarnel_relay links program_parts, but cmd/ comes after every "
      "package"]),
    ("a library linking the shared test support",
     {"cases/support.cmake": "target_link_libraries(quarnel_store PRIVATE quarnel_test_support)\n"},
     ["cases/support.cmake:1: quarnel_store links quarnel_test_support, which is test support, "
      "for tests only"]),
]

# Links that a case of the tree above would hide: a package that links a later one makes that
# one linked by every target that links it, and the breach is told where it is linked. Each
# list is a tree of its own.
APART = [[
    ("a DEPS back edge",
     {"src/relay/CMakeLists.txt": "quarnel_package(relay DEPS quarnel::base quarnel::app)\n"},
     ["src/relay/CMakeLists.txt:1: quarnel_relay links quarnel_app, but app comes after relay "
      "in docs/packages.md"]),
    ("a TEST_DEPS back edge",
     {"src/store/CMakeLists.txt":
      "quarnel_package(store DEPS quarnel::base TEST_DEPS quarnel_app)\n",
      "src/store/store_test.cpp": "\n"},
     ["src/store/CMakeLists.txt:1: store_test links quarnel_app, but app comes after store "
      "in docs/packages.md"]),
], [
    ("a back edge linked besides the package's lists",
     {"src/store/CMakeLists.txt": "quarnel_package(store DEPS quarnel::base)\n"
                                  "target_link_libraries(quarnel_store PRIVATE quarnel::app)\n"},
     ["src/store/CMakeLists.txt:2: quarnel_store links quarnel_app, but app comes after store "
      "in docs/packages.md"]),
]]


def write_tree(root, outside, files):
    for name, content in {**TREE, **files}.items():
        path = pathlib.Path(name.replace(OUTSIDE, str(outside)))
        path = path if path.is_absolute() else root / path
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, Link):
            path.symlink_to(content.to.replace(OUTSIDE, str(outside)))
        else:
            path.write_text(textwrap.dedent(content).replace(OUTSIDE, str(outside)))


def check_tree(files):
    """The exit code and the output of the check over the tree with the files added, and the
    folder outside it."""
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as outside:
        root = pathlib.Path(folder) / "tree"
        write_tree(root, pathlib.Path(outside), files)
        configure = subprocess.run([CMAKE, "-S", str(root), "-B", str(root / "build")],
                                   capture_output=True, text=True, timeout=300)
        if configure.returncode != 0:
            return configure.returncode, configure.stdout + configure.stderr, outside
        run = subprocess.run([sys.executable, str(SCRIPT), str(root / "build")],
                             capture_output=True, text=True, timeout=300)
        return run.returncode, run.stdout + run.stderr, os.path.realpath(outside)


@unittest.skipUnless(shutil.which(CMAKE), "needs cmake")
class CheckLayersTest(unittest.TestCase):
    def test_tree_passes(self):
        code, output, _ = check_tree({})
        self.assertEqual((code, output), (0, ""))

    def test_breaches(self):
        for cases in [CASES] + APART:
            added = {}
            for _, files, _ in cases:
                self.assertFalse(added.keys() & files.keys(), "cases share a file")
                added.update(files)
            code, output, outside = check_tree(added)
            self.assertEqual(code, 1, output)
            for what, _, breaches in cases:
                with self.subTest(what):
                    for breach in breaches:
                        self.assertIn(breach.replace(OUTSIDE, outside), output)


if __name__ == "__main__":
    unittest.main()
