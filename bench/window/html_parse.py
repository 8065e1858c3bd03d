#!/usr/bin/python3
"""How long the product window's own engine takes to parse mail markup, the step the reader's
sanitiser runs first (markup assigned to an inert template element, on the page's main thread).

The desktop program is started under WebKitWebDriver on a fresh home (its first screen, nothing
else loaded); each markup is built inside the page, so only the parse is timed, with
performance.now() around the assignment. Every case runs RUNS times (default 3); the lines show
the median and the range in milliseconds.

    xvfb-run -a -s "-screen 0 1400x950x24" /usr/bin/python3 bench/window/html_parse.py \\
        build/dev/quiravelle [runs]

Shapes (n is the count of open tags the sanitiser's estimate sees):
  div          n unclosed <div>, then a word
  div-closed   n <div>, a word, n </div>
  span-title   n unclosed <span title=..> with distinct titles
  b-title      n unclosed <b title=..> (formatting elements the parser keeps a list of)
  table        n unclosed <table><tr><td> (four elements deep per step, one counted; a case that
               takes the page down is reported as lost and the window started afresh)
  flat         no nesting: <p>word</p> repeated to n bytes
"""
import os
import pathlib
import signal
import statistics
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "window"))
import window_support  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402

NESTED = [10_000, 40_000, 100_000, 200_000, 400_000, 800_000]
# The parser's list of open formatting elements is searched on every new one: finer steps.
FORMATTING = [5_000, 10_000, 15_000, 20_000, 30_000, 40_000]
# Deep tables take the page down from about 90,000 (80,000 parse in about 0.4 s).
TABLES = [10_000, 40_000, 100_000, 125_000, 130_000, 150_000]
FLAT = [10_000_000, 16_000_000, 25_000_000, 50_000_000]
SHAPES = ["div", "div-closed", "span-title", "b-title", "table"]
SIZES = {"b-title": FORMATTING, "table": TABLES}
LIMIT_MS = 20_000  # a case past this is not made larger

# QV_BENCH_SHAPES="table,div" and QV_BENCH_SIZES="100000,150000" pick the cases instead.

PARSE = """const [shape, n, done] = arguments;
  const build = {
    "div": () => "<div>".repeat(n) + "tief",
    "div-closed": () => "<div>".repeat(n) + "tief" + "</div>".repeat(n),
    "span-title": () => Array.from({length: n}, (_, i) => `<span title="t${i}">`).join("") + "tief",
    "b-title": () => Array.from({length: n}, (_, i) => `<b title="t${i}">`).join("") + "tief",
    "table": () => "<table><tr><td>".repeat(n) + "tief",
    "flat": () => "<p>Ein Absatz.</p>".repeat(Math.ceil(n / 17)).slice(0, n),
  }[shape];
  const html = build();
  const template = document.createElement("template");
  const start = performance.now();
  template.innerHTML = html;
  const ms = performance.now() - start;
  let depth = 0;
  for (let node = template.content; node.lastChild; node = node.lastChild) depth += 1;
  template.innerHTML = "";
  setTimeout(() => done({ms, depth, length: html.length}), 50);"""


def run_case(window, shape, n, runs):
    times = []
    info = None
    for _ in range(runs):
        info = window.driver.execute_async_script(PARSE, shape, n)
        times.append(info["ms"])
    return times, info


def cases():
    shapes = os.environ.get("QV_BENCH_SHAPES")
    sizes = os.environ.get("QV_BENCH_SIZES")
    if shapes or sizes:
        chosen = shapes.split(",") if shapes else SHAPES
        numbers = [int(n) for n in sizes.split(",")] if sizes else NESTED
        return [(shape, n) for shape in chosen for n in numbers]
    return [(shape, n) for shape in SHAPES for n in SIZES.get(shape, NESTED)] + [("flat", n) for n in FLAT]


class Session:
    """One fresh window; started again when a case takes its page down."""

    def __init__(self):
        self.home = window_support.Home()
        self.window = window_support.Window(self.home)
        self.window.driver.set_script_timeout(600)
        self.window.wait_title("Quiravelle – Einrichten")

    def close(self):
        self.window.quit()
        self.home.remove()

    def kill(self):
        """After a lost page the session does not end by itself: the driver and the program it
        started are ended by their process ids."""
        driver = self.window.driver.service.process
        for pid in descendants(driver.pid) + [driver.pid]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        driver.wait()
        self.home.remove()


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = pathlib.Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    window_support.DESKTOP = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    session = Session()
    try:
        print(f"{'shape':<12}{'n':>10}{'depth':>10}{'median ms':>12}  range ms")
        slow = set()
        for shape, n in cases():
            if shape in slow:
                continue
            try:
                times, info = run_case(session.window, shape, n, runs)
            except WebDriverException as error:
                print(f"{shape:<12}{n:>10}  the page was lost: {str(error).splitlines()[0]}", flush=True)
                slow.add(shape)
                lost, session = session, None
                lost.kill()
                session = Session()
                continue
            median = statistics.median(times)
            print(f"{shape:<12}{n:>10}{info['depth']:>10}{median:>12.0f}  {min(times):.0f}-{max(times):.0f}", flush=True)
            if median > LIMIT_MS:
                slow.add(shape)
    finally:
        if session:
            session.close()


if __name__ == "__main__":
    main()
