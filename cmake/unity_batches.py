#!/usr/bin/env python3
"""Splits the sources of one target into unity batches and writes one batch file per batch.

A unity batch compiles several .cpp files as one translation unit, so two files that give the
same file-local name (in an anonymous namespace, `static`, or a macro) to different things must
not share a batch; a file with a line "// unity: alone (why)" is compiled on its own, as itself
(so that properties set on it, such as its own compile definitions, apply). This script reads each file, lists the names it declares at file scope that
way, and places files greedily so that no batch holds two files with a name in common; pairs it
cannot see (rare shapes) are named in cmake/unity-apart.txt. Batch members are included by their
path below the project root, so the files hash alike in every clone (the compiler cache hits).

Usage: unity_batches.py ROOT OUT_DIR TARGET SIZE APART_FILE SRC...   (prints the batch files)"""
import os
import re
import sys

KEYWORDS = {'if', 'for', 'while', 'switch', 'return', 'sizeof', 'alignof', 'decltype', 'operator',
            'const', 'constexpr', 'static', 'inline', 'noexcept', 'template', 'typename', 'auto',
            'unsigned', 'signed', 'int', 'char', 'bool', 'long', 'short', 'void', 'double', 'float',
            'struct', 'class', 'enum', 'union', 'using', 'namespace', 'extern', 'volatile', 'thread_local',
            'final', 'override', 'requires', 'mutable', 'explicit', 'default', 'delete', 'std'}
IDENT = re.compile(r'[A-Za-z_]\w*')
ALONE = re.compile(r'^// unity: alone\b', re.M)
MACRO_USE = re.compile(r'(TEST|TEST_F|TEST_P|TYPED_TEST\w*|INSTANTIATE_\w+|MATCHER\w*|ACTION\w*|BENCHMARK\w*|GTEST_\w+)$')


def strip(text):
    """Text without comments, string and character literals (kept as empty quotes)."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            i = n if j < 0 else j + 2
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if m:
                end = text.find(')' + m.group(1) + '"', i)
                i = n if end < 0 else end + len(m.group(1)) + 2
                out.append('""')
            else:
                out.append(c)
                i += 1
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def statement_name(stmt):
    """The name a file-scope declaration introduces, or None."""
    stmt = re.sub(r'\[\[.*?\]\]', ' ', stmt).strip()
    stmt = re.sub(r'^template\s*<.*?>\s*', '', stmt, flags=re.S)
    m = re.match(r'(?:struct|class|union|enum(?:\s+class|\s+struct)?)\s+(?:alignas\s*\(.*?\)\s*)?([A-Za-z_]\w*)', stmt)
    if m:
        return m.group(1)
    m = re.match(r'using\s+([A-Za-z_]\w*)\s*=', stmt)
    if m:
        return m.group(1)
    if stmt.startswith(('using', 'namespace', 'friend', 'typedef', 'static_assert', 'extern "')):
        m = re.match(r'typedef\b.*?([A-Za-z_]\w*)\s*;?$', stmt, re.S)
        return m.group(1) if m and stmt.startswith('typedef') else None
    cut = len(stmt)
    for ch in '=({[;':
        j = stmt.find(ch)
        if 0 <= j < cut:
            cut = j
    head = stmt[:cut]
    if 'operator' in head:
        return None
    names = [w for w in IDENT.findall(head) if w not in KEYWORDS]
    return names[-1] if names else None


def walk(text):
    """Yields (kind, namespace path, file-local?, statement) for each statement at file scope;
    kind is 'using' for a using-declaration or -directive, else 'decl'."""
    stack, stmt, i, n = [], [], 0, len(text)
    while i < n:
        c = text[i]
        at_file_scope = all(s[0] in ('ns', 'anon') for s in stack)
        if c == '{':
            s = ''.join(stmt).strip()
            m = re.fullmatch(r'(?:inline\s+)?namespace(?:\s+([\w:]+))?', s) if at_file_scope else None
            if m:
                stack.append(('anon', '') if m.group(1) is None else ('ns', m.group(1)))
            elif at_file_scope and re.fullmatch(r'extern\s+""', s):
                stack.append(('ns', ''))
            else:
                if at_file_scope:
                    yield 'decl', '::'.join(x[1] for x in stack if x[1]), any(x[0] == 'anon' for x in stack), s
                stack.append(('body', ''))
            stmt = []
        elif c == '}':
            if stack:
                stack.pop()
            stmt = []
        elif c == ';':
            if at_file_scope:
                s = ''.join(stmt).strip()
                path = '::'.join(x[1] for x in stack if x[1])
                anon = any(x[0] == 'anon' for x in stack)
                alias = re.match(r'using\s+\w+\s*=', s)
                yield ('using' if s.startswith('using ') and not alias else 'decl'), path, anon, s
            stmt = []
        elif at_file_scope:
            stmt.append(c)
        i += 1


def code_of(path):
    try:
        text = open(path, errors='replace').read()
    except OSError:
        return '', ''
    code = strip(text)
    return text, re.sub(r'^\s*#.*?(?<!\\)$', ' ', code, flags=re.M | re.S)


def namespace_names(path, namespace):
    """Every name a header declares directly in the namespace."""
    out = set()
    for kind, ns, local, stmt in walk(code_of(path)[1]):
        if kind == 'decl' and ns == namespace and not local:
            name = statement_name(stmt[7:] if stmt.startswith('static ') else stmt)
            if name and not MACRO_USE.match(name):
                out.add(name)
    return out


def local_names(path, root):
    """(names the file declares at file scope that only it sees, names it brings in with `using`:
    `using ns::Name;`, or `using namespace ns;` of a namespace that the project headers it includes
    declare names in)."""
    text, code = code_of(path)
    names = set(re.findall(r'^\s*#\s*define\s+([A-Za-z_]\w*)', text, re.M))
    used, spaces = set(), []
    for kind, ns, local, stmt in walk(code):
        if kind == 'using':
            m = re.fullmatch(r'using\s+namespace\s+([\w:]+)', stmt)
            if m:
                spaces.append(m.group(1).lstrip(':'))
            m = re.fullmatch(r'using\s+[\w:]*::(\w+)', stmt)
            if m:
                used.add(m.group(1))
            continue
        if local or stmt.startswith('static '):
            name = statement_name(stmt[7:] if stmt.startswith('static ') else stmt)
            # A test macro's use at file scope declares nothing of that name.
            if name and not MACRO_USE.match(name):
                names.add(name)
    spaces = [x for x in spaces if not x.startswith('std')]
    if spaces:
        for inc in re.findall(r'^\s*#\s*include\s+"([^"]+)"', text, re.M):
            header = os.path.join(root, inc)
            if os.path.exists(header):
                for x in spaces:
                    used |= namespace_names(header, x)
    return names, used - names


def main():
    root, out_dir, target, size, apart_file = sys.argv[1:6]
    size = max(1, int(size))
    srcs = [os.path.relpath(os.path.abspath(s), root) for s in sys.argv[6:]]
    apart = set()
    if os.path.exists(apart_file):
        for line in open(apart_file):
            parts = line.split()
            if len(parts) == 2 and not line.lstrip().startswith('#'):
                apart.add((parts[0], parts[1]))
                apart.add((parts[1], parts[0]))
    names = {s: local_names(os.path.join(root, s), root) for s in srcs}
    # A batch: [members, names declared, names brought in by using]. Two files may bring in the
    # same name (one entity), but no name of one may be declared by another.
    batches, alone = [], []
    for s in srcs:
        declared, used = names[s]
        if ALONE.search(open(os.path.join(root, s), errors='replace').read()):
            alone.append(os.path.join(root, s))
            continue
        for members, taken, brought in batches:
            if (len(members) < size and not (declared & (taken | brought))
                    and not (used & taken) and not any((s, m) in apart for m in members)):
                members.append(s)
                taken |= declared
                brought |= used
                break
        else:
            batches.append([[s], set(declared), set(used)])
    os.makedirs(out_dir, exist_ok=True)
    files = []
    for i, (members, _, _) in enumerate(batches):
        path = os.path.join(out_dir, '%s_%d.cpp' % (target, i))
        content = '// Generated by cmake/unity_batches.py: one unity batch of %s.\n' % target
        content += ''.join('#include "%s"\n' % m for m in members)
        old = None
        if os.path.exists(path):
            old = open(path).read()
        # Rewritten only when its members change, so a configure run recompiles nothing.
        if old != content:
            with open(path, 'w') as f:
                f.write(content)
        files.append(path)
    for name in os.listdir(out_dir):
        path = os.path.join(out_dir, name)
        if name.startswith(target + '_') and path not in files and re.fullmatch(re.escape(target) + r'_\d+\.cpp', name):
            os.remove(path)
    # A file compiled on its own keeps its own name, so the properties set on it still apply.
    print(';'.join(files + alone))


if __name__ == '__main__':
    main()
