"""Cases of scripts/check-layering over small trees written to a temporary directory."""
import importlib.machinery
import importlib.util
import os
import sys
import tempfile
import unittest

CHECKER = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), '..', '..', 'scripts', 'check-layering')
loader = importlib.machinery.SourceFileLoader('check_layering', CHECKER)
spec = importlib.util.spec_from_loader('check_layering', loader)
check_layering = importlib.util.module_from_spec(spec)
loader.exec_module(check_layering)

DOC = """# Code layout

## Layers

1. toolkit: `src/base`
2. model: `src/model`, `src/model/extra`
3. runtime: `src/run`
4. test support: `testing/fake`

- `src/model/extra` never includes `src/base`

## Modules
1. not a layer: `src/run`
"""


def tree(files):
    root = tempfile.mkdtemp()
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    return root


def inc(*names):
    return ''.join(f'#include "{n}"\n' for n in names)


class CheckLayering(unittest.TestCase):
    def faults(self, files, doc=DOC):
        return check_layering.check(tree({'docs/architecture.md': doc, **files}))

    def test_includes_of_own_and_lower_layers_pass(self):
        self.assertEqual(self.faults({
            'src/base/a.h': '#include <vector>\n#include "gtest/gtest.h"\n',
            'src/model/m.h': inc('base/a.h'),
            'src/model/extra/x.h': inc('model/m.h'),
            'src/model/n.h': inc('model/extra/x.h'),  # same layer, either way
            'src/run/r.cpp': inc('model/extra/x.h', 'base/a.h'),
            'testing/fake/f.h': inc('run/r.h', 'base/a.h'),
            'src/run/r.h': '',
            'src/run/r_test.cpp': inc('fake/f.h', 'run/r.h'),
        }), [])

    def test_faults(self):
        cases = [
            ('an include of a layer above',
             {'src/model/m.h': inc('run/r.h'), 'src/run/r.h': ''},
             ['src/model/m.h (2. model) includes src/run/r.h (3. runtime), a layer above']),
            ('the longest directory decides the layer',
             {'src/base/a.h': inc('model/extra/x.h'), 'src/model/extra/x.h': ''},
             ['src/base/a.h (1. toolkit) includes src/model/extra/x.h (2. model), a layer above']),
            ('production code including testing/',
             {'src/run/r.cpp': inc('fake/f.h'), 'testing/fake/f.h': ''},
             ['src/run/r.cpp: production code includes testing/fake/f.h']),
            ('a test in src/ still keeps the order of src/',
             {'src/model/m_test.cpp': inc('run/r.h'), 'src/run/r.h': ''},
             ['src/model/m_test.cpp (2. model) includes src/run/r.h (3. runtime), a layer above']),
            ('a pair kept apart, although the layers allow it',
             {'src/model/extra/y.h': inc('model/m.h', 'base/a.h'), 'src/model/m.h': inc('base/a.h'), 'src/base/a.h': ''},
             ['src/model/extra/y.h includes src/base/a.h: `src/model/extra` never includes `src/base`']),
            ('a directory in no layer',
             {'src/other/o.cpp': inc('base/a.h'), 'src/base/a.h': ''},
             ['src/other/o.cpp: its directory is in no layer of docs/architecture.md']),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.assertEqual(self.faults(files), want)

    def test_missing_section_is_a_fault(self):
        self.assertEqual(self.faults({}, doc='# Code layout\n'), ['docs/architecture.md: no "## Layers" list'])

    def test_exit_status(self):
        root = tree({'docs/architecture.md': DOC, 'src/base/a.h': inc('run/r.h'), 'src/run/r.h': ''})
        self.assertEqual(check_layering.main(['check-layering', root]), 1)
        os.remove(os.path.join(root, 'src/base/a.h'))
        self.assertEqual(check_layering.main(['check-layering', root]), 0)


if __name__ == '__main__':
    unittest.main()
