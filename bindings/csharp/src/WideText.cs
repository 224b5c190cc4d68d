using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Qov.Pos
{
    /// <summary>
    /// The library's texts: null-terminated arrays of 32-bit wide characters (wchar_t on
    /// Linux, not UTF-16), each carrying one byte. Bytes go in as 0 to 255; the library hands
    /// bytes back widened by sign extension, so only the low 8 bits count.
    /// </summary>
    internal static class WideText
    {
        /// <summary>Each byte one wide character, then the terminator.</summary>
        /// <exception cref="ArgumentException">for a NUL byte, which would end the text early</exception>
        internal static int[] FromBytes(byte[] bytes, string parameter)
        {
            if (bytes == null) throw new ArgumentNullException(parameter);
            var wide = new int[bytes.Length + 1];
            for (int i = 0; i < bytes.Length; i++)
            {
                if (bytes[i] == 0)
                {
                    throw new ArgumentException(
                        "holds a NUL byte at " + i + ": the library would see only what precedes it",
                        parameter);
                }
                wide[i] = bytes[i];
            }
            return wide;
        }

        /// <summary>The UTF-8 bytes of text, as FromBytes.</summary>
        internal static int[] FromString(string text, string parameter)
        {
            if (text == null) throw new ArgumentNullException(parameter);
            return FromBytes(Encoding.UTF8.GetBytes(text), parameter);
        }

        /// <summary>
        /// Copies a text the library returned, at once: it belongs to the library and stays
        /// valid only until this thread calls the same function again. Never freed here.
        /// </summary>
        internal static byte[] ToBytes(IntPtr text)
        {
            if (text == IntPtr.Zero) return new byte[0];
            int length = 0;
            while (Marshal.ReadInt32(text, length * sizeof(int)) != 0) length++;
            var bytes = new byte[length];
            for (int i = 0; i < length; i++)
            {
                bytes[i] = (byte)(Marshal.ReadInt32(text, i * sizeof(int)) & 0xFF);
            }
            return bytes;
        }
    }
}
