"""The example hosts, built from an installed tree with the guide's commands.

Installs the build into a scratch prefix, copies examples/*.c into a scratch
folder, builds them there with the commands that docs/host-guide.md gives for
the target (and checks that the guide gives exactly these), then:
  - load_raw's PPM of every sample has wpgtool decode's pixels;
  - save_image's WPG of every decoded sample, and of a table of generated
    images, loads back (load_raw, wpgtool decode) with the same pixels, and
    wpgtool info reports its size and the expected depth;
  - refused inputs fail with their sentence and leave no output.

Environment: EXAMPLES_TARGET (native or win32), EXAMPLES_BUILD_DIR,
EXAMPLES_SOURCE_DIR; for win32 EXAMPLES_WINE (cmake/wine_emulator.sh) and
EXAMPLES_WINEPREFIX.
"""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

TARGET = os.environ["EXAMPLES_TARGET"]
BUILD_DIR = os.environ["EXAMPLES_BUILD_DIR"]
SOURCE_DIR = os.environ["EXAMPLES_SOURCE_DIR"]
WINDOWS = TARGET == "win32"

# The guide's commands, run as they stand with PREFIX set to the install.
BUILD_COMMANDS = {
    "native": [
        'export PKG_CONFIG_PATH="$PREFIX/lib/$(gcc -print-multiarch)/pkgconfig"',
        "cc -std=c99 -pedantic -Wall -Wextra -o load_raw load_raw.c $(pkg-config --cflags --libs wpgflt)",
        "cc -std=c99 -pedantic -Wall -Wextra -o save_image save_image.c $(pkg-config --cflags --libs wpgflt)",
    ],
    "win32": [
        'i686-w64-mingw32-gcc -std=c99 -pedantic -Wall -Wextra -I"$PREFIX/include" -o load_raw.exe load_raw.c',
        'i686-w64-mingw32-gcc -std=c99 -pedantic -Wall -Wextra -I"$PREFIX/include" -o save_image.exe save_image.c',
        'cp "$PREFIX/bin/wpgflt.dll" "$PREFIX/bin/Morvik.dll" .',
    ],
}[TARGET]

# The guide's CMake road on Linux, in a project of its own around one example.
CMAKE_SNIPPET = """find_package(wpgflt 1.0 REQUIRED)   # configure with -DCMAKE_PREFIX_PATH=<prefix>
add_executable(myhost myhost.c)
target_link_libraries(myhost PRIVATE wpgflt::wpgflt)
"""

SAMPLES = ["gradient-8bit", "plasma-8bit", "rings-1bit", "wheel-4bit"]
BLACK, WHITE = (0, 0, 0), (255, 255, 255)


def read_pnm(path):
    """(width, height, [(r, g, b), ...]) of a binary PPM or PGM."""
    with open(path, "rb") as f:
        data = f.read()
    tokens, pos = [], 0
    while len(tokens) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        tokens.append(data[start:pos])
    magic, width, height, maxval = tokens[0], int(tokens[1]), int(tokens[2]), int(tokens[3])
    assert maxval == 255, path
    body = data[pos + 1:]
    channels = {b"P6": 3, b"P5": 1}[magic]
    assert len(body) == width * height * channels, "%s: %d sample bytes" % (path, len(body))
    if channels == 1:
        return width, height, [(v, v, v) for v in body]
    return width, height, [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]


def write_pnm(path, width, height, pixels, gray=False):
    body = bytes(p[0] for p in pixels) if gray else bytes(c for p in pixels for c in p)
    with open(path, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (b"P5" if gray else b"P6", width, height) + body)


def expected_depth(pixels):
    """The smallest depth save_image picks: 1 for black and white only."""
    colours = set(pixels)
    if colours <= {BLACK, WHITE}:
        return 1
    return 4 if len(colours) <= 16 else 8


# Generated images: name, width, height, pixel at (x, y), depth argument or
# None, depth expected in the file, written as PGM.
def checker(x, y):
    return WHITE if (x + y) % 2 else BLACK


def three(x, y):
    return [(200, 10, 10), (10, 200, 10), (10, 10, 200)][(x * 7 + y) % 3]


def seventeen(x, y):
    return (x * 15, 255 - x * 15, y * 100)


GENERATED = [
    ("checker_9x3", 9, 3, checker, None, 1, False),
    ("checker_9x3_at_4", 9, 3, checker, "4", 4, False),
    ("checker_9x3_at_8", 9, 3, checker, "8", 8, False),
    ("white_column_1x5", 1, 5, lambda x, y: WHITE, None, 1, False),
    ("three_colours_9x4", 9, 4, three, None, 4, False),
    ("three_colours_9x4_at_8", 9, 4, three, "8", 8, False),
    ("three_colours_1x1", 1, 1, three, None, 4, False),
    ("gray_pgm_7x2", 7, 2, lambda x, y: (x * 40, x * 40, x * 40), None, 4, True),
    ("seventeen_colours_17x2", 17, 2, seventeen, None, 8, False),
]


class Examples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wpgflt-examples-")
        cls.prefix = os.path.join(cls.dir, "prefix")
        r = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", cls.prefix],
                           capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + r.stdout + r.stderr)
        cls.work = os.path.join(cls.dir, "work")
        os.makedirs(cls.work)
        # The examples as installed beside the guide, as a user finds them.
        cls.installed_examples = os.path.join(cls.prefix, "share", "doc", "libwpgflt-dev",
                                              "examples")
        for name in sorted(os.listdir(cls.installed_examples)):
            shutil.copy(os.path.join(cls.installed_examples, name), cls.work)
        script = "set -e\n" + "\n".join(BUILD_COMMANDS) + "\n"
        r = subprocess.run(["sh", "-c", script], cwd=cls.work, capture_output=True, text=True,
                           timeout=120, env=dict(os.environ, PREFIX=cls.prefix))
        cls.build_output = r.stdout + r.stderr
        if r.returncode != 0:
            raise AssertionError("the guide's build commands failed:\n" + cls.build_output)
        for name in SAMPLES:
            shutil.copy(os.path.join(SOURCE_DIR, "samples", name + ".wpg"), cls.work)
        # wpgtool's decode of the samples: the pixels the examples must give.
        cls.tool(["decode", "--format", "ppm", "-d", "ref"] + [n + ".wpg" for n in SAMPLES])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def run_program(cls, program, args, tool=False):
        if WINDOWS:
            exe = os.path.join(cls.prefix, "bin", "wpgtool.exe") if tool else program + ".exe"
            cmd = [os.environ["EXAMPLES_WINE"], os.environ["EXAMPLES_WINEPREFIX"], exe] + args
        else:
            exe = os.path.join(cls.prefix, "bin", "wpgtool") if tool else "./" + program
            cmd = [exe] + args
        # Output through files, not pipes: the wine server that a first wine
        # process starts keeps the pipes open for seconds after the program ends.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            r = subprocess.run(cmd, cwd=cls.work, stdout=out, stderr=err, timeout=120)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(cmd, r.returncode, out.read().decode(errors="replace"),
                                               err.read().decode(errors="replace"))

    @classmethod
    def tool(cls, args):
        r = cls.run_program(None, args, tool=True)
        if r.returncode != 0:
            raise AssertionError("wpgtool %s failed:\n%s" % (" ".join(args), r.stderr))
        return r.stdout

    def example(self, program, *args):
        r = self.run_program(program, list(args))
        self.assertEqual(r.returncode, 0, "%s %s: %s" % (program, " ".join(args), r.stderr))
        return r.stdout

    def path(self, name):
        return os.path.join(self.work, name)

    def assert_same_pixels(self, got, want):
        gw, gh, gp = read_pnm(self.path(got))
        ww, wh, wp = read_pnm(self.path(want))
        self.assertEqual((gw, gh), (ww, wh), got + " against " + want)
        for i, (g, w) in enumerate(zip(gp, wp)):
            if g != w:
                self.fail("%s: pixel (%d, %d) is %s, %s has %s" % (got, i % gw, i // gw, g, want, w))

    def test_guide_gives_these_commands(self):
        with open(os.path.join(SOURCE_DIR, "docs", "host-guide.md"), encoding="utf-8") as f:
            guide = f.read()
        for command in BUILD_COMMANDS:
            self.assertIn(command, guide)

    def test_guide_gives_the_cmake_road(self):
        with open(os.path.join(SOURCE_DIR, "docs", "host-guide.md"), encoding="utf-8") as f:
            self.assertIn(CMAKE_SNIPPET, f.read())

    @unittest.skipIf(WINDOWS, "on Windows the examples load the DLL by ordinal")
    def test_cmake_road_builds_load_raw(self):
        project = os.path.join(self.dir, "cmake-host")
        os.makedirs(project)
        shutil.copy(os.path.join(SOURCE_DIR, "examples", "load_raw.c"), os.path.join(project, "myhost.c"))
        with open(os.path.join(project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(myhost LANGUAGES C)\n" + CMAKE_SNIPPET)
        build = os.path.join(project, "build")
        for cmd in (["cmake", "-S", project, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix],
                    ["cmake", "--build", build]):
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = subprocess.run([os.path.join(build, "myhost"), "rings-1bit.wpg", "cmake-rings.ppm"],
                           cwd=self.work, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assert_same_pixels("cmake-rings.ppm", os.path.join("ref", "rings-1bit.ppm"))

    def test_examples_build_without_warnings(self):
        self.assertNotIn("warning", self.build_output)
        self.assertNotIn("error", self.build_output)

    @unittest.skipIf(WINDOWS, "the Windows commands use the headers only")
    def test_installed_pkg_config_folder(self):
        arch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True,
                              check=True).stdout.strip()
        self.assertTrue(os.path.isfile(os.path.join(self.prefix, "lib", arch, "pkgconfig",
                                                    "wpgflt.pc")))

    def test_every_example_is_installed_beside_the_guide(self):
        shipped = sorted(n for n in os.listdir(os.path.join(SOURCE_DIR, "examples"))
                         if n.endswith(".c"))
        self.assertEqual(sorted(os.listdir(self.installed_examples)), shipped)
        self.assertTrue(os.path.isfile(os.path.join(self.installed_examples, "..",
                                                    "host-guide.md")))

    def test_load_raw_gives_wpgtool_pixels(self):
        for name in SAMPLES:
            with self.subTest(sample=name):
                out = self.example("load_raw", name + ".wpg", name + ".ppm")
                width, height, _ = read_pnm(self.path(os.path.join("ref", name + ".ppm")))
                self.assertIn("%d x %d pixels at depth %s" % (width, height, name.split("-")[1][0]),
                              out)
                self.assert_same_pixels(name + ".ppm", os.path.join("ref", name + ".ppm"))

    def check_round_trip(self, cases):
        """cases: (name, image file, depth argument, expected depth).  Saves
        each, then checks wpgtool info, wpgtool decode and load_raw."""
        saved = []
        for name, image, depth, want_depth in cases:
            args = [image, name + ".wpg"] + ([depth] if depth else [])
            out = self.example("save_image", *args)
            self.assertIn("at depth %d" % want_depth, out, name)
            saved.append(name + ".wpg")
        infos = [json.loads(line) for line in self.tool(["info", "--json"] + saved).splitlines()]
        self.assertEqual(len(infos), len(cases))
        self.tool(["decode", "--format", "ppm", "-d", "back"] + saved)
        for (name, image, _, want_depth), info in zip(cases, infos):
            with self.subTest(image=name):
                width, height, _ = read_pnm(self.path(image))
                self.assertEqual((info["ok"], info["width"], info["height"], info["bitsPerPixel"]),
                                 (True, width, height, want_depth))
                self.assert_same_pixels(os.path.join("back", name + ".ppm"), image)
                self.example("load_raw", name + ".wpg", name + ".loaded.ppm")
                self.assert_same_pixels(name + ".loaded.ppm", image)

    def test_saved_samples_load_back(self):
        cases = []
        for name in SAMPLES:
            image = os.path.join("ref", name + ".ppm")
            cases.append(("saved-" + name, image, None, expected_depth(read_pnm(self.path(image))[2])))
        self.assertEqual([c[3] for c in cases], [8, 8, 1, 4])
        self.check_round_trip(cases)

    def test_generated_images_load_back(self):
        cases = []
        for name, width, height, pixel, depth, want_depth, gray in GENERATED:
            pixels = [pixel(x, y) for y in range(height) for x in range(width)]
            image = name + (".pgm" if gray else ".ppm")
            write_pnm(self.path(image), width, height, pixels, gray)
            cases.append((name, image, depth, want_depth))
        self.check_round_trip(cases)

    def test_refusals(self):
        many = [(i % 256, i // 256, 7) for i in range(257)]
        write_pnm(self.path("colours.ppm"), 3, 1, [three(x, 0) for x in range(3)])
        write_pnm(self.path("seventeen.ppm"), 17, 1, [seventeen(x, 0) for x in range(17)])
        write_pnm(self.path("many.ppm"), 257, 1, many)
        with open(self.path("rings-1bit.wpg"), "rb") as f:
            rings = f.read()
        with open(self.path("cut.wpg"), "wb") as f:
            f.write(rings[:len(rings) // 2])  # the data ends before the last row
        with open(self.path("text.wpg"), "wb") as f:
            f.write(b"not a picture at all\n")
        cases = [
            ("save_image", ["colours.ppm", "refused-1.wpg", "1"], "refused-1.wpg",
             "depth 1 holds black and white only"),
            ("save_image", ["seventeen.ppm", "refused-4.wpg", "4"], "refused-4.wpg",
             "17 colours do not fit depth 4"),
            ("save_image", ["many.ppm", "refused-many.wpg"], "refused-many.wpg",
             "more than 256 colours"),
            ("save_image", ["missing.ppm", "refused-missing.wpg"], "refused-missing.wpg",
             "cannot be opened"),
            ("load_raw", ["text.wpg", "text.ppm"], "text.ppm", "not a WPG version 1 raster file"),
            ("load_raw", ["cut.wpg", "cut.ppm"], "cut.ppm", "(result -9)"),
            ("load_raw", ["missing.wpg", "missing.ppm"], "missing.ppm", "cannot be opened"),
        ]
        for program, args, output, sentence in cases:
            with self.subTest(program=program, args=args):
                r = self.run_program(program, args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(sentence, r.stderr)
                self.assertFalse(os.path.exists(self.path(output)), output + " was left behind")


if __name__ == "__main__":
    unittest.main(verbosity=2)
