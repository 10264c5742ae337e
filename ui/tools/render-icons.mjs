// Renders tools/logo.svg into the desktop program's icons (desktop/icons/): the PNG files of the
// sizes the application configuration names, icon.ico (16, 32 and 128 pixels as 32-bit bitmaps,
// 256 and 512 as PNG images; the 16-pixel image first, the program's default window icon) and
// icon.icns (16 to 512 pixels as PNG images).
import fs from 'node:fs';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const source = fileURLToPath(new URL('logo.svg', import.meta.url));
const target = fileURLToPath(new URL('../../desktop/icons/', import.meta.url));

const SIZES = [16, 32, 128, 256, 512];

// Each size drawn from the vector drawing itself (not scaled down from a larger picture), as
// straight-alpha RGBA rows from the top.
async function render(sizes) {
  const browser = await launchChromium();
  try {
    const page = await browser.context.newPage();
    const svg = fs.readFileSync(source, 'utf8');
    const images = await page.evaluate(
      async ({ svg, sizes }) => {
        const image = new Image();
        image.src = `data:image/svg+xml;base64,${btoa(svg)}`;
        await image.decode();
        const result = {};
        for (const size of sizes) {
          const canvas = document.createElement('canvas');
          canvas.width = size;
          canvas.height = size;
          const context = canvas.getContext('2d');
          context.imageSmoothingQuality = 'high';
          context.drawImage(image, 0, 0, size, size);
          result[size] = Array.from(context.getImageData(0, 0, size, size).data);
        }
        return result;
      },
      { svg, sizes },
    );
    return new Map(sizes.map((size) => [size, Uint8Array.from(images[size])]));
  } finally {
    await browser.close();
  }
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An 8-bit RGBA PNG; each row takes the filter whose output has the smallest sum of magnitudes.
function png(size, rgba) {
  const stride = size * 4;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const at = (x, dy) => (x < 0 || y + dy < 0 ? 0 : rgba[(y + dy) * stride + x]);
    const paeth = (a, b, c) => {
      const p = a + b - c;
      const pa = Math.abs(p - a);
      const pb = Math.abs(p - b);
      const pc = Math.abs(p - c);
      return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
    };
    const predictors = [
      () => 0,
      (x) => at(x - 4, 0),
      (x) => at(x, -1),
      (x) => (at(x - 4, 0) + at(x, -1)) >> 1,
      (x) => paeth(at(x - 4, 0), at(x, -1), at(x - 4, -1)),
    ];
    let best = null;
    let bestCost = Infinity;
    predictors.forEach((predict, filter) => {
      const row = Buffer.alloc(stride + 1);
      row[0] = filter;
      let cost = 0;
      for (let x = 0; x < stride; x++) {
        const value = (at(x, 0) - predict(x)) & 0xff;
        row[x + 1] = value;
        cost += value < 128 ? value : 256 - value;
      }
      if (cost < bestCost) {
        best = row;
        bestCost = cost;
      }
    });
    rows.push(best);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header.writeUInt8(8, 8); // bit depth
  header.writeUInt8(6, 9); // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A 32-bit icon bitmap: the header with the doubled height that icons carry, BGRA rows from the
// bottom, then the 1-bit mask (set where the pixel is fully transparent), rows padded to 4 bytes.
function iconBitmap(size, rgba) {
  const maskStride = Math.ceil(size / 32) * 4;
  const header = Buffer.alloc(40);
  header.writeUInt32LE(40, 0);
  header.writeInt32LE(size, 4);
  header.writeInt32LE(size * 2, 8);
  header.writeUInt16LE(1, 12);
  header.writeUInt16LE(32, 14);
  header.writeUInt32LE(size * size * 4 + maskStride * size, 20);
  const pixels = Buffer.alloc(size * size * 4);
  const mask = Buffer.alloc(maskStride * size);
  for (let row = 0; row < size; row++) {
    const from = (size - 1 - row) * size * 4;
    for (let x = 0; x < size; x++) {
      const i = from + x * 4;
      const o = (row * size + x) * 4;
      pixels[o] = rgba[i + 2];
      pixels[o + 1] = rgba[i + 1];
      pixels[o + 2] = rgba[i];
      pixels[o + 3] = rgba[i + 3];
      if (rgba[i + 3] === 0) mask[row * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
    }
  }
  return Buffer.concat([header, pixels, mask]);
}

function ico(images) {
  const header = Buffer.alloc(6);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  const entries = [];
  let offset = 6 + 16 * images.length;
  for (const { size, data } of images) {
    const entry = Buffer.alloc(16);
    entry.writeUInt8(size >= 256 ? 0 : size, 0); // 0 stands for 256 and more
    entry.writeUInt8(size >= 256 ? 0 : size, 1);
    entry.writeUInt16LE(1, 4);
    entry.writeUInt16LE(32, 6);
    entry.writeUInt32LE(data.length, 8);
    entry.writeUInt32LE(offset, 12);
    entries.push(entry);
    offset += data.length;
  }
  return Buffer.concat([header, ...entries, ...images.map((image) => image.data)]);
}

function icns(images) {
  const chunks = images.map(({ type, png }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32BE(8 + png.length, 4);
    return Buffer.concat([head, png]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'latin1');
  head.writeUInt32BE(8 + chunks.reduce((sum, chunk) => sum + chunk.length, 0), 4);
  return Buffer.concat([head, ...chunks]);
}

const pixels = await render(SIZES);
const pngs = new Map(SIZES.map((size) => [size, png(size, pixels.get(size))]));
fs.mkdirSync(target, { recursive: true });
fs.writeFileSync(`${target}32x32.png`, pngs.get(32));
fs.writeFileSync(`${target}128x128.png`, pngs.get(128));
fs.writeFileSync(`${target}128x128@2x.png`, pngs.get(256));
fs.writeFileSync(
  `${target}icon.ico`,
  ico(SIZES.map((size) => ({ size, data: size <= 128 ? iconBitmap(size, pixels.get(size)) : pngs.get(size) }))),
);
fs.writeFileSync(
  `${target}icon.icns`,
  icns([
    { type: 'icp4', png: pngs.get(16) },
    { type: 'icp5', png: pngs.get(32) },
    { type: 'ic07', png: pngs.get(128) },
    { type: 'ic08', png: pngs.get(256) },
    { type: 'ic09', png: pngs.get(512) },
  ]),
);
