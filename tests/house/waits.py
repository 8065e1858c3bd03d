"""Waits in the suite that cannot hang, and times that are no bound.

A loop that sleeps (a polling loop) must name its deadline in its condition or its body: a
`deadline`, or a reading of the clock (`now()`, `monotonic()`, ...) it compares with. An
assertion must not hold an elapsed time under an upper bound: a loaded machine makes any bound
wrong. A reviewed case carries a comment `bounded:` with its reason, on its first line or right
above it.

Run as a script, it lists what it finds under the given folder (tests/ by default).
"""
import io
import pathlib
import re
import sys
import tokenize

ROOT = pathlib.Path(__file__).resolve().parents[2]
SUFFIXES = {".cpp": "c", ".hpp": "c", ".mjs": "js", ".js": "js", ".py": "py"}
SKIPPED = {"node_modules"}

MARKER = re.compile(r"(//|#)\s*bounded:\s*\S")

SLEEPS = {
    "c": re.compile(r"\b(sleep_for|sleep_until|usleep|nanosleep|sleep)\s*\("),
    "js": re.compile(r"\b(setTimeout|sleep|waitForTimeout)\s*\("),
    "py": re.compile(r"\b(sleep)\s*\("),
}
DEADLINE = re.compile(r"deadline|\bnow\s*\(\s*\)|\bmonotonic(_ns)?\s*\(|\bperf_counter(_ns)?\s*\(|\btime\s*\.\s*time\s*\(",
                      re.IGNORECASE)
# An operand that is an elapsed time: a name that says so, or a reading of the clock.
ELAPSED = re.compile(r"took|elapsed|duration|spent|latency|\bnow\s*\(\s*\)|\bmonotonic(_ns)?\s*\(|"
                     r"\bperf_counter(_ns)?\s*\(|\btime\s*\.\s*time\s*\(", re.IGNORECASE)


# ---------------------------------------------------------------------------------------------
# Code without its comments and literals: each is blanked (newlines kept), so that positions and
# lines stay where they were and nothing inside a text or a comment counts as code.

def _blank(text: str) -> str:
    return re.sub(r"[^\n]", " ", text)


def mask_c(text: str, js: bool) -> str:
    out = []
    i = 0
    n = len(text)
    last_code = ""  # the last character of code before i, for telling a regular expression
    while i < n:
        c = text[i]
        two = text[i:i + 2]
        if two == "//":
            end = text.find("\n", i)
            end = n if end < 0 else end
            out.append(_blank(text[i:end]))
            i = end
            continue
        if two == "/*":
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(_blank(text[i:end]))
            i = end
            continue
        if not js and c == "R" and text[i + 1:i + 2] == '"' and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            if open_paren >= 0:
                delimiter = text[i + 2:open_paren]
                end = text.find(")" + delimiter + '"', open_paren)
                end = n if end < 0 else end + len(delimiter) + 2
                out.append("R" + _blank(text[i + 1:end]))
                i = end
                last_code = '"'
                continue
        if c == "'" and not js:
            run = re.search(r"[0-9A-Za-z_]*$", text[max(0, i - 40):i]).group(0)
            if run[:1].isdigit():  # a digit separator
                out.append(c)
                i += 1
                continue
        if c in "\"'" or (js and c == "`"):
            j = i + 1
            while j < n and text[j] != c:
                if text[j] == "\\":
                    j += 1
                elif text[j] == "\n" and c != "`":
                    break
                j += 1
            j = min(j + 1, n)
            out.append(c + _blank(text[i + 1:j - 1]) + (text[j - 1] if j - 1 > i else ""))
            i = j
            last_code = c
            continue
        if js and c == "/" and (last_code in "(,=:[!&|?{};+-*%<>~^" or re.search(r"\b(return|typeof|case)\s*$", "".join(out[-12:]))):
            j = i + 1
            in_class = False
            while j < n and text[j] != "\n":
                if text[j] == "\\":
                    j += 2
                    continue
                if text[j] == "[":
                    in_class = True
                elif text[j] == "]":
                    in_class = False
                elif text[j] == "/" and not in_class:
                    break
                j += 1
            j = min(j + 1, n)
            out.append("/" + _blank(text[i + 1:j - 1]) + "/")
            i = j
            last_code = "/"
            continue
        out.append(c)
        if not c.isspace():
            last_code = c
        i += 1
    return "".join(out)


def mask_py(text: str) -> str:
    lines = text.splitlines(keepends=True)
    masked = [list(line) for line in lines]
    try:
        tokens = list(tokenize.generate_tokens(io.StringIO(text).readline))
    except (tokenize.TokenError, SyntaxError):
        return text
    for token in tokens:
        if token.type not in (tokenize.STRING, tokenize.COMMENT):
            continue
        (row, col), (end_row, end_col) = token.start, token.end
        for r in range(row - 1, end_row):
            start = col if r == row - 1 else 0
            stop = end_col if r == end_row - 1 else len(masked[r])
            for k in range(start, stop):
                if masked[r][k] != "\n":
                    masked[r][k] = " "
    return "".join("".join(line) for line in masked)


# ---------------------------------------------------------------------------------------------
# Loops and assertions.

CLOSING = {"(": ")", "[": "]", "{": "}"}


def _match(code: str, start: int) -> int:
    """The index just past the bracket that closes the one at `start` (or the text's end)."""
    stack = []
    for i in range(start, len(code)):
        c = code[i]
        if c in CLOSING:
            stack.append(CLOSING[c])
        elif stack and c == stack[-1]:
            stack.pop()
            if not stack:
                return i + 1
    return len(code)


def _statement(code: str, start: int) -> int:
    """The end of the statement at `start`: a block, or up to its ';' outside brackets."""
    i = start
    while i < len(code) and code[i].isspace():
        i += 1
    if i < len(code) and code[i] == "{":
        return _match(code, i)
    depth = 0
    while i < len(code):
        c = code[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                return i
            depth -= 1
        elif c == ";" and depth == 0:
            return i + 1
        i += 1
    return i


def _line_of(code: str, pos: int) -> int:
    return code.count("\n", 0, pos) + 1


def c_loops(code: str):
    """(first line, condition, body) of every `while`, `do ... while` and `for (;;)` loop."""
    for found in re.finditer(r"\b(while|for)\s*\(", code):
        paren = found.end() - 1
        close = _match(code, paren)
        head = code[paren + 1:close - 1]
        start = found.start()
        if found.group(1) == "for":
            parts = _top_level_split(head, ";")
            if len(parts) != 3 or parts[1].strip():
                continue  # a counted or a range loop
            condition = ""
        else:
            condition = head
            before = code[:start].rstrip()
            if before.endswith("}"):
                opening = _opening_of(code, len(before) - 1)
                if opening is not None and re.search(r"\bdo\s*$", code[:opening]):
                    do = re.search(r"\bdo\s*$", code[:opening]).start()
                    yield _line_of(code, do), condition, code[opening:len(before)]
                    continue
        body_end = _statement(code, close)
        yield _line_of(code, start), condition, code[close:body_end]


def _opening_of(code: str, close: int):
    depth = 0
    for i in range(close, -1, -1):
        if code[i] == "}":
            depth += 1
        elif code[i] == "{":
            depth -= 1
            if depth == 0:
                return i
    return None


def _top_level_split(text: str, separator: str):
    parts, depth, current = [], 0, []
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        if c == separator and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(c)
    parts.append("".join(current))
    return parts


def py_loops(code: str):
    lines = code.split("\n")
    for index, line in enumerate(lines):
        found = re.match(r"(\s*)while\b(.*)", line)
        if not found:
            continue
        indent = len(found.group(1))
        head = found.group(2)
        body = []
        for later in lines[index + 1:]:
            if not later.strip():
                continue
            if len(later) - len(later.lstrip()) <= indent:
                break
            body.append(later)
        yield index + 1, head, "\n".join(body)


ASSERTIONS = {
    "c": re.compile(r"\b(?:EXPECT|ASSERT)_(LT|LE|GT|GE|TRUE)\s*\("),
    "js": re.compile(r"\bassert(?:\.(ok|equal|strictEqual))?\s*\("),
    "py": re.compile(r"\bself\.assert(Less|LessEqual|Greater|GreaterEqual|True)\s*\(|\bassert\b(?!\s*\()"),
}
COMPARISON = re.compile(r"(?<![<>=!\-])(<=|>=|<|>)(?![<>=])")


def _upper_bound_on_elapsed(expression: str) -> bool:
    """Whether a comparison in `expression` holds an elapsed time under a bound."""
    for found in COMPARISON.finditer(expression):
        left, right = expression[:found.start()], expression[found.end():]
        smaller = left if found.group(1).startswith("<") else right
        if ELAPSED.search(smaller):
            return True
    return False


def assertions(code: str, kind: str):
    """(line, description) of every assertion that bounds an elapsed time from above."""
    for found in ASSERTIONS[kind].finditer(code):
        name = found.group(1) or ""
        if found.group(0).rstrip().endswith("("):
            args = _top_level_split(code[found.end():_match(code, found.end() - 1) - 1], ",")
        else:  # Python's assert statement
            end = code.find("\n", found.end())
            args = _top_level_split(code[found.end():end if end >= 0 else len(code)], ",")
        if name in ("LT", "LE", "Less", "LessEqual"):
            hit = len(args) >= 2 and bool(ELAPSED.search(args[0]))
        elif name in ("GT", "GE", "Greater", "GreaterEqual"):
            hit = len(args) >= 2 and bool(ELAPSED.search(args[1]))
        elif name in ("equal", "strictEqual"):
            hit = False
        else:
            hit = bool(args) and _upper_bound_on_elapsed(args[0])
        if hit:
            yield _line_of(code, found.start()), "an elapsed time held under an upper bound"


# ---------------------------------------------------------------------------------------------

def _marked(lines: list[str], line: int) -> bool:
    """A `bounded:` comment on the line, or in the comment lines right above it."""
    if MARKER.search(lines[line - 1]):
        return True
    index = line - 2
    while index >= 0 and re.match(r"\s*(//|#)", lines[index]):
        if MARKER.search(lines[index]):
            return True
        index -= 1
    return False


def scan_text(text: str, kind: str) -> list[tuple[int, str]]:
    """(line, what) of each unbounded polling loop and each elapsed time under a bound."""
    code = mask_py(text) if kind == "py" else mask_c(text, kind == "js")
    loops = py_loops(code) if kind == "py" else c_loops(code)
    found = []
    for line, condition, body in loops:
        if SLEEPS[kind].search(body) and not DEADLINE.search(condition) and not DEADLINE.search(body):
            found.append((line, "a loop that sleeps without a deadline"))
    found.extend(assertions(code, kind))
    lines = text.split("\n")
    return sorted({(line, what) for line, what in found if not _marked(lines, line)})


def scan(top: pathlib.Path) -> list[str]:
    out = []
    for path in sorted(top.rglob("*")):
        kind = SUFFIXES.get(path.suffix)
        if kind is None or not path.is_file() or SKIPPED.intersection(path.parts):
            continue
        for line, what in scan_text(path.read_text(encoding="utf-8", errors="replace"), kind):
            out.append(f"{path.relative_to(top)}:{line}: {what}")
    return out


if __name__ == "__main__":
    found = scan(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "tests")
    print("\n".join(found))
    sys.exit(1 if found else 0)
