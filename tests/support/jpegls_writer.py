"""A small JPEG-LS encoder (ITU-T T.87) of one component, for streams no tool at hand writes: a highest
sample value of their own (down to 1, or above 2^P - 1), thresholds and reset given, a point transform,
component and mapping-table ids, and segments put before the scan. Written from the standard's
encoding procedures (regular mode, run mode, run interruption), sample by sample; slow, for small images.
"""

J = [0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15]


def default_thresholds(maxval, near):
    """T.87's defaults (C.2.4.1.1.1), both branches."""
    def clamp(i, j):
        return j if i > maxval or i < j else i
    if maxval >= 128:
        factor = (min(maxval, 4095) + 128) // 256
        t1 = clamp(factor * (3 - 2) + 2 + 3 * near, near + 1)
        t2 = clamp(factor * (7 - 3) + 3 + 5 * near, t1)
        t3 = clamp(factor * (21 - 4) + 4 + 7 * near, t2)
    else:
        factor = 256 // (maxval + 1)
        t1 = clamp(max(2, 3 // factor + 3 * near), near + 1)
        t2 = clamp(max(3, 7 // factor + 5 * near), t1)
        t3 = clamp(max(4, 21 // factor + 7 * near), t2)
    return t1, t2, t3


class _Bits:
    """Bits into bytes; after a 0xFF byte the next byte carries seven bits (its top bit 0)."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.count = 0

    def put(self, value, n):
        for i in range(n - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.count += 1
            limit = 7 if self.out and self.out[-1] == 0xFF else 8
            if self.count == limit:
                self.out.append(self.acc)
                self.acc = 0
                self.count = 0

    def zeros(self, n):
        for _ in range(n):
            self.put(0, 1)

    def flush(self):
        while self.count:
            self.put(0, 1)
        if self.out and self.out[-1] == 0xFF:
            self.out.append(0)  # its seven bits, so that no marker starts in the data
        return bytes(self.out)


def _segment(marker, payload):
    return bytes([0xFF, marker]) + (len(payload) + 2).to_bytes(2, 'big') + payload


def encode(rows, precision, maxval=None, thresholds=(0, 0, 0), reset=0, near=0, write_presets=None,
           component_id=1, scan_component_id=None, table_id=0, point_transform=0, before_scan=b'',
           restart_interval=0):
    """rows: lists of samples within [0, maxval]. maxval None: 2^precision - 1. The preset segment is
    written when write_presets is True, or (None) when maxval, thresholds or reset are given; its zero
    fields take T.87's defaults. restart_interval: lines per restart interval (a DRI segment, and each
    interval coded afresh after its RSTm marker). Returns the whole stream, SOI to EOI."""
    height, width = len(rows), len(rows[0])
    given_maxval = maxval
    maxval = maxval if maxval else (1 << precision) - 1
    d1, d2, d3 = default_thresholds(maxval, near)
    t1, t2, t3 = thresholds[0] or d1, thresholds[1] or d2, thresholds[2] or d3
    reset_value = reset or 64
    range_ = (maxval + 2 * near) // (2 * near + 1) + 1
    qbpp = (range_ - 1).bit_length()
    bpp = max(2, maxval.bit_length())
    limit = 2 * (bpp + max(8, bpp))
    step = 2 * near + 1

    def quantize(d):
        if d <= -t3: return -4
        if d <= -t2: return -3
        if d <= -t1: return -2
        if d < -near: return -1
        if d <= near: return 0
        if d < t1: return 1
        if d < t2: return 2
        if d < t3: return 3
        return 4

    a_init = max(2, (range_ + 32) // 64)
    bits = _Bits()
    data = bytearray()

    def golomb(value, k, lim):
        high = value >> k
        if high < lim - qbpp - 1:
            bits.zeros(high)
            bits.put(1, 1)
            bits.put(value & ((1 << k) - 1), k)
        else:
            bits.zeros(lim - qbpp - 1)
            bits.put(1, 1)
            bits.put(value - 1, qbpp)

    def quantized_error(err):
        if near == 0:
            return err
        return (err + near) // step if err > 0 else -((near - err) // step)

    def reduce(err):
        if err < 0:
            err += range_
        if err >= (range_ + 1) // 2:
            err -= range_
        return err

    def reconstruct(px, err):
        value = px + err * step
        if value < -near:
            value += range_ * step
        elif value > maxval + near:
            value -= range_ * step
        return min(max(value, 0), maxval)

    for y in range(height):
        if y == 0 or (restart_interval and y % restart_interval == 0):
            if y:
                data += bits.flush() + bytes([0xFF, 0xD0 + (y // restart_interval - 1) % 8])
                bits = _Bits()
            # Every interval starts as the scan does: fresh contexts, a line of zeros above.
            A = [a_init] * 367
            B = [0] * 365
            C = [0] * 365
            N = [1] * 367
            Nn = [0, 0]
            run_index = 0
            prev = [0] * (width + 2)
        cur = [0] * (width + 2)
        prev[width + 1] = prev[width]
        cur[0] = prev[1]
        x = 0
        while x < width:
            ra, rb, rc, rd = cur[x], prev[x + 1], prev[x], prev[x + 2]
            q = (quantize(rd - rb) * 9 + quantize(rb - rc)) * 9 + quantize(rc - ra)
            ix = rows[y][x]
            if q != 0:
                sign = -1 if q < 0 else 1
                q = abs(q)
                if rc >= max(ra, rb):
                    px = min(ra, rb)
                elif rc <= min(ra, rb):
                    px = max(ra, rb)
                else:
                    px = ra + rb - rc
                px = min(max(px + sign * C[q], 0), maxval)
                err = quantized_error((ix - px) * sign)
                cur[x + 1] = reconstruct(px, sign * err)
                err = reduce(err)
                k = 0
                while (N[q] << k) < A[q]:
                    k += 1
                if near == 0 and k == 0 and 2 * B[q] <= -N[q]:
                    mapped = 2 * err + 1 if err >= 0 else -2 * (err + 1)
                else:
                    mapped = 2 * err if err >= 0 else -2 * err - 1
                golomb(mapped, k, limit)
                B[q] += err * step
                A[q] += abs(err)
                if N[q] == reset_value:
                    A[q] >>= 1
                    B[q] >>= 1
                    N[q] >>= 1
                N[q] += 1
                if B[q] <= -N[q]:
                    B[q] += N[q]
                    if B[q] <= -N[q]:
                        B[q] = -N[q] + 1
                    if C[q] > -128:
                        C[q] -= 1
                elif B[q] > 0:
                    B[q] -= N[q]
                    if B[q] > 0:
                        B[q] = 0
                    if C[q] < 127:
                        C[q] += 1
                x += 1
                continue
            # Run mode.
            count = 0
            while x + count < width and abs(rows[y][x + count] - ra) <= near:
                cur[x + count + 1] = ra
                count += 1
            end = x + count == width
            remaining = count
            while remaining >= (1 << J[run_index]):
                bits.put(1, 1)
                remaining -= 1 << J[run_index]
                run_index = min(31, run_index + 1)
            if end:
                if remaining > 0:
                    bits.put(1, 1)
                x += count
                continue
            bits.put(0, 1)
            bits.put(remaining, J[run_index])
            x += count
            ix = rows[y][x]
            rb = prev[x + 1]
            ri_type = 1 if abs(ra - rb) <= near else 0
            if ri_type:
                px, sign = ra, 1
            else:
                px, sign = rb, (-1 if ra > rb else 1)
            err = quantized_error((ix - px) * sign)
            cur[x + 1] = reconstruct(px, sign * err)
            err = reduce(err)
            t = 365 + ri_type
            temp = A[t] + (N[t] >> 1) * ri_type
            k = 0
            while (N[t] << k) < temp:
                k += 1
            if k == 0 and err > 0 and 2 * Nn[ri_type] < N[t]:
                flag = 1
            elif err < 0 and 2 * Nn[ri_type] >= N[t]:
                flag = 1
            elif err < 0 and k != 0:
                flag = 1
            else:
                flag = 0
            mapped = 2 * abs(err) - ri_type - flag
            golomb(mapped, k, limit - J[run_index] - 1)
            if err < 0:
                Nn[ri_type] += 1
            A[t] += (mapped + 1 - ri_type) >> 1
            if N[t] == reset_value:
                A[t] >>= 1
                N[t] >>= 1
                Nn[ri_type] >>= 1
            N[t] += 1
            run_index = max(0, run_index - 1)
            x += 1
        prev = cur

    data += bits.flush()
    stream = bytearray(b'\xFF\xD8')
    stream += _segment(0xF7, bytes([precision]) + height.to_bytes(2, 'big') + width.to_bytes(2, 'big')
                       + bytes([1, component_id, 0x11, 0]))
    if write_presets or (write_presets is None and (given_maxval or any(thresholds) or reset)):
        fields = [given_maxval or 0, *thresholds, reset]
        stream += _segment(0xF8, bytes([1]) + b''.join(v.to_bytes(2, 'big') for v in fields))
    if restart_interval:
        stream += _segment(0xDD, restart_interval.to_bytes(2, 'big'))
    stream += before_scan
    scan_id = component_id if scan_component_id is None else scan_component_id
    stream += _segment(0xDA, bytes([1, scan_id, table_id, near, 0, point_transform]))
    stream += data
    stream += b'\xFF\xD9'
    return bytes(stream)


def mapping_table(table_id, entries, width=1):
    """A mapping-table segment (LSE of type 2): entries of width bytes each."""
    return _segment(0xF8, bytes([2, table_id, width]) + b''.join(e.to_bytes(width, 'big') for e in entries))
