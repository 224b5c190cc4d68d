package qov.pos;

/** A failure the library reported: its code and its message. */
public class QovException extends Exception {
  private static final long serialVersionUID = 1L;

  private final int code;
  private final String libraryMessage;

  public QovException(int code, String libraryMessage) {
    super(libraryMessage.isEmpty() ? "code " + code : libraryMessage + " (code " + code + ")");
    this.code = code;
    this.libraryMessage = libraryMessage;
  }

  /** The library's error code: negative for binding codes, positive for transport codes. */
  public int code() {
    return code;
  }

  /**
   * The library's message, exactly as it gave it; for a {@link NoReplyException}, for which the
   * library gives none, the binding's account of what happened.
   */
  public String libraryMessage() {
    return libraryMessage;
  }
}
