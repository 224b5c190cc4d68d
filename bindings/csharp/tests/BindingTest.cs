using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

[assembly: Timeout(60000)]

namespace Qov.Pos.Tests
{
    /// <summary>The binding against the simulated terminal, a separate process on the same network.</summary>
    [TestFixture]
    public class BindingTest
    {
        private const string Local = "127.0.0.1";
        private static readonly byte[] Key = SimulatedTerminal.Key;
        private static readonly TimeSpan Short = TimeSpan.FromMilliseconds(300);
        private static readonly TimeSpan Ample = TimeSpan.FromSeconds(3);

        [Test]
        public void ReplyThenBadHashThenTimeOut()
        {
            using (new SimulatedTerminal("approve {\"result\":\"APPROVED\"}\nbad-hash\nnever\n"))
            using (var connection = new IpConnection(Local, Key))
            {
                Assert.AreEqual("{\"result\":\"APPROVED\"}", connection.Transact("{\"amount\":1}", Ample));
                var badHash = Assert.Throws<QovException>(() => connection.Transact("{\"amount\":2}", Ample));
                Assert.AreEqual(QovCode.InvalidHash, badHash.Code);
                Assert.AreEqual(8, (int)badHash.Code);
                Assert.AreEqual("Invalid hash.", badHash.LibraryMessage);
                Assert.AreEqual("Invalid hash. (code 8)", badHash.Message);
                var timedOut = Assert.Throws<NoReplyException>(() => connection.Transact("{\"amount\":3}", Short));
                Assert.AreEqual(NoReplyReason.TimedOut, timedOut.Reason);
                Assert.AreEqual("no reply within 300 ms", timedOut.Message);
                Assert.AreEqual(QovCode.None, timedOut.Code);
            }
        }

        [Test]
        public void BytesCrossUnchanged()
        {
            // é is two bytes of 0x80 and above: the library hands them back sign-extended.
            using (new SimulatedTerminal("approve {\"text\":\"caf\u00e9\"}\n"))
            using (var connection = new IpConnection(Local, Key))
            {
                byte[] reply = connection.TransactBytes(Encoding.UTF8.GetBytes("caf\u00e9"), Ample);
                CollectionAssert.AreEqual(Encoding.UTF8.GetBytes("{\"text\":\"caf\u00e9\"}"), reply);
            }
        }

        [Test]
        public void AnswerOfUnknownFormLeavesNothingAwaited()
        {
            using (new SimulatedTerminal("plain garbage\napprove\n"))
            using (var connection = new IpConnection(Local, Key))
            {
                var notAReply = Assert.Throws<NoReplyException>(() => connection.Transact("first", Ample));
                Assert.AreEqual(NoReplyReason.NotAReply, notAReply.Reason);
                Assert.AreEqual("the terminal's answer was not a reply", notAReply.Message);
                Assert.AreEqual("{\"result\":\"APPROVED\",\"code\":\"00\"}", connection.Transact("second", Ample));
            }
        }

        [Test]
        public void CancelFromAnotherThreadEndsTheWait()
        {
            using (var terminal = new SimulatedTerminal("never\n"))
            using (var connection = new IpConnection(Local, Key))
            {
                var started = Stopwatch.StartNew();
                Task<NoReplyException> first = Task.Factory.StartNew(
                    () => Assert.Throws<NoReplyException>(
                        () => connection.Transact("data", TimeSpan.FromMinutes(1))),
                    TaskCreationOptions.LongRunning);
                // The second transaction comes once the first has reached the terminal, and the
                // cancels only after it: neither a slow thread start nor an early cancel can let
                // it begin on its own.
                Assert.IsTrue(terminal.RequestReceived.Wait(TimeSpan.FromSeconds(10)),
                              "the first request never reached the terminal");
                Assert.Throws<InvalidOperationException>(() => connection.Transact("second", Ample));
                NoReplyException cancelled;
                using (new RepeatedCancel(connection))
                {
                    Assert.IsTrue(first.Wait(TimeSpan.FromSeconds(10)), "the cancel did not end the wait");
                    cancelled = first.Result;
                }
                Assert.AreEqual(NoReplyReason.Cancelled, cancelled.Reason);
                Assert.AreEqual("cancelled", cancelled.Message);
                Assert.Less(started.Elapsed, TimeSpan.FromSeconds(10));
            }
        }

        [Test]
        public void DisposeDuringTheWaitEndsTheTransaction()
        {
            using (new SimulatedTerminal("never\n"))
            {
                var connection = new IpConnection(Local, Key);
                Task dispose = Task.Delay(300).ContinueWith(_ => connection.Dispose());
                var started = Stopwatch.StartNew();
                Assert.Catch<QovException>(() => connection.Transact("data", TimeSpan.FromMinutes(1)));
                Assert.Less(started.Elapsed, TimeSpan.FromSeconds(10));
                Assert.IsTrue(dispose.Wait(TimeSpan.FromSeconds(10)));
                Assert.IsFalse(connection.IsOpen);
            }
        }

        [Test]
        public void NoTerminalIsAConnectionError()
        {
            using (var connection = new IpConnection(Local, Key))
            {
                var failure = Assert.Throws<QovException>(() => connection.Transact("x", Ample));
                Assert.AreEqual(QovCode.OpenSocketError, failure.Code);
                StringAssert.StartsWith("Connection error.", failure.LibraryMessage);
            }
        }

        [Test]
        public void ArgumentErrors()
        {
            var noAddress = Assert.Throws<QovException>(() => new IpConnection("", Key));
            Assert.AreEqual(QovCode.InvalidValue, noAddress.Code);
            Assert.AreEqual("IP address must be a valid value", noAddress.LibraryMessage);
            // A NUL byte would end the library's text there: refused, before the library sees it.
            Assert.Throws<ArgumentException>(() => new IpConnection(Local, new byte[] { 0x6b, 0, 0x79 }));
            Assert.Throws<ArgumentNullException>(() => new IpConnection(null, Key));
            // The refusals above gave the process's IP connection back.
            using (var connection = new IpConnection(Local, Key))
            {
                var noTimeout = Assert.Throws<QovException>(() => connection.Transact("data", TimeSpan.Zero));
                Assert.AreEqual("The data or timeout has invalid value", noTimeout.LibraryMessage);
                Assert.Throws<ArgumentOutOfRangeException>(() => connection.Transact("data", TimeSpan.FromDays(30)));
                Assert.Throws<ArgumentOutOfRangeException>(() => connection.Transact("data", TimeSpan.FromDays(-30)));
                Assert.Throws<ArgumentException>(() => connection.TransactBytes(new byte[] { 0x61, 0 }, Ample));
                Assert.Throws<ArgumentNullException>(() => connection.Transact(null, Ample));
                var noKey = Assert.Throws<QovException>(() => connection.UpdateKey(new byte[0]));
                Assert.AreEqual("Key must be a valid value", noKey.LibraryMessage);
            }
        }

        [Test]
        public void OneConnectionPerTransportPerProcess()
        {
            var first = new IpConnection(Local, Key);
            var second = Assert.Throws<InvalidOperationException>(() => new IpConnection(Local, Key));
            StringAssert.Contains("already open", second.Message);
            first.Dispose();
            first.Dispose();
            Assert.IsFalse(first.IsOpen);
            Assert.Throws<ObjectDisposedException>(() => first.Transact("data", Ample));
            using (var third = new IpConnection(Local, Key))
            {
                Assert.IsTrue(third.IsOpen);
            }
        }

        [Test]
        public void LogsToHourlyFiles()
        {
            string logs = Path.Combine(Path.GetTempPath(), "qov-logs-" + Guid.NewGuid().ToString("N"));
            string directory = Path.Combine(logs, "a", "b");
            try
            {
                using (new SimulatedTerminal("ok\n"))
                using (var connection = new IpConnection(Local, Key))
                {
                    connection.SetLogDirectory(directory);
                    Assert.AreEqual("OK", connection.Transact("data", Ample));
                }
                string[] names = Directory.GetFiles(directory);
                Assert.AreEqual(1, names.Length, string.Join(", ", names));
                StringAssert.StartsWith("QOV-POS-LOG-", Path.GetFileName(names[0]));
            }
            finally
            {
                if (Directory.Exists(logs)) Directory.Delete(logs, true);
            }
        }

        [Test]
        public void LibraryIsFoundBySonameElseByLinkName()
        {
            string library = Environment.GetEnvironmentVariable(Library.PathVariable);
            Assert.IsNotNull(library, Library.PathVariable + " names the library under test");
            string dir = Path.GetDirectoryName(library);
            string expected = File.Exists(Path.Combine(dir, Library.Soname)) ? Library.Soname : Library.LinkName;
            var lookup = HostProcess.Run(HostProcess.TestHost("lookup"), new Dictionary<string, string>
            {
                { Library.PathVariable, null },
                { "LD_LIBRARY_PATH", dir },
            });
            Assert.AreEqual(0, lookup.Status, lookup.Errors);
            Assert.AreEqual(expected, lookup.Output.Trim(), lookup.Errors);
            Assert.AreSame(Library.Default, Library.Load(library));
            var missing = Assert.Throws<DllNotFoundException>(() => Library.Load("/nonexistent/libQOV.so"));
            StringAssert.Contains("/nonexistent/libQOV.so", missing.Message);
        }
    }
}
