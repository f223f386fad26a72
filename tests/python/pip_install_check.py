"""`pip install .` from a clean copy of the source tree, as a user does from
a clone: with no network and no build isolation, into a virtual environment
that sees Debian's packages. The installed package is then imported from
another folder, so neither the copy nor a build tree can stand in for it.

Usage: pip_install_check.py SOURCE_DIR WORK_DIR VERSION

Exits 77 where venv, pip, setuptools or wheel is missing.
"""

import ast
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

SKIP = 77

# What a clone needs to build the module when the tree is not a git checkout.
FALLBACK_ENTRIES = ["CMakeLists.txt", "pyproject.toml", "setup.py", "README.md", "src", "python",
                    "examples", "tools", "man"]


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def run(command, cwd, env, what):
    result = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        raise SystemExit("%s failed (exit %d)" % (what, result.returncode))
    return result.stdout


def tracked_files(source):
    """Return the files a clone would have, with the ones not yet committed,
    or None where the source is not a git checkout."""
    if not shutil.which("git"):
        return None
    top = subprocess.run(["git", "-C", str(source), "rev-parse", "--show-toplevel"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    if top.returncode != 0 or Path(top.stdout.strip()).resolve() != source.resolve():
        return None
    listing = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others",
                              "--exclude-standard"], stdout=subprocess.PIPE, check=True)
    return [name for name in listing.stdout.decode().split("\0") if name]


def copy_source(source, copy):
    """Copy the source tree without its build folders, egg-info or caches."""
    files = tracked_files(source)
    if files is None:
        ignore = shutil.ignore_patterns("__pycache__", "*.egg-info", "build*")
        for entry in FALLBACK_ENTRIES:
            path = source / entry
            if path.is_dir():
                shutil.copytree(path, copy / entry, ignore=ignore)
            elif path.exists():
                shutil.copy2(path, copy / entry)
        return
    for name in files:
        path = source / name
        # A file deleted but not yet committed is listed and not there.
        if name.split("/")[0].startswith("build") or not path.is_file():
            continue
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(path, copy / name)


# Run by the installed interpreter from a folder that holds no iqconv: the
# package, its stubs and its metadata as pip put them.
INSTALLED_CHECK = textwrap.dedent(r'''
    import ast, importlib.metadata, inspect, sys, sysconfig
    from pathlib import Path

    sample, version = sys.argv[1], sys.argv[2]
    import iqconv
    failures = []

    def expect(what, got, wanted):
        if got != wanted:
            failures.append("%s: got %r, wanted %r" % (what, got, wanted))

    package = Path(iqconv.__file__).parent
    site = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    expect("package folder", package.parent.resolve() in site, True)
    expect("compiled module folder", Path(iqconv._iqconv.__file__).parent, package)

    # The bundled sample's counts, as the README gives them.
    capture = iqconv.read(sample)
    for name, wanted in [("pages", 16), ("marker_samples", 55), ("invalid_samples", 6),
                         ("total_samples", 32768), ("start_page", 0)]:
        expect("read: " + name, getattr(capture, name), wanted)
    expect("read: iq", (capture.iq.shape, str(capture.iq.dtype)), ((16384, 2), "int16"))
    expect("read: marker pairs", int(capture.marker.sum()), 55)
    expect("timing: edges", len(iqconv.timing(sample).edges), 55)

    expect("__version__", iqconv.__version__, version)
    meta = importlib.metadata.metadata("iqconv")
    expect("metadata version", meta["Version"], version)
    requires = sorted(meta.get_all("Requires-Dist") or [])
    expect("Requires-Dist", requires,
           sorted(["numpy", "dask ; extra == 'dask'", "distributed ; extra == 'dask'"]))
    expect("Requires-Python", meta["Requires-Python"], ">=3.9")

    for name in ["py.typed", "__init__.pyi", "_iqconv.pyi", "_timing.pyi"]:
        expect("installed " + name, (package / name).is_file(), True)

    # The stubs describe what the package really has: every public function
    # with the runtime's parameters, kinds and defaults, and every class with
    # the runtime's attributes.
    def stub(name):
        return ast.parse((package / name).read_text(), name)

    def stub_parameters(function):
        arguments = function.args
        positional = arguments.posonlyargs + arguments.args
        defaults = [None] * (len(positional) - len(arguments.defaults)) + list(arguments.defaults)
        result = [(a.arg, "POSITIONAL_OR_KEYWORD",
                   inspect.Parameter.empty if d is None else ast.literal_eval(d))
                  for a, d in zip(positional, defaults)]
        result += [(a.arg, "KEYWORD_ONLY",
                    inspect.Parameter.empty if d is None else ast.literal_eval(d))
                   for a, d in zip(arguments.kwonlyargs, arguments.kw_defaults)]
        return result

    def runtime_parameters(function):
        return [(p.name, p.kind.name, p.default) for p in inspect.signature(function).parameters.values()]

    def stub_members(tree):
        functions, classes = {}, {}
        for node in tree.body:
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                functions[node.name] = node
            elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                names = set()
                for item in node.body:
                    if isinstance(item, ast.FunctionDef):
                        names.add(item.name)
                    elif isinstance(item, ast.AnnAssign):
                        names.add(item.target.id)
                classes[node.name] = names
        return functions, classes

    def public(names):
        return {n for n in names if not n.startswith("_") or n in ("__iter__", "__next__")}

    timing_instance = iqconv.timing(sample, pps_time="2026-12-22T04:39:47Z")
    instances = {"Capture": capture, "Blocks": iqconv.blocks(open(sample, "rb")), "Timing": timing_instance}
    for stub_name, runtime in [("_iqconv.pyi", iqconv._iqconv), ("_timing.pyi", iqconv._timing)]:
        functions, classes = stub_members(stub(stub_name))
        for name, node in functions.items():
            expect("%s: %s()" % (stub_name, name), stub_parameters(node),
                   runtime_parameters(getattr(runtime, name)))
        for name, members in classes.items():
            instance = instances[name]
            runtime_names = public(dir(type(instance))) | public(vars(instance) if hasattr(instance, "__dict__") else ())
            expect("%s: %s members" % (stub_name, name), public(members), runtime_names)
        defined = {n for n in dir(runtime) if not n.startswith("_")
                   and (inspect.isclass(getattr(runtime, n)) or inspect.isroutine(getattr(runtime, n)))
                   and getattr(runtime, n).__module__ in ("iqconv", runtime.__name__)}
        expect("%s: public names" % stub_name, set(functions) | set(classes), defined)

    # The package stub re-exports what the package exports.
    reexported = {alias.asname for node in stub("__init__.pyi").body if isinstance(node, ast.ImportFrom)
                  for alias in node.names}
    expect("__init__.pyi names", reexported, set(iqconv.__all__))

    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("installed package: %s" % package)
''')

# The package imported where NumPy cannot be: its error must name NumPy.
NO_NUMPY_CHECK = textwrap.dedent(r'''
    import sys
    sys.modules["numpy"] = None
    try:
        import iqconv
    except ImportError as error:
        if not str(error).startswith("iqconv needs NumPy") or not isinstance(error.__cause__, ImportError):
            sys.exit("the error does not say NumPy is missing: %r from %r" % (error, error.__cause__))
    else:
        sys.exit("iqconv imported without NumPy")
''')


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, work, version = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve(), sys.argv[3]
    sample = source / "examples" / "sample.raw"

    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")

    venv = work / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if made.returncode != 0:
        skip("no venv with pip for %s (apt-get install python3-venv): %s" % (sys.executable, made.stdout.strip()))
    python = venv / "bin" / "python"
    tools = subprocess.run([str(python), "-c", "import setuptools, wheel, pip; "
                            "assert int(setuptools.__version__.split('.')[0]) >= 61, setuptools.__version__"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if tools.returncode != 0:
        skip("no pip, setuptools 61 or later, or wheel in the virtual environment "
             "(apt-get install python3-pip python3-setuptools python3-wheel): " + tools.stdout.strip().splitlines()[-1])

    copy = work / "source"
    copy.mkdir()
    copy_source(source, copy)
    run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index", str(copy)],
        work, env, "pip install")

    elsewhere = work / "elsewhere"
    elsewhere.mkdir()
    print(run([str(python), "-c", INSTALLED_CHECK, str(sample), version], elsewhere, env,
              "the installed package's check"), end="")
    run([str(python), "-c", NO_NUMPY_CHECK], elsewhere, env, "the import without NumPy")
    shutil.rmtree(work)
    print("pip install: passed")


if __name__ == "__main__":
    main()
