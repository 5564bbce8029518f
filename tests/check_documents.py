#!/usr/bin/env python3
"""Every log text of the daemon that a document quotes is in the code.

The documents quote a log text of the daemon or of its shared library as a
code span holding the text in double quotes: `"failed to mount %s to %s"`.
Each such text must be what the code writes: it matches a string literal of
src/ or common/ (adjacent literals joined, as the compiler joins them), where

- a conversion of the literal (%s, %d, %lld, ...) stands for a conversion of
  the document, for a value without blanks, for punctuation (": "), or for
  the whole of another literal (the reason that a line carries: "package
  refused: %s");
- a "..." of the document stands for any part of the line;
- the document may quote a part of a line.

A reworded or removed log text then fails the check until the documents
follow.

A log line that a document shows as the log file has it
("10.12.2026 16:12:10 189 [I] src/usb_tools.cpp ... : main ... : [00052]
USB_SEARCH PART") must name a source file, a function in it and a line where
that message is written: a moved call fails the check until the example is
made again from a real log.

A figure that a document states and a script or the code holds (FIGURES
below) must be the one that the script or the code holds.

Usage: check_documents.py ROOT [DOCUMENT...] (by default README.md and
docs/*.md under ROOT). Exit status 0 when every quote is found, 1 otherwise.
"""

import functools
import re
import sys
from pathlib import Path

CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|j|z|t|L)?[diouxXcsp]")
QUOTE = re.compile(r'`"([^`]+?)"`')
# Items of a text that stand for more than a character: a printf
# conversion, and the "..." of a document that leaves a part out.
CONV = 1
ELIDED = 2


def string_literals(source):
    """The string literals of a C++ source, adjacent ones joined, escapes
    read."""
    literals = []
    current = None
    i, n = 0, len(source)
    while i < n:
        c = source[i]
        if source.startswith("//", i):
            i = source.find("\n", i)
            i = n if i < 0 else i
            continue
        if source.startswith("/*", i):
            i = source.find("*/", i + 2)
            i = n if i < 0 else i + 2
            continue
        if c == "'":
            # A character literal: skip it, escapes included.
            j = i + 1
            while j < n and source[j] != "'":
                j += 2 if source[j] == "\\" else 1
            i = j + 1
            continue
        if c == '"':
            j = i + 1
            text = []
            while j < n and source[j] != '"':
                if source[j] == "\\" and j + 1 < n:
                    e = source[j + 1]
                    text.append({"n": "\n", "t": "\t", "\\": "\\", '"': '"', "'": "'",
                                 "0": "\0"}.get(e, e))
                    j += 2
                else:
                    text.append(source[j])
                    j += 1
            piece = "".join(text)
            current = piece if current is None else current + piece
            i = j + 1
            continue
        if not c.isspace() and current is not None:
            literals.append(current)
            current = None
        i += 1
    if current is not None:
        literals.append(current)
    return literals


def items_of_code(text):
    """A literal as items: its characters, and CONV for each conversion."""
    items = []
    at = 0
    for m in CONVERSION.finditer(text):
        items.extend(text[at:m.start()])
        items.append(CONV)
        at = m.end()
    items.extend(text[at:])
    return tuple(i for i in items if i != "\n")


def items_of_quote(text):
    """A quoted text as items: its characters, CONV for each conversion and
    ELIDED for each "..."."""
    text = re.sub(r"\s*\n\s*", " ", text)
    items = []
    at = 0
    for m in re.finditer(CONVERSION.pattern + r"|\.\.\.", text):
        items.extend(text[at:m.start()])
        items.append(ELIDED if m.group(0) == "..." else CONV)
        at = m.end()
    items.extend(text[at:])
    return tuple(items)


def plain(items):
    return "".join(i for i in items if isinstance(i, str))


class Code:
    def __init__(self, literals):
        # Only texts that can be a log line or a part of one.
        self.literals = [items_of_code(t) for t in sorted(set(literals)) if len(t.strip()) >= 2]
        self.texts = [plain(lit) for lit in self.literals]
        # The longest run of a literal's own text, for a literal that holds
        # little more than conversions ("%s (key id %s)").
        self.runs = []
        for lit in self.literals:
            runs = "".join(x if isinstance(x, str) else "\0" for x in lit).split("\0")
            self.runs.append(max((r.strip() for r in runs), key=len))

    def candidates(self, quote, besides=None):
        text_of_quote = plain(quote)
        words = set(re.findall(r"[A-Za-z_]{4,}", text_of_quote))
        for lit, text, run in zip(self.literals, self.texts, self.runs):
            if lit == besides:
                continue
            if not words or any(w in text for w in words) or (len(run) >= 3 and
                                                               run in text_of_quote):
                yield lit

    @functools.lru_cache(maxsize=None)
    def found(self, quote, depth=2, whole=False, besides=None):
        return any(self._match(lit, quote, depth, whole)
                   for lit in self.candidates(quote, besides))

    def _match(self, lit, quote, depth, whole):
        """Whether the quote is the literal (whole) or a part of it, with the
        literal's conversions standing for values, the quote's conversions
        or other literals, and the quote's "..." for any part."""

        @functools.lru_cache(maxsize=None)
        def go(i, j):
            if j == len(quote):
                return not whole or i == len(lit)
            q = quote[j]
            if q is ELIDED:
                return any(go(k, j + 1) for k in range(i, len(lit) + 1))
            if i == len(lit):
                return False
            c = lit[i]
            if c is not CONV:
                return c == q and go(i + 1, j + 1)
            if q is CONV and go(i + 1, j + 1):
                return True
            # The conversion takes a value without blanks, or the whole of
            # another literal (a reason that the line carries), up to where
            # the literal's next item can follow.
            nxt = lit[i + 1] if i + 1 < len(lit) else None
            for k in range(j + 1, len(quote) + 1):
                if k < len(quote) and nxt is not None and nxt is not CONV and \
                        quote[k] != nxt and quote[k] is not ELIDED:
                    continue
                if nxt is None and k < len(quote) and (whole or quote[k] is not ELIDED):
                    continue
                taken = quote[j:k]
                # A value: no blank, or nothing but punctuation (": ").
                value = all(isinstance(x, str) and x != " " for x in taken) or all(
                    isinstance(x, str) and not x.isalnum() for x in taken)
                if not value and not (depth > 0 and self.found(taken, depth - 1, True, lit)):
                    continue
                if go(i + 1, k):
                    return True
            return False

        if whole:
            return go(0, 0)
        first = quote[0] if quote else None
        return any(go(i, 0) for i in range(len(lit) + 1)
                   if i == len(lit) or lit[i] == first or first in (CONV, ELIDED))


def code_of(root):
    """The string literals of the daemon and its shared library under ROOT."""
    literals = []
    for folder in ("src", "common"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                literals += string_literals(path.read_text(errors="replace"))
    return Code(literals)


LOG_LINE = re.compile(r"\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d \d{3} \[[EWID]\] "
                      r"(.{29}): (.{29}): \[(\d{5})\] (.*)$")


def sources_of(root):
    """The C++ sources under src/ and common/, by the path a log line names
    (the shared library's as "../common/...")."""
    named = {}
    for folder in ("src", "common"):
        for path in sorted((root / folder).rglob("*.cpp")):
            relative = path.relative_to(root).as_posix()
            named["../" + relative if folder == "common" else relative] = path
    return named


def log_line_fault(sources, line):
    """Why an example log line is not one the code writes at the place it
    names, or None."""
    m = LOG_LINE.search(line)
    if not m:
        return None
    file_name, function, number, message = (m.group(1).rstrip(), m.group(2).rstrip(),
                                            int(m.group(3)), m.group(4))
    # The log call cuts the file and the function at 29 characters.
    files = [p for name, p in sources.items()
             if name == file_name or (len(m.group(1)) == 29 and name.startswith(file_name))]
    if not files:
        return f"no source file {file_name}"
    start = re.match(r"[^0-9/\\]*", message).group(0)[:16].rstrip()
    for path in files:
        lines = path.read_text(errors="replace").split("\n")
        if function not in "\n".join(lines[:number]):
            continue
        window = " ".join(" ".join(lines[max(0, number - 5):number + 3]).split())
        if len(start) < 4 or start in window:
            return None
    return f"{file_name} writes no \"{start}\" in {function} at line {number}"


# Figures that the documents state and that a script or the code holds: a
# pattern of the documents, with the figure as its group, and the file and
# pattern that hold it.
FIGURES = [
    ("the fuzz targets' time in the test run",
     r"(?:fuzz targets?[^.|]*?|each for )(\d+)\s+s(?:econds)?(?:\s+each|,)",
     "scripts/test", r"fuzz/run\" --time (\d+)"),
    ("the size guard of the board's daemon",
     r"under ([\d,]+) bytes", "bench/footprint", r"-ge (\d+) \]"),
]


def figure_faults(root, document, text):
    faults = []
    for what, pattern, source, held in FIGURES:
        path = root / source
        if not path.exists():
            continue
        m = re.search(held, path.read_text())
        value = m.group(1) if m else None
        for d in re.finditer(pattern, text, re.IGNORECASE):
            if d.group(1).replace(",", "") != value:
                line = text.count("\n", 0, d.start()) + 1
                faults.append(f"{document}:{line}: {what} is {value} in {source}, "
                              f"not {d.group(1)}")
    return faults


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    documents = [Path(d) for d in argv[2:]] or [root / "README.md"] + sorted(
        (root / "docs").glob("*.md"))
    code = code_of(root)
    sources = sources_of(root)
    missing = 0
    count = 0
    faults = []
    for document in documents:
        text = document.read_text()
        for number, line in enumerate(text.split("\n"), 1):
            why = log_line_fault(sources, line)
            if why:
                faults.append(f"{document}:{number}: example log line: {why}")
        faults += figure_faults(root, document, text)
        for m in QUOTE.finditer(text):
            count += 1
            quote = items_of_quote(m.group(1))
            if not code.found(quote):
                line = text.count("\n", 0, m.start()) + 1
                print(f"{document}:{line}: not in the code: \"{m.group(1)}\"")
                missing += 1
    for fault in faults:
        print(fault)
    if faults:
        print("make the example again from a real log, or the figure from its source")
    if missing:
        print(f"{missing} of {count} quoted log texts are not in the code of src/ and common/: "
              "reword the document after the code, or mark as a log text only what the "
              "daemon writes")
        return 1
    if faults:
        return 1
    print(f"{count} quoted log texts, each in the code")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
