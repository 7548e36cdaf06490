#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are small, well-formed inputs of each kind (and a few just beside it), so that the fuzzer
starts from what the service really receives. Bus messages are big-endian images; netlink records
(registration replies, frames) are in the byte order of the machine the fuzzer runs on, as netlink is.
Run it again after changing it; the files it writes are kept in the repository.
"""
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = '<' if sys.byteorder == 'little' else '>'

AUDIO_SYSTEM = 10
HOST = 1
PARAM_DSP = 5


def message(code, words, length=None):
    """A bus message to the service: header, then payload words."""
    n = 4 + len(words) if length is None else length
    hdr = struct.pack('>BBHIIB', 0, HOST, n, 0, 0, AUDIO_SYSTEM) + struct.pack('>I', code)[1:]
    return hdr + b''.join(struct.pack('>I', w & 0xFFFFFFFF) for w in words)


def output_route(slot, chan, length, decimation=1, enable=1, scale=0, typecode=0x100):
    return message(0x020007, [PARAM_DSP << 24 | decimation << 16 | enable << 8 | chan,
                              length << 16 | slot << 8, typecode & 0xFFFFFF, scale])


def data_block(chan, length, carried, slot=7):
    words = [48000, chan << 24 | slot << 16 | (length & 0xFFFF), 0x100, 0, 0]
    words += [0x01020304 + k for k in range(carried)]
    return message(0x040001, words)


def datagrams(*items):
    """A run of datagrams as the reply and frame targets take it: 2-byte length, then the bytes."""
    return b''.join(struct.pack('>H', len(d)) + d for d in items)


def reg_msg(type_, chan=0, group=0, pid=0, length=16):
    body = struct.pack(NATIVE + 'IBBHII', length, type_, chan, 0, group, pid)
    return body[:length] if length < 16 else body + bytes(length - 16)


def frame(slot, time0, samples, numsamples=None, length=None):
    """A driver frame; by default cut after its samples (the receiver zeroes what a datagram lacks)."""
    n = len(samples) if numsamples is None else numsamples
    if length is None:
        length = 40 + 4 * min(len(samples), 384)
    nl = struct.pack(NATIVE + 'IHHII', 1576, 0, 0, 0, 0)
    body = struct.pack(NATIVE + 'IIIIII', 0, slot, 48000, n, time0, 0)
    body += b''.join(struct.pack(NATIVE + 'I', s) for s in samples[:384])
    d = nl + body
    d += bytes(max(0, 1576 - len(d)))
    return d[:length]


def frame_input(size, decimation, slot, *items):
    """The frame target's input: packet size, decimation and slot of the route, then its datagrams."""
    return struct.pack('>HBB', size, decimation, slot) + datagrams(*items)


def state_document(**changes):
    """A saved audio state as `audioctl save` writes it (version 1), with `changes` to its top-level keys."""
    output = {'on': False, 'gain': 0, 'timeslot': 63, 'timeslot_name': 'None', 'host_audio': False}
    doc = {
        'format': 'audio-state', 'version': 1,
        'speaker': dict(output, volume=0), 'demod': dict(output, level=0),
        'microphone': {'boost_20db': False},
        'ts10': {'input': 'mic', 'input_code': 0, 'gain': 0}, 'ts11': {'input': 'mic', 'input_code': 0, 'gain': 0},
        'summing': [{'block': b, 'timeslot': 36 + b, 'gain': 0, 'members': []} for b in range(4)],
        'filters': [{'filter': f, 'timeslot': 15 + f, 'source': None, 'source_name': None,
                     'coefficients': [0] * 35} for f in range(12)],
        'scaling': [0] * 40,
        'input_routes': [{'route': r, 'protocol': 26 + r, 'channel': None} for r in range(4)],
        'output_routes': [],
    }
    doc.update(changes)
    return json.dumps(doc, indent=2).encode() + b'\n'


ROUTE = {'node': 0, 'entry': 0, 'timeslot': 22, 'processor': 3, 'channel': 9, 'length': 96, 'decimation': 2,
         'typecode': 66, 'scale': 17, 'group': 1 << 22, 'packets': 5}

SEEDS = {
    'command': {
        'speaker_volume': message(0x010002, [3]),
        'filter_load': message(0x01000B, [4] + list(range(1, 36))),
        'scale': message(0x01000F, [35, 0xFFFFFFFE]),
        'report': message(0x010013, []),
        'input_route': message(0x020006, [2 << 16 | 1 << 8 | 9]),
        'route_add_remove': output_route(5, 1, 48) + output_route(5, 2, 100, 3) + output_route(5, 1, 48, enable=0),
        'route_evictions': b''.join(output_route(s, c, 48) for s in (1, 2, 3, 4) for c in (1, 2)) +
                           output_route(9, 7, 384) + b''.join(output_route(1, c, 16) for c in range(3, 7)),
        'route_bad_sizes': output_route(3, 1, 0) + output_route(3, 1, 5001) + output_route(40, 1, 48),
        'clear': message(0x020008, []),
        'sum_slots': message(0x02000A, [2, 17]) + message(0x02000C, [2, 5]) + message(0x02000B, [2]),
        'short': message(0x020001, [], length=3) + message(0x01000B, [1, 2], length=38),
    },
    'data': {
        'block': data_block(1, 4, 4),
        'len_beyond': data_block(2, 100, 10),
        'empty': data_block(1, 0, 0),
        'two_blocks': data_block(1, 3, 3) + data_block(255, 2, 2),
        'too_short': message(0x040001, [48000, 1 << 24 | 4], length=8),
        'over_8192': data_block(2, 8200, 8200),
    },
    'frame': {
        'one_packet': frame_input(48, 1, 5, frame(5, 1000, list(range(48)), length=1576)),
        'carry': frame_input(100, 1, 5, *[frame(5, 70000 * k, list(range(64))) for k in range(1, 4)]),
        'foreign_between': frame_input(48, 3, 5, frame(6, 1, list(range(384))), frame(5, 2, list(range(48))),
                                       frame(5, 3, list(range(48))), frame(5, 4, list(range(48)))),
        'big_frame': frame_input(10, 1, 5, frame(5, 1000, list(range(25)))),
        'numsamples_beyond': frame_input(100, 2, 5, frame(5, 7, list(range(384)), numsamples=1000)),
        'short_datagrams': frame_input(384, 1, 5, b'', frame(5, 1, list(range(384)), length=32),
                                       frame(5, 2, list(range(384)), length=100)),
        'wrap': frame_input(3, 1, 5, frame(5, 0xFFFFFF00, [1, 2]), frame(5, 5, [3, 4])),
    },
    'register_reply': {
        'accept': datagrams(reg_msg(2, 5, 1 << 5)),
        'refused': datagrams(reg_msg(5, 5)),
        'empty': datagrams(b''),
        'long': datagrams(reg_msg(2, 5, 1 << 9, length=1576)),
        'frame_first': datagrams(frame(5, 1, list(range(48))), reg_msg(2, 5, 1 << 5)),
        'then_frames': datagrams(reg_msg(2, 5, 1 << 5 | 1 << 20), frame(5, 1, list(range(30))),
                                 frame(6, 2, list(range(48)))),
    },
    'state_document': {
        'blank': state_document(),
        'routed': state_document(output_routes=[ROUTE], input_routes=[
            {'route': r, 'protocol': 26 + r, 'channel': 5 if r == 2 else None} for r in range(4)]),
        'speaker_on': state_document(speaker={'on': True, 'volume': 5, 'gain': 2, 'timeslot': 37,
                                              'timeslot_name': 'SUMSLOT1', 'host_audio': True}),
        'duplicate_key': b'{"format": "audio-state", "format": "audio-state", "version": 1}',
        'deep': b'[' * 40 + b']' * 40,
    },
    'sim_request': {
        name.replace(' ', '_').replace('/', '_'): name.encode() for name in (
            'report', 'reg mstr_vol', 'reg sum_s0/reg0', 'regs', 'set mstr_vol 0x8000', 'settle', 'live',
            'channel', 'channel 7', 'capture-output speaker 10 /nonexistent/x.wav', 'capture-status 1',
            'capture-end 1', 'routes', 'monitor 0', 'top')
    },
    'release_reply': {
        'accept': datagrams(reg_msg(3, 9)),
        'refused': datagrams(reg_msg(7, 9)),
        'frames_first': datagrams(frame(9, 1, list(range(100))), frame(9, 2, list(range(100))), reg_msg(3, 9)),
        'other_lengths': datagrams(reg_msg(7, 9, length=8), reg_msg(7, 9, length=20), b'', reg_msg(3, 9)),
        'refusal_behind_frames': datagrams(frame(9, 1, list(range(100))), reg_msg(7, 9)),
    },
}


def main():
    for target, seeds in SEEDS.items():
        folder = os.path.join(HERE, 'corpus', target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(data)


if __name__ == '__main__':
    main()
