#!/usr/bin/python3
"""Lists the silent clashes of the test batches (tests/CMakeLists.txt).

A batch compiles a few test files as one unit, so a name one file reaches in a
header (through a using-directive or its helper namespace) can be taken from
another file of the batch instead, without an error. Each batch is parsed
with clang, and two kinds of finding are printed:
  CROSS  a reference from one test file to a declaration in another;
  HIDE   a header name a file uses that another file of its batch declares
         at a scope searched first (its anonymous namespace or an enclosing
         one); qualified uses (ns::name) are not hidden and are left out.
A finding is mended by a batch group in tests/unity_groups.cmake (or a
rename). Needs Debian's python3-clang-14 and a configured build folder.

  scripts/check-test-batches.py [BUILD_DIR] [TARGET...]   (default: build, every target)
"""
import glob
import os
import sys

import clang.cindex as ci

K = ci.CursorKind
REFS = {K.DECL_REF_EXPR, K.MEMBER_REF_EXPR, K.TYPE_REF, K.TEMPLATE_REF, K.OVERLOADED_DECL_REF,
        K.MACRO_INSTANTIATION, K.CALL_EXPR, K.VARIABLE_REF}
DECLS = {K.VAR_DECL, K.FUNCTION_DECL, K.FUNCTION_TEMPLATE, K.CLASS_DECL, K.STRUCT_DECL, K.TYPEDEF_DECL,
         K.TYPE_ALIAS_DECL, K.ENUM_DECL, K.CLASS_TEMPLATE, K.UNION_DECL, K.TYPE_ALIAS_TEMPLATE_DECL,
         K.MACRO_DEFINITION}
PCH = ["gtest/gtest.h", "algorithm", "array", "atomic", "chrono", "cmath", "cstdint", "cstdio", "cstdlib",
       "cstring", "functional", "map", "memory", "mutex", "optional", "set", "string", "string_view", "thread",
       "unordered_map", "utility", "vector"]


def namespaces_of(decl):
    """The namespace names around decl, outermost first ('' for an anonymous one)."""
    out = []
    p = decl.semantic_parent
    while p is not None and p.kind != K.TRANSLATION_UNIT:
        if p.kind == K.NAMESPACE:
            out.append(p.spelling)
        p = p.semantic_parent
    return tuple(reversed(out))


def depth_seen(decl_ns, use_ns):
    """How deep in the use site's scopes a declaration in decl_ns is found:
    deeper is searched first."""
    if use_ns[:len(decl_ns)] == decl_ns:
        return len(decl_ns)
    if decl_ns and decl_ns[-1] == "" and use_ns[:len(decl_ns) - 1] == decl_ns[:-1]:
        return len(decl_ns) - 1
    n = 0
    while n < min(len(decl_ns), len(use_ns)) and decl_ns[n] == use_ns[n]:
        n += 1
    return n


def qualified(cursor, lines_of):
    loc = cursor.location
    line = lines_of(loc.file.name)[loc.line - 1] if loc.file else ""
    return line[:loc.column - 1].rstrip().endswith("::")


def check_batch(index, root, batch, args, lines_of):
    files = [os.path.join(root, l.split('"')[1]) for l in open(batch) if l.startswith("#include")]
    if len(files) < 2:
        return []
    in_batch = set(files)
    tu = index.parse(batch, args=args, options=ci.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    found = [f"ERROR {os.path.basename(batch)}: {d}" for d in tu.diagnostics if d.severity >= ci.Diagnostic.Error]
    declared = {f: {} for f in files}  # name -> namespaces it is declared in, per file
    reached = {f: {} for f in files}   # header name -> (line, use namespaces, declaration namespaces)

    def declare(f, name, ns):
        if name:
            declared[f].setdefault(name, []).append(ns)

    def collect(cursor, f, ns):
        for k in cursor.get_children():
            if not k.location.file or k.location.file.name != f:
                continue
            if k.kind == K.NAMESPACE:
                collect(k, f, ns + (k.spelling,))
            elif k.kind in DECLS:
                declare(f, k.spelling, ns)
                if k.kind == K.ENUM_DECL:
                    for e in k.get_children():
                        declare(f, e.spelling, ns)

    def walk(cursor, f, ns):
        for k in cursor.get_children():
            kf = k.location.file.name if k.location.file else f
            if kf != f and kf not in in_batch:
                continue
            r = k.referenced if k.kind in REFS else None
            if r is not None and r.location.file is not None:
                rf = r.location.file.name
                if rf in in_batch and rf != kf and not r.spelling.startswith("__builtin"):
                    found.append(f"CROSS {os.path.relpath(kf, root)}:{k.location.line}: {r.spelling} "
                                 f"declared in {os.path.relpath(rf, root)}")
                elif (rf not in in_batch and rf.startswith(root) and r.kind in DECLS | {K.ENUM_CONSTANT_DECL}
                      and not qualified(k, lines_of)):
                    owner = r.semantic_parent if r.kind == K.ENUM_CONSTANT_DECL else r
                    reached[kf].setdefault(r.spelling, (k.location.line, ns, namespaces_of(owner)))
            walk(k, kf, ns + (k.spelling,) if k.kind == K.NAMESPACE else ns)

    for top in tu.cursor.get_children():
        if top.location.file and top.location.file.name in in_batch:
            f = top.location.file.name
            if top.kind == K.NAMESPACE:
                collect(top, f, (top.spelling,))
            elif top.kind in DECLS:
                declare(f, top.spelling, ())
                if top.kind == K.ENUM_DECL:
                    for e in top.get_children():
                        declare(f, e.spelling, ())
            walk(top, f, (top.spelling,) if top.kind == K.NAMESPACE else ())
    for f in files:
        for g in files:
            if g == f:
                continue
            for name in sorted(set(reached[f]) & set(declared[g])):
                line, use_ns, decl_ns = reached[f][name]
                if any(depth_seen(o, use_ns) > depth_seen(decl_ns, use_ns) for o in declared[g][name]):
                    found.append(f"HIDE {os.path.relpath(f, root)}:{line}: {name} from "
                                 f"{'::'.join(decl_ns) or 'the global namespace'} is hidden by "
                                 f"{os.path.relpath(g, root)}'s")
    return found


def main():
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
    targets = sys.argv[2:] or sorted(os.listdir(os.path.join(build, "tests", "batches")))
    sdl = os.path.join(os.environ.get("TESSEL_DEPS_DIR") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "tessel-deps"), "sdl3", "include")
    cache = {}

    def lines_of(path):
        if path not in cache:
            with open(path, errors="replace") as f:
                cache[path] = f.read().split("\n")
        return cache[path]

    index = ci.Index.create()
    findings = 0
    for target in targets:
        args = ["-x", "c++", "-std=c++20", "-I" + root, "-I" + os.path.join(root, "tests"), "-I" + sdl,
                "-DGTEST_HAS_PTHREAD=1", "-DNDEBUG", f"-D{target}_EXPORTS", '-DTESSEL_FALLBACK_GAME_DATA=""']
        for h in PCH:
            args += ["-include", h]
        for batch in sorted(glob.glob(os.path.join(build, "tests", "batches", target, "*.cpp"))):
            for line in check_batch(index, root, batch, args, lines_of):
                print(line, flush=True)
                findings += 1
    print(f"[batches] {findings} finding(s)")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
