#!/usr/bin/env python3
"""Writes the seed scripts of fuzz_passes into fuzz/corpus/passes.

fuzz_passes reads its input with FuzzedDataProvider: numbers from the end
of the input, texts from the front (a backslash ends a text, two stand for
one). A seed is written as the calls fuzz_passes makes, in its order.
"""
import os
import sys

ARRIVE, ARRIVE_MORE, WAIT, CLOSE, RESET, FLOOD = range(6)


class script:
    def __init__(self):
        self.front = bytearray()
        self.back = []  # bytes in the order they are consumed

    def number(self, value, lo, hi):
        span, shift = hi - lo, 0
        raw = value - lo
        used = []
        while shift < 64 and (span >> shift) > 0:
            used.append(raw & 0xFF)
            raw >>= 8
            shift += 8
        self.back.extend(reversed(used))  # the first byte read is the highest
        return self

    def text(self, data):
        self.front += data.replace(b"\\", b"\\\\") + b"\\x"
        return self

    def start(self, msec=0, send_period=0, wait_ms=100, open_=True):
        self.number(msec, 0, 2**32 - 1).number(send_period, 0, 2).number(wait_ms, 0, 3000)
        return self.number(1 if open_ else 0, 0, 255)

    def after_pass(self, ms=10):
        return self.number(ms, 0, 50)

    def arrive(self, data):
        self.number(ARRIVE, 0, 5).text(data)
        return self.after_pass()

    def wait(self, ms):
        self.number(WAIT, 0, 5).number(ms, 0, 5000)
        return self.after_pass()

    def close(self, reset_first=True):
        self.number(CLOSE, 0, 5).number(1 if reset_first else 0, 0, 255)
        return self.after_pass()

    def reset(self, reason):
        self.number(RESET, 0, 5).number(reason, 1, 3)
        return self.after_pass()

    def flood(self, count, byte):
        self.number(FLOOD, 0, 5).number(count, 1, 102410).number(byte, 0, 255)
        return self.after_pass()

    def bytes(self):
        return bytes(self.front) + bytes(reversed(self.back))


def body(x):
    return ('{"result":[{"card_id":101,"x":%.2f,"y":%.2f},{"card_id":102,"x":%.2f,"y":1.5}]}'
            % (x, x + 1, x + 2)).encode()


def content_length(b, status=b"200 OK"):
    return b"HTTP/1.1 " + status + b"\r\nContent-Length: %d\r\n\r\n" % len(b) + b


def chunked(b, size):
    out = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    for at in range(0, len(b), size):
        part = b[at:at + size]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def cut(data, n):
    size = (len(data) + n - 1) // n
    return [data[i:i + size] for i in range(0, len(data), size)]


def answers_in_pieces():
    s = script().start(msec=2**32 - 300)  # the millisecond clock wraps on the way
    for piece in cut(content_length(body(1)), 3):
        s.arrive(piece)
    for piece in cut(chunked(body(2), 16), 5):
        s.arrive(piece)
    return s


def error_then_close():
    s = script().start(wait_ms=200)
    s.arrive(content_length(b'{"error":1}', b"503 Service Unavailable")).wait(300)
    s.arrive(content_length(body(3))[:40]).close().arrive(content_length(body(4)))
    return s


def over_announced_then_close():
    s = script().start(send_period=1)
    s.arrive(b"HTTP/1.1 200 OK\r\nContent-Length: 999999\r\n\r\n" + body(5)).close(reset_first=False)
    s.reset(2).reset(1).arrive(content_length(body(6)))
    return s


def crlf_lines_and_lower_case_length():
    lines = body(8).replace(b"[", b"[\r\n").replace(b"},", b"},\r\n") + b"\r\n"
    s = script().start()
    for piece in cut(chunked(lines, 24), 4):
        s.arrive(piece)
    s.arrive(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(lines) + lines)
    return s


def flood_then_answer():
    s = script().start()
    s.flood(102400, ord("A")).flood(500, ord("B")).arrive(content_length(body(7)))
    return s


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus", "passes")
    os.makedirs(out, exist_ok=True)
    for make in (answers_in_pieces, error_then_close, over_announced_then_close, crlf_lines_and_lower_case_length,
                 flood_then_answer):
        with open(os.path.join(out, make.__name__), "wb") as f:
            f.write(make().bytes())


if __name__ == "__main__":
    main()
