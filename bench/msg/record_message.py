"""Records the first request that reaches a one-shot listener: prints its port, then writes the
request's bytes (head and body, as they came) to the file named on the command line and answers
200 with the request's NUVMessageID and an empty body, closing the connection. A request that
expects "100 Continue" gets it once its head is in. Gives up after 30 s."""
import socket
import sys

MAX_BYTES = 1 << 20


def head_fields(data):
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    return [(n.strip().lower(), v.strip()) for n, _, v in (line.partition(":") for line in head[1:])]


def body_complete(data):
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    head = data[:head_end].decode("latin-1").lower().split("\r\n")
    body = data[head_end + 4:]
    for line in head[1:]:
        name, _, value = line.partition(":")
        if name.strip() == "content-length":
            return len(body) >= int(value.strip())
        if name.strip() == "transfer-encoding" and "chunked" in value:
            return body.endswith(b"0\r\n\r\n")
    return True


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
listener.settimeout(30)
print(listener.getsockname()[1], flush=True)
connection, _ = listener.accept()
connection.settimeout(30)
data = b""
continued = False
while not body_complete(data) and len(data) < MAX_BYTES:
    chunk = connection.recv(65536)
    if not chunk:
        break
    data += chunk
    if not continued and b"\r\n\r\n" in data and ("expect", "100-continue") in head_fields(data):
        connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        continued = True
with open(sys.argv[1], "wb") as out:
    out.write(data)
message_id = dict(head_fields(data)).get("nuvmessageid", "")
connection.sendall(("HTTP/1.1 200 OK\r\nNUVMessageID: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                    % message_id).encode("latin-1"))
connection.close()
