// Writes an image server's index of IMAGES products of the given
// architecture (and OTHERS of another), three builds each, in the public
// servers' shape: 40 distributions, each release in a default and a cloud
// variant, so the page shows IMAGES / 2 groups of two rows.
//
//   node images.mjs ROOT ARCH IMAGES OTHERS
import fs from 'node:fs';

const [root, arch, count, others] = process.argv.slice(2);
const builds = ['20250101_05:24', '20250102_05:24', '20250103_05:24'];
const hex = (c) => c.repeat(64);
const products = {};
for (const [a, n] of [[arch, Number(count)], [arch === 'arm64' ? 'amd64' : 'arm64', Number(others)]]) {
  for (let i = 0; i < n; i += 1) {
    const variant = i % 2 ? 'cloud' : 'default';
    const pair = i >> 1;
    const dist = `distro${pair % 40}`;
    const release = `r${Math.floor(pair / 40)}`;
    const versions = {};
    for (const build of builds) {
      const dir = `images/${dist}/${release}/${a}/${variant}/${build}`;
      versions[build] = {
        items: {
          'lxd.tar.xz': { ftype: 'lxd.tar.xz', path: `${dir}/lxd.tar.xz`, size: 812, sha256: hex('b') },
          'root.tar.xz': { ftype: 'root.tar.xz', path: `${dir}/rootfs.tar.xz`, size: 123456789 + i, sha256: hex('a') },
        },
      };
    }
    products[`${dist}:${release}:${a}:${variant}`] = {
      aliases: `${dist}/${release}/${variant}`, arch: a, os: `Distro${pair % 40}`, release,
      release_title: release, variant, versions,
    };
  }
}
fs.mkdirSync(`${root}/streams/v1`, { recursive: true });
fs.writeFileSync(`${root}/streams/v1/index.json`, JSON.stringify({
  format: 'index:1.0', index: { images: { path: 'streams/v1/images.json', datatype: 'image-downloads' } },
}));
fs.writeFileSync(`${root}/streams/v1/images.json`, JSON.stringify({
  content_id: 'images', datatype: 'image-downloads', format: 'products:1.0', products,
}));
