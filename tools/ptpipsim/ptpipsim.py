#!/usr/bin/env python3
"""ptpipsim: a PTP/IP camera on one loopback address, for the tests.

    ptpipsim.py --address 127.0.0.2 [--port 0] [--model NAME] [--clock-offset SECONDS]

Prints "port N" on stdout once it listens, then reads commands from stdin, one a line:

    add NAME FILE [THUMB [AGE]]     puts FILE on the card at once, without an event
    queue NAME FILE [THUMB [AGE]]   the next capture adds FILE under NAME; THUMB (or "-")
                                    is its thumbnail; AGE seconds dates it that far before
                                    the camera's clock
    die-in-next-get                 the next GetObject sends half the file and the
                                    simulator exits at once, as a camera that is switched off
    quit                            exits

Each command is answered with "ok" on stdout. The camera answers the PTP/IP handshake on
its command and event connections and the operations GetDeviceInfo, OpenSession,
CloseSession, GetStorageIDs, GetStorageInfo, GetObjectHandles, GetObjectInfo, GetThumb,
GetObject, InitiateCapture (which adds the queued object and sends ObjectAdded and
CaptureComplete on the event connection), GetDevicePropDesc and GetDevicePropValue of the
date and time. Everything is little-endian; nothing here shares code with the helper.
"""

import argparse
import os
import select
import socket
import struct
import sys
import threading
import time

# Packet types of PTP/IP.
INIT_COMMAND_REQUEST = 1
INIT_COMMAND_ACK = 2
INIT_EVENT_REQUEST = 3
INIT_EVENT_ACK = 4
INIT_FAIL = 5
OPERATION_REQUEST = 6
OPERATION_RESPONSE = 7
EVENT = 8
START_DATA = 9
DATA = 10
END_DATA = 12
PROBE_REQUEST = 13
PROBE_RESPONSE = 14

OK = 0x2001
GENERAL_ERROR = 0x2002
SESSION_NOT_OPEN = 0x2003
OPERATION_NOT_SUPPORTED = 0x2005
INVALID_STORAGE_ID = 0x2008
INVALID_OBJECT_HANDLE = 0x2009
DEVICE_PROP_NOT_SUPPORTED = 0x200A
NO_THUMBNAIL_PRESENT = 0x2010
SESSION_ALREADY_OPEN = 0x201E

EVENT_OBJECT_ADDED = 0x4002
EVENT_CAPTURE_COMPLETE = 0x400D

FORMAT_UNDEFINED = 0x3000
FORMAT_TIFF = 0x380D
FORMAT_JPEG = 0x3801

PROP_DATE_TIME = 0x5011
STORAGE_ID = 0x00010001

OPERATIONS = [0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1007, 0x1008, 0x1009, 0x100A,
              0x100E, 0x1014, 0x1015]


def u16(v):
    return struct.pack('<H', v)


def u32(v):
    return struct.pack('<I', v)


def ptp_string(text):
    if not text:
        return b'\x00'
    units = text.encode('utf-16-le') + b'\x00\x00'
    return bytes([len(units) // 2]) + units


def u16_array(values):
    return u32(len(values)) + b''.join(u16(v) for v in values)


def u32_array(values):
    return u32(len(values)) + b''.join(u32(v) for v in values)


def ptp_date(seconds):
    return time.strftime('%Y%m%dT%H%M%S', time.gmtime(seconds))


def packet(kind, payload=b''):
    return u32(8 + len(payload)) + u32(kind) + payload


def read_exact(conn, n):
    data = b''
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError('peer closed')
        data += chunk
    return data


def read_packet(conn):
    length, kind = struct.unpack('<II', read_exact(conn, 8))
    if length < 8 or length > 1 << 20:
        raise ConnectionError('bad packet length %d' % length)
    return kind, read_exact(conn, length - 8)


def magic_format(data):
    if data[:2] == b'\xff\xd8':
        return FORMAT_JPEG
    if data[:4] in (b'II*\x00', b'MM\x00*'):
        return FORMAT_TIFF
    return FORMAT_UNDEFINED


class Camera:
    def __init__(self, model, clock_offset):
        self.model = model
        self.clock_offset = clock_offset
        self.lock = threading.Lock()  # guards everything below
        self.objects = {}             # handle -> (name, data, thumb, date)
        self.queue = []
        self.next_handle = 1
        self.die_in_next_get = False
        self.session = 0
        self.events = []              # event connections, to send ObjectAdded on

    def now(self):
        return time.time() + self.clock_offset

    def device_info(self):
        return (u16(100) + u32(0) + u16(0) + ptp_string('') + u16(0) +
                u16_array(OPERATIONS) + u16_array([EVENT_OBJECT_ADDED, EVENT_CAPTURE_COMPLETE]) +
                u16_array([PROP_DATE_TIME]) + u16_array([FORMAT_JPEG]) +
                u16_array([FORMAT_JPEG, FORMAT_TIFF, FORMAT_UNDEFINED]) +
                ptp_string('Lumigrade') + ptp_string(self.model) + ptp_string('1.0') +
                ptp_string('SIM-' + self.model))

    def object_info(self, handle):
        name, data, thumb, date = self.objects[handle]
        thumb_format = magic_format(thumb) if thumb else 0
        return (u32(STORAGE_ID) + u16(magic_format(data)) + u16(0) + u32(len(data)) +
                u16(thumb_format) + u32(len(thumb) if thumb else 0) + u32(160 if thumb else 0) +
                u32(120 if thumb else 0) + u32(0) + u32(0) + u32(0) + u32(0) + u16(0) + u32(0) +
                u32(0) + ptp_string(name) + ptp_string(ptp_date(date)) +
                ptp_string(ptp_date(date)) + ptp_string(''))

    def send_event(self, code, *params):
        payload = u16(code) + u32(0xFFFFFFFF) + b''.join(u32(p) for p in params)
        for conn in list(self.events):
            try:
                conn.sendall(packet(EVENT, payload))
            except OSError:
                self.events.remove(conn)

    # Returns (response code, params, data or None, die-after-half).
    def operate(self, code, params):
        p = params + [0] * 5
        if code == 0x1001:
            return OK, [], self.device_info(), False
        if code == 0x1002:
            if self.session:
                return SESSION_ALREADY_OPEN, [], None, False
            self.session = p[0]
            return OK, [], None, False
        if self.session == 0:
            return SESSION_NOT_OPEN, [], None, False
        if code == 0x1003:
            self.session = 0
            return OK, [], None, False
        if code == 0x1004:
            return OK, [], u32_array([STORAGE_ID]), False
        if code == 0x1005:
            if p[0] != STORAGE_ID:
                return INVALID_STORAGE_ID, [], None, False
            info = (u16(3) + u16(2) + u16(0) + struct.pack('<QQ', 1 << 30, 1 << 29) +
                    u32(1000) + ptp_string('Card') + ptp_string('SIM'))
            return OK, [], info, False
        if code == 0x1007:
            # Every object lies at the top of the one card.
            if p[2] not in (0, 0xFFFFFFFF):
                return OK, [], u32_array([]), False
            return OK, [], u32_array(sorted(self.objects)), False
        if code in (0x1008, 0x1009, 0x100A):
            if p[0] not in self.objects:
                return INVALID_OBJECT_HANDLE, [], None, False
            if code == 0x1008:
                return OK, [], self.object_info(p[0]), False
            if code == 0x100A:
                thumb = self.objects[p[0]][2]
                if not thumb:
                    return NO_THUMBNAIL_PRESENT, [], None, False
                return OK, [], thumb, False
            die = self.die_in_next_get
            self.die_in_next_get = False
            return OK, [], self.objects[p[0]][1], die
        if code == 0x100E:
            if not self.queue:
                return GENERAL_ERROR, [], None, False
            handle = self.next_handle
            self.next_handle += 1
            name, data, thumb, age = self.queue.pop(0)
            self.objects[handle] = (name, data, thumb, self.now() - age)
            return OK, [], None, handle
        if code in (0x1014, 0x1015):
            if p[0] != PROP_DATE_TIME:
                return DEVICE_PROP_NOT_SUPPORTED, [], None, False
            value = ptp_string(ptp_date(self.now()))
            if code == 0x1015:
                return OK, [], value, False
            return OK, [], u16(PROP_DATE_TIME) + u16(0xFFFF) + u8(0) + value + value + u8(0), False
        return OPERATION_NOT_SUPPORTED, [], None, False

    def serve_commands(self, conn):
        while True:
            kind, body = read_packet(conn)
            if kind == PROBE_REQUEST:
                conn.sendall(packet(PROBE_RESPONSE))
                continue
            if kind == START_DATA or kind == DATA or kind == END_DATA:
                continue  # data sent to the camera is not used
            if kind != OPERATION_REQUEST or len(body) < 10:
                raise ConnectionError('unexpected packet type %d' % kind)
            _, code, tid = struct.unpack('<IHI', body[:10])
            params = [struct.unpack('<I', body[i:i + 4])[0] for i in range(10, len(body) - 3, 4)]
            with self.lock:
                response, rparams, data, extra = self.operate(code, params)
            added = extra if code == 0x100E and response == OK else 0
            if data is not None:
                conn.sendall(packet(START_DATA, u32(tid) + struct.pack('<Q', len(data))))
                if extra is True:
                    conn.sendall(packet(DATA, u32(tid) + data[:len(data) // 2]))
                    os._exit(0)
                conn.sendall(packet(END_DATA, u32(tid) + data))
            conn.sendall(packet(OPERATION_RESPONSE, u16(response) + u32(tid) +
                                b''.join(u32(v) for v in rparams)))
            if added:
                with self.lock:
                    self.send_event(EVENT_OBJECT_ADDED, added)
                    self.send_event(EVENT_CAPTURE_COMPLETE)

    def serve(self, conn):
        try:
            kind, body = read_packet(conn)
            if kind == INIT_COMMAND_REQUEST:
                with self.lock:
                    self.session = 0
                conn.sendall(packet(INIT_COMMAND_ACK, u32(1) + b'\x4c' * 16 +
                                    'SIM'.encode('utf-16-le') + b'\x00\x00' + u32(0x00010000)))
                self.serve_commands(conn)
            elif kind == INIT_EVENT_REQUEST:
                conn.sendall(packet(INIT_EVENT_ACK))
                with self.lock:
                    self.events.append(conn)
                while True:
                    kind, _ = read_packet(conn)
                    if kind == PROBE_REQUEST:
                        with self.lock:
                            conn.sendall(packet(PROBE_RESPONSE))
            # Anything else is a presence check that connects and goes.
        except (ConnectionError, OSError):
            pass
        finally:
            with self.lock:
                if conn in self.events:
                    self.events.remove(conn)
            conn.close()


def u8(v):
    return bytes([v])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--address', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=15740)
    parser.add_argument('--model', default='PTP Simulator')
    parser.add_argument('--clock-offset', type=float, default=0)
    args = parser.parse_args()
    if not args.address.startswith('127.'):
        sys.exit('ptpipsim: only loopback addresses')
    camera = Camera(args.model, args.clock_offset)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.address, args.port))
    listener.listen(8)
    print('port %d' % listener.getsockname()[1], flush=True)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=camera.serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == 'quit':
            break
        if words[0] in ('add', 'queue') and len(words) >= 3:
            with open(words[2], 'rb') as f:
                data = f.read()
            thumb = b''
            if len(words) >= 4 and words[3] != '-':
                with open(words[3], 'rb') as f:
                    thumb = f.read()
            age = float(words[4]) if len(words) >= 5 else 0
            with camera.lock:
                if words[0] == 'queue':
                    camera.queue.append((words[1], data, thumb, age))
                else:
                    camera.objects[camera.next_handle] = (words[1], data, thumb, camera.now() - age)
                    camera.next_handle += 1
        elif words[0] == 'die-in-next-get':
            with camera.lock:
                camera.die_in_next_get = True
        else:
            print('unknown command', flush=True)
            continue
        print('ok', flush=True)
    os._exit(0)


if __name__ == '__main__':
    main()
