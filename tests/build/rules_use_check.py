#!/usr/bin/env python3
"""Refuses a function of a rules header that the kernel never calls.

A rules header (a file named *_rules.h or *-rules.h among the kernel's
sources) holds routines kept free of kernel state so that the host tests
can check them with plain values. The tests prove something only if the
kernel runs the same routine: a function of such a header that no kernel
source calls is a second copy beside the one the kernel runs, and is
refused.

A function counts as called when a kernel source that includes its header
(directly or through other headers) names it, qualified by its namespace,
by an alias of it (made in the source or in a header it includes) or
after a using-directive, or plainly when the header
puts it in no namespace; or when a called function of a rules header names
it in its body. A name that stands in a definition or a declaration of its
own is not a call. In-kernel tests (*_ktest.cpp) do not count: they test,
they do not run the system.

Usage:
  rules_use_check.py [--stamp FILE] ROOT

--stamp touches FILE when the check passes and writes FILE.d, naming every
file and folder read, for the build to run the check again only when one of
them changed.

Each refused function is reported as "header:line: name: called by no
kernel source".
"""
import functools
import os
import re
import sys

from depstamp import write_stamp

KERNEL_DIRS = ["arch", "block", "crypto", "drivers", "fs", "include", "init", "ipc",
               "kernel", "lib", "mm", "net", "security"]
SUFFIXES = (".cpp", ".h", ".c")
INCLUDE_DIRS = ["include", "arch/x86/include", "arch/x86/include/uapi"]

IDENT = re.compile(r"[A-Za-z_]\w*")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', re.M)
NAMESPACE = re.compile(r"\bnamespace\s+([\w:]+)\s*\{")
ALIAS = re.compile(r"\bnamespace\s+(\w+)\s*=\s*(?:::)?([\w:]+)\s*;")
USING_NS = re.compile(r"\busing\s+namespace\s+(?:::)?([\w:]+)\s*;")
USING_NAME = re.compile(r"\busing\s+(?:::)?([\w:]+)::(\w+)\s*;")
# Words that may stand before a called name without making it a
# declaration.
NOT_TYPES = {"return", "co_return", "case", "else", "do", "throw", "sizeof", "not", "and", "or",
             "new", "delete", "co_await", "co_yield", "goto"}
KEYWORDS = {"if", "for", "while", "switch", "return", "sizeof", "catch", "decltype", "alignas",
            "static_assert", "requires", "operator", "noexcept", "alignof", "defined"}


def is_rules_header(rel):
    name = os.path.basename(rel)
    return (name.endswith("_rules.h") or name.endswith("-rules.h")) and "/uapi/" not in "/" + rel


TOKENS = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|(?<!\w)'(?:\\.|[^'\\\n])*'"
                    r"|^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", re.S | re.M)


def strip(text):
    """Blanks comments, string and character literals and preprocessor
    lines other than includes, keeping line breaks."""
    def blank(m):
        t = m.group(0)
        if t[0] in "\"'":
            return t[0] * 2
        if t.lstrip().startswith("#") and re.match(r"\s*#\s*include", t):
            return t
        return "\n" * t.count("\n")
    return TOKENS.sub(blank, text)


def match_closing(text, i, opening, closing):
    """Index just past the CLOSING that closes the OPENING at text[i] (the
    end of the text when none does)."""
    depth = 0
    n = len(text)
    while i < n:
        if text[i] == opening:
            depth += 1
        elif text[i] == closing:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return n


def match_paren(text, i):
    """Index just past the parenthesis that closes the one at text[i]."""
    return match_closing(text, i, "(", ")")


def match_brace(text, i):
    """Index just past the brace that closes the one at text[i]."""
    return match_closing(text, i, "{", "}")


def previous_token(text, i):
    j = i - 1
    while j >= 0 and text[j].isspace():
        j -= 1
    if j < 0:
        return ""
    if text[j].isalnum() or text[j] == "_":
        k = j
        while k >= 0 and (text[k].isalnum() or text[k] == "_"):
            k -= 1
        return text[k + 1:j + 1]
    if text[j] == ":" and j > 0 and text[j - 1] == ":":
        return "::"
    if text[j] == ">" and j > 0 and text[j - 1] == "-":
        return "->"
    return text[j]


def is_declared_at(text, start, end):
    """Whether the name at text[start:end] is being declared or defined:
    a type (a word, a closing template bracket, or a pointer or reference
    mark after one) stands before it and a parameter list after it."""
    after = end
    while after < len(text) and text[after].isspace():
        after += 1
    if after >= len(text) or text[after] != "(":
        return False
    before = previous_token(text, start)
    if before == "::":
        return False
    if before in ("*", "&"):
        j = text.rfind(before, 0, start)
        before = previous_token(text, j)
    if before == ">":
        return True
    return bool(before) and (before[0].isalpha() or before[0] == "_") and before not in NOT_TYPES


def functions_of(text):
    """Yields (name, namespace path, line, body) for every function a
    header defines or declares outside any class or function, where body
    is the text of its definition or "" for a declaration."""
    stack = []  # per open brace: namespace name, or None for other scopes
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "{":
            m = None
            k = text.rfind("namespace", max(0, i - 200), i)
            if k >= 0:
                m = NAMESPACE.match(text, k)
                if m and m.end() != i + 1:
                    m = None
            if m:
                stack.append(m.group(1))
            elif re.search(r'extern\s+"C"\s*$', text[max(0, i - 40):i]):
                stack.append("")
            else:
                # A class, an initialiser or a function body: skip it.
                i = match_brace(text, i)
                continue
            i += 1
            continue
        if c == "}":
            if stack:
                stack.pop()
            i += 1
            continue
        m = IDENT.match(text, i)
        if not m or (i > 0 and (text[i - 1].isalnum() or text[i - 1] == "_")):
            i += 1
            continue
        name = m.group(0)
        j = m.end()
        while j < n and text[j].isspace():
            j += 1
        if name in KEYWORDS or j >= n or text[j] != "(" or not is_declared_at(text, i, m.end()):
            i = m.end()
            continue
        close = match_paren(text, j)
        k = close
        while k < n and text[k] not in "{;=":
            if text[k] == "(":
                k = match_paren(text, k)
                continue
            k += 1
        if k < n and text[k] == "=":
            # A variable with an initialiser, or a deleted function.
            k = text.find(";", k)
            i = n if k < 0 else k + 1
            continue
        path = "::".join(s for s in stack if s)
        line = text.count("\n", 0, i) + 1
        if k < n and text[k] == "{":
            end = match_brace(text, k)
            yield name, path, line, text[k:end]
            i = end
        else:
            yield name, path, line, ""
            i = k + 1


def resolve(root, rel, target, exists):
    here = os.path.dirname(rel)
    for base in [here] + INCLUDE_DIRS + [""]:
        cand = os.path.normpath(os.path.join(base, target)).replace(os.sep, "/")
        if cand in exists:
            return cand
    return None


# The using-directives and using-declarations of a text, found once per
# text rather than once per function looked for in it.
@functools.lru_cache(maxsize=None)
def using_namespaces(text):
    return USING_NS.findall(text)


@functools.lru_cache(maxsize=None)
def using_names(text):
    return USING_NAME.findall(text)


def called_in(text, name, path, aliases):
    """Whether `text` (a kernel source that sees the header) calls the
    function `name` of namespace `path`; `aliases` are the namespace aliases
    the source sees, its own and those of the headers it includes."""
    outer = path.split("::")
    qualifiers = set(outer)
    for alias, target in aliases:
        if target.split("::")[0] in qualifiers or target in (path,):
            qualifiers.add(alias)
    plain = not path or any(ns.split("::")[0] in qualifiers for ns in using_namespaces(text)) or \
        any(q.split("::")[-1] in qualifiers and n == name for q, n in using_names(text))
    for m in re.finditer(r"(?<![\w])" + re.escape(name) + r"(?![\w])", text):
        before = previous_token(text, m.start())
        if before == "::":
            q = previous_token(text, text.rfind("::", 0, m.start()))
            if q == ">":
                continue
            if q not in qualifiers:
                continue
        elif not plain:
            continue
        if before in (".", "->"):
            continue
        if is_declared_at(text, m.start(), m.end()):
            continue
        return True
    return False


def main(argv):
    stamp = None
    if len(argv) == 3 and argv[0] == "--stamp":
        stamp = argv[1]
        argv = argv[2:]
    if len(argv) != 1:
        sys.exit(__doc__)
    root = argv[0]
    files = []
    folders = []
    for d in KERNEL_DIRS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, d)):
            dirnames.sort()
            folders.append(dirpath)
            for name in sorted(filenames):
                if name.endswith(SUFFIXES):
                    files.append(os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/"))
    exists = set(files)
    texts = {}
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            texts[rel] = strip(f.read())
    includes = {rel: [r for r in (resolve(root, rel, t, exists) for t in INCLUDE.findall(texts[rel])) if r]
                for rel in files}

    closure_cache = {}

    def closure(rel):
        if rel in closure_cache:
            return closure_cache[rel]
        seen = {rel}
        todo = [rel]
        while todo:
            for inc in includes[todo.pop()]:
                if inc not in seen:
                    seen.add(inc)
                    todo.append(inc)
        closure_cache[rel] = seen
        return seen

    headers = [rel for rel in files if is_rules_header(rel)]
    functions = {}  # (header, name, path) -> [line, body]
    for h in headers:
        for name, path, line, body in functions_of(texts[h]):
            entry = functions.setdefault((h, name, path), [line, ""])
            if body:
                entry[1] = body
    users = [rel for rel in files if not is_rules_header(rel) and not rel.endswith("_ktest.cpp")]
    seen_by = {h: [u for u in users if h in closure(u)] for h in headers}

    alias_cache = {}
    aliases_of = {}

    def aliases_seen_by(rel):
        if rel not in alias_cache:
            for f in closure(rel):
                if f not in aliases_of:
                    aliases_of[f] = ALIAS.findall(texts[f])
            alias_cache[rel] = [a for f in sorted(closure(rel)) for a in aliases_of[f]]
        return alias_cache[rel]

    used = set()
    for key in functions:
        h, name, path = key
        if any(called_in(texts[u], name, path, aliases_seen_by(u)) for u in seen_by[h]):
            used.add(key)
    # A function that a called one names is called too.
    changed = True
    while changed:
        changed = False
        for key in list(used):
            h, _, _ = key
            body = functions[key][1]
            if not body:
                continue
            words = set(IDENT.findall(body))
            for other in functions:
                if other not in used and other[1] in words and other[0] in closure(h):
                    used.add(other)
                    changed = True

    refused = [f"{h}:{functions[(h, name, path)][0]}: {(path + '::' if path else '') + name}: "
               "called by no kernel source"
               for (h, name, path) in sorted(functions, key=lambda k: (k[0], functions[k][0]))
               if (h, name, path) not in used]
    for line in refused:
        print(line)
    if refused:
        print(f"FAIL: {len(refused)} function(s) of rules headers are called by no kernel source; "
              "have the kernel call the routine its host test checks, and remove its own copy")
        return 1
    print(f"ok: every function of the {len(headers)} rules headers is called by the kernel")
    if stamp:
        write_stamp(stamp, [os.path.join(root, rel) for rel in files] + folders)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
