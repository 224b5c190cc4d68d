using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace Qov.Pos
{
    /// <summary>
    /// The loaded shared library: its functions, and the state that it keeps once per process.
    /// </summary>
    /// <remarks>
    /// The library holds one IP and one USB connection per process, one outcome awaited at a
    /// time for both, and one last failure. This class mirrors that: at most one IpConnection
    /// and one UsbConnection are open on it at a time, and one transaction runs at a time.
    /// <see cref="Default"/> finds the library once per process: the file named by the
    /// environment variable QOV_POS_SDK_LIBRARY when it is set, else libQOV_POS_SDK_CORE.so.1
    /// on the loader's path, else libQOV_POS_SDK_CORE.so. <see cref="Load"/> loads a file the
    /// host names itself.
    /// </remarks>
    public sealed class Library
    {
        /// <summary>The name the loader finds for the library's major version.</summary>
        public const string Soname = "libQOV_POS_SDK_CORE.so.1";

        /// <summary>The development name, tried when the SONAME is not found.</summary>
        public const string LinkName = "libQOV_POS_SDK_CORE.so";

        /// <summary>The environment variable that names the library's file.</summary>
        public const string PathVariable = "QOV_POS_SDK_LIBRARY";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int Call();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void Release();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr TextCall();

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TextArgument(int[] text);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TwoTextArguments(int[] first, int[] second);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int Send(int[] data, int timeoutMillis);

        // Loaded once per path, so that the claims below are the process's own.
        private static readonly Dictionary<string, Library> Loaded = new Dictionary<string, Library>();
        private static readonly object LoadLock = new object();
        private static Library defaultLibrary;

        internal readonly Call GetErrorCode;
        internal readonly TextCall GetErrorMessage;
        internal readonly TextArgument InitUsbConnection;
        internal readonly TwoTextArguments InitIpConnection;
        internal readonly Release ReleaseUsbConnection;
        internal readonly Release ReleaseIpConnection;
        internal readonly TextArgument UpdateKey;
        internal readonly TextArgument UpdateIpAddress;
        internal readonly Send SendDataByUsb;
        internal readonly Send SendDataByIp;
        internal readonly TextCall WaitForResponse;
        internal readonly Call CancelWaitingPosTerminal;
        internal readonly TextArgument SetLogDirectoryPath;
        internal readonly Call RemoveLogDirectoryPath;

        private int ipOpen;
        private int usbOpen;
        private Transaction transacting;

        private Library(string path)
        {
            IntPtr handle = DynamicLinker.Load(path);
            GetErrorCode = DynamicLinker.Function<Call>(handle, "QOV_GetErrorCode");
            GetErrorMessage = DynamicLinker.Function<TextCall>(handle, "QOV_GetErrorMessage");
            InitUsbConnection = DynamicLinker.Function<TextArgument>(handle, "QOV_InitUsbConnection");
            InitIpConnection = DynamicLinker.Function<TwoTextArguments>(handle, "QOV_InitIpConnection");
            ReleaseUsbConnection = DynamicLinker.Function<Release>(handle, "QOV_ReleaseUsbConnection");
            ReleaseIpConnection = DynamicLinker.Function<Release>(handle, "QOV_ReleaseIpConnection");
            UpdateKey = DynamicLinker.Function<TextArgument>(handle, "QOV_UpdateKey");
            UpdateIpAddress = DynamicLinker.Function<TextArgument>(handle, "QOV_UpdateIpAddress");
            SendDataByUsb = DynamicLinker.Function<Send>(handle, "QOV_SendDataByUsb");
            SendDataByIp = DynamicLinker.Function<Send>(handle, "QOV_SendDataByIp");
            WaitForResponse = DynamicLinker.Function<TextCall>(handle, "QOV_WaitForResponse");
            CancelWaitingPosTerminal = DynamicLinker.Function<Call>(handle, "QOV_CancelWaitingPosTerminal");
            SetLogDirectoryPath = DynamicLinker.Function<TextArgument>(handle, "QOV_SetLogDirectoryPath");
            RemoveLogDirectoryPath = DynamicLinker.Function<Call>(handle, "QOV_RemoveLogDirectoryPath");
            Path = path;
        }

        /// <summary>The library found as described above, loaded once per process.</summary>
        /// <exception cref="DllNotFoundException">when no candidate loads (each one's failure)</exception>
        public static Library Default
        {
            get
            {
                lock (LoadLock)
                {
                    if (defaultLibrary == null)
                    {
                        defaultLibrary = LoadFirst(Candidates(Environment.GetEnvironmentVariable(PathVariable)));
                    }
                    return defaultLibrary;
                }
            }
        }

        /// <summary>The path or name the library was loaded from.</summary>
        public string Path { get; }

        /// <summary>Loads the library from path (a file, or a name for the loader), once per path.</summary>
        /// <exception cref="DllNotFoundException">when it does not load</exception>
        public static Library Load(string path)
        {
            if (string.IsNullOrEmpty(path)) throw new ArgumentException("no path given", nameof(path));
            lock (LoadLock)
            {
                Library library;
                if (!Loaded.TryGetValue(path, out library))
                {
                    library = new Library(path);
                    Loaded.Add(path, library);
                }
                return library;
            }
        }

        // A path the host set is the only candidate: no other library stands in for it.
        private static string[] Candidates(string fromEnvironment)
        {
            return string.IsNullOrEmpty(fromEnvironment)
                ? new[] { Soname, LinkName }
                : new[] { fromEnvironment };
        }

        private static Library LoadFirst(string[] names)
        {
            var failures = new List<string>();
            foreach (string name in names)
            {
                try
                {
                    return Load(name);
                }
                catch (DllNotFoundException e)
                {
                    failures.Add(e.Message);
                }
            }
            throw new DllNotFoundException(string.Join("; ", failures));
        }

        /// <summary>The last failure the library recorded.</summary>
        internal QovException Error()
        {
            int code = GetErrorCode();
            string message = Encoding.UTF8.GetString(WideText.ToBytes(GetErrorMessage()));
            return new QovException((QovCode)code, message);
        }

        /// <summary>Throws the recorded failure when a call returned other than 0.</summary>
        internal void Check(int result)
        {
            if (result != 0) throw Error();
        }

        /// <summary>Claims the process's one connection of a transport; false when it is taken.</summary>
        internal bool Claim(bool usb)
        {
            return usb
                ? Interlocked.CompareExchange(ref usbOpen, 1, 0) == 0
                : Interlocked.CompareExchange(ref ipOpen, 1, 0) == 0;
        }

        internal void Unclaim(bool usb)
        {
            if (usb) Volatile.Write(ref usbOpen, 0);
            else Volatile.Write(ref ipOpen, 0);
        }

        /// <summary>Starts the process's one transaction on connection; null while another runs.</summary>
        internal Transaction BeginTransaction(Connection connection)
        {
            var transaction = new Transaction(connection);
            return Interlocked.CompareExchange(ref transacting, transaction, null) == null
                ? transaction
                : null;
        }

        internal void EndTransaction(Transaction transaction)
        {
            Interlocked.CompareExchange(ref transacting, null, transaction);
        }

        /// <summary>The transaction in progress, or null.</summary>
        internal Transaction Current
        {
            get { return Volatile.Read(ref transacting); }
        }
    }

    /// <summary>One transaction in progress: whose it is, and whether Cancel() was called during it.</summary>
    internal sealed class Transaction
    {
        private int cancelled;

        internal Transaction(Connection owner)
        {
            Owner = owner;
        }

        internal Connection Owner { get; }

        internal bool Cancelled
        {
            get { return Volatile.Read(ref cancelled) != 0; }
        }

        internal void MarkCancelled()
        {
            Volatile.Write(ref cancelled, 1);
        }
    }
}
