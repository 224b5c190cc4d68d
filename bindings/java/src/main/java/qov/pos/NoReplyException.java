package qov.pos;

/**
 * The wait ended without a reply and without a failure (code 0): the time-out passed, the wait
 * was cancelled, or the reply had a form the library recognises neither as a reply nor as a
 * failure.
 */
public class NoReplyException extends QovException {
  private static final long serialVersionUID = 1L;

  public NoReplyException() {
    super(0, "");
  }
}
