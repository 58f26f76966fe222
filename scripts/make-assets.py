#!/usr/bin/env python3
"""Draws the front end's images and synthesises its sounds into src/assets/.

The files are committed; run this again only to change them. Needs python3, sox and lame."""
import math
import os
import struct
import subprocess
import tempfile
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src', 'assets')


def write_png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xffffffff)

    png = b'\x89PNG\r\n\x1a\n'
    png += chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(bytes(rows), 9))
    png += chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(len(a)))


def logo(size):
    r = size * 0.22
    c0, c1 = (122, 162, 255), (196, 181, 253)
    stroke = size * 0.13

    def inside_rounded(x, y):
        dx = max(r - x, 0, x - (size - 1 - r))
        dy = max(r - y, 0, y - (size - 1 - r))
        return dx * dx + dy * dy <= r * r

    def on_z(x, y):
        m = size * 0.26
        top, bottom = m, size - m
        if top <= y <= top + stroke and m <= x <= size - m:
            return True
        if bottom - stroke <= y <= bottom and m <= x <= size - m:
            return True
        # diagonal from the top right to the bottom left
        if top <= y <= bottom:
            t = (y - top) / (bottom - top)
            cx = (size - m) - t * (size - 2 * m)
            return abs(x - cx) <= stroke * 0.75
        return False

    def px(x, y):
        if not inside_rounded(x, y):
            return (0, 0, 0, 0)
        if on_z(x, y):
            return (14, 15, 17, 255)
        return mix(c0, c1, (x + y) / (2 * size)) + (255,)

    return px


def hero(width, height):
    def px(x, y):
        t = y / height
        base = mix((18, 20, 28), (42, 30, 64), t)
        # soft rings around a point in the lower third
        d = math.hypot(x - width * 0.62, y - height * 0.68)
        ring = 0.5 + 0.5 * math.cos(d / 18.0)
        glow = max(0.0, 1.0 - d / (width * 0.9))
        k = 0.18 * ring * glow
        col = mix(base, (122, 162, 255), k)
        return col + (255,)

    return px


def tone(path, notes, seconds, rate=44100):
    """notes: list of (start s, length s, frequency Hz, gain)."""
    n = int(seconds * rate)
    frames = bytearray()
    for i in range(n):
        t = i / rate
        v = 0.0
        for start, length, freq, gain in notes:
            if start <= t < start + length:
                u = (t - start) / length
                env = min(1.0, u * 40) * (1.0 - u) ** 2
                v += gain * env * math.sin(2 * math.pi * freq * t)
        frames.extend(struct.pack('<h', int(max(-1.0, min(1.0, v)) * 32000)))
    raw = path + '.raw'
    with open(raw, 'wb') as f:
        f.write(frames)
    subprocess.run(['sox', '-t', 'raw', '-r', str(rate), '-e', 'signed', '-b', '16', '-c', '1', raw, path], check=True)
    os.remove(raw)


def main():
    os.makedirs(os.path.join(ROOT, 'sounds'), exist_ok=True)
    write_png(os.path.join(ROOT, 'zoph-client-logo.png'), 128, 128, logo(128))
    write_png(os.path.join(ROOT, 'login-hero-panel.png'), 360, 480, hero(360, 480))
    snd = os.path.join(ROOT, 'sounds')
    tone(os.path.join(snd, 'startup.wav'), [(0.0, 0.5, 523.25, 0.3), (0.12, 0.5, 659.25, 0.3), (0.24, 0.6, 783.99, 0.3)], 0.9)
    tone(os.path.join(snd, 'update.wav'), [(0.0, 0.25, 880.0, 0.35), (0.18, 0.35, 1174.66, 0.35)], 0.6)
    tone(os.path.join(snd, 'sent.wav'), [(0.0, 0.12, 987.77, 0.3)], 0.14)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'receive.wav')
        tone(wav, [(0.0, 0.3, 1318.51, 0.3), (0.08, 0.3, 1567.98, 0.25)], 0.4)
        subprocess.run(['lame', '--quiet', '-b', '64', wav, os.path.join(snd, 'receive.mp3')], check=True)


if __name__ == '__main__':
    main()
