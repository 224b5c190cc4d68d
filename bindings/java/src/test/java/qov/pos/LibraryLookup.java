package qov.pos;

/** Prints the path of the library that {@link Library#get()} finds; run in a JVM of its own. */
final class LibraryLookup {
  public static void main(String[] args) {
    System.out.println(Library.get().path());
  }
}
