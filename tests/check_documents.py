#!/usr/bin/env python3
"""Every log text of the daemon that a document quotes is in the code.

The documents quote a log text of the daemon or of its shared library as a
code span holding the text in double quotes: `"failed to mount %s to %s"`.
Each such text must be what the code writes: it matches a string literal of
src/ or common/ (adjacent literals joined, as the compiler joins them), where

- a conversion of the literal (%s, %d, %lld, ...) stands for a conversion of
  the document, for a value without blanks, or for the whole of another
  literal (the reason that a line carries: "package refused: %s");
- a "..." of the document stands for any part of the line;
- the document may quote a part of a line.

A reworded or removed log text then fails the check until the documents
follow. Usage: check_documents.py ROOT [DOCUMENT...] (by default README.md and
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

    def candidates(self, quote, besides=None):
        words = set(re.findall(r"[A-Za-z_]{4,}", plain(quote)))
        for lit, text in zip(self.literals, self.texts):
            if lit != besides and (not words or any(w in text for w in words)):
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
                value = all(isinstance(x, str) and x != " " for x in taken)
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


def main(argv):
    root = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent
    documents = [Path(d) for d in argv[2:]] or [root / "README.md"] + sorted(
        (root / "docs").glob("*.md"))
    literals = []
    for folder in ("src", "common"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in (".cpp", ".h"):
                literals += string_literals(path.read_text(errors="replace"))
    code = Code(literals)
    missing = 0
    count = 0
    for document in documents:
        text = document.read_text()
        for m in QUOTE.finditer(text):
            count += 1
            quote = items_of_quote(m.group(1))
            if not code.found(quote):
                line = text.count("\n", 0, m.start()) + 1
                print(f"{document}:{line}: not in the code: \"{m.group(1)}\"")
                missing += 1
    if missing:
        print(f"{missing} of {count} quoted log texts are not in the code of src/ and common/: "
              "reword the document after the code, or mark as a log text only what the "
              "daemon writes")
        return 1
    print(f"{count} quoted log texts, each in the code")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
