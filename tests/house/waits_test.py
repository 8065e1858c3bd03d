"""The scan for waits that can hang and for times used as bounds: the suite passes it, and the
shapes it is there for are caught."""
import importlib.util
import pathlib
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
spec = importlib.util.spec_from_file_location("waits", HERE / "waits.py")
waits = importlib.util.module_from_spec(spec)
spec.loader.exec_module(waits)

LOOP = "a loop that sleeps without a deadline"
BOUND = "an elapsed time held under an upper bound"


class Waits(unittest.TestCase):
    def test_the_suite_passes(self):
        self.assertEqual(waits.scan(waits.ROOT / "tests"), [])

    def test_what_is_caught(self):
        # (name, kind, text, the line found, what is found there)
        cases = [
            ("a C++ loop of one statement", "c",
             "void f() {\n  while (embeddings().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));\n}\n",
             2, LOOP),
            ("a C++ loop with a block", "c",
             "void f() {\n  while (!done()) {\n    poll();\n    std::this_thread::sleep_for(10ms);\n  }\n}\n", 2, LOOP),
            ("a C++ loop without a condition", "c", "for (;;) {\n  if (ready()) break;\n  usleep(1000);\n}\n", 1, LOOP),
            ("a C++ do loop", "c", "do {\n  sleep_for(1ms);\n} while (!ready());\n", 1, LOOP),
            ("a loop in the page", "js",
             "await page.evaluate(async () => {\n  while (index.loading) await new Promise((resolve) => setTimeout(resolve, 10));\n});\n",
             2, LOOP),
            ("a JavaScript loop with a block", "js",
             "while (!(await ready())) {\n  await sleep(50);\n}\n", 1, LOOP),
            ("Playwright's fixed wait in a loop", "js", "for (;;) {\n  await page.waitForTimeout(100);\n}\n", 1, LOOP),
            ("a Python loop", "py", "def f():\n    while not ready():\n        time.sleep(0.1)\n    return 1\n", 2, LOOP),
            ("an asyncio loop", "py", "async def f():\n    while True:\n        await asyncio.sleep(1)\n", 2, LOOP),
            ("a wall-clock bound in JavaScript", "js",
             "const took = performance.now() - started;\nassert.ok(took < 100, `${dots} dots took ${took} ms`);\n", 2, BOUND),
            ("a bound with the clock read in the assertion", "js", "assert(Date.now() - started <= 50);\n", 1, BOUND),
            ("a reversed bound", "js", "assert.ok(100 > elapsedMs);\n", 1, BOUND),
            ("EXPECT_LT on an elapsed time", "c", "EXPECT_LT(elapsed, std::chrono::milliseconds(100));\n", 1, BOUND),
            ("ASSERT_GT with the time second", "c", "ASSERT_GT(kLimit, std::chrono::steady_clock::now() - start);\n", 1, BOUND),
            ("EXPECT_TRUE on a duration", "c", "EXPECT_TRUE(duration.count() < 5) << \"slow\";\n", 1, BOUND),
            ("assertLess in Python", "py", "self.assertLess(time.monotonic() - start, 2.0)\n", 1, BOUND),
            ("Python's assert statement", "py", "assert took <= 0.5, took\n", 1, BOUND),
            ("a marker without a reason", "c", "// bounded:\nwhile (x) sleep_for(1ms);\n", 2, LOOP),
        ]
        for name, kind, text, line, what in cases:
            with self.subTest(name):
                self.assertEqual(waits.scan_text(text, kind), [(line, what)])

    def test_what_passes(self):
        cases = [
            ("a deadline in the body", "c",
             "const auto deadline = Clock::now() + 30s;\nwhile (!done()) {\n  if (Clock::now() > deadline) return false;\n"
             "  std::this_thread::sleep_for(10ms);\n}\n"),
            ("a clock read in the condition", "c",
             "while (std::chrono::steady_clock::now() < end && running()) sleep_for(5ms);\n"),
            ("a deadline in the page", "js",
             "const deadline = performance.now() + limit;\nwhile (index.loading) {\n"
             "  if (performance.now() > deadline) throw new Error(\"still loading\");\n"
             "  await new Promise((resolve) => setTimeout(resolve, 10));\n}\n"),
            ("a counted loop", "c", "for (int i = 0; i < 1200 && !held(); ++i) sleep_for(100ms);\n"),
            ("a loop that does not sleep", "c", "while (pos < end) ++pos;\n"),
            ("a Python loop on the clock", "py", "while time.monotonic() < deadline:\n    time.sleep(0.2)\n"),
            ("a sleep after the loop", "py", "while queue:\n    queue.pop()\ntime.sleep(1)\n"),
            ("a loop in a comment", "c", "// while (x) sleep_for(1ms);\n/* while (y) { usleep(1); } */\n"),
            ("a loop in a text", "c", "const char* s = \"while (x) sleep_for(1ms);\";\nauto r = R\"(while (y) { sleep(1); })\";\n"),
            ("a loop in a JavaScript text", "js", "const s = `while (x) await sleep(1)`;\nconst t = 'while (y) setTimeout(f)';\n"),
            ("a loop in a Python text", "py", "s = \"\"\"\nwhile True:\n    time.sleep(1)\n\"\"\"\n"),
            ("a digit separator before a loop", "c", "int n = 30'000;\nwhile (x) {\n  if (now() > deadline) break;\n  sleep_for(1ms);\n}\n"),
            ("a reviewed loop", "py", "# bounded: one piece of the body per turn\nwhile position < end:\n    time.sleep(0.01)\n"),
            ("a reviewed loop, marker on its line", "c", "while (x) sleep_for(1ms);  // bounded: x falls with each turn\n"),
            ("a lower bound on a time", "js", "assert.ok(gap >= wait - 0.05, `${gap} s`);\n"),
            ("EXPECT_GE on an elapsed time", "c", "EXPECT_GE(elapsed, std::chrono::seconds(1));\n"),
            ("a ratio of two times", "js", "assert.ok(ratio < 24, `${ratio} times as long`);\n"),
            ("a size under a bound", "c", "EXPECT_LE(command.size(), 2000u);\n"),
            ("an arrow function in an assertion", "js", "assert.ok(rows.every((row) => row.took));\n"),
        ]
        for name, kind, text in cases:
            with self.subTest(name):
                self.assertEqual(waits.scan_text(text, kind), [])

    def test_files_are_read_by_their_kind(self):
        top = pathlib.Path(tempfile.mkdtemp())
        (top / "node_modules").mkdir()
        files = {
            "a_test.cpp": "while (x) sleep_for(1ms);\n",
            "b.test.mjs": "while (x) await sleep(1);\n",
            "c.py": "while x:\n    time.sleep(1)\n",
            "d.txt": "while (x) sleep_for(1ms);\n",
            "node_modules/e.js": "while (x) await sleep(1);\n",
        }
        for name, text in files.items():
            (top / name).write_text(text)
        self.assertEqual(waits.scan(top), [f"a_test.cpp:1: {LOOP}", f"b.test.mjs:1: {LOOP}", f"c.py:1: {LOOP}"])


if __name__ == "__main__":
    unittest.main()
