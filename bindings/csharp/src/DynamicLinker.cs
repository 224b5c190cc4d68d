using System;
using System.Runtime.InteropServices;

namespace Qov.Pos
{
    /// <summary>
    /// The system's dynamic linker, called directly: .NET Standard 2.0 has no way to choose the
    /// file a DllImport loads at run time, and the library is found by a path the host may set.
    /// </summary>
    internal static class DynamicLinker
    {
        private const int RTLD_NOW = 2;

        [DllImport("libdl.so.2", EntryPoint = "dlopen")]
        private static extern IntPtr Open(string file, int mode);

        [DllImport("libdl.so.2", EntryPoint = "dlsym")]
        private static extern IntPtr Symbol(IntPtr handle, string name);

        [DllImport("libdl.so.2", EntryPoint = "dlerror")]
        private static extern IntPtr Error();

        /// <summary>Loads file (a path, or a name for the loader's path); never unloaded.</summary>
        /// <exception cref="DllNotFoundException">with the loader's words</exception>
        internal static IntPtr Load(string file)
        {
            Error();
            IntPtr handle = Open(file, RTLD_NOW);
            if (handle == IntPtr.Zero) throw new DllNotFoundException(LastError("dlopen " + file));
            return handle;
        }

        /// <summary>The function name of the loaded handle, as a delegate of type T.</summary>
        /// <exception cref="EntryPointNotFoundException">when the library lacks it</exception>
        internal static T Function<T>(IntPtr handle, string name) where T : class
        {
            Error();
            IntPtr address = Symbol(handle, name);
            if (address == IntPtr.Zero) throw new EntryPointNotFoundException(LastError("dlsym " + name));
            return Marshal.GetDelegateForFunctionPointer<T>(address);
        }

        private static string LastError(string call)
        {
            IntPtr text = Error();
            return text == IntPtr.Zero ? call + " failed" : call + ": " + Marshal.PtrToStringAnsi(text);
        }
    }
}
