"""The floors of src/: the project's own tree passes, and wrong includes are caught."""
import importlib.util
import pathlib
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
spec = importlib.util.spec_from_file_location("floors", ROOT / "tools" / "floors" / "check.py")
floors = importlib.util.module_from_spec(spec)
spec.loader.exec_module(floors)


def tree(files: dict[str, str]) -> pathlib.Path:
    top = pathlib.Path(tempfile.mkdtemp())
    for name, text in files.items():
        path = top / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return top


class Floors(unittest.TestCase):
    def test_the_project_tree_keeps_its_floors(self):
        self.assertEqual(floors.check(ROOT / "src"), [])

    def test_every_listed_edge_is_explained(self):
        for edge, why in floors.ALLOWED.items():
            self.assertTrue(why.strip(), edge)

    def test_wrong_includes_are_reported(self):
        cases = {
            "ground reaching up": {"core/json.hpp": '#include "state/core_state.hpp"\n',
                                   "state/core_state.hpp": ""},
            "two folders reaching each other": {"mail/a.cpp": '#include "store/b.hpp"\n',
                                                "store/b.hpp": '#include "mail/a.hpp"\n', "mail/a.hpp": ""},
            "a folder without a floor": {"extra/x.cpp": '#include "core/json.hpp"\n', "core/json.hpp": ""},
            "an include inside a nested folder": {"net/imap/wire.cpp": '  #  include "app/pending.hpp"\n',
                                                  "app/pending.hpp": ""},
        }
        for name, files in cases.items():
            with self.subTest(name):
                self.assertNotEqual(floors.check(tree(files) / "src"), [])

    def test_includes_downwards_and_of_libraries_pass(self):
        files = {"app/a.cpp": '#include "core/json.hpp"\n#include <nlohmann/json.hpp>\n#include "gmime/gmime.h"\n',
                 "core/json.hpp": '#include "core/result.hpp"\n', "core/result.hpp": ""}
        self.assertEqual(floors.check(tree(files) / "src"), [])


if __name__ == "__main__":
    unittest.main()
