using System;

namespace Qov.Pos
{
    /// <summary>A failure the library reported: its code and its message.</summary>
    public class QovException : Exception
    {
        /// <summary>A failure with the library's code and message.</summary>
        public QovException(QovCode code, string libraryMessage)
            : this(code, libraryMessage, Describe(code, libraryMessage))
        {
        }

        /// <summary>A failure whose exception message is the binding's own.</summary>
        protected QovException(QovCode code, string libraryMessage, string message)
            : base(message)
        {
            Code = code;
            LibraryMessage = libraryMessage ?? "";
        }

        /// <summary>The library's code; a code unknown to this enum keeps its number.</summary>
        public QovCode Code { get; }

        /// <summary>The library's message exactly as it gave it; empty when it gave none.</summary>
        public string LibraryMessage { get; }

        private static string Describe(QovCode code, string libraryMessage)
        {
            var number = ((int)code).ToString(System.Globalization.CultureInfo.InvariantCulture);
            return string.IsNullOrEmpty(libraryMessage)
                ? "code " + number
                : libraryMessage + " (code " + number + ")";
        }
    }
}
