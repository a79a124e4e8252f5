"""Runs the examples of one Markdown file of docs/ against the protocol test server.

Every fenced block says what it is in its info string, after the language:
  runnable         run it: c (compiled with pkg-config against the installed library),
                   cpp (C++, linked with the installed static archive),
                   python (Python 3 with zembra), python ... legacy (Python 2.7 with
                   quor_zembra_client), sh (bash, in the folder the file's blocks share);
                   python ... postgres needs the PostgreSQL-backed server and is run by
                   tests/python3/test_docs.py instead
  output           the exact standard output of the runnable block before it
  file=NAME        saved as NAME in the shared folder, for a later runnable block
  command          a command that changes the system (installing); the install tests run
                   the same steps
  syntax           a form to fill in, not a program
A block without one of these fails the test, so no example goes unrun by accident. The
examples reach the server through ZEMSH_HOST and ZEMSH_PORT, as the docs say.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^```(.*)$")
KINDS = ("runnable", "output", "command", "syntax")


def parse_blocks(path):
    blocks, current = [], None
    with open(path, encoding="utf-8") as doc:
        for number, line in enumerate(doc, 1):
            match = FENCE.match(line.rstrip("\n"))
            if current is None:
                if match:
                    words = match.group(1).split()
                    current = {"line": number, "lang": words[0] if words else "",
                               "words": words[1:], "text": []}
            elif match and not match.group(1).strip():
                current["text"] = "".join(current["text"])
                blocks.append(current)
                current = None
            else:
                current["text"].append(line)
    if current is not None:
        raise SystemExit("%s:%d: unterminated code block" % (path, current["line"]))
    return blocks


def kind_of(block):
    files = [w[5:] for w in block["words"] if w.startswith("file=")]
    kinds = [w for w in block["words"] if w in KINDS]
    if len(files) + len(kinds) != 1:
        return None, None
    return ("file", files[0]) if files else (kinds[0], None)


class Runner:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.work = os.path.join(scratch, "work")
        os.makedirs(self.work)
        self.env = {k: v for k, v in os.environ.items()
                    if not (k.startswith("ZEMSH_") or k.startswith("PG"))}
        prefix = args.prefix
        self.env.update(HOME=scratch, ZEMSH_HOME=scratch, PGSYSCONFDIR=scratch,
                        PKG_CONFIG_PATH=os.path.join(prefix, "lib", "pkgconfig"),
                        LD_LIBRARY_PATH=os.path.join(prefix, "lib"),
                        CMAKE_PREFIX_PATH=prefix, PYTHONDONTWRITEBYTECODE="1")
        # cc in PATH adds the sanitizer flags in the sanitizer build, for C blocks and for
        # what a shell block compiles (CMake included).
        bindir = os.path.join(scratch, "bin")
        os.makedirs(bindir)
        for name in ("cc", "c++"):
            with open(os.path.join(bindir, name), "w") as wrapper:
                wrapper.write("#!/bin/sh\nexec /usr/bin/%s %s \"$@\"\n" % (name, args.sanitize_flags))
            os.chmod(os.path.join(bindir, name), 0o755)
        self.env["PATH"] = bindir + os.pathsep + self.env.get("PATH", "/usr/bin:/bin")
        self.env.pop("CC", None)
        self.server = None
        self.count = 0

    def start_server(self):
        port_file = os.path.join(self.scratch, "port")
        self.server = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(self.args.source, "testserver", "run_server.py"),
             "--script", os.path.join(self.args.source, "tests", "install", "scenario.json"),
             "--port-file", port_file],
            stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if self.server.poll() is not None or time.monotonic() > deadline:
                raise SystemExit("the test server did not start")
            time.sleep(0.05)
        self.env.update(ZEMSH_HOST="127.0.0.1", ZEMSH_PORT=open(port_file).read().strip())

    def stop_server(self):
        if self.server is not None:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait()
            self.server = None

    def python_env(self, path):
        env = dict(self.env, PYTHONPATH=path)
        if self.args.python_preload:
            env.update(LD_PRELOAD=self.args.python_preload,
                       ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1:"
                                    "malloc_context_size=2",
                       LSAN_OPTIONS="suppressions=%s:print_suppressions=0" % self.args.lsan_supp)
        return env

    def run(self, block):
        self.count += 1
        lang, text = block["lang"], block["text"]
        if lang == "c":
            source = os.path.join(self.work, "example%d.c" % self.count)
            with open(source, "w") as out:
                out.write(text)
            program = source[:-2]
            self.check(["bash", "-c", 'cc -std=c11 -Wall -Wextra -Werror -o "$1" "$2" '
                        '$(pkg-config --cflags --libs zembra_client)', "cc", program, source],
                       self.env, block, "compile")
            return self.check([program], self.env, block)
        if lang == "cpp":
            # The bulk-load classes come with the static archive.
            source = os.path.join(self.work, "example%d.cpp" % self.count)
            with open(source, "w") as out:
                out.write(text)
            program = source[:-4]
            self.check(["bash", "-c", 'c++ -std=c++20 -Wall -Wextra -Werror -o "$1" "$2" '
                        '$(pkg-config --cflags zembra_client) '
                        '"$(pkg-config --variable=libdir zembra_client)/libzembra_client.a" '
                        '$(pkg-config --static --libs zembra_client | sed "s/ -lzembra_client / /")',
                        "c++", program, source], self.env, block, "compile")
            return self.check([program], self.env, block)
        if lang == "python" and "postgres" in block["words"]:
            return ""
        if lang == "python" and "legacy" in block["words"]:
            return self.check([self.args.python2, "-c", text],
                              self.python_env(self.args.legacy_path), block)
        if lang == "python":
            return self.check(["/usr/bin/python3", "-c", text],
                              self.python_env(self.args.zembra_path), block)
        if lang == "sh":
            return self.check(["bash", "-euo", "pipefail", "-c", text], self.env, block)
        raise SystemExit("%s:%d: no way to run a %r block" % (self.args.doc, block["line"], lang))

    def check(self, argv, env, block, what="run"):
        done = subprocess.run(argv, cwd=self.work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)
        if done.returncode != 0:
            sys.stderr.write("%s:%d: %s failed (exit %d)\n--- stdout\n%s--- stderr\n%s" % (
                self.args.doc, block["line"], what, done.returncode,
                done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")))
            raise SystemExit(1)
        return done.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--doc", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--prefix", required=True, help="the library installed for the test")
    parser.add_argument("--python2", required=True)
    parser.add_argument("--legacy-path", required=True, help="folder holding quor_zembra_client")
    parser.add_argument("--zembra-path", required=True, help="folder holding the zembra package")
    parser.add_argument("--sanitize-flags", default="")
    parser.add_argument("--python-preload", default="")
    parser.add_argument("--lsan-supp", default="")
    args = parser.parse_args()
    for name in ("doc", "source", "prefix", "legacy_path", "zembra_path"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    blocks = parse_blocks(args.doc)
    problems = []
    for block in blocks:
        kind, _ = kind_of(block)
        if kind is None:
            problems.append("%s:%d: the block's info string (%r) names none of %s or file=NAME"
                            % (args.doc, block["line"], " ".join([block["lang"]] + block["words"]),
                               ", ".join(KINDS)))
        elif kind == "output" and (not blocks.index(block) or
                                   kind_of(blocks[blocks.index(block) - 1])[0] != "runnable"):
            problems.append("%s:%d: an output block must follow a runnable block"
                            % (args.doc, block["line"]))
    if problems:
        sys.exit("\n".join(problems))
    if not any(kind_of(b)[0] == "runnable" for b in blocks):
        print("%s: no runnable examples" % args.doc)
        return

    scratch = tempfile.mkdtemp(prefix="zembra-docs.")
    runner = Runner(args, scratch)
    try:
        runner.start_server()
        last_output, ran = None, 0
        for block in blocks:
            kind, name = kind_of(block)
            if kind == "file":
                with open(os.path.join(runner.work, name), "w") as out:
                    out.write(block["text"])
            elif kind == "runnable":
                last_output = runner.run(block)
                ran += 1
            elif kind == "output" and last_output != block["text"]:
                sys.exit("%s:%d: the example before printed:\n%s--- but the doc says:\n%s"
                         % (args.doc, block["line"], last_output, block["text"]))
        print("%s: %d examples ran" % (args.doc, ran))
    finally:
        runner.stop_server()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
