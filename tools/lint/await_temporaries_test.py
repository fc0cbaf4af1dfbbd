#!/usr/bin/env python3
"""Cases for await_temporaries.py: the forms of the g++ 12 fault are found,
named objects and safe lines are not."""
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import await_temporaries as lint  # noqa: E402


def flagged(source):
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "case.cpp"
        path.write_text(source, encoding="utf-8")
        return [reason for _, reason, _ in lint.findings(path)]


class AwaitTemporaries(unittest.TestCase):
    def test_temporaries_are_found(self):
        cases = {
            "co_await f(std::string(x));": "constructs an object",
            "co_await f(Config{.port = 1});": "constructs an object",
            "co_await engine.connect(vpn::VpnConfig(wg));": "constructs an object",
            "co_await f(std::vector<int>{1, 2});": "constructs an object",
            "co_await f({a, b});": "braced initialiser",
            "co_await g(a + b);": "'+' between call arguments",
            "auto r = co_await run_blocking<int>([&] { return 1; });": "lambda",
            "co_await co_spawn(pool, [fn]() -> awaitable<int> { co_return fn(); }, use_awaitable);": "lambda",
            # The default argument is built inside the co_await expression too.
            "Task<int> f(std::shared_ptr<Opener> o, Options options = {});\nco_await f(std::move(o));":
                "default argument of class type of f()",
            "Task<int> f(int n, const std::string& s = \"\");\nauto r = co_await g(f(1));":
                "default argument of class type of f()",
        }
        for source, reason in cases.items():
            with self.subTest(source=source):
                self.assertIn(reason, " ".join(flagged(source)))

    def test_named_objects_and_safe_lines_pass(self):
        cases = [
            "auto op = f(std::string(x));\nco_await std::move(op);",
            "co_await std::move(op);",
            "auto executor = co_await asio::this_coro::executor;",
            "co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));",
            "co_await f(x); // f(std::string(x)) would be wrong",
            'co_await f(name); log("a" + b);',
            'co_await send(R"(Config{1} + 2)");',
            "++count; co_await f(count);",
            "co_await f(a + b); // await-temporary: ok (pointer arithmetic)",
            "// await-temporary: ok (a span of bytes)\nco_await write({data, n});",
            # Defaulted parameters: given, left outside the co_await, or not of class type.
            "Task<int> f(Opener o, Options options = {});\nco_await f(std::move(o), std::move(options));",
            "Task<int> f(Opener o, Options options = {});\nauto op = f(std::move(o));\nco_await std::move(op);",
            "enum class Mode { a };\nusing Port = std::uint16_t;\n"
            "Task<int> f(Opener o, int n = 3, Mode m = Mode::a, const char* s = nullptr, Port p = 0,\n"
            "            std::chrono::seconds t = std::chrono::seconds(1), std::string_view v = {});\n"
            "co_await f(std::move(o));",
            "Task<int> f(Options options = {});\nTask<int> f(Opener o, Options options);\nco_await f(o, opts);",
        ]
        for source in cases:
            with self.subTest(source=source):
                self.assertEqual(flagged(source), [])

    def test_declarations_come_from_the_whole_tree(self):
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            (root / "login.hpp").write_text("Task<int> login(Opener o, Options options = {});\n", encoding="utf-8")
            (root / "body.cpp").write_text("Task<int> body(Opener o) {\n  co_await login(std::move(o));\n}\n",
                                           encoding="utf-8")
            self.assertEqual(lint.main([folder]), 1)
            (root / "body.cpp").write_text("Task<int> body(Opener o) {\n  auto op = login(std::move(o));\n"
                                           "  co_await std::move(op);\n}\n", encoding="utf-8")
            self.assertEqual(lint.main([folder]), 0)

    def test_allow_file_lists_lines_by_path(self):
        with tempfile.TemporaryDirectory() as folder:
            allow = pathlib.Path(folder) / "allow"
            allow.write_text("# reason\nsrc/a.cpp: co_await w({p, n});  # a span\n", encoding="utf-8")
            self.assertEqual(lint.read_allow_file(allow), {("src/a.cpp", "co_await w({p, n});")})


if __name__ == "__main__":
    unittest.main()
