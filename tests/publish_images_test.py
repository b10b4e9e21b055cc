#!/usr/bin/env python3
"""tools/publish-images: the image server's layout it writes, read back as a
client reads it (index.json -> images.json -> each item's path, size and
SHA-256; meta/1.0/index-system), merged with what the folder published, the
same bytes for the same build."""

import hashlib
import io
import json
import lzma
import os
import subprocess
import sys
import tarfile
import tempfile
import unittest

TOOL = os.environ.get("PELLUCOR_PUBLISH_IMAGES") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "tools", "publish-images")


def make_image(path, init_link=None):
    """An image as tools/build-image makes it: entries under rootfs/."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        def add(name, kind=tarfile.REGTYPE, body=b"", link=""):
            info = tarfile.TarInfo(name)
            info.type, info.mtime, info.mode = kind, 1700000000, 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.linkname = link
            info.size = len(body) if kind == tarfile.REGTYPE else 0
            t.addfile(info, io.BytesIO(body) if kind == tarfile.REGTYPE else None)
        for d in ("rootfs", "rootfs/bin", "rootfs/etc", "rootfs/sbin"):
            add(d, tarfile.DIRTYPE)
        add("rootfs/bin/busybox", body=b"\x7fELF pretend")
        add("rootfs/bin/sh", tarfile.SYMTYPE, link="busybox")
        add("rootfs/bin/ash", tarfile.LNKTYPE, link="rootfs/bin/busybox")
        add("rootfs/etc/hostname", body=b"builder\n")
        add("rootfs/etc/hosts", body=b"127.0.1.1 builder\n")
        if init_link:
            add("rootfs/sbin/init", tarfile.SYMTYPE, link=init_link)
    with open(path, "wb") as f:
        f.write(lzma.compress(buf.getvalue()))


def publish(out, image, *args):
    return subprocess.run([sys.executable, TOOL, out, image, *args], capture_output=True, text=True)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def members(path):
    with tarfile.open(path, "r:xz") as t:
        return {m.name: (m, t.extractfile(m).read() if m.isreg() else None) for m in t.getmembers()}


BASE = ["--dist", "busybox", "--release", "demo", "--os", "BusyBox", "--arch", "amd64"]


class PublishImages(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.image = os.path.join(self.dir.name, "image.tar.xz")
        make_image(self.image)
        self.out = os.path.join(self.dir.name, "out")

    def tearDown(self):
        self.dir.cleanup()

    def run_ok(self, *args, out=None, image=None):
        r = publish(out or self.out, image or self.image, *args)
        self.assertEqual(r.returncode, 0, r.stderr)

    def read_json(self, rel):
        with open(os.path.join(self.out, rel), encoding="utf-8") as f:
            return json.load(f)

    def test_a_client_finds_every_item_with_its_size_and_digest(self):
        self.run_ok(*BASE, "--build", "20270101_10:00")
        index = self.read_json("streams/v1/index.json")
        images = self.read_json(index["index"]["images"]["path"])
        product = images["products"]["busybox:demo:amd64:default"]
        self.assertEqual((product["os"], product["release"], product["variant"], product["arch"]),
                         ("BusyBox", "demo", "default", "amd64"))
        items = product["versions"]["20270101_10:00"]["items"]
        self.assertEqual(items["root.tar.xz"]["ftype"], "root.tar.xz")
        folder = "images/busybox/demo/amd64/default/20270101_10:00"
        self.assertEqual(items["root.tar.xz"]["path"], f"{folder}/rootfs.tar.xz")
        for item in items.values():
            path = os.path.join(self.out, item["path"])
            self.assertEqual(item["size"], os.path.getsize(path), item["path"])
            self.assertEqual(item["sha256"], sha256(path), item["path"])
        # The meta lies beside the tree, unlisted, as on the public server.
        self.assertTrue(os.path.isfile(os.path.join(self.out, folder, "meta.tar.xz")))
        with open(os.path.join(self.out, "meta/1.0/index-system"), encoding="utf-8") as f:
            self.assertEqual(f.read(), f"busybox;demo;amd64;default;20270101_10:00;/{folder}/\n")

    def test_the_tree_is_at_the_top_and_takes_its_name_from_the_container(self):
        self.run_ok(*BASE, "--build", "20270101_10:00")
        tree = members(os.path.join(self.out, "images/busybox/demo/amd64/default/20270101_10:00/rootfs.tar.xz"))
        self.assertEqual(sorted(tree), [".", "./bin", "./bin/ash", "./bin/busybox", "./bin/sh", "./etc",
                                        "./etc/hostname", "./etc/hosts", "./sbin"])
        self.assertEqual(tree["./bin/ash"][0].linkname, "./bin/busybox")
        self.assertEqual(tree["./bin/sh"][0].linkname, "busybox")
        self.assertEqual(tree["./etc/hostname"][1], b"LXC_NAME\n")
        self.assertIn(b"LXC_NAME", tree["./etc/hosts"][1])

    def test_the_meta_holds_what_lxc_reads(self):
        cases = [(None, "amd64", "x86_64", False), ("/lib/systemd/systemd", "arm64", "aarch64", True)]
        for init, arch, lxc_arch, systemd in cases:
            with self.subTest(init=init, arch=arch):
                image = os.path.join(self.dir.name, f"{arch}.tar.xz")
                make_image(image, init)
                out = os.path.join(self.dir.name, f"out-{arch}")
                self.run_ok("--dist", "debian", "--release", "bookworm", "--os", "Debian", "--arch", arch,
                            "--build", "20270101_10:00", out=out, image=image)
                meta = members(os.path.join(out, f"images/debian/bookworm/{arch}/default/20270101_10:00/meta.tar.xz"))
                self.assertEqual(sorted(meta), ["config", "config-user", "create-message", "excludes-user",
                                                "expiry", "metadata.yaml", "templates"])
                config = meta["config"][1].decode()
                self.assertIn("lxc.include = LXC_TEMPLATE_CONFIG/debian.common.conf\n", config)
                self.assertIn(f"lxc.arch = {lxc_arch}\n", config)
                self.assertIn("lxc.signal.halt = " + ("SIGRTMIN+3" if systemd else "SIGUSR1") + "\n", config)
                self.assertIn("LXC_TEMPLATE_CONFIG/debian.userns.conf", meta["config-user"][1].decode())
                self.assertEqual(meta["templates"][1], b"/etc/hostname\n/etc/hosts\n")
                self.assertEqual(int(meta["expiry"][1]), 1798797600 + 30 * 24 * 3600)

    def test_what_the_folder_published_stays_and_lxc_s_index_names_the_newest(self):
        self.run_ok(*BASE, "--build", "20270101_10:00")
        self.run_ok("--dist", "tiny", "--release", "1", "--os", "Tiny", "--arch", "amd64", "--variant", "cloud",
                    "--build", "20270101_09:00")
        self.run_ok(*BASE, "--build", "20270102_10:00")
        products = self.read_json("streams/v1/images.json")["products"]
        self.assertEqual(sorted(products), ["busybox:demo:amd64:default", "tiny:1:amd64:cloud"])
        self.assertEqual(sorted(products["busybox:demo:amd64:default"]["versions"]),
                         ["20270101_10:00", "20270102_10:00"])
        self.assertEqual(self.read_json("streams/v1/index.json")["index"]["images"]["products"],
                         ["busybox:demo:amd64:default", "tiny:1:amd64:cloud"])
        with open(os.path.join(self.out, "meta/1.0/index-system"), encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), [
                "busybox;demo;amd64;default;20270102_10:00;/images/busybox/demo/amd64/default/20270102_10:00/",
                "tiny;1;amd64;cloud;20270101_09:00;/images/tiny/1/amd64/cloud/20270101_09:00/"])

    def test_the_same_build_gives_the_same_bytes(self):
        other = os.path.join(self.dir.name, "other")
        self.run_ok(*BASE, "--build", "20270101_10:00")
        self.run_ok(*BASE, "--build", "20270101_10:00", out=other)
        for folder, _, files in os.walk(self.out):
            for name in files:
                rel = os.path.relpath(os.path.join(folder, name), self.out)
                self.assertEqual(sha256(os.path.join(self.out, rel)), sha256(os.path.join(other, rel)), rel)

    def test_bad_names_are_refused_and_nothing_is_written(self):
        cases = [
            ("--build", "2027-01-01"), ("--build", "20271301_10:00"), ("--dist", "../etc"), ("--release", "Big"),
            ("--variant", "a/b"), ("--arch", "vax"),
        ]
        for key, value in cases:
            with self.subTest(key=key, value=value):
                args = dict(zip(BASE[::2], BASE[1::2]))
                args["--build"] = "20270101_10:00"
                args[key] = value
                r = publish(self.out, self.image, *[x for kv in args.items() for x in kv])
                self.assertNotEqual(r.returncode, 0)
                self.assertIn("publish-images:", r.stderr)
                self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
