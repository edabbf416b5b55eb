#!/usr/bin/python3
# A stock ZeroMQ peer for the transport's interoperability tests. Modes:
#   dealer PORT N   DEALER with identity 01 07 00: sends N messages, then
#                   prints the reply it gets.
#   anon PORT       DEALER without identity: sends one message, prints the reply.
#   multipart PORT  DEALER with identity 02 07 00: sends a two-frame message,
#                   then a single frame.
#   router          ROUTER on an ephemeral port (printed first): prints the
#                   identity and frame count of one message, replies "reply".
# Every wait is bounded; a timeout exits with status 2.
import sys
import zmq

def main():
    ctx = zmq.Context()
    mode = sys.argv[1]
    if mode in ("dealer", "anon", "multipart"):
        s = ctx.socket(zmq.DEALER)
        if mode == "dealer":
            s.setsockopt(zmq.IDENTITY, b"\x01\x07\x00")
        elif mode == "multipart":
            s.setsockopt(zmq.IDENTITY, b"\x02\x07\x00")
        s.setsockopt(zmq.RCVTIMEO, 10000)
        s.setsockopt(zmq.LINGER, 2000)
        s.connect("tcp://127.0.0.1:%s" % sys.argv[2])
        if mode == "dealer":
            for i in range(int(sys.argv[3])):
                s.send(bytes([i % 256]) * (1 + i * 37))
        elif mode == "anon":
            s.send(b"hello from anon")
        else:
            s.send_multipart([b"part-one", b"part-two"])
            s.send(b"single")
        if mode != "multipart":
            try:
                print("reply", s.recv().decode(), flush=True)
            except zmq.Again:
                sys.exit(2)
        s.close()
    elif mode == "router":
        s = ctx.socket(zmq.ROUTER)
        s.setsockopt(zmq.RCVTIMEO, 10000)
        s.setsockopt(zmq.LINGER, 2000)
        s.bind("tcp://127.0.0.1:*")
        print(s.getsockopt(zmq.LAST_ENDPOINT).decode().rsplit(":", 1)[1], flush=True)
        try:
            frames = s.recv_multipart()
        except zmq.Again:
            sys.exit(2)
        print("from", frames[0].hex(), "frames", len(frames) - 1, "size", len(frames[-1]), flush=True)
        s.send_multipart([frames[0], b"reply"])
        # Wait for the peer's acknowledgement so the reply is delivered.
        try:
            s.recv_multipart()
        except zmq.Again:
            sys.exit(2)
        s.close()
    ctx.term()

main()
