#!/usr/bin/env python3
"""Prepares a PSP disc image for the game host.

usage: prepare_launch.py DISC_IMAGE

Run by the launcher with the project root as working directory. Reads the ISO
9660 image (never writes to it), extracts its tree into the game folder
local/game of the project, laid out as a content root of encore_boot:

    local/game/analysis/extracted/jp/...   the disc tree (en for a disc of
                                           another region than Japan)
    local/game/local/japan/EBOOT.ELF       the game's executable, decrypted

and reports through lines on standard output, one protocol line each:

    PROGRESS|<percent>|<status text>
    READY|<game folder>|<language>
    ERROR|<text shown to the player>

It exits with 0 after READY, with 1 after an ERROR line, 2 for a wrong command
line. The executable on the disc is encrypted; a plain ELF on the disc is
taken as it is, otherwise the player places the decrypted EBOOT.ELF at
local/japan/EBOOT.ELF in the project (see the README).

Nothing of the image can reach outside the game folder: names are single path
components (no separators, no "." or ".."), symbolic links in the image are
refused, every extent must lie inside the image, and files are created only
inside a folder this run made itself, without following links. A finished tree
replaces an older one of the same language only once it is complete; an
interrupted run leaves only a partial folder that the next run sweeps away.

Python 3.9 compatible, standard library only.
"""

import errno
import json
import os
import shutil
import signal
import stat
import sys

SECTOR = 2048
GAME_FOLDER = os.path.join("local", "game")
USER_EXECUTABLE = "local/japan/EBOOT.ELF"
DISC_EXECUTABLE = "PSP_GAME/SYSDIR/EBOOT.BIN"
MARKER = "PSP_GAME/USRDIR/media/afs/EncoreDataList.afs"
PARAM_SFO = "PSP_GAME/PARAM.SFO"
ELF_MAGIC = b"\x7fELF"
MAX_DEPTH = 64
MAX_DIRECTORY = 16 << 20  # far above any disc's folder, far below memory
COPY_CHUNK = 1 << 20

TEXT_NOT_ISO = "O arquivo selecionado nao e uma imagem ISO 9660 valida."
TEXT_DAMAGED = "A ISO esta danificada ou incompleta ({})."
TEXT_UNSAFE = "A ISO contem um nome de arquivo invalido: {}"
TEXT_LINK = "A ISO contem um link simbolico, que nao e aceito: {}"
TEXT_MISSING = "A ISO nao contem {}. Verifique se e a ISO de Zephine Tavi: Project ENCORE."
TEXT_ENCRYPTED = ("O executavel da ISO (" + DISC_EXECUTABLE + ") esta criptografado. Coloque o "
                  "EBOOT.ELF decifrado em " + USER_EXECUTABLE + " na pasta do projeto (veja o "
                  "README) e prepare a ISO de novo.")
TEXT_USER_NOT_ELF = ("O arquivo " + USER_EXECUTABLE + " nao e um ELF decifrado. Coloque ali o "
                     "EBOOT.ELF decifrado (veja o README).")
TEXT_READ_USER = "Nao foi possivel ler " + USER_EXECUTABLE + ": {}"
TEXT_FULL = "Espaco em disco insuficiente para preparar a ISO. Libere espaco e tente de novo."
TEXT_WRITE = "Nao foi possivel gravar os dados da ISO: {}"
TEXT_READ = "Nao foi possivel ler a ISO: {}"
TEXT_OPEN = "Nao foi possivel abrir a ISO: {}"
TEXT_OUTSIDE = "A pasta local/game do projeto aponta para fora dele. Remova o link e tente de novo."
TEXT_IMAGE_INSIDE = "A ISO nao pode ficar dentro da pasta local/game do projeto. Mova-a e tente de novo."
TEXT_USAGE = "Uso: prepare_launch.py IMAGEM.iso"


class Failure(Exception):
    """Ends the preparation; its text is the ERROR line."""


class Damaged(Exception):
    """The image's structure is inconsistent; the text says where."""


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def progress(percent, text):
    say("PROGRESS|{}|{}".format(percent, text))


def read_at(stream, offset, count):
    try:
        stream.seek(offset)
        return stream.read(count)
    except OSError as e:
        raise Failure(TEXT_READ.format(e.strerror or e))


def u16(data, at):
    return int.from_bytes(data[at:at + 2], "little")


def u32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


class Entry:
    __slots__ = ("path", "is_dir", "extent", "size", "children")

    def __init__(self, path, is_dir, extent, size):
        self.path = path
        self.is_dir = is_dir
        self.extent = extent
        self.size = size
        self.children = []


class Image:
    """A read-only ISO 9660 image: its primary volume and directory tree."""

    def __init__(self, stream):
        self.stream = stream
        stream.seek(0, os.SEEK_END)
        self.length = stream.tell()
        self.block = SECTOR
        self.volume_id = ""
        self.root = None
        self._read_volume()

    def read(self, offset, count):
        if offset < 0 or count < 0 or offset + count > self.length:
            raise Damaged("leitura fora da imagem no byte {}".format(offset))
        data = read_at(self.stream, offset, count)
        if len(data) != count:
            raise Damaged("leitura curta no byte {}".format(offset))
        return data

    def _read_volume(self):
        primary = None
        for index in range(16, 16 + 64):
            offset = index * SECTOR
            if offset + SECTOR > self.length:
                break
            sector = self.read(offset, SECTOR)
            if sector[1:6] != b"CD001":
                break
            if sector[0] == 1 and primary is None:
                primary = sector
            if sector[0] == 255:
                break
        if primary is None:
            raise Failure(TEXT_NOT_ISO)
        self.block = u16(primary, 128)
        if self.block not in (512, 1024, 2048):
            raise Damaged("tamanho de bloco {}".format(self.block))
        self.volume_id = primary[40:72].decode("ascii", "replace").strip()
        record = primary[156:156 + 34]
        if record[0] < 34 or not record[25] & 2:
            raise Damaged("registro do diretorio raiz")
        self.root = Entry("", True, u32(record, 2), u32(record, 10))

    def walk(self):
        """Reads the whole tree under the root; returns it. Refuses cycles,
        over-deep trees, unsafe names, links and extents past the image."""
        visited = set()
        self._check_extent(self.root)
        stack = [(self.root, 0)]
        while stack:
            directory, depth = stack.pop()
            if directory.extent in visited:
                raise Damaged("diretorio repetido: " + (directory.path or "/"))
            visited.add(directory.extent)
            if depth > MAX_DEPTH:
                raise Damaged("arvore de diretorios profunda demais")
            names = set()
            for entry in self._records(directory):
                if entry.path in names:
                    raise Damaged("nome repetido: " + entry.path)
                names.add(entry.path)
                self._check_extent(entry)
                directory.children.append(entry)
                if entry.is_dir:
                    stack.append((entry, depth + 1))
        return self.root

    def _check_extent(self, entry):
        start = entry.extent * self.block
        if start + entry.size > self.length:
            raise Damaged("arquivo fora dos limites da imagem: " + (entry.path or "/"))

    def _records(self, directory):
        if directory.size > MAX_DIRECTORY:
            raise Damaged("diretorio grande demais: " + (directory.path or "/"))
        data = self.read(directory.extent * self.block, directory.size)
        at = 0
        while at < len(data):
            length = data[at]
            if length == 0:
                # Records never cross a sector; the rest of this one is padding.
                at = (at // SECTOR + 1) * SECTOR
                continue
            if length < 34 or at + length > len(data):
                raise Damaged("registro de diretorio invalido em " + (directory.path or "/"))
            record = data[at:at + length]
            at += length
            name_length = record[32]
            if 33 + name_length > length:
                raise Damaged("registro de diretorio invalido em " + (directory.path or "/"))
            raw = record[33:33 + name_length]
            if raw in (b"\x00", b"\x01"):
                continue
            flags = record[25]
            if flags & 0x80:
                raise Damaged("arquivo em varias partes, nao suportado")
            if flags & 0x04:
                continue  # associated file: no part of the disc tree
            system_use = record[33 + name_length + (1 - name_length % 2):]
            rock_name, is_link = self._rock_ridge(system_use)
            name = rock_name if rock_name is not None else plain_name(raw)
            path = join(directory.path, name)
            if is_link:
                raise Failure(TEXT_LINK.format(path))
            check_name(name, path)
            yield Entry(path, bool(flags & 2), u32(record, 2), u32(record, 10))

    def _rock_ridge(self, area):
        """The Rock Ridge name of a record, if any, and whether it is a link."""
        name = None
        is_link = False
        continuations = 0
        while True:
            at = 0
            next_area = None
            while at + 4 <= len(area):
                signature = area[at:at + 2]
                length = area[at + 2]
                if length < 4 or at + length > len(area):
                    break
                body = area[at + 4:at + length]
                if signature == b"NM" and body:
                    if not body[0] & 0x06:  # neither "." nor ".." flags
                        name = (name or b"") + body[1:]
                elif signature == b"SL":
                    is_link = True
                elif signature == b"PX" and len(body) >= 4:
                    if stat.S_ISLNK(u32(body, 0)):
                        is_link = True
                elif signature == b"CE" and len(body) >= 24:
                    next_area = (u32(body, 0), u32(body, 8), u32(body, 16))
                elif signature == b"ST":
                    break
                at += length
            if next_area is None or continuations >= 8:
                break
            continuations += 1
            block, offset, size = next_area
            area = self.read(block * self.block + offset, size)
        if name is None:
            return None, is_link
        try:
            return name.decode("utf-8"), is_link
        except UnicodeDecodeError:
            raise Failure(TEXT_UNSAFE.format(name.decode("utf-8", "replace")))


def plain_name(raw):
    text = raw.decode("latin-1")
    if ";" in text:
        text = text[:text.index(";")]
    if text.endswith(".") and text.count(".") == 1 and len(text) > 1:
        text = text[:-1]  # "NAME." is a name without extension
    return text


def check_name(name, path):
    # Control characters would also break the line protocol of the status text.
    if name in ("", ".", "..") or "/" in name or "\\" in name or any(ord(c) < 0x20 for c in name):
        raise Failure(TEXT_UNSAFE.format(path.encode("unicode_escape").decode("ascii")))


def join(parent, name):
    return parent + "/" + name if parent else name


def find(root, path):
    """The entry of a disc path, names compared without regard to case (the
    PSP looks names up that way)."""
    entry = root
    for part in path.split("/"):
        match = None
        for child in entry.children:
            if child.path.rsplit("/", 1)[-1].lower() == part.lower():
                match = child
                break
        if match is None:
            return None
        entry = match
    return entry


def read_entry(image, entry, limit=None):
    count = entry.size if limit is None else min(entry.size, limit)
    return image.read(entry.extent * image.block, count)


def disc_language(image, root):
    """"en" for a disc whose id names another region than Japan, else "ja"."""
    entry = find(root, PARAM_SFO)
    if entry is None or entry.is_dir or entry.size > (1 << 20):
        return "ja"
    data = read_entry(image, entry)
    if len(data) < 20 or data[:4] != b"\x00PSF":
        return "ja"
    keys, values, count = u32(data, 8), u32(data, 12), u32(data, 16)
    for index in range(min(count, 256)):
        at = 20 + 16 * index
        if at + 16 > len(data):
            break
        key_at = keys + u16(data, at)
        key_end = data.find(b"\x00", key_at)
        if key_end < 0 or data[key_at:key_end] != b"DISC_ID":
            continue
        value_at = values + u32(data, at + 12)
        disc_id = data[value_at:value_at + u32(data, at + 4)].rstrip(b"\x00")
        if len(disc_id) >= 4 and disc_id[:3].isalpha() and disc_id[2:3].upper() != b"J":
            return "en"
        return "ja"
    return "ja"


def executable(image, root, project):
    """The bytes of the decrypted executable, or a Failure telling what to do."""
    entry = find(root, DISC_EXECUTABLE)
    if entry is None or entry.is_dir:
        raise Failure(TEXT_MISSING.format(DISC_EXECUTABLE))
    if read_entry(image, entry, 4) == ELF_MAGIC:
        return ("disc", entry)
    user = os.path.join(project, USER_EXECUTABLE)
    try:
        with open(user, "rb") as f:
            head = f.read(4)
    except FileNotFoundError:
        raise Failure(TEXT_ENCRYPTED)
    except OSError as e:
        raise Failure(TEXT_READ_USER.format(e.strerror or e))
    if head != ELF_MAGIC:
        raise Failure(TEXT_USER_NOT_ELF)
    return ("user", user)


def create_file(path):
    """A new file in a folder this run made: never an existing file or link."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0)
    return os.fdopen(os.open(path, flags, 0o644), "wb")


def copy_entry(image, entry, target, on_bytes):
    with create_file(target) as out:
        offset = entry.extent * image.block
        remaining = entry.size
        while remaining:
            count = min(remaining, COPY_CHUNK)
            chunk = read_at(image.stream, offset, count)
            if len(chunk) != count:
                raise Damaged("leitura curta em " + entry.path)
            out.write(chunk)
            offset += count
            remaining -= count
            on_bytes(count)
        out.flush()
        os.fsync(out.fileno())


def extract(image, root, destination):
    """Writes the tree under root into destination, which this run made."""
    files = []
    stack = [root]
    while stack:
        directory = stack.pop()
        for child in directory.children:
            if child.is_dir:
                os.mkdir(os.path.join(destination, *child.path.split("/")))
                stack.append(child)
            else:
                files.append(child)
    total = sum(f.size for f in files) or 1
    done = [0, -1]

    def on_bytes(count):
        done[0] += count
        percent = 5 + done[0] * 90 // total
        if percent != done[1]:
            done[1] = percent
            progress(percent, "Copiando " + current[0])

    current = [""]
    for entry in sorted(files, key=lambda e: e.path):
        current[0] = entry.path
        copy_entry(image, entry, os.path.join(destination, *entry.path.split("/")), on_bytes)


def inside(path, folder):
    path = os.path.realpath(path)
    folder = os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def make_folders(project, relative):
    """Creates a folder below the project; refuses one that links outside."""
    path = os.path.join(project, relative)
    os.makedirs(path, exist_ok=True)
    if not inside(path, project):
        raise Failure(TEXT_OUTSIDE)
    return path


def sweep(folder, prefix):
    for name in os.listdir(folder):
        if name.startswith(prefix):
            remove_tree(os.path.join(folder, name))


def remove_tree(path):
    if os.path.islink(path) or not os.path.isdir(path):
        os.unlink(path)
    else:
        shutil.rmtree(path)


def image_identity(path, image):
    info = os.stat(path)
    return {"image": os.path.realpath(path), "size": info.st_size, "mtime_ns": info.st_mtime_ns,
            "volume": image.volume_id}


def read_stamp(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_atomically(path, data):
    temporary = path + ".partial-{}".format(os.getpid())
    try:
        with create_file(temporary) as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        raise


def prepare(image_path, project):
    progress(0, "Lendo a ISO...")
    try:
        stream = open(image_path, "rb")
    except OSError as e:
        raise Failure(TEXT_OPEN.format(e.strerror or e))
    with stream:
        if not stat.S_ISREG(os.fstat(stream.fileno()).st_mode):
            raise Failure(TEXT_NOT_ISO)
        if inside(image_path, os.path.join(project, GAME_FOLDER)):
            # Replacing the tree would delete the image itself.
            raise Failure(TEXT_IMAGE_INSIDE)
        image = Image(stream)
        root = image.walk()
        progress(2, "Verificando os arquivos da ISO...")
        marker = find(root, MARKER)
        if marker is None or marker.is_dir:
            raise Failure(TEXT_MISSING.format(MARKER))
        source = executable(image, root, project)
        language = disc_language(image, root)
        base = "jp" if language == "ja" else "en"

        game = make_folders(project, GAME_FOLDER)
        extracted = make_folders(project, os.path.join(GAME_FOLDER, "analysis", "extracted"))
        program_folder = make_folders(project, os.path.join(GAME_FOLDER, "local", "japan"))
        sweep(extracted, "." + base + ".")
        sweep(program_folder, "EBOOT.ELF.partial-")
        final = os.path.join(extracted, base)
        stamp_path = os.path.join(extracted, "." + base + "-stamp.json")
        identity = image_identity(image_path, image)

        if read_stamp(stamp_path) == identity and os.path.isfile(os.path.join(final, *MARKER.split("/"))):
            progress(95, "Dados da ISO ja preparados")
        else:
            if os.path.lexists(stamp_path):
                os.unlink(stamp_path)
            partial = os.path.join(extracted, "." + base + ".partial-{}".format(os.getpid()))
            os.mkdir(partial)
            try:
                progress(5, "Copiando os arquivos da ISO...")
                extract(image, root, partial)
                if os.path.lexists(final):
                    old = os.path.join(extracted, "." + base + ".old-{}".format(os.getpid()))
                    os.rename(final, old)
                    os.rename(partial, final)
                    remove_tree(old)
                else:
                    os.rename(partial, final)
            except BaseException:
                if os.path.lexists(partial):
                    remove_tree(partial)
                raise
            write_atomically(stamp_path, json.dumps(identity, sort_keys=True).encode("utf-8"))

        progress(97, "Preparando o executavel...")
        if source[0] == "disc":
            program = read_entry(image, source[1])
        else:
            with open(source[1], "rb") as f:
                program = f.read()
        write_atomically(os.path.join(program_folder, "EBOOT.ELF"), program)
    progress(100, "Pronto. Iniciando o jogo...")
    say("READY|{}|{}".format(game, language))


def end_on_signal(number, frame):
    # Unwinds through the clean-up of a partial tree when the launcher ends us.
    raise SystemExit(1)


def main(argv):
    if len(argv) != 2:
        say("ERROR|" + TEXT_USAGE)
        return 2
    signal.signal(signal.SIGTERM, end_on_signal)
    project = os.getcwd()
    try:
        prepare(argv[1], project)
        return 0
    except Failure as e:
        say("ERROR|" + str(e))
    except Damaged as e:
        say("ERROR|" + TEXT_DAMAGED.format(e))
    except OSError as e:
        if e.errno in (errno.ENOSPC, errno.EDQUOT):
            say("ERROR|" + TEXT_FULL)
        else:
            say("ERROR|" + TEXT_WRITE.format(e.strerror or e))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
