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
- a `+` between call arguments (`f(a + b)`, which builds a new string);
- a call that leaves a defaulted parameter of class type to its default
  (`f(opener)` for `f(Opener o, Options options = {})`): the default
  argument is built in place as well. The declarations are read from every
  file below the folders given, by name; a parameter whose type is a
  built-in number, a pointer, an enumeration or alias of them declared there,
  or a trivially destructible class of the standard library (a duration, a
  string view, a span) does not count.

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
CALL = re.compile(r"\b([A-Za-z_]\w*)\s*(?:<[^;(){}]*?>)?\s*\(")
KEYWORDS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype", "noexcept", "catch",
            "static_assert", "co_await", "co_return", "co_yield", "throw", "new", "delete", "operator",
            "requires", "alignas", "explicit", "typeid"}
FUNDAMENTAL = re.compile(
    r"^(?:(?:signed|unsigned|short|long|int|char|char8_t|char16_t|char32_t|wchar_t|bool|float|double)\s*)+$"
    r"|^(?:std::)?(?:u?int(?:8|16|32|64|max|ptr)?_t|size_t|ssize_t|ptrdiff_t|nullptr_t|byte|time_t|off_t|pid_t"
    r"|uid_t|gid_t|mode_t|socklen_t)$")
# Class types of the standard library that are trivially destructible:
# destroying one twice does nothing.
TRIVIAL_CLASSES = re.compile(r"^std::(?:chrono::\w+(?:<.*>)?|string_view|span<.*>|nullopt_t|monostate)$")
SCALAR_NAME = re.compile(r"\benum\s+(?:class\s+|struct\s+)?([A-Za-z_]\w*)")
SCALAR_ALIAS = re.compile(r"\busing\s+([A-Za-z_]\w*)\s*=\s*([^;]+);")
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


def closing(code, open_at):
    """The index of the bracket that closes the one at `open_at` (len(code)
    when it is never closed)."""
    depth = 0
    for i in range(open_at, len(code)):
        if code[i] in "([{":
            depth += 1
        elif code[i] in ")]}":
            depth -= 1
            if depth == 0:
                return i
    return len(code)


def split_top_level(text):
    """`text` split at the commas outside brackets and template arguments."""
    parts, depth, angle, start = [], 0, 0, 0
    for i, c in enumerate(text):
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif depth == 0 and c == "<":
            angle += 1
        elif depth == 0 and c == ">" and text[i - 1:i] != "-":
            angle = max(angle - 1, 0)
        elif c == "," and depth == 0 and angle == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts] if text.strip() else []


def default_split(param):
    """(declaration, default) of one parameter: the parts around its `=`,
    or (param, None) without one."""
    depth = 0
    for i, c in enumerate(param):
        if c in "([{<":
            depth += 1
        elif c in ")]}>" and param[i - 1:i] != "-":
            depth -= 1
        elif c == "=" and depth == 0 and param[i + 1:i + 2] != "=" and param[i - 1:i] not in ("=", "!", "<", ">"):
            return param[:i].strip(), param[i + 1:].strip()
    return param.strip(), None


def parameter_type(declaration):
    """The type of a parameter declaration `Type name`, or None when the text
    is not one (a call's argument)."""
    m = re.match(r"^(.*?[\w>&*\s])\s*\b([A-Za-z_]\w*)$", declaration)
    if not m or "(" in declaration or not re.search(r"[\w>]", m.group(1)):
        return None
    kind = m.group(1).strip()
    if not kind or kind in ("return", "co_return", "throw", "case", "goto"):
        return None
    return kind


def is_class_type(kind, scalars):
    """Whether a parameter type names a class (after its qualifiers and
    reference); pointers, built-in numbers and the scalar names are not."""
    if "*" in kind:
        return False
    bare = re.sub(r"\b(?:const|volatile|constexpr|static|inline|struct|class|typename|enum)\b", " ", kind)
    bare = re.sub(r"\s+", " ", bare.replace("&", " ")).strip()
    if FUNDAMENTAL.match(bare) or TRIVIAL_CLASSES.match(bare):
        return False
    return bare.rsplit("::", 1)[-1] not in scalars


def scalar_names(code):
    """Enumerations, and aliases of built-in numbers or pointers, declared in `code`."""
    names = set(SCALAR_NAME.findall(code))
    for name, target in SCALAR_ALIAS.findall(code):
        target = target.strip()
        if "*" in target or FUNDAMENTAL.match(re.sub(r"\bconst\b", "", target).strip()):
            names.add(name)
    return names


def defaulted_declarations(code, scalars):
    """For each function name declared in `code` with defaulted parameters:
    (required, total, positions of the defaulted parameters of class type)
    of each such declaration."""
    found = {}
    for m in CALL.finditer(code):
        name = m.group(1)
        if name in KEYWORDS:
            continue
        open_at = m.end() - 1
        params = split_top_level(code[open_at + 1:closing(code, open_at)])
        if not params or "=" not in "".join(params):
            continue
        required, class_defaults, declared = 0, [], True
        for position, param in enumerate(params):
            declaration, default = default_split(param)
            kind = parameter_type(declaration)
            if kind is None:
                declared = False
                break
            if default is None:
                required = position + 1
            elif is_class_type(kind, scalars):
                class_defaults.append(position)
        if declared and class_defaults:
            found.setdefault(name, []).append((required, len(params), class_defaults))
    return found


def leaves_class_default(expr, declarations):
    """The name of a call in `expr` that leaves a defaulted parameter of
    class type to its default under one of its declarations, or None."""
    for m in CALL.finditer(expr):
        name = m.group(1)
        if name not in declarations:
            continue
        open_at = m.end() - 1
        given = len(split_top_level(expr[open_at + 1:closing(expr, open_at)]))
        for required, total, class_defaults in declarations[name]:
            if required <= given <= total and any(position >= given for position in class_defaults):
                return name
    return None


def tree_declarations(paths):
    """The defaulted declarations of all the files, read together."""
    codes = [blank_comments_and_strings(p.read_text(encoding="utf-8", errors="replace")) for p in paths]
    scalars = set()
    for code in codes:
        scalars |= scalar_names(code)
    found = {}
    for code in codes:
        for name, signatures in defaulted_declarations(code, scalars).items():
            found.setdefault(name, []).extend(signatures)
    return found


def findings(path, declarations=None):
    """(line, reasons, source line) of each await of a temporary in `path`;
    `declarations` as tree_declarations gives them (by default the file's own)."""
    text = path.read_text(encoding="utf-8", errors="replace")
    lines = text.split("\n")
    code = blank_comments_and_strings(text)
    if declarations is None:
        declarations = defaulted_declarations(code, scalar_names(code))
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
        defaulted = leaves_class_default(expr, declarations)
        if defaulted:
            reasons.append(f"default argument of class type of {defaulted}()")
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
    paths = [path for folder in args for path in sorted(pathlib.Path(folder).rglob("*"))
             if path.suffix in (".cpp", ".hpp", ".h", ".cc") and path.is_file()]
    declarations = tree_declarations(paths)
    for path in paths:
        for line, reason, source in findings(path, declarations):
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
