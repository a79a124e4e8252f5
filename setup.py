"""Builds the Python faces of the Zembra client from this source tree, offline.

    /usr/bin/python3 -m pip install --no-build-isolation .     # zembra (Python 3)
    python2.7 -m pip install .                                 # quor_zembra_client (legacy)

Each extension is compiled from the library's sources (client/, bulkload/) together with its
own, so that it carries the whole library inside and needs nothing installed beside it. The
source lists are globbed, so new files are picked up. The version is the project version of
CMakeLists.txt, the one place it is written. This file runs under Python 2.7 and 3.
"""
import glob
import multiprocessing
import os
import re
import sys
from multiprocessing.pool import ThreadPool

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def rel(*parts):
    return os.path.join(*parts)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmake:
        match = re.search(r"^project\(zembra_client\s+VERSION\s+(\d+)\.(\d+)\.(\d+)",
                          cmake.read(), re.M)
    if not match:
        raise SystemExit("setup.py: no 'project(zembra_client VERSION x.y.z' in CMakeLists.txt")
    return tuple(int(n) for n in match.groups())


def sources(pattern, exclude=()):
    found = sorted(glob.glob(os.path.join(ROOT, pattern), recursive=True)
                   if sys.version_info[0] >= 3 else _glob2(pattern))
    return [os.path.relpath(f, ROOT) for f in found
            if not any(re.search(e, os.path.basename(f)) for e in exclude)]


def _glob2(pattern):
    # Python 2 glob has no '**': walk the folder in front of it instead.
    base, _, tail = pattern.partition("**/")
    if not tail:
        return glob.glob(os.path.join(ROOT, pattern))
    found = []
    for folder, _, _ in os.walk(os.path.join(ROOT, base)):
        found.extend(glob.glob(os.path.join(folder, tail)))
    return found


VERSION = project_version()
VERSION_TEXT = "%d.%d.%d" % VERSION
LIBRARY_SOURCES = sources("client/**/*.cpp") + sources("bulkload/*.cpp")
CONVERT_SOURCES = sources("convert/*.cpp")
LIBRARY_MACROS = [("ZEMBRA_VERSION_MAJOR", str(VERSION[0])),
                  ("ZEMBRA_VERSION_MINOR", str(VERSION[1])),
                  ("ZEMBRA_VERSION_PATCH", str(VERSION[2]))]
LIBRARIES = ["ssl", "crypto", "gssapi_krb5", "krb5", "com_err", "crypt", "pthread"]
COMMON_FLAGS = ["-std=c++20", "-fvisibility=hidden", "-fvisibility-inlines-hidden",
                "-fno-strict-aliasing"]


def strip_run_paths(args):
    """The interpreter's own link line may carry -Wl,-rpath into its install folder; an
    installed module must not (the interpreter has already loaded what the module needs)."""
    kept = []
    for arg in args:
        if arg.startswith(("-Wl,-rpath", "-Wl,-R", "-Wl,--enable-new-dtags")):
            continue
        kept.append(arg)
    return kept


class ZembraExtension(Extension):
    """An extension whose dynamic symbols are limited to a version script: the given file, or
    one written at build time that keeps only the names in 'exported'."""

    def __init__(self, name, version_script=None, exported=None, **kwargs):
        Extension.__init__(self, name, **kwargs)
        self.version_script = version_script
        self.exported = exported or []


class BuildExt(build_ext):
    """Compiles the sources in parallel (the library is some seventy C++ files) and links
    without run paths."""

    def build_extensions(self):
        compiler = self.compiler
        for attr in ("linker_so", "linker_exe", "compiler_so", "compiler_cxx"):
            if hasattr(compiler, attr):
                setattr(compiler, attr, strip_run_paths(getattr(compiler, attr)))
        # A C++ flag passed to cc1plus from the interpreter's C flags only warns; drop it.
        compiler.compiler_so = [a for a in compiler.compiler_so if a != "-Wstrict-prototypes"]
        jobs = int(os.environ.get("ZEMBRA_BUILD_JOBS", "0")) or min(8, multiprocessing.cpu_count())

        def parallel_compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                             extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra_postargs, pp_opts, build = compiler._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = compiler._get_cc_args(pp_opts, debug, extra_preargs)

            def one(obj):
                src, ext = build[obj]
                compiler._compile(obj, src, ext, cc_args, extra_postargs, pp_opts)

            pool = ThreadPool(jobs)
            try:
                pool.map(one, objects)
            finally:
                pool.close()
                pool.join()
            return objects

        compiler.compile = parallel_compile
        for ext in self.extensions:
            script = ext.version_script
            if script is None:
                if not os.path.isdir(self.build_temp):
                    os.makedirs(self.build_temp)
                script = os.path.join(self.build_temp, ext.name + ".map")
                with open(script, "w") as out:
                    out.write("{ global: %s; local: *; };\n" % "; ".join(ext.exported))
            ext.extra_link_args = ext.extra_link_args + ["-Wl,--version-script=" + script]
        build_ext.build_extensions(self)


def zembra_extension():
    """zembra's extension: its name comes from the PyInit_ function of zembra/'s C++ sources."""
    own = sources("zembra/**/*.cpp")
    names = set()
    for source in own:
        with open(os.path.join(ROOT, source)) as text:
            names.update(re.findall(r"\bPyInit_(\w+)\s*\(", text.read()))
    if len(names) != 1:
        raise SystemExit("setup.py: expected one PyInit_ function under zembra/, found %s"
                         % (sorted(names) or "none"))
    name = names.pop()
    return ZembraExtension(
        "zembra." + name,
        sources=own + CONVERT_SOURCES + LIBRARY_SOURCES,
        include_dirs=[ROOT, rel(ROOT, "client"), rel(ROOT, "python"), rel(ROOT, "zembra")],
        define_macros=LIBRARY_MACROS + [("ZEMBRA_PACKAGE_VERSION", '"%s"' % VERSION_TEXT)],
        libraries=LIBRARIES,
        extra_compile_args=COMMON_FLAGS,
        extra_link_args=["-Wl,-Bsymbolic-functions"],
        exported=["PyInit_" + name],
        language="c++")


def legacy_extension():
    """The Python 2.7 module quor_zembra_client, with the exports of python/exports.map."""
    own = sources("python/*.cpp", exclude=(r"_test_module\.cpp$",))
    return ZembraExtension(
        "quor_zembra_client",
        sources=own + CONVERT_SOURCES + LIBRARY_SOURCES,
        include_dirs=[ROOT, rel(ROOT, "client"), rel(ROOT, "python")],
        define_macros=LIBRARY_MACROS,
        libraries=LIBRARIES,
        extra_compile_args=COMMON_FLAGS + ["-Wno-register", "-Wno-missing-field-initializers"],
        extra_link_args=["-Wl,-Bsymbolic-functions"],
        version_script=rel(ROOT, "python", "exports.map"),
        language="c++")


COMMON = dict(
    version=VERSION_TEXT,
    cmdclass={"build_ext": BuildExt},
    options={"build": {"build_base": "build-setuptools"}},
    zip_safe=False,
)

if sys.version_info[0] >= 3:
    setup(name="zembra",
          description="Python 3 DB-API driver for the Zembra database",
          packages=["zembra"] + ["zembra." + p for p in
                                 sorted(os.path.relpath(d, rel(ROOT, "zembra")).replace(os.sep, ".")
                                        for d, _, files in os.walk(rel(ROOT, "zembra"))
                                        if "__init__.py" in files and d != rel(ROOT, "zembra"))],
          package_dir={"": "."},
          ext_modules=[zembra_extension()],
          python_requires=">=3.9",
          **COMMON)
else:
    setup(name="quor_zembra_client",
          description="Legacy Python 2.7 module of the Zembra client",
          ext_modules=[legacy_extension()],
          **COMMON)
