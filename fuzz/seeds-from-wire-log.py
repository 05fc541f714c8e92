#!/usr/bin/env python3
"""Makes the frame targets' seeds from a wire log of an update (ostrel3-update-cli --trace).

    build/cli/ostrel3-update-cli --virtual --instant --yes --trace wire.log
    fuzz/seeds-from-wire-log.py wire.log

fuzz_host_frames gets the frames the instrument sent, with the user's Update and the two
reboots where they happened; its image is a small container that takes one erase and one data
message, so only the first acknowledgement of each is kept. fuzz_instrument_frames gets the
frames the host sent, once with the data messages of the middle left out, and once as the
update of a small image (the image-transfer frames re-encoded for 3000 bytes of data), which
fits the region that target's instrument has."""
import os
import sys

XFR_DATA = (2, 4)        # image transfer, CReqXfrData
QRY_VERSION = (7, 0)     # control, CQryVersion: the first one follows the user's Update
REQ_REBOOT = (7, 4)      # control, CReqReboot: the instrument leaves and comes back
ONCE = {(2, 9), (2, 5)}  # image transfer, CAckErase and CAckXfrData

here = os.path.dirname(os.path.abspath(__file__))


def frames(path):
    for line in open(path):
        parts = line.split()
        if len(parts) != 3:
            continue
        data = bytes.fromhex(parts[2])
        if len(data) < 18 or int.from_bytes(data[0:4], "big") != len(data):
            continue
        kind = (int.from_bytes(data[4:8], "big"), int.from_bytes(data[12:16], "big"))
        yield parts[1], kind, data


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def frame(like, payload):
    """A frame with the header of another and a new payload, its length and CRC made anew."""
    body = (18 + len(payload)).to_bytes(4, "big") + like[4:16] + payload
    return body + crc16(body).to_bytes(2, "big")


def small_update(items, size=3000):
    data = bytes((k * 37 + 11) & 0xFF for k in range(size))
    out, erased, sent = [], False, False
    for kind, d in items:
        if kind == (2, 8):                       # CReqErase: the first block only
            if erased:
                continue
            erased = True
        elif kind == (2, 2):                     # CReqXfrBegin: the length is its last field
            d = frame(d, d[16:-6] + size.to_bytes(4, "big"))
        elif kind == XFR_DATA:                   # one message: count, then the bytes
            if sent:
                continue
            sent = True
            d = frame(d, size.to_bytes(4, "big") + data)
        elif kind == (2, 6):                     # CReqXfrEnd: the 16-bit sum of the data
            d = frame(d, (sum(data) & 0xFFFF).to_bytes(2, "big"))
        out.append((kind, d))
    return out


def record(data):
    return bytes([0]) + len(data).to_bytes(2, "big") + data


def main(path):
    host = bytearray()
    host_prefix = None
    to_instrument = []
    started = False
    kept = set()
    for direction, kind, data in frames(path):
        if direction == "OUT":
            if kind == QRY_VERSION and not started:
                started = True
                host += bytes([4])
            if kind == REQ_REBOOT:
                host += bytes([5])
            if kind == XFR_DATA and host_prefix is None:
                host_prefix = bytes(host)
            to_instrument.append((kind, data))
        elif kind not in ONCE or kind not in kept:
            kept.add(kind)
            host += record(data)

    data_at = [i for i, (kind, _) in enumerate(to_instrument) if kind == XFR_DATA]
    first, last = data_at[0], data_at[-1]
    whole = to_instrument[:first + 2] + to_instrument[last:]
    before_data = to_instrument[:first]

    def instrument_seed(items):
        return bytes([0]) + b"".join(len(d).to_bytes(2, "big") + d for _, d in items)

    seeds = {
        "fuzz_host_frames/normal-update": bytes(host),
        "fuzz_host_frames/normal-update-until-data": host_prefix,
        "fuzz_instrument_frames/normal-update": instrument_seed(whole),
        "fuzz_instrument_frames/normal-update-until-data": instrument_seed(before_data),
        "fuzz_instrument_frames/small-update": instrument_seed(small_update(to_instrument)),
    }
    for name, content in seeds.items():
        with open(os.path.join(here, "corpora", name), "wb") as out:
            out.write(content)
        print(f"{name}: {len(content)} bytes")


if __name__ == "__main__":
    main(sys.argv[1])
