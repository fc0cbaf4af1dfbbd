#!/usr/bin/env python3
"""Finds awaits of temporaries built inside a co_await expression.

g++ 12 destroys the temporaries of a co_await expression twice, so a
coroutine awaits named objects only (`auto op = f(std::move(config));
co_await std::move(op);`). This check reads every C++ file below the folders
it is given and flags a co_await expression that constructs an object in
place:

- a braced initialiser (`f(Config{...})`, `f({a, b})`);
- a constructor call of a class type (`f(std::string(x))`, `f(Endpoint(a))`:
  a CamelCase name, or a class template of the standard library);
- a lambda (`run_blocking<int>([&] { ... })`);
- a `+` between call arguments (`f(a + b)`, which builds a new string).

It reads text, not types. A line that is known to be safe (a trivially
destructible view such as a span of bytes) carries the comment
`await-temporary: ok` with a reason, on that line or the one above it; in a
file whose owners keep such comments out, the allow file (--allow FILE) lists
it instead, one `path: text of the line` per line, `#` starting a reason.

Usage: await_temporaries.py [--allow FILE] FOLDER...; exit status 1 when
anything is found.
"""
import pathlib
import re
import sys

ALLOW = "await-temporary: ok"
STD_CLASSES = ("string", "vector", "function", "optional", "expected", "unexpected", "pair", "tuple",
               "array", "map", "set", "shared_ptr", "unique_ptr", "filesystem::path", "chrono::\\w+")
TYPE_CALL = re.compile(
    r"(?<![\w:.>])(?:(?:\w+::)*[A-Z]\w*[a-z]\w*|std::(?:%s))\s*(?:<[^;()]*?>)?\s*[({]" % "|".join(STD_CLASSES))
BRACE_ARG = re.compile(r"[(,]\s*\{")
LAMBDA = re.compile(r"(?:^|[(,=])\s*\[[^\[\]]*\]\s*(?:\([^()]*\)\s*)?(?:mutable\s*)?(?:->\s*[\w:<>]+\s*)?\{")


def blank_comments_and_strings(text):
    """The text with comments and the insides of literals replaced by blanks,
    line breaks kept, so offsets and line numbers stay as they are."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            end = text.find(")" + m.group(1) + '"', i) if m else -1
            if end < 0:
                out.append(c)
                i += 1
                continue
            end += len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                out.append(c)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def expression_after(code, start):
    """The co_await operand from `start`: up to the `;` or `,` that ends it or
    the bracket that closes around it."""
    depth = 0
    i = start
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c in ";," and depth == 0:
            break
        i += 1
    return code[start:i]


def call_arguments_with_plus(expr):
    """Whether a `+` (not `++` or `+=`) stands between the arguments of a call."""
    calls = []  # for each open paren: whether it is a call's argument list
    for i, c in enumerate(expr):
        if c == "(":
            before = expr[:i].rstrip()
            calls.append(bool(before) and (before[-1].isalnum() or before[-1] in "_>"))
        elif c == ")":
            if calls:
                calls.pop()
        elif c == "+" and calls and calls[-1]:
            if expr[i - 1:i] != "+" and expr[i + 1:i + 2] not in ("+", "="):
                return True
    return False


def findings(path):
    text = path.read_text(encoding="utf-8", errors="replace")
    lines = text.split("\n")
    code = blank_comments_and_strings(text)
    for m in re.finditer(r"\bco_await\b", code):
        expr = expression_after(code, m.end())
        reasons = []
        if TYPE_CALL.search(expr):
            reasons.append("constructs an object")
        if BRACE_ARG.search(expr):
            reasons.append("braced initialiser")
        if LAMBDA.search(expr):
            reasons.append("lambda")
        if call_arguments_with_plus(expr):
            reasons.append("'+' between call arguments")
        if not reasons:
            continue
        first = code.count("\n", 0, m.start())
        last = first + expr.count("\n")
        nearby = lines[max(first - 1, 0):last + 1]
        if any(ALLOW in line for line in nearby):
            continue
        yield first + 1, ", ".join(reasons), lines[first].strip()


def read_allow_file(path):
    allowed = set()
    for raw in pathlib.Path(path).read_text(encoding="utf-8").splitlines():
        entry = raw.split("#", 1)[0].strip()
        if entry:
            file, _, line = entry.partition(":")
            allowed.add((file.strip(), line.strip()))
    return allowed


def main(args):
    allowed = set()
    if args[:1] == ["--allow"]:
        allowed = read_allow_file(args[1])
        args = args[2:]
    found = 0
    for folder in args:
        for path in sorted(pathlib.Path(folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or not path.is_file():
                continue
            for line, reason, source in findings(path):
                if (path.as_posix(), source) in allowed:
                    continue
                print(f"{path}:{line}: co_await of a temporary ({reason}): {source}")
                found += 1
    if found:
        print(f"{found} await(s) of temporaries; name the object first "
              f"(auto op = f(...); co_await std::move(op);) or mark a safe line with '{ALLOW}'",
              file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
