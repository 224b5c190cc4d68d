using System.Collections.Generic;
using System.IO;
using System.Linq;
using NUnit.Framework;

namespace Qov.Pos.Tests
{
    /// <summary>
    /// Over USB: the test host runs under qov-terminal-sim serial --run, which makes the
    /// simulator's line a supported USB device at /dev/ttyUSB0 for that program alone.
    /// </summary>
    [TestFixture]
    public class UsbTest
    {
        private string dir;
        private string key;
        private string namespaceProblem;

        /// <summary>The simulator's own words when the system cannot give --run its private namespace.</summary>
        [TestFixtureSetUp]
        public void ProbeNamespace()
        {
            dir = Path.Combine(Path.GetTempPath(), "qov-usb-" + System.Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(dir);
            key = Path.Combine(dir, "key");
            File.WriteAllBytes(key, SimulatedTerminal.Key);
            var probe = Serial("--key-file", key, "--run", "--", "true");
            if (probe.Status == 125) namespaceProblem = probe.Errors.Trim();
        }

        [TestFixtureTearDown]
        public void RemoveFiles()
        {
            Directory.Delete(dir, true);
        }

        [Test]
        public void ReplyBadHashTimeOutAndCancelOverUsb()
        {
            if (namespaceProblem != null)
            {
                if (System.Environment.GetEnvironmentVariable("CI") != null) Assert.Fail(namespaceProblem);
                Assert.Ignore(namespaceProblem);
            }
            // Each row: the terminal's answer (a line of its script), the host's step, the outcome.
            string[,] cases =
            {
                { "approve {\"result\":\"APPROVED\"}", "3000", "reply {\"result\":\"APPROVED\"}" },
                { "bad-hash", "3000", "failure 8 Invalid hash." },
                { "never", "300", "no-reply TimedOut" },
                { "never", "cancel", "no-reply Cancelled" },
                { "ok", "3000", "reply OK" },
            };
            int rows = cases.GetLength(0);
            string script = Path.Combine(dir, "script.txt");
            File.WriteAllText(script, string.Concat(Enumerable.Range(0, rows).Select(i => cases[i, 0] + "\n")));
            var command = new List<string> { "--key-file", key, "--script", script, "--run", "--" };
            var steps = new List<string> { "usb", key };
            steps.AddRange(Enumerable.Range(0, rows).Select(i => cases[i, 1]));
            command.AddRange(HostProcess.TestHost(steps.ToArray()));

            var result = Serial(command.ToArray());
            Assert.AreEqual(0, result.Status, result.Errors);
            var expected = Enumerable.Range(0, rows).Select(i => cases[i, 2]).ToArray();
            CollectionAssert.AreEqual(expected, result.Output.Split(new[] { '\n' }, System.StringSplitOptions.RemoveEmptyEntries), result.Errors);
            int signed = result.Errors.Split('\n').Count(line => line.Contains("signature: valid"));
            Assert.AreEqual(rows, signed, result.Errors);
        }

        private static HostProcess Serial(params string[] options)
        {
            var command = new List<string> { SimulatedTerminal.Simulator, "serial" };
            command.AddRange(options);
            return HostProcess.Run(command.ToArray());
        }
    }
}
