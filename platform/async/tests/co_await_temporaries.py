"""Fails on a lambda that captures by value written inside a co_await expression, and on a
lambda coroutine invoked there.

g++ 12 destroys such a temporary twice when the coroutine resumes: what it captured is released
one time too many (a shared record freed while another thread still held it). The lambda is
built in a statement of its own and moved into the call instead (see platform/async/task.hpp).
A lambda coroutine invoked in the co_await fares no better, whatever it captures: the task it
awaited was resumed after being freed. A named coroutine takes its place.
Usage: co_await_temporaries.py SOURCE_ROOT
"""
import pathlib
import re
import sys

SOURCE_DIRS = ("platform", "tessel-protocol", "tessel-guacd", "tessel-handlers", "qor-socks5",
               "velmora-qor-webrtc", "test-support", "bench", "fuzz")
LAMBDA = re.compile(r"\[([^\[\]]*)\]\s*(\(|\{|mutable\b|->)")
CO_AWAIT = re.compile(r"\bco_await\b")
LAMBDA_COROUTINE = re.compile(
    r"\[[^\[\]]*\]\s*\([^()]*\)\s*(mutable\s*)?->\s*(asio::awaitable|(platform::async::)?Task)\b")


def without_comments_and_strings(text):
    def blank(m):
        return re.sub(r"[^\n]", " ", m.group(0))
    text = re.sub(r"/\*.*?\*/", blank, text, flags=re.S)
    text = re.sub(r"//[^\n]*", blank, text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', blank, text)


def awaited_expression(text, start):
    """The text from `start` to the end of its statement or enclosing bracket."""
    depth = 0
    for i in range(start, len(text)):
        c = text[i]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return text[start:i]
        elif c == ";" and depth == 0:
            return text[start:i]
    return text[start:]


def copies_something(captures):
    for capture in (c.strip() for c in captures.split(",")):
        if capture and capture != "this" and not capture.startswith("&"):
            return True
    return False


def findings(root):
    for folder in SOURCE_DIRS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp"):
                continue
            text = without_comments_and_strings(path.read_text(errors="replace"))
            for m in CO_AWAIT.finditer(text):
                expression = awaited_expression(text, m.end())
                if (any(copies_something(l.group(1)) for l in LAMBDA.finditer(expression)) or
                        LAMBDA_COROUTINE.search(expression)):
                    line = text.count("\n", 0, m.start()) + 1
                    shown = " ".join(expression.split())
                    yield f"{path.relative_to(root)}:{line}: co_await {shown}"


def main():
    found = list(findings(pathlib.Path(sys.argv[1])))
    for f in found:
        print(f)
    if found:
        print(f"{len(found)} co_await expression(s) hold a lambda that captures by value or a "
              "lambda coroutine: build the lambda in a statement of its own first, and write a "
              "coroutine as a named function")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
