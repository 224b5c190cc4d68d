/**
 * Java binding of the payment-terminal library libQOV_POS_SDK_CORE.so, over JNA.
 *
 * <pre>{@code
 * try (IpConnection terminal = new IpConnection("192.168.1.20", key)) {
 *   String reply = terminal.transact("{\"amount\":100}", Duration.ofSeconds(30));
 * } catch (NoReplyException e) {
 *   // no reply in time, or cancelled
 * } catch (QovException e) {
 *   // e.code(), e.libraryMessage()
 * }
 * }</pre>
 *
 * <p>The library's state is process-wide: one IP and one USB connection per process, one
 * transaction at a time. Requests and replies cross byte for byte; texts are UTF-8.
 */
package qov.pos;
