"""As transaction_loop.c, through the Python binding: transaction_loop.py ADDRESS N [WARMUP]."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bindings", "python"))

import qov_pos  # noqa: E402

REQUEST = '{"amount":1250,"currency":"EUR"}'


def main(address: str, n: int, warmup: int) -> None:
    times = []
    with qov_pos.IpConnection(address, sys.stdin.buffer.read()) as connection:
        for i in range(warmup + n):
            start = time.perf_counter()
            connection.transact(REQUEST, 5000)
            if i >= warmup:
                times.append((time.perf_counter() - start) * 1e6)
    times.sort()
    print(f"{times[n // 2]:.0f} {times[n * 9 // 10]:.0f}")


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 20)
