// The desktop program's icon files as tools/render-icons.mjs writes them: the containers hold
// the images the program and the desktop read, and the window icon's bitmap is laid out upright
// with its colour channels in bitmap order.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const icons = fileURLToPath(new URL('../../desktop/icons/', import.meta.url));
const read = (name) => fs.readFileSync(icons + name);

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function pngSize(bytes) {
  assert.deepEqual(bytes.subarray(0, 8), PNG_SIGNATURE);
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

function icoImages(bytes) {
  assert.equal(bytes.readUInt16LE(0), 0);
  assert.equal(bytes.readUInt16LE(2), 1);
  const images = [];
  for (let i = 0; i < bytes.readUInt16LE(4); i++) {
    const entry = 6 + 16 * i;
    const length = bytes.readUInt32LE(entry + 8);
    const offset = bytes.readUInt32LE(entry + 12);
    assert.ok(offset + length <= bytes.length);
    images.push({ width: bytes[entry] || 256, bits: bytes.readUInt16LE(entry + 6), data: bytes.subarray(offset, offset + length) });
  }
  return images;
}

// RGBA of pixel (x, y), counted from the top, of a 32-bit icon bitmap.
function bitmapPixel(data, x, y) {
  const width = data.readInt32LE(4);
  const row = width - 1 - y; // rows are stored from the bottom
  const at = 40 + (row * width + x) * 4;
  return [data[at + 2], data[at + 1], data[at], data[at + 3]];
}

test('the PNG files have the sizes their names give', () => {
  for (const [name, size] of [['32x32.png', 32], ['128x128.png', 128], ['128x128@2x.png', 256]]) {
    assert.deepEqual(pngSize(read(name)), [size, size], name);
  }
});

test('icon.ico holds 16, 32 and 128 pixels as 32-bit bitmaps and 256 and 512 as PNG, 16 first', () => {
  const images = icoImages(read('icon.ico'));
  assert.deepEqual(images.map((image) => image.bits), [32, 32, 32, 32, 32]);
  for (const [i, size] of [16, 32, 128].entries()) {
    const data = images[i].data;
    assert.equal(images[i].width, size);
    assert.equal(data.readUInt32LE(0), 40);
    assert.deepEqual([data.readInt32LE(4), data.readInt32LE(8), data.readUInt16LE(14)], [size, 2 * size, 32]);
    assert.equal(data.length, 40 + size * size * 4 + Math.ceil(size / 32) * 4 * size);
  }
  assert.deepEqual(pngSize(images[3].data), [256, 256]);
  assert.deepEqual(pngSize(images[4].data), [512, 512]);
});

test('the window icon is upright, its corners clear and its tile shading from light to dark', () => {
  const [first] = icoImages(read('icon.ico'));
  const topLeft = bitmapPixel(first.data, 0, 0);
  const light = bitmapPixel(first.data, 3, 1);
  const dark = bitmapPixel(first.data, 12, 14);
  assert.equal(topLeft[3], 0, 'rounded corner');
  assert.equal(light[3], 255);
  assert.equal(dark[3], 255);
  assert.ok(light[2] > light[0] && dark[2] > dark[0], 'blue tile, channels in order');
  assert.ok(light[1] > dark[1], 'light at the top left, dark at the bottom right');
});

test('icon.icns holds PNG images of 16 to 512 pixels', () => {
  const bytes = read('icon.icns');
  assert.equal(bytes.toString('latin1', 0, 4), 'icns');
  assert.equal(bytes.readUInt32BE(4), bytes.length);
  const sizes = {};
  for (let at = 8; at < bytes.length; at += bytes.readUInt32BE(at + 4)) {
    sizes[bytes.toString('latin1', at, at + 4)] = pngSize(bytes.subarray(at + 8, at + bytes.readUInt32BE(at + 4)))[0];
  }
  assert.deepEqual(sizes, { icp4: 16, icp5: 32, ic07: 128, ic08: 256, ic09: 512 });
});
