#!/usr/bin/env python3
"""Writes the link targets' seeds from the packet formats: fuzz/seeds/<target>/<name>.

Run from anywhere; it rewrites only the files it names. The module's answers are
what quorvane-sim sends for the same commands; enveloped answers are enciphered
with the fuzz host key's public exponent (LinkFuzz.h)."""
import hashlib
import hmac
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

N = int("DF3CB53CF6FB901E9F0FEB323E544B7E66544919174E3845AD17820BE19A947229A7BAD1D472B6A219533485"
        "26AD0297973FEB27D1FD3240B30CAC9E2A26C889", 16)
E = int("161113F04610C967017DAB17E119E78983D77E8F4CA2B684CAAEA973FFB5CE49086146E7532CA8535B40510E"
        "1583DE6653300EA1A4E0FFB2E7459EBC10A43A65", 16)


def csum(b):
    return struct.pack("<H", sum(b) & 0xFFFF)


def resp(code, result=0, values=b"", dst=0):
    body = struct.pack("<HBBHHH", 0x55AA, 1, dst, code, 16, result) + values.ljust(14, b"\0")
    return body + csum(body)


def data(code, result=0, payload=b"", dst=0):
    body = struct.pack("<HBBHHH", 0x5AA5, 1, dst, code, len(payload) + 2, result) + payload
    return body + csum(body)


def envelope(pkt):
    """The module's envelope of pkt, under the host's public key."""
    plain = pkt[4:]
    plain += b"\0" * ((-len(plain)) % 60)
    cipher = b""
    for i in range(0, len(plain), 60):
        m = int.from_bytes(b"\0\0" + plain[i:i + 60] + b"\0\0", "big")
        cipher += pow(m, E, N).to_bytes(64, "big")
    body = pkt[:4] + struct.pack("<HH", 0x330F, len(cipher)) + cipher
    return body + csum(body)


def module_key():
    return N.to_bytes(64, "big") + (65537).to_bytes(64, "big")


def image(w, h):
    """The answer to CMD_UP_IMAGE as serial packets: chunk number, then 496 pixels a packet."""
    pixels = bytes((x * 7 + x // w) & 0xFF for x in range(w * h))
    out = [resp(0x22, 0, struct.pack("<HH", w, h))]
    for k, i in enumerate(range(0, len(pixels), 496)):
        out.append(data(0x22, 0, struct.pack("<H", k) + pixels[i:i + 496]))
    return out, pixels


def template(s):
    tpl = bytes((i * 13) & 0xFF for i in range(s))
    chunk = s if s < 1024 else 496
    return [resp(0x42, 0, struct.pack("<H", s))] + [data(0x42, 0, tpl[i:i + chunk]) for i in range(0, s, chunk)]


# Operation numbers of LinkFuzz.h.
(TEST, GET_PARAM, SEARCH, STORE, VERIFY, RTC, UP_IMAGE, UP_TEMPLATE, IDS, SN, KEYS, DOWN_TEMPLATE,
 SET_SN) = range(13)


def serial_cases():
    """(name, op, flags, size, packets)"""
    img, _ = image(32, 31)
    img_rest, _ = image(20, 30)
    # The first chunk a pixel short: its packet carries its number and 495.
    img_short = [img[0], data(0x22, 0, img[1][10:-3])] + img[2:]
    key_exchange = [resp(0x3301), resp(0x3301), resp(0x3300, 0, struct.pack("<H", 128)),
                    data(0x3300, 0, module_key())]
    return [
        ("test-connection", TEST, 0, 0, [resp(0x01)]),
        ("get-param", GET_PARAM, 0, 3, [resp(0x03, 0, struct.pack("<I", 5))]),
        ("get-param-other-host-first", GET_PARAM, 0, 3, [resp(0x03, 0, b"\1\0\0\0", dst=5), resp(0x03, 0, b"\2\0\0\0")]),
        ("get-param-refused", GET_PARAM, 0, 3, [resp(0x03, 0x22)]),
        ("search", SEARCH, 0, 0, [resp(0x63, 0, struct.pack("<HB", 17, 1))]),
        ("store-duplicate", STORE, 0, 0, [resp(0x40, 0x18, struct.pack("<H", 9))]),
        ("verify-refused", VERIFY, 0, 0, [resp(0x64, 0x10, b"\0\0\1")]),
        ("rtc", RTC, 0, 0, [resp(0xA1, 0, struct.pack("<HBBBBBB", 2027, 1, 4, 12, 0, 0, 0))]),
        ("up-image", UP_IMAGE, 0, 0, img),
        ("up-image-remainder", UP_IMAGE, 4, 0, img_rest),
        ("up-image-too-large", UP_IMAGE, 0, 2, img),
        ("up-image-chunk-short", UP_IMAGE, 0, 0, img_short),
        ("up-template", UP_TEMPLATE, 0, 0, template(300)),
        ("up-template-chunked", UP_TEMPLATE, 8, 0, template(1100)),
        ("up-template-empty", UP_TEMPLATE, 0, 0, [resp(0x42, 0, struct.pack("<H", 0)), data(0x42)]),
        ("enrolled-ids", IDS, 0, 1, [resp(0x49, 0, struct.pack("<H", 4)), data(0x49, 0, b"\x06\x80\x01\x00")]),
        ("enrolled-ids-capacity-2", IDS, 0, 2, [resp(0x49, 0, struct.pack("<H", 2)), data(0x49, 0, b"\x06\x80")]),
        ("module-sn", SN, 0, 0, [resp(0x09), data(0x09, 0, b"QVSIM-000000001\0")]),
        ("key-exchange", KEYS, 0, 0, key_exchange + [envelope(resp(0x03, 0, b"\7\0\0\0"))]),
        ("down-template", DOWN_TEMPLATE, 0, 0, [resp(0x43), resp(0x43)]),
        ("down-template-chunked", DOWN_TEMPLATE, 0, 1, [resp(0x43)] + [resp(0x43)] * 3),
        ("set-module-sn", SET_SN, 0, 0, [resp(0x08), resp(0x08)]),
        ("envelope-get-param", GET_PARAM, 1, 3, [envelope(resp(0x03, 0, b"\5\0\0\0"))]),
        ("envelope-enrolled-ids", IDS, 1, 1, [envelope(resp(0x49, 0, struct.pack("<H", 2))),
                                              envelope(data(0x49, 0, b"\x06\x80"))]),
        ("envelope-up-template", UP_TEMPLATE, 1, 0, [envelope(p) for p in template(100)]),
        # Waits on the fake clock (flag 32: a slow line, 64: silent once the bytes end).
        ("get-param-other-host-endless", GET_PARAM, 2 | 32, 3, [resp(0x03, 0, b"\1\0\0\0", dst=5)]),
        ("get-param-silent", GET_PARAM, 64, 3, []),
        ("up-image-silent-mid-transfer", UP_IMAGE, 32 | 64, 0, img[:3]),
    ]


def write(target, name, blob):
    folder = os.path.join(HERE, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(blob)


def usb_read(blob):
    return b"\0" + blob


def usb_packet(pkt):
    """A response-data packet or an envelope as the header-then-body reads take it."""
    return usb_read(pkt[:8]) + usb_read(pkt[8:])


def main():
    # With checksums put right by the target (flag 16), a mutated field gets past the checksum test.
    mended = {"up-image", "up-template-chunked", "enrolled-ids", "module-sn", "key-exchange", "down-template-chunked"}
    for name, op, flags, size, packets in serial_cases():
        write("fuzz_serial_link", name, bytes([op, flags, size]) + b"".join(packets))
        if name in mended:
            write("fuzz_serial_link", name + "-mended", bytes([op, flags | 16, size]) + b"".join(packets))

    # USB: the first response of each exchange is read whole (26 bytes); what
    # follows a response, and every answer under the envelope, header then body.
    test = usb_read(resp(0x01))
    img_w, img_h = 32, 31
    _, pixels = image(img_w, img_h)
    tpl = template(1100)
    usb = [
        ("scan-then-get-param", GET_PARAM, 2, 3, test + usb_read(resp(0x03, 0, b"\5\0\0\0"))),
        ("get-param-not-ready", GET_PARAM, 0, 3, b"\xF3" + usb_read(resp(0x03, 0, b"\5\0\0\0"))),
        ("up-image-bulk", UP_IMAGE, 0, 0, usb_read(resp(0x22, 0, struct.pack("<HH", img_w, img_h))) + usb_read(pixels)),
        ("up-image-short-bulk", UP_IMAGE, 0, 0,
         usb_read(resp(0x22, 0, struct.pack("<HH", img_w, img_h))) + b"\x83" + pixels[:-4]),
        ("up-template-chunked", UP_TEMPLATE, 0, 0, usb_read(tpl[0]) + b"".join(usb_packet(p) for p in tpl[1:])),
        ("enrolled-ids", IDS, 0, 1, usb_read(resp(0x49, 0, struct.pack("<H", 4)))
         + b"\xF1" + usb_packet(data(0x49, 0, b"\x06\x80\x01\x00"))),
        ("module-sn", SN, 0, 0, usb_read(resp(0x09)) + usb_packet(data(0x09, 0, b"QVSIM-000000001\0"))),
        ("key-exchange", KEYS, 0, 0, usb_read(resp(0x3301)) + usb_packet(resp(0x3301))
         + usb_read(resp(0x3300, 0, struct.pack("<H", 128))) + usb_packet(data(0x3300, 0, module_key()))
         + usb_packet(envelope(resp(0x03, 0, b"\7\0\0\0")))),
        ("down-template-chunked", DOWN_TEMPLATE, 0, 1, usb_read(resp(0x43)) + usb_packet(resp(0x43)) * 3),
        ("envelope-get-param", GET_PARAM, 1, 3, usb_packet(envelope(resp(0x03, 0, b"\5\0\0\0")))),
        ("write-fails", GET_PARAM, 0, 3, b"\xFF"),
        # Flag 8: each "not ready" comes just before the request's time-out.
        ("get-param-slow-not-ready", GET_PARAM, 8, 3, b"\xF2" + usb_read(resp(0x03, 0, b"\5\0\0\0"))),
        ("up-template-slow-not-ready", UP_TEMPLATE, 8, 0, usb_read(tpl[0]) + b"\xF3" + usb_packet(tpl[1])),
    ]
    for name, op, flags, size, stream in usb:
        write("fuzz_usb_link", name, bytes([op, flags, size]) + stream)
        if name in mended:
            write("fuzz_usb_link", name + "-mended", bytes([op, flags | 4, size]) + stream)


def command(code, params=b"", dst=1):
    """A host command packet as quorvane-sim (device id 1) receives it."""
    body = struct.pack("<HBBHH", 0xAA55, 0, dst, code, len(params)) + params.ljust(16, b"\0")
    return body + csum(body)


def command_data(code, payload, dst=1):
    body = struct.pack("<HBBHH", 0xA55A, 0, dst, code, len(payload)) + payload
    return body + csum(body)


def records(*items):
    """fuzz_sim records: (kind, bytes); long bytes go in several records."""
    out = b""
    for kind, blob in items:
        for i in range(0, max(len(blob), 1), 255):
            piece = blob[i:i + 255]
            out += bytes([kind, len(piece)]) + piece
    return out


def sim_seeds():
    line, control, raw = 0, 1, 3
    key = (N.to_bytes(64, "big") + E.to_bytes(64, "big"))
    tpl = bytes((i * 5) & 0xFF for i in range(1100))
    chunks = [command_data(0x43, struct.pack("<HH", 0, k) + tpl[i:i + 496]) for k, i in enumerate(range(0, 1100, 496))]
    return [
        ("test-and-param", records((line, command(0x01)), (line, command(0x03, b"\1")))),
        ("capture-and-store", records((control, b"press 2"), (line, command(0x20)), (line, command(0x60, b"\0\0")),
                                      (line, command(0x40, struct.pack("<HH", 3, 0))),
                                      (line, command(0x49)), (line, command(0x42, b"\0\0")))),
        ("up-image", records((control, b"press"), (line, command(0x20)), (line, command(0x22, b"\1")))),
        ("down-template-chunked", records((line, command(0x43, struct.pack("<H", 1104))),
                                          *[(line, c) for c in chunks], (line, command(0x41, struct.pack("<HH", 1, 0))))),
        ("key-exchange", records((line, command(0x3301, struct.pack("<H", 130))), (line, command_data(0x3301, key)),
                                 (line, command(0x3300)))),
        ("usb-down-image", records((4, command(0x23, struct.pack("<HH", 16, 16))), (raw, bytes(range(256))))),
        ("usb-up-image", records((control, b"press"), (4, command(0x20)), (4, command(0x22, b"\0")), (4, command(0x22, b"\1")))),
        ("noise-then-packet", records((line, b"\x55\x55\xaa\x00\x01\x01\x00"), (2, b""), (line, command(0x01)))
         + records((line, command(0x01)[:10]), (2, b""), (line, command(0x01)[10:]))),
        ("mended-packets", records((8, command(0x03, b"\2")), (8, command(0x49)), (8, command(0x45, struct.pack("<HH", 1, 500))),
                                   (8, command(0x42, b"\0\0")))),
        ("controls", records((control, b"status"), (control, b"fault drop 2 5"), (control, b"fault image 40 30"),
                             (control, b"store 7 3"), (control, b"break 7"), (control, b"fault result 0x22 0x28 1"),
                             (control, b"fault oversize 7"), (control, b"fault alter 7"), (control, b"help"),
                             (line, command(0x41, struct.pack("<HH", 7, 0))), (control, b"fault clear"),
                             (control, b"quality bad 2"), (control, b"auto on"), (control, b"finger 1000001"))),
    ]


def test_key():
    text = open(os.path.join(HERE, "..", "tests", "support", "TestKeys.h")).read()
    values = {}
    for name in "NED":
        block = text.split("TEST_HOST_KEY_" + name + "[64] = {")[1].split("}")[0]
        values[name] = "".join("%02X" % int(x, 16) for x in block.replace(",", " ").split())
    return values


def main_more():
    for name, blob in sim_seeds():
        write("fuzz_sim", name, blob)

    k = test_key()
    write("fuzz_host_key", "key", ("# quorvane host key\nN=%s\nE=%s\nD=%s\n" % (k["N"], k["E"], k["D"])).encode())
    write("fuzz_host_key", "key-spaced", ("N = %s\r\n\n  E=10001\nD=%s\n" % (k["N"], k["D"])).encode())
    write("fuzz_host_key", "key-wrong-d", ("N=%s\nE=%s\nD=%s\nP=0B\nQ=0D\n" % (k["N"], k["E"], k["N"])).encode())

    write("fuzz_dialog_settings", "all", b"Language=1\nCommMode=1\nPort=/dev/pts/3\nBaudIndex=7\nDeviceId=255\n"
          b"CapacityIndex=0\nImageFolder=/home/u/images\nTemplateFolder=C:\\fp\nBulkFolder=\nFirmwareFolder=/fw\n")
    write("fuzz_dialog_settings", "odd", b"Language=2\nBaudIndex= 3\nDeviceId=-1\nCapacityIndex=1x\nPort=\xff\xfe\n"
          b"DeviceId=0x10\nBaudIndex=99999999999999999999\n")

    good_read = bytes([0, 0, 0, 0]) + struct.pack("<I", 8) + resp(0x01)[:8]
    write("fuzz_virtual_drive", "host-read", bytes([0, 1]) + good_read)
    write("fuzz_virtual_drive", "host-write", bytes([0, 0x81]) + bytes(4) + struct.pack("<I", 97))
    write("fuzz_virtual_drive", "host-check-condition", bytes([0, 1]) + bytes([2, 0, 0, 0]) + struct.pack("<I", 0))
    write("fuzz_virtual_drive", "host-long-reply", bytes([0, 1]) + bytes(4) + struct.pack("<I", 200) + bytes(200))
    request = bytes([0xEF, 0x12, 0, 0, 0, 0, 0, 0]) + struct.pack("<I", 26)
    write("fuzz_virtual_drive", "server-request", bytes([1]) + request)
    # The handshake, with the target's fixed secret and nonces.
    secret = b"a" * 64
    server_nonce = bytes([0x5A]) + bytes(31)
    client_nonce = bytes([0xA5]) + bytes(31)

    def proof(side, nc, ns):
        return hmac.new(secret, b"quorvane-" + side + b"\0" + nc + ns, hashlib.sha256).hexdigest().encode()

    hello = b"quorvane-hello " + client_nonce.hex().encode() + b"\n"
    client_proof = proof(b"client", client_nonce, server_nonce)
    write("fuzz_virtual_drive", "server-handshake", bytes([1]) + hello + b"quorvane-client " + client_proof + b"\n" + request)
    write("fuzz_virtual_drive", "server-wrong-proof",
          bytes([1]) + hello + b"quorvane-client " + client_proof[:-1] + (b"0" if client_proof[-1:] != b"0" else b"1") + b"\n")
    write("fuzz_virtual_drive", "server-old-secret-line", bytes([1]) + b"quorvane-secret " + secret + b"\n" + request)
    server_line = b"quorvane-server " + server_nonce.hex().encode() + b"\n"
    server_proof = proof(b"server", client_nonce, server_nonce)
    write("fuzz_virtual_drive", "client-admitted", bytes([2]) + server_line + b"ok " + server_proof + b"\n" + resp(0x01))
    write("fuzz_virtual_drive", "client-unproven", bytes([2]) + server_line + b"ok " + b"0" * 64 + b"\n")
    write("fuzz_virtual_drive", "client-refused", bytes([2]) + server_line + b"error wrong secret\n")
    write("fuzz_virtual_drive", "client-no-hello", bytes([2]) + b"error no secret: go away\n")
    write("fuzz_virtual_drive", "client-refused-without-reason", bytes([2]) + b"error \n")

    # The frame loop: a connection test sent and its answer read, then a write
    # the module refuses and a header with a length beyond the limit.
    def frame(op, direction, payload=b"", length=None):
        n = len(payload) if length is None else length
        return bytes([0xEF, op, 0, 0, n & 0xFF, n >> 8, direction, 0]) + struct.pack("<I", n) + payload

    test = command(0x01)
    write("fuzz_virtual_drive", "frames-test-connection",
          bytes([3]) + frame(0x11, 1, test) + frame(0x12, 0, length=26) + frame(0x15, 0, length=8))
    write("fuzz_virtual_drive", "frames-refused",
          bytes([3]) + frame(0x17, 1, bytes(97)) + frame(0x16, 0, length=4096) + frame(0x11, 0, length=12))
    write("fuzz_virtual_drive", "frames-too-long", bytes([3]) + bytes([0xEF, 0x11, 0, 0, 0, 0, 1, 0]) +
          struct.pack("<I", (1 << 20) + 1))


if __name__ == "__main__":
    main()
    main_more()
