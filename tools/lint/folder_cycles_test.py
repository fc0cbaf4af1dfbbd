#!/usr/bin/env python3
"""Cases for folder_cycles.py: loops between folders are found and named
with their include lines, a tree that only includes downwards passes."""
import io
import os
import pathlib
import sys
import tempfile
import unittest
from contextlib import contextmanager, redirect_stdout

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import folder_cycles as lint  # noqa: E402


@contextmanager
def tree(files):
    """A temporary tree of {path: text}, as the current folder."""
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            target = pathlib.Path(top) / path
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8")
        here = os.getcwd()
        os.chdir(top)
        try:
            yield
        finally:
            os.chdir(here)


def check(files, folders=("src", "main")):
    """The tangles of a tree and one loop through each, by its first folder."""
    with tree(files):
        edges = lint.folder_graph(list(folders))
        groups = lint.tangles(edges)
        return groups, {g[0]: lint.loop(g, edges) for g in groups}


class FolderCycles(unittest.TestCase):
    def test_loops_are_found(self):
        cases = {
            "two folders": (
                {"src/a/x.hpp": '#include "b/y.hpp"\n', "src/b/y.hpp": "", "src/b/y.cpp": '#include "a/x.hpp"\n'},
                [["src/a", "src/b"]],
            ),
            "through a source file and a third folder": (
                {
                    "src/a/x.cpp": '#include <vector>\n#include "b/y.hpp"\n',
                    "src/b/y.hpp": '#include "c/z.hpp"\n',
                    "src/c/z.hpp": "",
                    "src/c/z.cpp": '  #  include "a/x.hpp"\n',
                    "src/a/x.hpp": "",
                },
                [["src/a", "src/b", "src/c"]],
            ),
            "a nested room that includes its parent": (
                {"src/lib/run.cpp": '#include "lib/handler/h.hpp"\n', "src/lib/handler/h.hpp": '#include "lib/run.hpp"\n',
                 "src/lib/run.hpp": ""},
                [["src/lib", "src/lib/handler"]],
            ),
            "the program's folder and the sources": (
                {"main/run.cpp": '#include "shell/s.hpp"\n', "main/run.hpp": "",
                 "src/shell/s.cpp": '#include "run.hpp"\n#include "../../main/run.hpp"\n', "src/shell/s.hpp": ""},
                [["main", "src/shell"]],
            ),
            "two loops apart": (
                {"src/a/x.hpp": '#include "b/y.hpp"\n', "src/b/y.hpp": '#include "a/x.hpp"\n',
                 "src/c/x.hpp": '#include "d/y.hpp"\n', "src/d/y.hpp": '#include "c/x.hpp"\n'},
                [["src/a", "src/b"], ["src/c", "src/d"]],
            ),
        }
        for name, (files, expected) in cases.items():
            with self.subTest(name):
                groups, loops = check(files)
                self.assertEqual(groups, expected)
                for group in groups:
                    walk = loops[group[0]]
                    self.assertEqual(walk[0][0], group[0])
                    self.assertEqual(walk[-1][1], group[0])
                    self.assertEqual({a for a, _ in walk}, set(group))

    def test_downward_trees_pass(self):
        cases = {
            "a room below its parent": {
                "src/lib/bodies.cpp": '#include "lib/handler/h.hpp"\n#include "vpn/desktop/c.hpp"\n',
                "src/vpn/desktop/c.hpp": '#include "lib/handler/h.hpp"\n',
                "src/lib/handler/h.hpp": '#include "util/log.hpp"\n',
                "src/util/log.hpp": "",
            },
            "same folder, system and unknown headers": {
                "src/a/x.cpp": '#include "x.hpp"\n#include "a/x.hpp"\n#include <b/y.hpp>\n#include "generated/t.hpp"\n',
                "src/a/x.hpp": "",
                "src/b/y.hpp": '#include "a/x.hpp"\n',
            },
            "commented out": {
                "src/a/x.hpp": '#include "b/y.hpp"\n',
                "src/b/y.hpp": '// #include "a/x.hpp"\n',
            },
        }
        for name, files in cases.items():
            with self.subTest(name):
                self.assertEqual(check(files)[0], [])

    def test_report_names_each_include(self):
        files = {"src/a/x.hpp": '\n#include "b/y.hpp"\n', "src/b/y.hpp": "", "src/b/y.cpp": '#include "a/x.hpp"\n'}
        out = io.StringIO()
        with tree(files), redirect_stdout(out):
            status = lint.main(["src"])
        self.assertEqual(status, 1)
        self.assertIn("src/a -> src/b: src/a/x.hpp:2: #include \"b/y.hpp\"", out.getvalue())
        self.assertIn("src/b -> src/a: src/b/y.cpp:1: #include \"a/x.hpp\"", out.getvalue())


if __name__ == "__main__":
    unittest.main()
