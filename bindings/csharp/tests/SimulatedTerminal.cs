using System;
using System.Diagnostics;
using System.IO;
using System.Text;
using System.Threading;

namespace Qov.Pos.Tests
{
    /// <summary>qov-terminal-sim in IP mode, answering request i with line i of a script.</summary>
    internal sealed class SimulatedTerminal : IDisposable
    {
        internal static readonly byte[] Key = Encoding.UTF8.GetBytes("csharp-binding-key");

        internal static string Simulator
        {
            get { return Environment.GetEnvironmentVariable("QOV_TERMINAL_SIM") ?? "qov-terminal-sim"; }
        }

        private readonly Process process;
        private readonly string script;

        /// <summary>Set once the simulator has received a request and checked its signature.</summary>
        internal readonly ManualResetEventSlim RequestReceived = new ManualResetEventSlim();

        internal SimulatedTerminal(string lines)
        {
            script = Path.GetTempFileName();
            File.WriteAllText(script, lines);
            var start = new ProcessStartInfo(Simulator, "ip --script \"" + script + "\"")
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            var listening = new ManualResetEventSlim();
            process = new Process { StartInfo = start };
            // Both streams read to their end, so that the simulator never blocks on a full pipe.
            process.OutputDataReceived += (sender, line) =>
            {
                if (line.Data == null) return;
                if (line.Data.Contains("listening")) listening.Set();
                if (line.Data.StartsWith("signature: ", StringComparison.Ordinal)) RequestReceived.Set();
            };
            process.ErrorDataReceived += (sender, line) => { };
            process.Start();
            process.BeginOutputReadLine();
            process.BeginErrorReadLine();
            process.StandardInput.BaseStream.Write(Key, 0, Key.Length);
            process.StandardInput.Close();
            if (!listening.Wait(TimeSpan.FromSeconds(5)))
            {
                Dispose();
                throw new InvalidOperationException("the simulated terminal did not start");
            }
        }

        /// <summary>Ends the simulator and waits for its exit: one still dying would take the
        /// next test's request on its port.</summary>
        public void Dispose()
        {
            try
            {
                if (!process.HasExited) process.Kill();
            }
            catch (InvalidOperationException)
            {
                // it had ended
            }
            process.WaitForExit(10000);
            process.Dispose();
            File.Delete(script);
        }
    }
}
