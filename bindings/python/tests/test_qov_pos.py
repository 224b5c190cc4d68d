"""The Python binding against the simulated terminal, a separate process on the same
(private) network. Needs QOV_POS_SDK_LIBRARY and QOV_TERMINAL_SIM, which the build sets."""

import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

import qov_pos  # noqa: E402

KEY = b"python-binding-key"
SIMULATOR = os.environ.get("QOV_TERMINAL_SIM", "qov-terminal-sim")


class Terminal:
    """qov-terminal-sim in IP mode, answering with the lines of a script."""

    def __init__(self, script: str):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "script.txt")
        with open(path, "w") as f:
            f.write(script)
        self.process = subprocess.Popen(
            [SIMULATOR, "ip", "--script", path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.process.stdin.write(KEY.decode())
        self.process.stdin.close()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if "listening" in line:
                return
        raise RuntimeError("the simulated terminal did not start")

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.dir.cleanup()


class BindingTest(unittest.TestCase):
    def terminal(self, script: str) -> Terminal:
        terminal = Terminal(script)
        self.addCleanup(terminal.close)
        return terminal

    def test_reply_and_failures(self):
        self.terminal('approve {"result":"APPROVED"}\nbad-hash\nnever\n')
        with qov_pos.IpConnection("127.0.0.1", KEY) as connection:
            self.assertEqual(connection.transact('{"amount":1}', 3000), '{"result":"APPROVED"}')
            with self.assertRaises(qov_pos.QovError) as failure:
                connection.transact('{"amount":2}', 3000)
            self.assertEqual((failure.exception.code, failure.exception.message),
                             (8, "Invalid hash."))
            with self.assertRaises(qov_pos.NoReply) as no_reply:
                connection.transact('{"amount":3}', 300)
            self.assert_no_reply(no_reply.exception, qov_pos.NoReplyReason.TIMEOUT,
                                 "no reply within 300 ms")

    def assert_no_reply(self, no_reply, reason, message):
        self.assertEqual((no_reply.reason, no_reply.code, no_reply.message),
                         (reason, 0, message))
        self.assertEqual(str(no_reply), f"{message} (code 0)")

    def test_answer_of_unknown_form_leaves_nothing_awaited(self):
        self.terminal("plain hello\nok\n")
        with qov_pos.IpConnection("127.0.0.1", KEY) as connection:
            with self.assertRaises(qov_pos.NoReply) as no_reply:
                connection.transact("first", 3000)
            self.assert_no_reply(no_reply.exception, qov_pos.NoReplyReason.NOT_A_REPLY,
                                 "the terminal's answer was not a reply")
            self.assertEqual(connection.transact("second", 3000), "OK")

    def test_bytes_cross_unchanged(self):
        self.terminal("approve {\"text\":\"caf\u00e9\"}\n")
        with qov_pos.IpConnection("127.0.0.1", KEY) as connection:
            self.assertEqual(connection.transact("caf\u00e9", 3000), "{\"text\":\"caf\u00e9\"}")

    def test_argument_errors_raise(self):
        with self.assertRaises(qov_pos.QovError) as failure:
            qov_pos.IpConnection("", KEY)
        self.assertEqual(failure.exception.code, -10001)
        with qov_pos.IpConnection("127.0.0.1", KEY) as connection:
            with self.assertRaises(qov_pos.QovError) as failure:
                connection.send("data", 0)
            self.assertEqual(failure.exception.message, "The data or timeout has invalid value")

    def test_cancel_from_another_thread(self):
        self.terminal("never\n")
        with qov_pos.IpConnection("127.0.0.1", KEY) as connection:
            connection.send("data", 60000)
            canceller = threading.Timer(0.3, connection.cancel)
            canceller.start()
            started = time.monotonic()
            with self.assertRaises(qov_pos.NoReply) as no_reply:
                connection.wait()
            canceller.join()
            self.assertLess(time.monotonic() - started, 10)
            self.assert_no_reply(no_reply.exception, qov_pos.NoReplyReason.CANCELLED,
                                 "cancelled")

    def test_context_manager_releases(self):
        with qov_pos.IpConnection("127.0.0.1", KEY):
            pass
        with self.assertRaises(qov_pos.QovError) as failure:
            qov_pos.Library.default().check(
                qov_pos.Library.default().QOV_UpdateIpAddress("127.0.0.1"))
        self.assertEqual(failure.exception.code, -10004)

    def test_log_directory(self):
        self.terminal("ok\n")
        with tempfile.TemporaryDirectory() as logs, \
                qov_pos.IpConnection("127.0.0.1", KEY) as connection:
            connection.set_log_directory(os.path.join(logs, "a", "b"))
            self.assertEqual(connection.transact("data", 3000), "OK")
            names = os.listdir(os.path.join(logs, "a", "b"))
            self.assertEqual(len(names), 1)
            self.assertTrue(names[0].startswith("QOV-POS-LOG-"))


class LoadTest(unittest.TestCase):
    """How the module finds the library: the loader's search, in a process of its own whose
    library path holds only what a case puts there."""

    def load(self, names, variable=None, os_release=None):
        """Loads the default library in a new interpreter whose LD_LIBRARY_PATH holds only a
        directory with links of these names to the built library, on a system described by
        os_release (the text of an os-release file; None: this system's); its output and
        status."""
        built = os.path.realpath(os.environ["QOV_POS_SDK_LIBRARY"])
        with tempfile.TemporaryDirectory() as directory:
            for name in names:
                os.symlink(built, os.path.join(directory, name))
            env = {k: v for k, v in os.environ.items() if k != "QOV_POS_SDK_LIBRARY"}
            env["LD_LIBRARY_PATH"] = directory
            if variable is not None:
                env["QOV_POS_SDK_LIBRARY"] = variable
            system = ""
            if os_release is not None:
                release = os.path.join(directory, "os-release")
                with open(release, "w", encoding="utf-8") as f:
                    f.write(os_release)
                system = f"qov_pos.OS_RELEASE = {release!r}; "
            code = f"import qov_pos; {system}print(qov_pos.Library.default().path)"
            package = os.path.join(os.path.dirname(__file__), "..")
            return subprocess.run([sys.executable, "-c", code], cwd=package, env=env,
                                  capture_output=True, text=True, timeout=30)

    def setUp(self):
        if "QOV_POS_SDK_LIBRARY" not in os.environ:
            self.skipTest("needs QOV_POS_SDK_LIBRARY naming the built library")
        # A library installed on the system would answer where these cases expect none.
        probe = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True)
        if "libQOV_POS_SDK_CORE.so" in probe.stdout:
            self.skipTest("the library is installed on this system")

    def test_the_soname_first_then_the_link_name(self):
        for names, found in [(["libQOV_POS_SDK_CORE.so.1", "libQOV_POS_SDK_CORE.so"],
                              "libQOV_POS_SDK_CORE.so.1"),
                             (["libQOV_POS_SDK_CORE.so"], "libQOV_POS_SDK_CORE.so")]:
            with self.subTest(names=names):
                result = self.load(names)
                self.assertEqual((result.returncode, result.stdout), (0, found + "\n"),
                                 result.stderr)

    def test_a_failed_load_says_what_to_install_and_what_to_set(self):
        for os_release, package in [
                ('ID=debian\nVERSION_ID="11"\n', "the Debian package libqov-pos-sdk-core1"),
                ("ID=ubuntu\nID_LIKE=debian\n", "the Debian package libqov-pos-sdk-core1"),
                ('ID="rocky"\nID_LIKE="rhel centos fedora"\n',
                 "the RPM package libQOV_POS_SDK_CORE1"),
                ('ID="sles"\nVERSION_ID="15.5"\n', "the RPM package libQOV_POS_SDK_CORE1"),
                ('ID="opensuse-leap"\nID_LIKE="suse opensuse"\n',
                 "the RPM package libQOV_POS_SDK_CORE1"),
                ("ID=arch\n", "the package libqov-pos-sdk-core1 (Debian) or "
                               "libQOV_POS_SDK_CORE1 (RPM)")]:
            with self.subTest(os_release=os_release):
                result = self.load([], os_release=os_release)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("cannot load libQOV_POS_SDK_CORE.so.1 or libQOV_POS_SDK_CORE.so",
                              result.stderr)
                self.assertIn(f"Install {package} (or the library with `cmake --install`)",
                              result.stderr)
                self.assertIn("or set QOV_POS_SDK_LIBRARY to the library's path", result.stderr)

    def test_the_named_library_alone(self):
        result = self.load(["libQOV_POS_SDK_CORE.so.1"], variable="/nonexistent/libqov.so")
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("cannot load /nonexistent/libqov.so:", result.stderr)
        self.assertIn("QOV_POS_SDK_LIBRARY", result.stderr)


class UsbTest(unittest.TestCase):
    """Over USB, inside `qov-terminal-sim serial --run`, which makes the simulator's line a
    supported device at /dev/ttyUSB0 for the program it runs."""

    def test_transaction_over_usb(self):
        with tempfile.TemporaryDirectory() as work:
            key_file = os.path.join(work, "key")
            with open(key_file, "wb") as f:
                f.write(KEY)
            host = ("import sys, qov_pos\n"
                    "key = open(sys.argv[1], 'rb').read()\n"
                    "with qov_pos.UsbConnection(key) as terminal:\n"
                    "    print(terminal.transact('{\"amount\":9}', 5000))\n")
            # The module the tests import: from the source tree, or where the interpreter
            # already finds an installed one.
            package = os.path.join(os.path.dirname(__file__), "..")
            path = os.pathsep.join(p for p in (package, os.environ.get("PYTHONPATH")) if p)
            result = subprocess.run(
                [SIMULATOR, "serial", "--key-file", key_file, "--reply", "approve",
                 "--data", '{"result":"APPROVED"}', "--run", "--",
                 sys.executable, "-c", host, key_file],
                env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True,
                timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout, '{"result":"APPROVED"}\n')
            self.assertIn("signature: valid", result.stderr)


if __name__ == "__main__":
    unittest.main()
