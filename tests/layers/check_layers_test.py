#!/usr/bin/env python3
"""The layer checks against small trees of their own: scripts/check-layers run as a program on
the includes, and a configuration by CMake, with the checkout's cmake/ files, on the links.

Each case adds a few files to a tree that passes, and names the breach it must be told of.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKOUT = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = CHECKOUT / "scripts" / "check-layers"
CMAKE = os.environ.get("CMAKE", "cmake")  # CTest passes the build's own

# Three packages in their order, each with a public header, app and base with internal ones,
# base with test support (some of it for its own tests alone), and the programs, tests and an
# include of each allowed kind.
TREE = {
    "docs/packages.md": """\
        | # | package | what it is for |
        |---|---|---|
        | 1 | `base` | what every package uses |
        | 2 | `store` | the data |
        | 3 | `app` | the program |
        """,
    "cmake/include_folders.txt": "# the folders\nsrc\ntests\n",
    "src/base/text.h": "#pragma once\n#include <string>\n#include <boost/json.hpp>\n",
    "src/base/text.cpp": '#include "base/text.h"\n#include "internal/detail.h"\n',
    "src/base/internal/detail.h": '#pragma once\n#include "../text.h"\n',
    "src/base/testing/base.h": '#pragma once\n#include "support/temp_dir.h"\n',
    "src/base/testing/internal/raw.h": '#pragma once\n#include "base/internal/detail.h"\n',
    "src/base/testing/raw.cpp": '#include "internal/raw.h"\n',
    "src/base/text_test.cpp": '#include <base/testing/base.h>\n#include "support/temp_dir.h"\n'
                              '#include "base/testing/internal/raw.h"\n',
    "src/store/store.h": "#pragma once\n#include <base/text.h>\n",
    "src/store/store.cpp": '#include "store.h"\n#include "../base/text.h"\n#include "rows.inc"\n',
    "src/store/rows.inc": '#include "base/text.h"\n',
    "src/app/program.h": '#pragma once\n#include "store/store.h"\n',
    "src/app/program.cpp": '#include "app/program.h"\n#include "internal/detail.h"\n',
    "src/app/internal/detail.h": "#pragma once\n",
    "tests/support/temp_dir.h": "#pragma once\n#include <base/text.h>\n",
    "tests/app_test.cpp": '#include "app/program.h"\n#include "base/testing/base.h"\n',
    "cmd/main.h": "#pragma once\n",
    "cmd/main.cpp": '#include "main.h"\n#include <app/program.h>\n',
}

# (what the case shows, files added to the tree, the breach told of)
INCLUDE_CASES = [
    ("an angled back edge",
     {"src/base/x.cpp": "#include <app/program.h>\n"},
     "src/base/x.cpp:1: app/program.h: base includes it, but app comes after base"),
    ("an angled back edge without a space",
     {"src/base/x.cpp": "#  include<app/program.h>\n"},
     "src/base/x.cpp:1: app/program.h: base includes it, but app comes after base"),
    ("a back edge by a relative path",
     {"src/base/x.cpp": '#include "../app/program.h"\n'},
     "src/base/x.cpp:1: ../app/program.h (that is src/app/program.h): base includes it, "
     "but app comes after base"),
    ("an internal header by an angled include",
     {"src/store/x.cpp": "#include <base/internal/detail.h>\n"},
     "src/store/x.cpp:1: base/internal/detail.h is internal to base"),
    ("an internal header by a relative path",
     {"src/store/x.cpp": '#include "../base/internal/detail.h"\n'},
     "src/store/x.cpp:1: ../base/internal/detail.h (that is src/base/internal/detail.h) "
     "is internal to base"),
    ("an internal header from a program, by a relative path",
     {"cmd/x.cpp": '#include "../src/app/internal/detail.h"\n'},
     "cmd/x.cpp:1: ../src/app/internal/detail.h (that is src/app/internal/detail.h) "
     "is internal to app"),
    ("a .inc file carrying a back edge",
     {"src/base/x.cpp": '#include "table.inc"\n', "src/base/table.inc": '#include "app/program.h"\n'},
     "src/base/table.inc:1: app/program.h: base includes it, but app comes after base"),
    ("a .inc file carrying an internal header",
     {"src/store/x.cpp": '#include "more.inc"\n',
      "src/store/more.inc": '\n#include "base/internal/detail.h"\n'},
     "src/store/more.inc:2: base/internal/detail.h is internal to base"),
    ("a file outside the packages carrying a back edge, checked as the includer's",
     {"src/base/x.cpp": '#include "../../extra/carry.h"\n',
      "extra/carry.h": "#include <app/program.h>\n"},
     "extra/carry.h:1: app/program.h: base includes it, but app comes after base"),
    ("a package's test support in a library, by a relative path",
     {"src/store/x.cpp": '#include "../base/testing/base.h"\n'},
     "src/store/x.cpp:1: ../base/testing/base.h (that is src/base/testing/base.h) "
     "is test support, for tests only"),
    ("a package's own test support in another package's test",
     {"src/store/x_test.cpp": '#include "base/testing/internal/raw.h"\n'},
     "src/store/x_test.cpp:1: base/testing/internal/raw.h is internal to base"),
    ("a package's own test support carried by its shared test support",
     {"src/base/testing/more.h": '#pragma once\n#include "internal/raw.h"\n',
      "src/store/x_test.cpp": '#include "base/testing/more.h"\n'},
     "src/base/testing/more.h:2: internal/raw.h (that is src/base/testing/internal/raw.h) is for "
     "the tests of base alone, but base/testing/ holds what other packages' tests include"),
    ("the shared test support in a library",
     {"src/store/x.cpp": "#include <support/temp_dir.h>\n"},
     "src/store/x.cpp:1: support/temp_dir.h "
     "is test support, for tests only"),
    ("a program's header in a package",
     {"src/base/x.cpp": '#include "../../cmd/main.h"\n'},
     "src/base/x.cpp:1: ../../cmd/main.h (that is cmd/main.h): base includes it, "
     "but cmd/ comes after every package"),
    ("a name two include folders hold",
     {"tests/base/text.h": "#pragma once\n"},
     "src/store/store.h:2: base/text.h is found as src/base/text.h and tests/base/text.h"),
]


def write_tree(root, files):
    for name, text in {**TREE, **files}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))


def check_layers(root):
    return subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                          text=True, timeout=60)


class IncludeTest(unittest.TestCase):
    def test_tree_passes(self):
        with tempfile.TemporaryDirectory() as folder:
            write_tree(pathlib.Path(folder), {})
            run = check_layers(folder)
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "", ""))

    def test_breaches(self):
        for what, files, breach in INCLUDE_CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                write_tree(pathlib.Path(folder), files)
                run = check_layers(folder)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(breach, run.stdout)


# The tree's own top CMakeLists.txt, as the checkout's reads and checks the order.
CMAKE_TOP = """\
cmake_minimum_required(VERSION 3.25)
project(layers_case CXX)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include({checkout}/cmake/QuarnelPackage.cmake)
include({checkout}/cmake/QuarnelLayers.cmake)
quarnel_add_packages()
quarnel_check_layers()
"""

CMAKE_TREE = {
    "CMakeLists.txt": CMAKE_TOP.format(checkout=CHECKOUT),
    "src/base/CMakeLists.txt": "quarnel_package(base)\n",
    "src/store/CMakeLists.txt": "quarnel_package(store DEPS quarnel::base)\n",
    "src/app/CMakeLists.txt": "quarnel_package(app DEPS quarnel::store quarnel_base)\n",
}

CMAKE_CASES = [
    ("a DEPS back edge",
     {"src/base/CMakeLists.txt": "quarnel_package(base DEPS quarnel::app)\n"},
     "src/base/CMakeLists.txt: quarnel_base links quarnel::app, but app comes after base "
     "in docs/packages.md"),
    ("a TEST_DEPS back edge",
     {"src/store/CMakeLists.txt": "quarnel_package(store DEPS quarnel::base TEST_DEPS quarnel_app)\n",
      "src/store/store_test.cpp": "\n"},
     "src/store/CMakeLists.txt: store_test links quarnel_app, but app comes after store "
     "in docs/packages.md"),
    ("a back edge linked besides the package's lists",
     {"src/store/CMakeLists.txt": "quarnel_package(store DEPS quarnel::base)\n"
                                  "target_link_libraries(quarnel_store PRIVATE quarnel::app)\n"},
     "src/store/CMakeLists.txt: quarnel_store links quarnel::app, but app comes after store "
     "in docs/packages.md"),
    ("an include folder the script does not know",
     {"src/app/CMakeLists.txt": "quarnel_package(app DEPS quarnel::store)\n"
                                "target_include_directories(quarnel_app PRIVATE "
                                "${PROJECT_SOURCE_DIR}/extra)\n"},
     "src/app/CMakeLists.txt: quarnel_app searches extra/ for headers, which "
     "cmake/include_folders.txt does not list"),
]


@unittest.skipUnless(shutil.which(CMAKE), "needs cmake")
class LinkTest(unittest.TestCase):
    def configure(self, files):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            write_tree(root, {**CMAKE_TREE, **files})
            run = subprocess.run([CMAKE, "-S", str(root), "-B", str(root / "build")],
                                 capture_output=True, text=True, timeout=300)
            # CMake folds long messages over lines.
            return run.returncode, " ".join((run.stdout + run.stderr).split())

    def test_tree_configures(self):
        code, output = self.configure({})
        self.assertEqual(code, 0, output)

    def test_breaches(self):
        for what, files, breach in CMAKE_CASES:
            with self.subTest(what):
                code, output = self.configure(files)
                self.assertNotEqual(code, 0, output)
                self.assertIn(breach, output)


if __name__ == "__main__":
    unittest.main()
