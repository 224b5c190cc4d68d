package qov.pos;

/**
 * The wait ended without a reply and without a failure (code 0). {@link #getReason()} tells
 * what the binding can: this binding's {@link Connection#cancel()} was called since the send,
 * else the time-out has passed since the send, else the terminal's answer had a form the
 * library recognises neither as a reply nor as a failure.
 */
public class NoReplyException extends QovException {
  private static final long serialVersionUID = 1L;

  /** Why the wait ended without a reply. */
  public enum Reason {
    /** The time-out passed: "no reply within N ms". */
    TIMEOUT,
    /** This binding's cancel ended the send or the wait: "cancelled". */
    CANCELLED,
    /** The terminal answered with what is not a reply: "the terminal's answer was not a reply". */
    NOT_A_REPLY
  }

  private final Reason reason;

  /** A wait that ended on an answer that was not a reply, as this class was made before. */
  public NoReplyException() {
    this(Reason.NOT_A_REPLY, 0);
  }

  /** A wait that ended for reason; timeoutMillis is the send's time-out, for the message. */
  public NoReplyException(Reason reason, int timeoutMillis) {
    super(0, describe(reason, timeoutMillis));
    this.reason = reason;
  }

  /** Why the wait ended without a reply. */
  public Reason getReason() {
    return reason;
  }

  private static String describe(Reason reason, int timeoutMillis) {
    switch (reason) {
      case TIMEOUT:
        return "no reply within " + timeoutMillis + " ms";
      case CANCELLED:
        return "cancelled";
      default:
        return "the terminal's answer was not a reply";
    }
  }
}
