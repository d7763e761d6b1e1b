#!/usr/bin/env python3
"""Writes resources/sounds/complete.wav, the sound played when an operation
ends: two short rising tones, 16-bit mono PCM at 22050 Hz, faded in and out so
they do not click.

Run from anywhere: python3 tools/make_complete_wav.py
"""
import math
import os
import struct
import wave

RATE = 22050
TONES = [(660.0, 0.12), (880.0, 0.22)]  # frequency (Hz), length (s)
GAP = 0.03
FADE = 0.01
VOLUME = 0.35


def tone(freq, length):
    count = int(RATE * length)
    fade = int(RATE * FADE)
    for i in range(count):
        gain = min(1.0, i / fade, (count - 1 - i) / fade)
        yield VOLUME * gain * math.sin(2.0 * math.pi * freq * i / RATE)


def main():
    samples = []
    for freq, length in TONES:
        samples.extend(tone(freq, length))
        samples.extend([0.0] * int(RATE * GAP))
    frames = b"".join(struct.pack("<h", int(round(s * 32767))) for s in samples)
    here = os.path.dirname(os.path.abspath(__file__))
    target = os.path.join(here, "..", "resources", "sounds", "complete.wav")
    with wave.open(target, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(frames)


if __name__ == "__main__":
    main()
