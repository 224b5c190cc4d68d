using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text;
using NUnit.Framework;

namespace Qov.Pos.Tests
{
    /// <summary>Runs a program to its end, bounded, with its output and errors collected.</summary>
    internal sealed class HostProcess
    {
        internal int Status;
        internal string Output;
        internal string Errors;

        /// <summary>The runtime running these tests (mono), and this folder's test host.</summary>
        internal static string[] TestHost(params string[] arguments)
        {
            var command = new List<string> { Process.GetCurrentProcess().MainModule.FileName };
            command.Add(Path.Combine(Path.GetDirectoryName(typeof(HostProcess).Assembly.Location),
                                     "Qov.Pos.TestHost.exe"));
            command.AddRange(arguments);
            return command.ToArray();
        }

        /// <summary>Runs command with changes to the environment (a null value removes the
        /// variable); killed after 60 s.</summary>
        internal static HostProcess Run(string[] command, IDictionary<string, string> environment = null)
        {
            var start = new ProcessStartInfo(command[0], Quote(command, 1))
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            if (environment != null)
            {
                foreach (var variable in environment)
                {
                    if (variable.Value == null) start.EnvironmentVariables.Remove(variable.Key);
                    else start.EnvironmentVariables[variable.Key] = variable.Value;
                }
            }
            var output = new StringBuilder();
            var errors = new StringBuilder();
            using (var process = new Process { StartInfo = start })
            {
                process.OutputDataReceived += (sender, line) => { if (line.Data != null) lock (output) output.Append(line.Data).Append('\n'); };
                process.ErrorDataReceived += (sender, line) => { if (line.Data != null) lock (errors) errors.Append(line.Data).Append('\n'); };
                process.Start();
                process.StandardInput.Close();
                process.BeginOutputReadLine();
                process.BeginErrorReadLine();
                if (!process.WaitForExit(60000))
                {
                    process.Kill();
                    process.WaitForExit();
                    Assert.Fail(command[0] + " did not end within 60 s:\n" + errors);
                }
                // The wait without a limit returns once the redirected streams have ended too.
                process.WaitForExit();
                return new HostProcess { Status = process.ExitCode, Output = output.ToString(), Errors = errors.ToString() };
            }
        }

        // A command line that mono and .NET split back into the same words: they quote
        // differently, so words holding quotes or backslashes are not supported.
        private static string Quote(string[] words, int from)
        {
            var line = new StringBuilder();
            for (int i = from; i < words.Length; i++)
            {
                if (words[i].IndexOfAny(new[] { '"', '\\' }) >= 0)
                {
                    throw new ArgumentException("cannot pass " + words[i] + " on a command line");
                }
                if (line.Length > 0) line.Append(' ');
                line.Append('"').Append(words[i]).Append('"');
            }
            return line.ToString();
        }
    }
}
