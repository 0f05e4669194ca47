#!/usr/bin/env python3
"""Writes the example firmware images that korvid-host's simulated board asks for.

They are not real firmware: each is a deterministic byte pattern with a short
header, sized so that a download crosses several 1000-byte blocks."""
import pathlib

IMAGES = {"kernel.bin": 12_345, "channels.bin": 2_500}


def image(name: str, size: int) -> bytes:
    head = f"KORVID example image {name}\n".encode()
    state = sum(head) & 0xFFFFFFFF
    body = bytearray()
    while len(head) + len(body) < size:
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        body.append((state >> 16) & 0xFF)
    return (head + bytes(body))[:size]


if __name__ == "__main__":
    here = pathlib.Path(__file__).parent
    for name, size in IMAGES.items():
        (here / name).write_bytes(image(name, size))
