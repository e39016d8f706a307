"""Small, independent PNG, netpbm and WPG readers and writers for the tool's tests.

Written from the formats' descriptions with the standard library only, so that
the tests judge wpgtool's files without going through wpgtool or the filter.
"""

import struct
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Image:
    """Pixels as palette indices (when palette is set) or (r, g, b[, a]) tuples."""

    def __init__(self, width, height, rows, palette=None, bit_depth=8, color_type=None):
        self.width = width
        self.height = height
        self.rows = rows
        self.palette = palette
        self.bit_depth = bit_depth
        self.color_type = color_type

    def colours(self):
        """Rows of (r, g, b) tuples."""
        if self.palette is not None:
            return [[tuple(self.palette[i][:3]) for i in row] for row in self.rows]
        return [[tuple(p[:3]) for p in row] for row in self.rows]


def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _pack(values, bits):
    if bits == 8:
        return bytes(values)
    if bits == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    out = bytearray()
    per = 8 // bits
    for i in range(0, len(values), per):
        byte = 0
        group = values[i:i + per]
        for k, v in enumerate(group):
            byte |= v << (8 - bits * (k + 1))
        out.append(byte)
    return bytes(out)


def _unpack(data, count, bits):
    if bits == 8:
        return list(data[:count])
    if bits == 16:
        return [struct.unpack(">H", data[2 * i:2 * i + 2])[0] for i in range(count)]
    out = []
    per = 8 // bits
    mask = (1 << bits) - 1
    for i in range(count):
        out.append((data[i // per] >> (8 - bits * (i % per + 1))) & mask)
    return out


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
         (0, 1, 1, 2)]


def write_png(path, width, height, rows, color_type, bit_depth=8, palette=None, trns=None,
              interlace=False):
    """rows: lists of samples per pixel flattened (one value per channel)."""
    channels = CHANNELS[color_type]
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 1 if interlace else 0)
    raw = bytearray()

    def emit(sub_rows, w):
        for r in sub_rows:
            raw.append(0)
            raw.extend(_pack(r, bit_depth))

    if not interlace:
        emit(rows, width)
    else:
        for x0, y0, dx, dy in ADAM7:
            sub = []
            for y in range(y0, height, dy):
                vals = []
                for x in range(x0, width, dx):
                    vals.extend(rows[y][x * channels:(x + 1) * channels])
                if vals:
                    sub.append(vals)
            emit(sub, 0)
    data = PNG_SIGNATURE + _chunk(b"IHDR", ihdr)
    if palette is not None:
        data += _chunk(b"PLTE", b"".join(bytes(c[:3]) for c in palette))
    if trns is not None:
        data += _chunk(b"tRNS", bytes(trns))
    data += _chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + _chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def read_png(path):
    """Reads a non-interlaced PNG; returns Image with rows of indices or sample tuples."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != PNG_SIGNATURE:
        raise ValueError("not a PNG")
    pos = 8
    idat = b""
    palette = None
    chunks = []
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError("bad CRC in " + kind.decode())
        chunks.append(kind)
        if kind == b"IHDR":
            width, height, bit_depth, color_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if interlace:
                raise ValueError("interlaced PNG not supported by the test reader")
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if chunks[0] != b"IHDR" or chunks[-1] != b"IEND":
        raise ValueError("chunk order")
    channels = CHANNELS[color_type]
    bpp = max(1, channels * bit_depth // 8)
    stride = (width * channels * bit_depth + 7) // 8
    raw = zlib.decompress(idat)
    if len(raw) != height * (stride + 1):
        raise ValueError("image data has %d bytes, expected %d" % (len(raw), height * (stride + 1)))
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 0xFF
            elif ftype == 2:
                line[i] = (line[i] + b) & 0xFF
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif ftype == 4:
                line[i] = (line[i] + _paeth(a, b, c)) & 0xFF
            elif ftype != 0:
                raise ValueError("bad filter type")
        prev = line
        samples = _unpack(bytes(line), width * channels, bit_depth)
        if color_type == 3:
            for v in samples:
                if v >= len(palette):
                    raise ValueError("palette index %d beyond %d entries" % (v, len(palette)))
            rows.append(samples)
        else:
            rows.append([tuple(samples[x * channels:(x + 1) * channels]) for x in range(width)])
    img = Image(width, height, rows, palette if color_type == 3 else None, bit_depth, color_type)
    return img


# ---- netpbm ----------------------------------------------------------------

def write_pnm(path, magic, width, height, samples, maxval=255):
    """samples: flat list (bits for PBM with 1 = black; gray values; or r, g, b)."""
    head = "%s\n# written by the tool tests\n%d %d\n" % (magic, width, height)
    if magic not in ("P1", "P4"):
        head += "%d\n" % maxval
    out = bytearray(head.encode())
    if magic in ("P1", "P2", "P3"):
        per_line = 12
        for i in range(0, len(samples), per_line):
            out += (" ".join(str(v) for v in samples[i:i + per_line]) + "\n").encode()
    elif magic == "P4":
        for y in range(height):
            out += _pack(samples[y * width:(y + 1) * width], 1)
    else:
        out += _pack(samples, 16 if maxval > 255 else 8)
    with open(path, "wb") as f:
        f.write(bytes(out))


def read_pnm(path):
    """Reads a raw PBM, PGM or PPM; returns (magic, width, height, maxval, rows of colours)."""
    with open(path, "rb") as f:
        data = f.read()
    tokens = []
    pos = 0
    want = 3 if data[:2] == b"P4" else 4
    while len(tokens) < want:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            while data[pos:pos + 1] not in (b"\n", b""):
                pos += 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        tokens.append(data[start:pos].decode())
    pos += 1
    magic, width, height = tokens[0], int(tokens[1]), int(tokens[2])
    maxval = int(tokens[3]) if want == 4 else 1
    body = data[pos:]
    rows = []
    if magic == "P4":
        stride = (width + 7) // 8
        if len(body) != stride * height:
            raise ValueError("PBM body size")
        for y in range(height):
            bits = _unpack(body[y * stride:(y + 1) * stride], width, 1)
            rows.append([(0, 0, 0) if b else (255, 255, 255) for b in bits])
    elif magic == "P5":
        if len(body) != width * height:
            raise ValueError("PGM body size")
        for y in range(height):
            rows.append([(v, v, v) for v in body[y * width:(y + 1) * width]])
    elif magic == "P6":
        if len(body) != 3 * width * height:
            raise ValueError("PPM body size")
        for y in range(height):
            line = body[3 * y * width:3 * (y + 1) * width]
            rows.append([tuple(line[3 * x:3 * x + 3]) for x in range(width)])
    else:
        raise ValueError("unexpected netpbm kind " + magic)
    return magic, width, height, maxval, rows


# ---- WPG -------------------------------------------------------------------

def read_wpg(path):
    """Decodes the first bitmap of a WPG version 1 file as its record layout describes.

    Returns (depth, width, height, colour map list, rows of pixel values). The
    colour map is given as stored; depth-1 files store pixel bits as they are.
    """
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\xffWPC" or data[10] != 1:
        raise ValueError("not WPG 1")
    pos = 16
    cmap = {}
    while True:
        kind = data[pos]
        pos += 1
        length = data[pos]
        pos += 1
        if length == 0xFF:
            (a,) = struct.unpack("<H", data[pos:pos + 2])
            pos += 2
            if a & 0x8000:
                (b,) = struct.unpack("<H", data[pos:pos + 2])
                pos += 2
                length = ((a & 0x7FFF) << 16) | b
            else:
                length = a
        content = data[pos:pos + length]
        if kind == 0x10:
            raise ValueError("no bitmap")
        if kind == 0x0E:
            start, count = struct.unpack("<HH", content[:4])
            for i in range(count):
                cmap[start + i] = tuple(content[4 + 3 * i:7 + 3 * i])
        if kind == 0x0B:
            width, height, depth = struct.unpack("<HHH", content[:6])
            pixels = content[10:]
            end_record = data[pos + length:pos + length + 2]
            break
        pos += length
    stride = {1: (width + 7) // 8, 4: (width + 1) // 2, 8: width}[depth]
    rows = []
    i = 0
    prev = bytes(stride)
    while len(rows) < height:
        line = bytearray()
        while len(line) < stride:
            c = pixels[i]
            i += 1
            if c == 0:
                n = pixels[i]
                i += 1
                rows.extend([prev] * (n + 1))
                line = None
                break
            if c < 0x80:
                line += pixels[i:i + c]
                i += c
            elif c == 0x80:
                line += b"\xff" * pixels[i]
                i += 1
            else:
                line += bytes([pixels[i]]) * (c & 0x7F)
                i += 1
        if line is None:
            continue
        if len(line) != stride:
            raise ValueError("row overrun")
        prev = bytes(line)
        rows.append(prev)
    if i != len(pixels):
        raise ValueError("%d bytes of pixel data left over" % (len(pixels) - i))
    if end_record != b"\x10\x00":
        raise ValueError("no end record after the bitmap")
    values = [_unpack(r, width, depth) for r in rows[:height]]
    entries = [cmap.get(k, (0, 0, 0)) for k in range(max(cmap) + 1)] if cmap else []
    return depth, width, height, entries, values
