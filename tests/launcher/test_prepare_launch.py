"""The preparation script on disc images the tests make: one through xorriso
(Rock Ridge and Joliet, as a real mastering tool lays them out) and hostile or
damaged ones through the tests' own writer. Each run has a project root of its
own inside a sandbox folder; the sandbox outside the root must stay unchanged.
"""

import ast
import errno
import hashlib
import importlib.util
import io
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "prepare_launch.py")
sys.path.insert(0, HERE)
import iso_writer  # noqa: E402

ELF = b"\x7fELF\x01\x01\x01" + bytes(57) + b"program"
ENCRYPTED = b"~PSP" + bytes(60) + b"cipher"
MARKER = "PSP_GAME/USRDIR/media/afs/EncoreDataList.afs"

DAMAGED = "ERROR|A ISO esta danificada ou incompleta ({})."
UNSAFE = "ERROR|A ISO contem um nome de arquivo invalido: {}"
ENCRYPTED_TEXT = ("ERROR|O executavel da ISO (PSP_GAME/SYSDIR/EBOOT.BIN) esta criptografado. Coloque o "
                  "EBOOT.ELF decifrado em local/japan/EBOOT.ELF na pasta do projeto (veja o README) e "
                  "prepare a ISO de novo.")
FULL_TEXT = "ERROR|Espaco em disco insuficiente para preparar a ISO. Libere espaco e tente de novo."


def disc_files(disc_id=b"ULJS00001", eboot=ELF, marker=True):
    """The disc tree as relative path -> bytes."""
    files = {
        "UMD_DATA.BIN": b"ULJS-00001|0000000000000001|0001|G",
        "PSP_GAME/PARAM.SFO": iso_writer.param_sfo(disc_id),
        "PSP_GAME/SYSDIR/EBOOT.BIN": eboot,
        "PSP_GAME/USRDIR/media/afs/EncoreSoundList.afs": b"sounds",
        "PSP_GAME/USRDIR/media/big.bin": bytes(range(256)) * 4099,  # crosses sectors and chunks
        "PSP_GAME/USRDIR/empty.bin": b"",
    }
    if marker:
        files[MARKER] = b"AFS\x00list"
    return files


def as_tree(files, upper=False):
    """The nested dict of iso_writer for a file map (plain ISO names)."""
    tree = {}
    for path, data in files.items():
        parts = path.split("/")
        folder = tree
        for part in parts[:-1]:
            folder = folder.setdefault(part.upper().encode() if upper else part.encode(), {})
        name = parts[-1].upper() if upper else parts[-1]
        folder[(name + ";1").encode()] = data
    return tree


def snapshot(folder, skip):
    """Every path below folder (except the subtree skip) with its content hash."""
    seen = {}
    for base, dirs, names in os.walk(folder):
        if os.path.abspath(base) == os.path.abspath(skip):
            dirs[:] = []
            continue
        for name in dirs + names:
            path = os.path.join(base, name)
            if os.path.abspath(path) == os.path.abspath(skip):
                continue
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    seen[path] = hashlib.sha256(f.read()).hexdigest()
            else:
                seen[path] = os.readlink(path) if os.path.islink(path) else "dir"
    return seen


class Sandbox(unittest.TestCase):
    def setUp(self):
        self.sandbox = tempfile.mkdtemp(prefix="prepare_launch_")
        self.addCleanup(shutil.rmtree, self.sandbox)
        self.root = os.path.join(self.sandbox, "project")
        os.mkdir(self.root)
        self.image = os.path.join(self.sandbox, "disc.iso")
        self.game = os.path.join(self.root, "local", "game")

    def xorriso(self, files, links=()):
        source = os.path.join(self.sandbox, "disc-source")
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(source, path)), exist_ok=True)
            with open(os.path.join(source, path), "wb") as f:
                f.write(data)
        for path, target in links:
            os.symlink(target, os.path.join(source, path))
        subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "ENCORE_TEST", "-o", self.image,
                        source], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(source)

    def run_script(self, *args, wrapper=()):
        before_outside = snapshot(self.sandbox, self.root)
        with open(self.image, "rb") if os.path.exists(self.image) else io.BytesIO() as f:
            image_hash = hashlib.sha256(f.read()).hexdigest()
        argv = list(wrapper) + [sys.executable, "-u", SCRIPT] + list(args or [self.image])
        done = subprocess.run(argv, cwd=self.root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        # The image and everything outside the project root stay as they were.
        self.assertEqual(snapshot(self.sandbox, self.root), before_outside)
        with open(self.image, "rb") if os.path.exists(self.image) else io.BytesIO() as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), image_hash)
        return done.returncode, done.stdout.decode("utf-8").splitlines()

    def assert_tree(self, base, files):
        for path, data in files.items():
            with open(os.path.join(base, *path.split("/")), "rb") as f:
                self.assertEqual(f.read(), data, path)
        count = sum(len(names) for _, _, names in os.walk(base))
        self.assertEqual(count, len(files))

    def assert_failed(self, code, lines, error):
        self.assertEqual(code, 1)
        self.assertEqual(lines[-1], error)
        self.assertFalse(any(line.startswith("READY|") for line in lines))

    def extracted(self, base="jp"):
        return os.path.join(self.game, "analysis", "extracted", base)

    def assert_no_tree(self):
        extracted = os.path.join(self.game, "analysis", "extracted")
        self.assertEqual(os.listdir(extracted) if os.path.isdir(extracted) else [], [])


class PreparesAGameFolder(Sandbox):
    def test_xorriso_image_becomes_a_content_root(self):
        files = disc_files()
        self.xorriso(files)
        code, lines = self.run_script()
        self.assertEqual(code, 0, lines)
        self.assertEqual(lines[0], "PROGRESS|0|Lendo a ISO...")
        self.assertEqual(lines[1], "PROGRESS|2|Verificando os arquivos da ISO...")
        self.assertEqual(lines[-3:], ["PROGRESS|97|Preparando o executavel...",
                                      "PROGRESS|100|Pronto. Iniciando o jogo...",
                                      "READY|" + self.game + "|ja"])
        percents = [int(line.split("|")[1]) for line in lines if line.startswith("PROGRESS|")]
        self.assertEqual(percents, sorted(percents))
        self.assertIn("PROGRESS|94|Copiando PSP_GAME/USRDIR/media/big.bin", lines)
        self.assert_tree(self.extracted(), files)
        with open(os.path.join(self.game, "local", "japan", "EBOOT.ELF"), "rb") as f:
            self.assertEqual(f.read(), ELF)

        # A second run of the same image keeps the tree and says so.
        code, lines = self.run_script()
        self.assertEqual(code, 0, lines)
        self.assertIn("PROGRESS|95|Dados da ISO ja preparados", lines)
        self.assertEqual(lines[-1], "READY|" + self.game + "|ja")

    def test_new_image_replaces_the_tree_and_keeps_saves(self):
        iso_writer.write_iso(self.image, as_tree(disc_files(), upper=True))
        self.assertEqual(self.run_script()[0], 0)
        save = os.path.join(self.game, "userdata", "ms0", "PSP", "SAVEDATA", "S0", "DATA.BIN")
        os.makedirs(os.path.dirname(save))
        with open(save, "wb") as f:
            f.write(b"save")
        # What an interrupted run left behind is swept away.
        os.makedirs(os.path.join(self.game, "analysis", "extracted", ".jp.partial-1", "PSP_GAME"))
        open(os.path.join(self.game, "local", "japan", "EBOOT.ELF.partial-1"), "w").close()
        files = disc_files()
        del files["PSP_GAME/USRDIR/empty.bin"]
        files["PSP_GAME/USRDIR/new.bin"] = b"new"
        iso_writer.write_iso(self.image, as_tree(files), volume_id=b"SECOND")
        code, lines = self.run_script()
        self.assertEqual(code, 0, lines)
        self.assert_tree(self.extracted(), files)
        with open(save, "rb") as f:
            self.assertEqual(f.read(), b"save")
        self.assertEqual(sorted(os.listdir(os.path.join(self.game, "analysis", "extracted"))),
                         [".jp-stamp.json", "jp"])
        self.assertEqual(os.listdir(os.path.join(self.game, "local", "japan")), ["EBOOT.ELF"])

    def test_region_of_the_disc_id_picks_the_language(self):
        for disc_id, base, language in ((b"ULUS10001", "en", "en"), (b"ULES00001", "en", "en"),
                                        (b"ULJM05001", "jp", "ja"), (b"", "jp", "ja")):
            with self.subTest(disc_id=disc_id):
                iso_writer.write_iso(self.image, as_tree(disc_files(disc_id=disc_id)))
                code, lines = self.run_script()
                self.assertEqual(lines[-1], "READY|" + self.game + "|" + language)
                self.assertTrue(os.path.isfile(os.path.join(self.extracted(base), *MARKER.split("/"))))

    def test_encrypted_executable_needs_the_decrypted_one(self):
        iso_writer.write_iso(self.image, as_tree(disc_files(eboot=ENCRYPTED)))
        code, lines = self.run_script()
        self.assert_failed(code, lines, ENCRYPTED_TEXT)
        self.assertFalse(os.path.exists(self.game))

        user = os.path.join(self.root, "local", "japan", "EBOOT.ELF")
        os.makedirs(os.path.dirname(user))
        with open(user, "wb") as f:
            f.write(ENCRYPTED)
        code, lines = self.run_script()
        self.assert_failed(code, lines, "ERROR|O arquivo local/japan/EBOOT.ELF nao e um ELF decifrado. Coloque ali "
                                        "o EBOOT.ELF decifrado (veja o README).")

        with open(user, "wb") as f:
            f.write(ELF + b"user")
        code, lines = self.run_script()
        self.assertEqual(code, 0, lines)
        with open(os.path.join(self.game, "local", "japan", "EBOOT.ELF"), "rb") as f:
            self.assertEqual(f.read(), ELF + b"user")


class RefusesBadImages(Sandbox):
    def test_damaged_and_incomplete_images(self):
        big = "PSP_GAME/USRDIR/media/big.bin"
        cases = [
            ("not an image", None, "ERROR|O arquivo selecionado nao e uma imagem ISO 9660 valida."),
            ("truncated", dict(truncate_to=40 * 2048), DAMAGED.format("arquivo fora dos limites da imagem: " + big)),
            ("extent past the end", dict(lie={big: iso_writer.Node(b"x", extent=10 ** 6)}),
             DAMAGED.format("arquivo fora dos limites da imagem: " + big)),
            ("folder loop", dict(loop=True), DAMAGED.format("diretorio repetido: PSP_GAME")),
            ("missing marker", dict(files=disc_files(marker=False)),
             "ERROR|A ISO nao contem " + MARKER + ". Verifique se e a ISO de Zephine Tavi: Project ENCORE."),
            ("missing executable", dict(drop="PSP_GAME/SYSDIR/EBOOT.BIN"),
             "ERROR|A ISO nao contem PSP_GAME/SYSDIR/EBOOT.BIN. Verifique se e a ISO de Zephine Tavi: Project "
             "ENCORE."),
        ]
        for label, options, error in cases:
            with self.subTest(label):
                if options is None:
                    with open(self.image, "wb") as f:
                        f.write(os.urandom(64 * 2048))
                else:
                    options = dict(options)
                    files = options.pop("files", disc_files())
                    if "drop" in options:
                        del files[options.pop("drop")]
                    tree = as_tree(files)
                    for path, node in options.pop("lie", {}).items():
                        parts = path.split("/")
                        folder = tree
                        for part in parts[:-1]:
                            folder = folder[part.encode()]
                        folder[(parts[-1] + ";1").encode()] = node
                    iso_writer.write_iso(self.image, tree, **options)
                code, lines = self.run_script()
                self.assert_failed(code, lines, error)
                self.assert_no_tree()

    def test_names_and_links_that_would_leave_the_root(self):
        cases = [
            ("dot-dot record", {b"..;1": b"evil"}, UNSAFE.format("..")),
            ("dot-dot folder", {b"..": {b"EVIL.BIN;1": b"evil"}}, UNSAFE.format("..")),
            ("separator in a Rock Ridge name", {b"A;1": iso_writer.Node(b"evil", rock_name=b"../../evil")},
             UNSAFE.format("../../evil")),
            ("absolute Rock Ridge name", {b"A;1": iso_writer.Node(b"evil", rock_name=b"/tmp/evil")},
             UNSAFE.format("/tmp/evil")),
            ("line feed in a name", {b"A;1": iso_writer.Node(b"evil", rock_name=b"a\nREADY|/tmp")},
             UNSAFE.format("a\\nREADY|/tmp")),
            ("symbolic link", {b"LINK;1": iso_writer.Node(b"", rock_name=b"link", link=b"..")},
             "ERROR|A ISO contem um link simbolico, que nao e aceito: link"),
        ]
        for label, extra, error in cases:
            with self.subTest(label):
                tree = as_tree(disc_files())
                tree[b"PSP_GAME"][b"USRDIR"].update(extra) if label.startswith("dot-dot folder") else tree.update(extra)
                iso_writer.write_iso(self.image, tree)
                code, lines = self.run_script()
                self.assert_failed(code, lines, error.replace(": ", ": PSP_GAME/USRDIR/", 1)
                                   if label.startswith("dot-dot folder") else error)
                self.assert_no_tree()

    def test_symbolic_link_made_by_xorriso(self):
        files = disc_files()
        self.xorriso(files, links=[("PSP_GAME/USRDIR/escape", "../../../../etc")])
        code, lines = self.run_script()
        self.assert_failed(code, lines, "ERROR|A ISO contem um link simbolico, que nao e aceito: "
                                        "PSP_GAME/USRDIR/escape")
        self.assert_no_tree()

    def test_game_folder_linked_outside_the_root(self):
        outside = os.path.join(self.sandbox, "elsewhere")
        os.mkdir(outside)
        os.makedirs(os.path.join(self.root, "local"))
        os.symlink(outside, self.game)
        iso_writer.write_iso(self.image, as_tree(disc_files()))
        code, lines = self.run_script()
        self.assert_failed(code, lines, "ERROR|A pasta local/game do projeto aponta para fora dele. Remova o link "
                                        "e tente de novo.")
        self.assertEqual(os.listdir(outside), [])

    def test_image_inside_the_game_folder_is_kept(self):
        iso_writer.write_iso(self.image, as_tree(disc_files()))
        self.assertEqual(self.run_script()[0], 0)
        inner = os.path.join(self.extracted(), "disc.iso")
        shutil.copy(self.image, inner)
        code, lines = self.run_script(inner)
        self.assert_failed(code, lines, "ERROR|A ISO nao pode ficar dentro da pasta local/game do projeto. Mova-a e "
                                        "tente de novo.")
        self.assertTrue(os.path.isfile(inner))

    def test_command_line_and_unreadable_image(self):
        for args, code_wanted, error in ((["a", "b"], 2, "ERROR|Uso: prepare_launch.py IMAGEM.iso"),
                                         ([os.path.join(self.sandbox, "none.iso")], 1,
                                          "ERROR|Nao foi possivel abrir a ISO: No such file or directory"),
                                         ([self.sandbox], 1,
                                          "ERROR|Nao foi possivel abrir a ISO: Is a directory")):
            with self.subTest(args=args):
                code, lines = self.run_script(*args)
                self.assertEqual(code, code_wanted)
                self.assertEqual(lines[-1], error)


class FullDisk(Sandbox):
    def test_full_file_system(self):
        """A 256 KiB file system under local/: the tree does not fit."""
        probe = subprocess.run(["unshare", "-m", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if probe.returncode != 0:
            self.skipTest("no private mount namespace here; the in-process case covers the text")
        iso_writer.write_iso(self.image, as_tree(disc_files()))
        local = os.path.join(self.root, "local")
        os.mkdir(local)
        code, lines = self.run_script(wrapper=["unshare", "-m", "sh", "-c",
                                               'mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"', local])
        self.assert_failed(code, lines, FULL_TEXT)

    def test_write_failure_in_process(self):
        """ENOSPC from any file write ends the run with the text and no tree."""
        spec = importlib.util.spec_from_file_location("prepare_launch", SCRIPT)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        real = module.create_file

        class Full(io.RawIOBase):
            def writable(self):
                return True

            def write(self, data):
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

        def full_after_marker(path):
            if path.endswith("big.bin"):
                real(path).close()
                return io.BufferedWriter(Full())
            return real(path)

        module.create_file = full_after_marker
        iso_writer.write_iso(self.image, as_tree(disc_files()))
        out = io.StringIO()
        cwd = os.getcwd()
        os.chdir(self.root)
        try:
            with redirect_stdout(out):
                code = module.main(["prepare_launch.py", self.image])
        finally:
            os.chdir(cwd)
        self.assertEqual(code, 1)
        self.assertEqual(out.getvalue().splitlines()[-1], FULL_TEXT)
        self.assert_no_tree()


class Python39(unittest.TestCase):
    def test_source_parses_as_python_3_9(self):
        with open(SCRIPT, encoding="utf-8") as f:
            ast.parse(f.read(), SCRIPT, feature_version=(3, 9))


if __name__ == "__main__":
    unittest.main()
