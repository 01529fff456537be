"""An RFC 2217 server for the tests, on 127.0.0.1 only: pyserial's PortManager serving one
serial device, one client at a time. Prints the TCP port it listens on, then serves until
killed.

    rfc2217_server.py DEVICE
"""
import socket
import sys
import threading

import serial
import serial.rfc2217


class PseudoTerminal(serial.Serial):
    """The simulator's pseudo-terminal has no modem lines, which PortManager reads and sets:
    they read as off, and setting them does nothing."""

    cts = dsr = ri = cd = property(lambda self: False)

    def _update_dtr_state(self):
        pass

    def _update_rts_state(self):
        pass


class Connection:
    """What PortManager writes its telnet answers to."""

    def __init__(self, client):
        self.client = client

    def write(self, data):
        self.client.sendall(data)


def serve(device):
    port = PseudoTerminal(device, timeout=0.02)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(listener.getsockname()[1], flush=True)
    while True:
        client, _ = listener.accept()
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        manager = serial.rfc2217.PortManager(port, Connection(client))
        done = threading.Event()

        def to_client():
            while not done.is_set():
                data = port.read(port.in_waiting or 1)
                if data:
                    try:
                        client.sendall(b"".join(manager.escape(data)))
                    except OSError:
                        break

        reader = threading.Thread(target=to_client, daemon=True)
        reader.start()
        while True:
            try:
                data = client.recv(1024)
            except OSError:
                break
            if not data:
                break
            port.write(b"".join(manager.filter(data)))
        done.set()
        reader.join()
        client.close()


if __name__ == "__main__":
    serve(sys.argv[1])
