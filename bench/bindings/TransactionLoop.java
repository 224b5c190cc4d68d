import java.time.Duration;
import java.util.Arrays;
import qov.pos.IpConnection;

/** As transaction_loop.c, through the Java binding: java TransactionLoop ADDRESS N [WARMUP]. */
public class TransactionLoop {
  private static final String REQUEST = "{\"amount\":1250,\"currency\":\"EUR\"}";

  public static void main(String[] args) throws Exception {
    int n = Integer.parseInt(args[1]);
    int warmup = args.length > 2 ? Integer.parseInt(args[2]) : 20;
    double[] times = new double[n];
    try (IpConnection connection = new IpConnection(args[0], System.in.readAllBytes())) {
      for (int i = -warmup; i < n; i++) {
        long start = System.nanoTime();
        connection.transact(REQUEST, Duration.ofSeconds(5));
        if (i >= 0) times[i] = (System.nanoTime() - start) / 1e3;
      }
    }
    Arrays.sort(times);
    System.out.printf("%.0f %.0f%n", times[n / 2], times[n * 9 / 10]);
  }
}
