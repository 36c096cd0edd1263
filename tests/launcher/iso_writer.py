"""A small ISO 9660 writer for test images, with the control over names,
extents and Rock Ridge entries that a hostile or damaged image needs.

A tree is a dict: name (bytes as written in the record) -> bytes (a file) or a
dict (a folder). A node may also be a Node for special records: a Rock Ridge
name or link, or an extent and size that lie.
"""

import struct

SECTOR = 2048


class Node:
    def __init__(self, content, rock_name=None, link=None, extent=None, size=None):
        self.content = content
        self.rock_name = rock_name
        self.link = link
        self.extent = extent
        self.size = size


def both16(value):
    return struct.pack("<H", value) + struct.pack(">H", value)


def both32(value):
    return struct.pack("<I", value) + struct.pack(">I", value)


def system_use(node):
    area = b""
    if node is not None and node.rock_name is not None:
        area += b"NM" + bytes([5 + len(node.rock_name), 1, 0]) + node.rock_name
    if node is not None and node.link is not None:
        component = bytes([0, len(node.link)]) + node.link
        area += b"SL" + bytes([5 + len(component), 1, 0]) + component
    return area


def record(name, extent, size, is_dir, node=None):
    su = system_use(node)
    pad = b"" if len(name) % 2 else b"\x00"
    length = 33 + len(name) + len(pad) + len(su)
    length += length % 2
    body = (bytes([length, 0]) + both32(extent) + both32(size) + bytes(7) + bytes([2 if is_dir else 0, 0, 0]) +
            both16(1) + bytes([len(name)]) + name + pad + su)
    return body + bytes(length - len(body))


def unwrap(node):
    return (node, node.content) if isinstance(node, Node) else (None, node)


def write_iso(path, tree, volume_id=b"ENCORE_TEST", truncate_to=None, loop=False):
    """Writes the image. loop: a folder's record points back at the root."""
    sectors = {}
    next_free = [18]

    def allocate(count):
        start = next_free[0]
        next_free[0] += max(count, 1)
        return start

    def lay_out(folder, self_extent, parent_extent, parent_size):
        # Records first need the extents of the children: folders get theirs
        # before their own records are written.
        entries = []
        for name, item in sorted(folder.items()):
            node, content = unwrap(item)
            if isinstance(content, dict):
                entries.append((name, node, content, True))
            else:
                entries.append((name, node, content, False))
        sizes = {}
        extents = {}
        own_size = SECTOR  # every test folder fits one sector
        for name, node, content, is_dir in entries:
            if is_dir:
                extents[name] = allocate(1)
                sizes[name] = SECTOR
            else:
                extents[name] = allocate((len(content) + SECTOR - 1) // SECTOR)
                sizes[name] = len(content)
                sectors[extents[name]] = content
        data = record(b"\x00", self_extent, own_size, True) + record(b"\x01", parent_extent, parent_size, True)
        for name, node, content, is_dir in entries:
            extent = extents[name]
            size = sizes[name]
            if node is not None and node.extent is not None:
                extent = node.extent
            if node is not None and node.size is not None:
                size = node.size
            if loop and is_dir:
                extent = 18
            data += record(name, extent, size, is_dir, node)
        assert len(data) <= SECTOR
        sectors[self_extent] = data
        for name, node, content, is_dir in entries:
            if is_dir and not loop:
                lay_out(content, extents[name], self_extent, own_size)

    root_extent = allocate(1)
    lay_out(tree, root_extent, root_extent, SECTOR)
    total = next_free[0]

    pvd = bytearray(SECTOR)
    pvd[0] = 1
    pvd[1:6] = b"CD001"
    pvd[6] = 1
    pvd[40:72] = volume_id.ljust(32, b" ")
    pvd[80:88] = both32(total)
    pvd[120:124] = both16(1)
    pvd[124:128] = both16(1)
    pvd[128:132] = both16(SECTOR)
    pvd[156:190] = record(b"\x00", root_extent, SECTOR, True)
    terminator = bytearray(SECTOR)
    terminator[0] = 255
    terminator[1:6] = b"CD001"
    terminator[6] = 1

    image = bytearray(total * SECTOR)
    image[16 * SECTOR:17 * SECTOR] = pvd
    image[17 * SECTOR:18 * SECTOR] = terminator
    for extent, content in sectors.items():
        image[extent * SECTOR:extent * SECTOR + len(content)] = content
    if truncate_to is not None:
        del image[truncate_to:]
    with open(path, "wb") as f:
        f.write(image)


def param_sfo(disc_id):
    """A PARAM.SFO with the one key DISC_ID."""
    key = b"DISC_ID\x00"
    value = disc_id + b"\x00"
    value_size = (len(value) + 3) & ~3
    keys_at = 20 + 16
    values_at = keys_at + ((len(key) + 3) & ~3)
    header = b"\x00PSF" + struct.pack("<IIII", 0x101, keys_at, values_at, 1)
    index = struct.pack("<HHIII", 0, 0x0204, len(value), value_size, 0)
    return header + index + key.ljust(values_at - keys_at, b"\x00") + value.ljust(value_size, b"\x00")
