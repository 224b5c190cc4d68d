package qov.pos;

import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.concurrent.Executors;
import java.util.concurrent.ScheduledExecutorService;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.TimeUnit;

/**
 * A host program for {@link UsbTest}, run by the simulator's {@code serial --run}, where its
 * line is the USB terminal. Usage: UsbHost KEY_FILE STEP...; a step is a time-out in ms, or
 * {@code cancel} (a long time-out, cancelled from another thread). Prints one outcome a step:
 * {@code reply TEXT}, {@code failure CODE MESSAGE} or {@code no-reply}.
 */
final class UsbHost {
  public static void main(String[] args) throws Exception {
    byte[] key = Files.readAllBytes(Path.of(args[0]));
    ScheduledExecutorService other = Executors.newSingleThreadScheduledExecutor();
    try (UsbConnection connection = new UsbConnection(key)) {
      for (int i = 1; i < args.length; i++) {
        boolean cancel = args[i].equals("cancel");
        // Longer than the test lets this program run: only the cancel can end this wait.
        Duration timeout =
            cancel ? Duration.ofMinutes(10) : Duration.ofMillis(Integer.parseInt(args[i]));
        // Repeated, so that a cancel that comes before the wait has begun cannot leave it waiting.
        ScheduledFuture<?> canceller =
            cancel
                ? other.scheduleAtFixedRate(connection::cancel, 300, 300, TimeUnit.MILLISECONDS)
                : null;
        try {
          System.out.println("reply " + connection.transact("{\"step\":" + i + "}", timeout));
        } catch (NoReplyException e) {
          System.out.println("no-reply");
        } catch (QovException e) {
          System.out.println("failure " + e.code() + " " + e.libraryMessage());
        } finally {
          if (canceller != null) canceller.cancel(false);
        }
      }
    } finally {
      other.shutdownNow();
    }
  }
}
